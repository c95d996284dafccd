/*
 * Checks the resource lookup against real files in a temporary folder, with the environment
 * variables under the test's control. The fixture clears the variables and lays out the three
 * places; each test then fills in every resource but the one it studies, because find_resources
 * stops at the first one missing. The main test walks tables of candidates, removing the winner
 * each time to see the next take over. Separate tests cover ffmpeg's fallbacks, absent places, the
 * language check on the text-to-speech root and the search for a checkout.
 */
#include "mcp_server/resource_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <list>

#include "mcp_server/dev_checkout.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tovu::mcp_server {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Every variable the lookup reads by name. One left out here would let a setting of the machine
// running the tests decide a result.
const char* const kVariables[] = {"TOVU_FFMPEG",         "TOVU_PARAKEET_DLL", "TOVU_LLM_DIR",
                                  "TOVU_PARAKEET_MODEL", "TOVU_LLM_MODEL",    "TOVU_STEMS_MODEL",
                                  "TOVU_TTS_ROOT"};

constexpr char kLanguageFiles[] =
    "not all language files are installed. Open the Quillmere Tovu app once, pick the language, "
    "and let it download, then retry.";

// The content is a placeholder: the lookup goes by paths, not by what the files hold.
void make_file(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// How a candidate is made present and then taken away again. Taking away
// leaves something that must still be skipped where the rules allow it: a
// folder where a file is required, an engine folder without its library.
enum class Kind { kAnything, kFile, kEngineDir, kTtsRoot };

// kAnything makes a plain file even where the real resource is a folder, as with llm/cpu, because
// the lookup only asks whether that path exists. The text-to-speech root needs the "spanish"
// folder, since the tests search with the tag "es".
void make(const fs::path& p, Kind kind) {
  switch (kind) {
    case Kind::kAnything:
    case Kind::kFile:
      make_file(p);
      break;
    case Kind::kEngineDir:
      make_file(p / "libllama.so");
      break;
    case Kind::kTtsRoot:
      make_file(p / "spanish" / "config.yaml");
      break;
  }
}

void take_away(const fs::path& p, Kind kind) {
  switch (kind) {
    case Kind::kAnything:
    case Kind::kTtsRoot:
      fs::remove_all(p);
      break;
    case Kind::kFile:
      // The file has to go before a folder of the same name can take its place.
      fs::remove_all(p);
      fs::create_directories(p);
      break;
    case Kind::kEngineDir:
      fs::remove(p / "libllama.so");
      break;
  }
}

class ResourceLookup : public ::testing::Test {
 protected:
  // Also called by hand for each row of the table test, so it must be repeatable: the places are
  // assigned anew, and creating a folder that exists is no error. LOCALAPPDATA points into the
  // temporary folder so that sibling apps' models are looked for there, in the layout local()
  // builds.
  void SetUp() override {
    for (const char* v : kVariables) env_.emplace_back(v, nullptr);
    env_.emplace_back("LOCALAPPDATA", (tmp.path() / "local").c_str());
    places.models = tmp.path() / "local" / "com.quillmere.tovu" / "models";
    places.packaged = tmp.path() / "pkg";
    places.checkout = tmp.path() / "root";
    fs::create_directories(*places.packaged);
  }

  // Points every variable but the one under test at a present resource, so the
  // lookup reaches the row under test and gets past it.
  void baseline_except(const std::string& tested) {
    // These values are added after the ones from SetUp, so they override them and are undone
    // before them.
    for (const char* v : kVariables) {
      if (tested == v) continue;
      fs::path p = tmp.path() / "baseline" / v;
      // Only the text-to-speech root needs something inside it. The others can be plain files,
      // even TOVU_LLM_DIR, because a folder named by the variable is not checked for the engine
      // library.
      make(p, std::string(v) == "TOVU_TTS_ROOT" ? Kind::kTtsRoot : Kind::kAnything);
      env_.emplace_back(v, p.c_str());
    }
  }

  fs::path local(const std::string& app, const std::string& file) const {
    return tmp.path() / "local" / app / "models" / file;
  }
  fs::path speech(const std::string& rel) const {
    return tmp.path() / "root" / "tovu-speech" / "spike" / rel;
  }

  testing::TempDir tmp;
  LookupPlaces places;
  // Undone last first, so a variable set twice gets its first value back.
  void restore_env() {
    while (!env_.empty()) env_.pop_back();
  }
  void TearDown() override { restore_env(); }

  // A list builds each element in place and never relocates it, so ScopedEnv need not be copyable
  // or movable.
  std::list<ScopedEnv> env_;
};

// Each row lists one resource's candidates in the order the lookup should prefer them, with the
// message expected once all are gone. ffmpeg has no row because its lookup cannot fail; it is
// tested on its own below.
TEST_F(ResourceLookup, EachResourceTakesTheFirstCandidateInTableOrder) {
  struct Candidate {
    fs::path path;
    Kind kind;
  };
  struct Row {
    const char* variable;
    std::function<fs::path(const pipeline::ResourcePaths&)> field;
    std::vector<Candidate> candidates;
    const char* missing;
  };
  const fs::path m = *places.models, pkg = *places.packaged, root = *places.checkout;
  const std::vector<Row> rows = {
      {"TOVU_PARAKEET_DLL",
       [](const auto& r) { return r.asr_dll; },
       {{pkg / "resources/asr/libparakeet.so", Kind::kAnything},
        {speech("lib/parakeet-v0.3.2-lib-linux-cpu-x64/libparakeet.so"), Kind::kAnything}},
       "speech engine files are missing. Reinstalling Quillmere Tovu fixes this."},
      {"TOVU_LLM_DIR",
       [](const auto& r) { return r.llm_dir; },
       {{pkg / "resources/engine", Kind::kEngineDir},
        {speech("llm/vulkan"), Kind::kEngineDir},
        {speech("llm/cpu"), Kind::kAnything}},
       "translation engine files are missing. Reinstalling Quillmere Tovu fixes this."},
      {"TOVU_PARAKEET_MODEL",
       [](const auto& r) { return r.asr_model; },
       {{m / "nemotron-3.5-asr-streaming-0.6b-q8_0.gguf", Kind::kAnything},
        {local("com.quillmere.stt", "nemotron-3.5-asr-streaming-0.6b-q8_0.gguf"), Kind::kFile},
        {local("com.quillmere.stt", "nemotron-3.5-asr-streaming-0.6b-q4_k.gguf"), Kind::kFile},
        {speech("nemotron-3.5-asr-streaming-0.6b-q8_0.gguf"), Kind::kAnything}},
       kLanguageFiles},
      {"TOVU_LLM_MODEL",
       [](const auto& r) { return r.llm_model; },
       {{m / "gemma-4-E2B-it-Q4_K_M.gguf", Kind::kAnything},
        {local("com.quillmere.translate", "gemma-4-E2B-it-Q4_K_M.gguf"), Kind::kFile},
        {speech("llm/gemma-4-E2B-it-Q4_K_M.gguf"), Kind::kAnything}},
       kLanguageFiles},
      {"TOVU_STEMS_MODEL",
       [](const auto& r) { return r.stems_model; },
       {{m / "htdemucs_fp16weights.onnx", Kind::kAnything},
        {local("com.quillmere.stems", "htdemucs_fp16weights.onnx"), Kind::kFile},
        {root / "tovu-stems/tools/r2-stage/htdemucs_fp16weights.onnx", Kind::kAnything}},
       kLanguageFiles},
      {"TOVU_TTS_ROOT",
       [](const auto& r) { return r.tts_root; },
       {{m / "tts", Kind::kTtsRoot}, {root / "tovu-desktop/models/tts", Kind::kTtsRoot}},
       kLanguageFiles},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.variable);
    // The test framework has already run SetUp once, and earlier rows have set variables of their
    // own. Unwinding first starts each row from the original environment.
    restore_env();
    SetUp();
    baseline_except(row.variable);
    // All candidates are present before the first search, so a win shows precedence and not just
    // that the path was found.
    for (const Candidate& c : row.candidates) make(c.path, c.kind);
    {
      // The variable comes first, whatever else is there.
      const fs::path own = tmp.path() / "own" / row.variable;
      // The folder named by the variable must hold the language too, or the search would fail
      // instead of returning it.
      make(own, row.candidates.front().kind == Kind::kTtsRoot ? Kind::kTtsRoot : Kind::kAnything);
      ScopedEnv set(row.variable, own.c_str());
      auto found = find_resources(places, "es");
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(row.field(*found), own);
    }
    // The variable is unset again here, as the scope above has ended. For TOVU_LLM_DIR the
    // expected winners are resources/engine, then llm/vulkan once the first has lost its library,
    // then llm/cpu.
    for (const Candidate& c : row.candidates) {
      auto found = find_resources(places, "es");
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(row.field(*found), c.path);
      take_away(c.path, c.kind);
    }
    // Leftovers are still on disk at this point, such as engine folders without a library and
    // folders in place of model files. None of them may count as found.
    auto none = find_resources(places, "es");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), row.missing);
  }
}

// Follows ffmpeg down its whole chain: model and checkout folders, a variable naming nothing, the
// packaged copy, PATH and finally the bare name. The other resources are all present, so each
// search succeeds and its result can be dereferenced.
TEST_F(ResourceLookup, FfmpegFallsBackToTheVariablePackagedCopyAndPath) {
  baseline_except("TOVU_FFMPEG");
  const fs::path m = *places.models;
  const std::vector<fs::path> candidates = {
      m / "ffmpeg/ffmpeg", tmp.path() / "local/com.quillmere.orlith/models/ffmpeg",
      *places.checkout / "tovu-video/tools/ffmpeg/ffmpeg-master-latest-linux64-lgpl/bin/ffmpeg"};
  for (const auto& p : candidates) make_file(p);
  for (const auto& p : candidates) {
    EXPECT_EQ(find_resources(places, "es")->ffmpeg, p);
    fs::remove(p);
  }
  // A set variable is used even when nothing is there.
  {
    ScopedEnv set("TOVU_FFMPEG", "/nowhere/ffmpeg");
    EXPECT_EQ(find_resources(places, "es")->ffmpeg, "/nowhere/ffmpeg");
  }
  const fs::path bin = tmp.path() / "bin";
  make_file(bin / "ffmpeg");
  ::chmod((bin / "ffmpeg").c_str(), 0755);
  // PATH holds just this folder, so an ffmpeg installed on the machine cannot be picked up.
  ScopedEnv path("PATH", bin.c_str());
  fs::create_directories(*places.packaged / "ffmpeg");  // a folder is no program
  EXPECT_EQ(find_resources(places, "es")->ffmpeg, bin / "ffmpeg");
  fs::remove(*places.packaged / "ffmpeg");
  // The copy on PATH is still there, so this shows that a packaged file goes before it.
  make_file(*places.packaged / "ffmpeg");
  EXPECT_EQ(find_resources(places, "es")->ffmpeg, *places.packaged / "ffmpeg");
  fs::remove(*places.packaged / "ffmpeg");
  // Declared after `path`, so it is undone first and `path` then restores the original value.
  ScopedEnv no_path("PATH", "");
  EXPECT_EQ(find_resources(places, "es")->ffmpeg, "ffmpeg");
}

// With no places at all, a sibling app's folder can still supply the model, because it is found
// through the environment and not through LookupPlaces.
TEST_F(ResourceLookup, AbsentPlacesAreSkipped) {
  baseline_except("TOVU_STEMS_MODEL");
  make_file(local("com.quillmere.stems", "htdemucs_fp16weights.onnx"));
  places = LookupPlaces{};
  EXPECT_EQ(find_resources(places, "es")->stems_model,
            local("com.quillmere.stems", "htdemucs_fp16weights.onnx"));
  // Once these are unset the sibling folder cannot be located either, and the model counts as
  // missing although its file is still on disk.
  ScopedEnv a("LOCALAPPDATA", nullptr), b("XDG_DATA_HOME", nullptr), c("HOME", nullptr);
  EXPECT_EQ(find_resources(places, "es").error(), kLanguageFiles);
}

// The variable's root holds only French while the models folder holds Spanish. Searching for "es"
// must fail and not move on to the second root; "fr" succeeds with the first.
TEST_F(ResourceLookup, TheFirstTextToSpeechRootMustHoldTheLanguage) {
  baseline_except("TOVU_TTS_ROOT");
  make(*places.models / "tts", Kind::kTtsRoot);
  const fs::path other = tmp.path() / "other-tts";
  make_file(other / "french" / "config.yaml");
  ScopedEnv set("TOVU_TTS_ROOT", other.c_str());
  EXPECT_EQ(find_resources(places, "es").error(), kLanguageFiles);
  EXPECT_EQ(find_resources(places, "fr")->tts_root, other);
}

// The search starts in a/b/build/apps and climbs. With one of the two folders in a/b it goes on to
// the outer root; once a/b has both, the nearer one wins.
TEST(DevCheckout, TheNearestAncestorWithBothFoldersIsTheRoot) {
  testing::TempDir tmp;
  const fs::path outer = tmp.path(), inner = tmp.path() / "a" / "b";
  const fs::path exe_dir = inner / "build" / "apps";
  fs::create_directories(exe_dir);
  EXPECT_EQ(find_checkout_root(exe_dir), std::nullopt);
  fs::create_directories(outer / "tovu-speech");
  fs::create_directories(outer / "tovu-desktop");
  fs::create_directories(inner / "tovu-speech");  // without tovu-desktop: not a root
  EXPECT_EQ(find_checkout_root(exe_dir), outer);
  fs::create_directories(inner / "tovu-desktop");
  EXPECT_EQ(find_checkout_root(exe_dir), inner);
}

}  // namespace
}  // namespace tovu::mcp_server
