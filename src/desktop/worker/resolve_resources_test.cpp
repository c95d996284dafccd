/*
 * Runs the resource lookup against a made-up installation in a temporary directory and checks
 * which path wins, what is listed for download and which error comes first. The fixture points
 * LOCALAPPDATA, PATH and the app's two folders into that directory and unsets the overriding
 * variables, so a test steers the outcome by adding or removing files, folders and variables.
 * Installed files hold a single byte, so the tests are about presence and order, not content. A
 * lookup ends in a set of paths, a list of missing files or an error, and the tests cover all
 * three.
 */
#include "desktop/worker/resolve_resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <numeric>

#include "common/json_writer.h"
#include "desktop/worker/dev_tree.h"
#include "desktop/worker/model_commands.h"
#include "pipeline/synth.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tovu::desktop::worker {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Answers with the folders a test has set. An empty optional becomes an error, so resetting one
// plays a system that cannot name that folder.
class FakeAppPaths final : public AppPaths {
 public:
  std::optional<fs::path> local;
  std::optional<fs::path> resources;
  Result<fs::path> local_data_dir() const override {
    if (!local) return error_from_message(kUnknownPath);
    return *local;
  }
  Result<fs::path> resource_dir() const override {
    if (!resources) return error_from_message("no resources folder");
    return *resources;
  }
};

// The q8_0 file is the speech model that gets listed for download. The q4_k file is never listed,
// but it is accepted when it is on disk and no q8_0 file is found.
const std::string kQ8 = "nemotron-3.5-asr-streaming-0.6b-q8_0.gguf";
const std::string kQ4 = "nemotron-3.5-asr-streaming-0.6b-q4_k.gguf";
const std::string kStems = "htdemucs_fp16weights.onnx";
const std::string kLlm = "gemma-4-E2B-it-Q4_K_M.gguf";
// A complete Spanish folder: three common files, the alba voice and the language's own voice,
// lola. Two tests leave out lola to make a folder that looks nearly right but is incomplete.
const std::vector<std::string> kSpanishFiles{"config.yaml", "tokenizer.model", "model.safetensors",
                                             "voice_alba.safetensors", "voice_lola.safetensors"};

// A fake user: the per-user folder with this program's and its siblings'
// folders, a packaged resources folder, and a PATH of its own.
class ResolveResourcesTest : public ::testing::Test {
 public:
  ResolveResourcesTest() {
    local = tmp.path() / "local";
    // The app's own folder lies directly under LOCALAPPDATA, beside its siblings' folders. This
    // path, app.local and LOCALAPPDATA must therefore name the same tree, or installed files would
    // not be found.
    models = local / "com.quillmere.tovu" / "models";
    bin = tmp.path() / "bin";
    fs::create_directories(bin);
    app.local = local / "com.quillmere.tovu";
    app.resources = tmp.path() / "res";
    env.push_back(std::make_unique<ScopedEnv>("LOCALAPPDATA", local.c_str()));
    env.push_back(std::make_unique<ScopedEnv>("PATH", bin.c_str()));
    env.push_back(std::make_unique<ScopedEnv>("TOVU_NO_DEV", ""));
    // A null value unsets the variable, so overrides in the developer's own shell cannot change
    // the results.
    for (const char* name :
         {"TOVU_FFMPEG", "TOVU_PARAKEET_DLL", "TOVU_PARAKEET_MODEL", "TOVU_LLM_DIR",
          "TOVU_LLM_MODEL", "TOVU_STEMS_MODEL", "TOVU_TTS_ROOT"}) {
      env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
  }

  // The setting lasts until its entry is popped or the fixture goes away. It is pushed after the
  // constructor's entry for the same name, so it is the one in force.
  void set_env(const char* name, const fs::path& value) {
    env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  }
  // Creates the parent folders first, because ofstream does not, and returns the path so that a
  // row can use it directly as its expected result.
  static fs::path touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path;
  }
  static fs::path mkdir(const fs::path& path) {
    fs::create_directories(path);
    return path;
  }
  fs::path sibling(std::string_view id) const { return local / id / "models"; }
  // These two parts are packaged with the app and are not downloadable. Without them the lookup
  // ends in an error instead of a list, so even the fresh-install test needs them.
  void install_engines() {
    touch(*app.resources / "resources" / "asr" / "libparakeet.so");
    mkdir(*app.resources / "resources" / "engine");
  }
  static void install_tts(const fs::path& folder, const std::vector<std::string>& files) {
    for (const auto& f : files) touch(folder / f);
  }
  // Installs the q8_0 speech model but no q4_k one, and ffmpeg without its licence file. The
  // lookup still counts this as complete, since the licence is asked for only when ffmpeg itself
  // has to be downloaded.
  void install_everything() {
    install_engines();
    touch(models / "ffmpeg" / "ffmpeg");
    touch(models / kStems);
    touch(models / kQ8);
    touch(models / kLlm);
    install_tts(models / "tts" / "spanish_24l", kSpanishFiles);
  }
  // For tests that expect the lookup to succeed. An error is reported with its text and an empty
  // check is returned, so the calling test carries on instead of reading a value that is not
  // there.
  ResourceCheck resolve(std::string_view lang = "es") {
    auto r = resolve_resources(app, lang);
    EXPECT_TRUE(r.ok()) << r.error().chain_text();
    return r.ok() ? std::move(r).value() : ResourceCheck{};
  }

  // Members are destroyed in reverse order, so the environment entries go before the temporary
  // directory their values point into.
  testing::TempDir tmp;
  fs::path local, models, bin;
  FakeAppPaths app;
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

// Keeps the order of the list, so comparing the result also checks the download order.
std::vector<std::string> keys(const ResourceCheck& check) {
  std::vector<std::string> out;
  for (const auto& f : check.missing) out.push_back(f.key);
  return out;
}

TEST_F(ResolveResourcesTest, FreshInstallListsEveryDownloadInOrder) {
  install_engines();
  ResourceCheck check = resolve("es");
  EXPECT_FALSE(check.paths);
  EXPECT_EQ(keys(check),
            (std::vector<std::string>{
                "orlith/LICENSE-ffmpeg.txt", "orlith/ffmpeg", kStems, kQ8, kLlm,
                "tovu/spanish_24l/config.yaml", "tovu/spanish_24l/tokenizer.model",
                "tovu/spanish_24l/model.safetensors", "tovu/spanish_24l/voice_alba.safetensors",
                "tovu/spanish_24l/voice_lola.safetensors"}));
  // The licence is 1, the language model 2963 and the Spanish files 1 + 1 + 642 + 24 + 24 = 692,
  // which leaves 1097 for ffmpeg, the separation model and the speech model together.
  uint64_t total = 0;
  for (const auto& f : check.missing) total += f.mb;
  // ffmpeg's libraries come with the system's ffmpeg, not with a download.
  EXPECT_EQ(total, 4753u);
  // The key and the destination differ: "orlith/ffmpeg" goes to "ffmpeg/ffmpeg", and
  // "tovu/spanish_24l/..." goes under "tts/". Index 9 is the last of the ten entries.
  EXPECT_EQ(check.missing[1].dest, "ffmpeg/ffmpeg");
  EXPECT_EQ(check.missing[9].dest, "tts/spanish_24l/voice_lola.safetensors");

  // The same list as JSON, whose field names and order are fixed here. Only the first entry and
  // the last six are compared; the three between them are covered by the keys and the total above.
  auto listed = missing_models(app, "es");
  ASSERT_TRUE(listed.ok());
  std::string json = json_compact(*listed);
  EXPECT_TRUE(json.starts_with(
      R"([{"key":"orlith/LICENSE-ffmpeg.txt","dest":"ffmpeg/LICENSE-ffmpeg.txt","mb":1},)"))
      << json;
  EXPECT_TRUE(json.ends_with(
      R"({"key":"gemma-4-E2B-it-Q4_K_M.gguf","dest":"gemma-4-E2B-it-Q4_K_M.gguf","mb":2963},)"
      R"({"key":"tovu/spanish_24l/config.yaml","dest":"tts/spanish_24l/config.yaml","mb":1},)"
      R"({"key":"tovu/spanish_24l/tokenizer.model","dest":"tts/spanish_24l/tokenizer.model","mb":1},)"
      R"({"key":"tovu/spanish_24l/model.safetensors","dest":"tts/spanish_24l/model.safetensors","mb":642},)"
      R"({"key":"tovu/spanish_24l/voice_alba.safetensors","dest":"tts/spanish_24l/voice_alba.safetensors","mb":24},)"
      R"({"key":"tovu/spanish_24l/voice_lola.safetensors","dest":"tts/spanish_24l/voice_lola.safetensors","mb":24}])"))
      << json;
}

TEST_F(ResolveResourcesTest, EverythingPresentGivesTheSevenPaths) {
  install_everything();
  ResourceCheck check = resolve("es");
  EXPECT_TRUE(check.missing.empty());
  ASSERT_TRUE(check.paths);
  EXPECT_EQ(check.paths->ffmpeg, models / "ffmpeg" / "ffmpeg");
  EXPECT_EQ(check.paths->stems_model, models / kStems);
  EXPECT_EQ(check.paths->asr_dll, *app.resources / "resources" / "asr" / "libparakeet.so");
  EXPECT_EQ(check.paths->asr_model, models / kQ8);
  EXPECT_EQ(check.paths->llm_dir, *app.resources / "resources" / "engine");
  EXPECT_EQ(check.paths->llm_model, models / kLlm);
  // The root is the folder that holds the language folders, not "spanish_24l" itself.
  EXPECT_EQ(check.paths->tts_root, models / "tts");
  auto listed = missing_models(app, "es");
  ASSERT_TRUE(listed.ok());
  // Nothing missing must give an empty array, not null or an error.
  EXPECT_EQ(json_compact(*listed), "[]");
}

// Each row starts from a complete installation, adds or removes candidates,
// and names the path that must win.
TEST_F(ResolveResourcesTest, CandidatesAreTriedInOrder) {
  using Fixture = ResolveResourcesTest;
  // The member pointer picks the one path a row is about, so the loop below can check any of the
  // seven with the same code.
  struct Row {
    const char* name;
    std::function<fs::path(Fixture&)> setup;  // returns the expected path
    fs::path pipeline::ResourcePaths::*field;
  };
  const std::vector<Row> rows{
      {"ffmpeg override naming a folder beats the models folder",
       [](Fixture& f) {
         // An override only has to exist: a folder is accepted here, although a folder found in a
         // sibling's place is passed over in a later row.
         f.set_env("TOVU_FFMPEG", mkdir(f.tmp.path() / "ff-dir"));
         return f.tmp.path() / "ff-dir";
       },
       &pipeline::ResourcePaths::ffmpeg},
      {"ffmpeg override pointing nowhere is skipped",
       [](Fixture& f) {
         // The folder "nowhere" is never created, so the override is ignored without an error and
         // the lookup goes on to the models folder.
         f.set_env("TOVU_FFMPEG", f.tmp.path() / "nowhere");
         return f.models / "ffmpeg" / "ffmpeg";
       },
       &pipeline::ResourcePaths::ffmpeg},
      {"sibling ffmpeg when the models folder has none",
       [](Fixture& f) {
         fs::remove(f.models / "ffmpeg" / "ffmpeg");
         touch(f.bin / "ffmpeg");
         return touch(f.sibling("com.quillmere.orlith") / "ffmpeg");
       },
       &pipeline::ResourcePaths::ffmpeg},
      {"a sibling ffmpeg folder is passed over for the one on PATH",
       [](Fixture& f) {
         fs::remove(f.models / "ffmpeg" / "ffmpeg");
         mkdir(f.sibling("com.quillmere.orlith") / "ffmpeg");
         fs::path on_path = touch(f.bin / "ffmpeg");
         // ofstream creates files without execute permission, so it is added here to make the file
         // a program that can be found on PATH.
         fs::permissions(on_path, fs::perms::owner_all);
         return on_path;
       },
       &pipeline::ResourcePaths::ffmpeg},
      {"speech library override beats the packaged one",
       [](Fixture& f) {
         fs::path lib = touch(f.tmp.path() / "libparakeet.so");
         f.set_env("TOVU_PARAKEET_DLL", lib);
         return lib;
       },
       &pipeline::ResourcePaths::asr_dll},
      {"engine folder override beats the packaged one",
       [](Fixture& f) {
         f.set_env("TOVU_LLM_DIR", mkdir(f.tmp.path() / "engine"));
         return f.tmp.path() / "engine";
       },
       &pipeline::ResourcePaths::llm_dir},
      {"separation model override",
       [](Fixture& f) {
         fs::path m = touch(f.tmp.path() / "stems.onnx");
         f.set_env("TOVU_STEMS_MODEL", m);
         return m;
       },
       &pipeline::ResourcePaths::stems_model},
      {"sibling separation model when the models folder has none",
       [](Fixture& f) {
         fs::remove(f.models / kStems);
         return touch(f.sibling("com.quillmere.stems") / kStems);
       },
       &pipeline::ResourcePaths::stems_model},
      {"speech model override",
       [](Fixture& f) {
         fs::path m = touch(f.tmp.path() / "asr-model");
         f.set_env("TOVU_PARAKEET_MODEL", m);
         return m;
       },
       &pipeline::ResourcePaths::asr_model},
      {"every q8_0 place comes before any q4_k place",
       [](Fixture& f) {
         // The q4_k file sits in the models folder, an earlier place than the sibling's, yet the
         // sibling's q8_0 file wins. The lookup goes through all places for one file name before
         // it turns to the next name.
         fs::remove(f.models / kQ8);
         touch(f.models / kQ4);
         f.set_env("TOVU_PARAKEET_MODEL", f.tmp.path() / "nowhere");
         return touch(f.sibling("com.quillmere.stt") / kQ8);
       },
       &pipeline::ResourcePaths::asr_model},
      {"only the q4_k speech model",
       [](Fixture& f) {
         fs::remove(f.models / kQ8);
         return touch(f.models / kQ4);
       },
       &pipeline::ResourcePaths::asr_model},
      {"sibling language model",
       [](Fixture& f) {
         fs::remove(f.models / kLlm);
         return touch(f.sibling("com.quillmere.translate") / kLlm);
       },
       &pipeline::ResourcePaths::llm_model},
      {"a complete root from the environment beats the models folder",
       [](Fixture& f) {
         fs::path root = f.tmp.path() / "tts-root";
         install_tts(root / "spanish_24l", kSpanishFiles);
         f.set_env("TOVU_TTS_ROOT", root);
         return root;
       },
       &pipeline::ResourcePaths::tts_root},
      {"a complete folder of a root serves beside an incomplete first-named one",
       [](Fixture& f) {
         // The bare "spanish" folder lacks the lola voice. It must not spoil the root, because
         // "spanish_24l" beside it is complete.
         fs::path root = f.tmp.path() / "tts-root";
         install_tts(root / "spanish", {"config.yaml", "tokenizer.model", "model.safetensors",
                                        "voice_alba.safetensors"});
         install_tts(root / "spanish_24l", kSpanishFiles);
         f.set_env("TOVU_TTS_ROOT", root);
         return root;
       },
       &pipeline::ResourcePaths::tts_root},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows share one fixture, so whatever an earlier row added or removed in these folders has to
    // go. Other leftovers, such as "ff-dir", do no harm: they are reachable only through a
    // variable, and those are taken back at the end of each round.
    fs::remove_all(local);
    fs::remove_all(bin);
    fs::remove_all(tmp.path() / "tts-root");
    mkdir(bin);
    // Marks where the fixture's own entries end. Overrides pushed by the row's setup lie above the
    // mark and are popped newest first after the checks, which leaves the constructor's entries in
    // force.
    size_t env_mark = env.size();
    install_everything();
    // Must follow the full installation, because many rows begin by removing one of its files.
    fs::path expected = row.setup(*this);
    ResourceCheck check = resolve("es");
    EXPECT_TRUE(check.missing.empty()) << keys(check).size();
    if (check.paths) {
      EXPECT_EQ((*check.paths).*row.field, expected);
    }
    while (env.size() > env_mark) env.pop_back();
  }
}

// Files already at their destination are not listed again; a folder in a
// file's place does not count as the file.
TEST_F(ResolveResourcesTest, OnlyFilesNotYetInPlaceAreListed) {
  // The licence is in place and ffmpeg is not, so only ffmpeg is listed: each file of the pair is
  // checked on its own.
  install_everything();
  fs::remove(models / "ffmpeg" / "ffmpeg");
  touch(models / "ffmpeg" / "LICENSE-ffmpeg.txt");
  EXPECT_EQ(keys(resolve("es")), (std::vector<std::string>{"orlith/ffmpeg"}));

  fs::remove_all(models / "ffmpeg");
  // A folder named like the licence file takes its place but is not a file, so the licence is
  // listed again.
  mkdir(models / "ffmpeg" / "LICENSE-ffmpeg.txt");
  EXPECT_EQ(keys(resolve("es")),
            (std::vector<std::string>{"orlith/LICENSE-ffmpeg.txt", "orlith/ffmpeg"}));

  touch(models / "ffmpeg" / "ffmpeg");
  fs::remove_all(models / "tts");
  // Both Spanish folders are now incomplete. The list is made for "spanish_24l" alone, and the
  // four files under "spanish" do not shorten it. Its config.yaml is present and left out, while
  // tokenizer.model is a folder and therefore listed.
  install_tts(models / "tts" / "spanish",
              {"config.yaml", "tokenizer.model", "model.safetensors", "voice_alba.safetensors"});
  install_tts(models / "tts" / "spanish_24l", {"config.yaml"});
  mkdir(models / "tts" / "spanish_24l" / "tokenizer.model");
  ResourceCheck check = resolve("es");
  EXPECT_EQ(keys(check), (std::vector<std::string>{"tovu/spanish_24l/tokenizer.model",
                                                   "tovu/spanish_24l/model.safetensors",
                                                   "tovu/spanish_24l/voice_alba.safetensors",
                                                   "tovu/spanish_24l/voice_lola.safetensors"}));
  EXPECT_FALSE(check.paths);
}

// A stray folder under the language's bare name holding less than the
// downloaded folder does not hide it.
TEST_F(ResolveResourcesTest, ACompleteLanguageFolderIsPreferredToAStrayIncompleteOne) {
  install_everything();
  touch(models / "tts" / "spanish" / "config.yaml");
  ResourceCheck check = resolve("es");
  EXPECT_TRUE(check.missing.empty()) << keys(check).size();
  ASSERT_TRUE(check.paths);
  // Both folders share this root, so the path alone does not tell which one is used. The next
  // check asks the speech code itself, which must choose the same complete folder.
  EXPECT_EQ(check.paths->tts_root, models / "tts");
  EXPECT_EQ(pipeline::tts_language_dir("es", check.paths->tts_root), "spanish_24l");
  EXPECT_EQ(json_compact(missing_models(app, "es").value()), "[]");
}

// English has no download folder, so it works only from files already on disk. Four files are
// enough, as alba is its only voice.
TEST_F(ResolveResourcesTest, EnglishResolvesFromAnInstalledFolderAndIsNeverListed) {
  install_everything();
  for (const char* folder : {"english", "english_24l"}) {
    SCOPED_TRACE(folder);
    // Both names are cleared in each round, so the second round cannot succeed thanks to the first
    // one's folder.
    fs::remove_all(models / "tts" / "english");
    fs::remove_all(models / "tts" / "english_24l");
    install_tts(models / "tts" / folder,
                {"config.yaml", "tokenizer.model", "model.safetensors", "voice_alba.safetensors"});
    ResourceCheck check = resolve("en");
    EXPECT_TRUE(check.missing.empty());
    ASSERT_TRUE(check.paths);
    EXPECT_EQ(check.paths->tts_root, models / "tts");
  }
}

// Only the packaged engines are installed and no model is, so files are missing in every row, and
// the error must come instead of a list. Rows with two or more faults show the order: "xx" with no
// data folder reports the path, and "xx" with no speech library reports the library, so the
// language is judged after both.
TEST_F(ResolveResourcesTest, FailuresComeInTheirOrder) {
  struct Row {
    const char* name;
    std::function<void(ResolveResourcesTest&)> setup;
    const char* lang;
    std::string error;
  };
  const std::vector<Row> rows{
      {"no local data folder", [](auto& f) { f.app.local.reset(); }, "xx", "unknown path"},
      {"no speech library, files missing, unknown language",
       [](auto& f) { fs::remove_all(*f.app.resources / "resources" / "asr"); }, "xx",
       std::string(kSpeechEngineMissing)},
      {"no packaged resources folder at all", [](auto& f) { f.app.resources.reset(); }, "es",
       std::string(kSpeechEngineMissing)},
      {"no engine folder",
       [](auto& f) { fs::remove_all(*f.app.resources / "resources" / "engine"); }, "es",
       std::string(kTranslationEngineMissing)},
      {"unknown code", [](auto&) {}, "xx", "unsupported language: xx"},
      {"codes are case-sensitive", [](auto&) {}, "ES", "unsupported language: ES"},
      {"English without an installed folder", [](auto&) {}, "en", "unsupported language: en"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(local);
    fs::remove_all(*app.resources);
    app.local = local / "com.quillmere.tovu";
    app.resources = tmp.path() / "res";
    install_engines();
    row.setup(*this);
    auto r = resolve_resources(app, row.lang);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain_text(), row.error);
  }
}

TEST(CheckoutRoot, IsTheFirstAncestorHoldingBothWorkspaces) {
  testing::TempDir tmp;
  fs::path root = tmp.path() / "checkout";
  fs::create_directories(root / kSpeechWorkspace);
  fs::create_directories(root / kDesktopWorkspace / "build" / "bin");
  // A file named like a workspace does not count.
  fs::create_directories(root / kDesktopWorkspace / "build" / kSpeechWorkspace);
  std::ofstream(root / kDesktopWorkspace / "build" / kDesktopWorkspace) << "x";
  // The search climbs from build/bin. The build folder holds one workspace name as a folder and
  // the other only as a file, so it is passed over and the search reaches the checkout.
  EXPECT_EQ(find_checkout_root(root / kDesktopWorkspace / "build" / "bin", "/fallback"), root);
  // The checkout lies below the starting folder here. Only the start and its ancestors are
  // searched, so the fallback is returned.
  EXPECT_EQ(find_checkout_root(tmp.path(), "/fallback"), fs::path("/fallback"));
}

}  // namespace
}  // namespace tovu::desktop::worker
