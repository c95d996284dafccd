/*
 * Finds the files and folders a dubbing run needs by trying fixed candidate lists in order.
 * lookup_places works out the base folders of this process, and find_resources hands them to a
 * Lookup, whose methods each try an environment variable, then places under those bases and in
 * sibling apps' model folders. An empty optional means "no candidate" all the way through, so a
 * missing base drops its entries without special cases. The first resource without a match ends
 * the search with its message, except ffmpeg, which always gets some answer.
 */
#include "mcp_server/resource_lookup.h"

#include <cstdlib>

#include "common/settings_defaults.h"
#include "mcp_server/dev_checkout.h"
#include "pipeline/synth.h"
#include "platform/app_files.h"
#include "platform/names.h"
#include "platform/path_search.h"

namespace tovu::mcp_server {
namespace {

namespace fs = std::filesystem;
using Candidate = std::optional<fs::path>;
using platform::library_file_name;
using platform::sibling_model_file;

constexpr char kSpeechEngineMissing[] =
    "speech engine files are missing. Reinstalling Quillmere Tovu fixes this.";
constexpr char kTranslationEngineMissing[] =
    "translation engine files are missing. Reinstalling Quillmere Tovu fixes this.";
constexpr char kLanguageFilesMissing[] =
    "not all language files are installed. Open the Quillmere Tovu app once, pick the language, "
    "and let it download, then retry.";

constexpr char kSpeechModel[] = "nemotron-3.5-asr-streaming-0.6b-q8_0.gguf";
constexpr char kSpeechModelSmall[] = "nemotron-3.5-asr-streaming-0.6b-q4_k.gguf";
constexpr char kLanguageModel[] = "gemma-4-E2B-it-Q4_K_M.gguf";
constexpr char kStemsModel[] = "htdemucs_fp16weights.onnx";

// A variable's value counts as set even when empty; its text is not checked.
Candidate env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

// Passes an absent base on as an absent candidate, so the lists below can name every place without
// testing it first.
Candidate under(const Candidate& base, const fs::path& relative) {
  if (!base) return std::nullopt;
  return *base / relative;
}

// An engine folder only counts when it holds the language-model library.
Candidate engine_dir(const Candidate& dir) {
  if (!dir || !platform::path_exists(*dir / library_file_name("llama"))) return std::nullopt;
  return dir;
}

// Joins the workspace folders to the checkout once, up front. Without a checkout, speech_, video_,
// stems_ and root_ are all empty, and every candidate built on them drops out.
class Lookup {
 public:
  explicit Lookup(const LookupPlaces& places)
      : models_(places.models),
        packaged_(places.packaged),
        root_(places.checkout),
        speech_(under(places.checkout, fs::path(settings::kSpeechWorkspace) / "spike")),
        video_(under(places.checkout, settings::kVideoWorkspace)),
        stems_(under(places.checkout, settings::kStemsWorkspace)) {}

  // The variable is consulted twice. At first it counts only if its path exists; after the model
  // and checkout candidates have failed it is returned unchecked. With
  // TOVU_FFMPEG=/nowhere/ffmpeg, a copy in the models folder still wins, but the packaged copy and
  // the one on PATH do not.
  fs::path ffmpeg() const {
    const std::string exe(platform::kFfmpegProgram);
    Candidate env = env_path("TOVU_FFMPEG");
    if (auto found = platform::first_existing({
            env,
            under(models_, fs::path("ffmpeg") / exe),
            sibling_model_file("com.quillmere.orlith", exe),
            under(video_, fs::path("tools/ffmpeg/ffmpeg-master-latest-linux64-lgpl/bin") / exe),
        }))
      return *found;
    if (env) return *env;
    // Asks for a file, not mere existence, so a folder named like the program is passed over.
    if (Candidate packaged = under(packaged_, exe); packaged && platform::is_file(*packaged))
      return *packaged;
    // ffmpeg is a system package here, so the system's copy comes before the bare name.
    if (auto on_path = platform::find_on_path(exe)) return *on_path;
    // The bare name is the last resort, which is why this method has no "missing" result.
    return exe;
  }

  Candidate asr_library() const {
    const std::string lib = library_file_name("parakeet");
    return platform::first_existing({
        env_path("TOVU_PARAKEET_DLL"),
        under(packaged_, fs::path("resources/asr") / lib),
        under(speech_, fs::path("lib/parakeet-v0.3.2-lib-linux-cpu-x64") / lib),
    });
  }

  // Only the packaged and vulkan folders must hold the library to count. The variable's folder and
  // llm/cpu need only exist, so a vulkan folder without the library falls through to llm/cpu.
  Candidate llm_dir() const {
    return platform::first_existing({
        env_path("TOVU_LLM_DIR"),
        engine_dir(under(packaged_, "resources/engine")),
        engine_dir(under(speech_, "llm/vulkan")),
        under(speech_, "llm/cpu"),
    });
  }

  // The q8_0 file is preferred; the q4_k one is accepted only from the sibling app's folder, after
  // q8_0 was not found there.
  Candidate asr_model() const {
    return platform::first_existing({
        env_path("TOVU_PARAKEET_MODEL"),
        under(models_, kSpeechModel),
        sibling_model_file("com.quillmere.stt", kSpeechModel),
        sibling_model_file("com.quillmere.stt", kSpeechModelSmall),
        under(speech_, kSpeechModel),
    });
  }

  Candidate llm_model() const {
    return platform::first_existing({
        env_path("TOVU_LLM_MODEL"),
        under(models_, kLanguageModel),
        sibling_model_file("com.quillmere.translate", kLanguageModel),
        under(speech_, fs::path("llm") / kLanguageModel),
    });
  }

  Candidate stems_model() const {
    return platform::first_existing({
        env_path("TOVU_STEMS_MODEL"),
        under(models_, kStemsModel),
        sibling_model_file("com.quillmere.stems", kStemsModel),
        under(stems_, fs::path("tools/r2-stage") / kStemsModel),
    });
  }

  // The first root that exists must hold the language; a later one is not tried.
  Candidate tts_root(std::string_view tag) const {
    // If TOVU_TTS_ROOT names an existing folder with only French in it, a search for "es" ends
    // empty even when the models folder has Spanish.
    Candidate root = platform::first_existing({
        env_path("TOVU_TTS_ROOT"),
        under(models_, "tts"),
        under(root_, "tovu-desktop/models/tts"),
    });
    if (!root || !pipeline::tts_language_dir(tag, *root)) return std::nullopt;
    return root;
  }

 private:
  Candidate models_, packaged_, root_, speech_, video_, stems_;
};

}  // namespace

LookupPlaces lookup_places() {
  LookupPlaces places;
  places.models = under(platform::app_data_dir(platform::kAppIdentifier), "models");
  // With an error code, a failed read of the link does not throw. It leaves `packaged` empty, and
  // with it `checkout`, which is searched for from there.
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) places.packaged = exe.parent_path();
#ifdef TOVU_DEV_TREE
  if (places.packaged) places.checkout = find_checkout_root(*places.packaged);
#endif
  return places;
}

Result<pipeline::ResourcePaths, std::string> find_resources(const LookupPlaces& places,
                                                            std::string_view tag) {
  Lookup lookup(places);
  pipeline::ResourcePaths res;
  // The order below decides which message the user sees: with both the speech library and the
  // speech model gone, the speech engine message is returned. ffmpeg has no check because its
  // lookup always yields a path.
  res.ffmpeg = lookup.ffmpeg();
  Candidate asr_library = lookup.asr_library();
  if (!asr_library) return std::string(kSpeechEngineMissing);
  Candidate llm_dir = lookup.llm_dir();
  if (!llm_dir) return std::string(kTranslationEngineMissing);
  Candidate asr_model = lookup.asr_model();
  if (!asr_model) return std::string(kLanguageFilesMissing);
  Candidate llm_model = lookup.llm_model();
  if (!llm_model) return std::string(kLanguageFilesMissing);
  Candidate stems_model = lookup.stems_model();
  if (!stems_model) return std::string(kLanguageFilesMissing);
  Candidate tts_root = lookup.tts_root(tag);
  if (!tts_root) return std::string(kLanguageFilesMissing);
  res.asr_dll = *asr_library;
  res.llm_dir = *llm_dir;
  res.asr_model = *asr_model;
  res.llm_model = *llm_model;
  res.stems_model = *stems_model;
  res.tts_root = *tts_root;
  return res;
}

}  // namespace tovu::mcp_server
