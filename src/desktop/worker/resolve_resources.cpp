/*
 * Finds the programs, engines and models a job needs, and otherwise lists what has to be
 * downloaded. resolve_resources runs the lookups one after another, each trying its candidate
 * places in order of preference. A download that cannot be found adds entries to the missing list
 * and the run goes on, so one call gathers them all. An absent engine library ends the run with an
 * error instead. Only an empty list leads to a filled set of paths.
 */
#include "desktop/worker/resolve_resources.h"

#include <array>
#include <cstdlib>
#include <string>

#include "desktop/worker/dev_tree.h"
#include "desktop/worker/tts_files.h"
#include "pipeline/synth.h"
#include "platform/app_files.h"
#include "platform/names.h"
#include "platform/path_search.h"

namespace tovu::desktop::worker {

namespace fs = std::filesystem;
using platform::first_existing;
using platform::sibling_model_file;

namespace {

constexpr std::string_view kVideoSibling = "com.quillmere.orlith";
constexpr std::string_view kStemsSibling = "com.quillmere.stems";
constexpr std::string_view kSpeechSibling = "com.quillmere.stt";
constexpr std::string_view kTranslateSibling = "com.quillmere.translate";

constexpr std::string_view kStemsModel = "htdemucs_fp16weights.onnx";
constexpr std::string_view kLanguageModel = "gemma-4-E2B-it-Q4_K_M.gguf";
// In order of preference: the search tries the first variant everywhere before the second, and the
// first is the one offered for download.
constexpr std::array<std::string_view, 2> kSpeechVariants{"q8_0", "q4_k"};

std::string speech_model_name(std::string_view variant) {
  return "nemotron-3.5-asr-streaming-0.6b-" + std::string(variant) + ".gguf";
}

// One file of the ffmpeg set. The name serves twice, under "orlith/" in the download key and under
// "ffmpeg/" in the destination; mb is passed on as ModelFile::mb, in whole MiB.
struct FfmpegFile {
  std::string_view name;
  uint64_t mb;
  bool library;
};

// The ffmpeg program travels with its licence and, where the platform's
// program needs them beside it, its libraries.
const std::array<FfmpegFile, 9>& ffmpeg_file_set() {
  // The array size must match the list. A shorter list would still compile and leave entries with
  // empty names, which would then be offered as downloads.
  static const std::array<FfmpegFile, 9> files{{
      {"LICENSE-ffmpeg.txt", 1, false},
      {platform::kFfmpegProgram, 1, false},
      {"avutil-59.dll", 3, true},
      {"swresample-5.dll", 1, true},
      {"swscale-8.dll", 1, true},
      {"avdevice-61.dll", 8, true},
      {"avformat-61.dll", 21, true},
      {"avfilter-10.dll", 25, true},
      {"avcodec-61.dll", 64, true},
  }};
  return files;
}

// An unset variable gives nullopt, while one set to nothing gives an empty path. Whether the path
// exists is left to the caller.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return fs::path(v);
}

// Calls make only when there is a developer tree, so the lambdas can use it without a check. They
// may also return nullopt themselves to withdraw their candidate.
template <typename F>
std::optional<fs::path> dev_candidate(const std::optional<DevTree>& dev, F&& make) {
  if (!dev) return std::nullopt;
  return make(*dev);
}

std::optional<fs::path> find_ffmpeg(const fs::path& models, const std::optional<DevTree>& dev) {
  const std::string program(platform::kFfmpegProgram);
  // All the candidates are computed before first_existing is called, so their order decides only
  // which one wins, not which lookups run.
  auto found = first_existing({
      env_path("TOVU_FFMPEG"),
      models / "ffmpeg" / program,
      sibling_model_file(kVideoSibling, program),
      dev_candidate(dev,
                    [&](const DevTree& d) {
                      return d.checkout_root / kVideoWorkspace / "tools" / "ffmpeg" /
                             "ffmpeg-master-latest-win64-lgpl" / "bin" / program;
                    }),
  });
  // ffmpeg is a system package here, so the one on PATH comes last.
  if (!found) found = platform::find_on_path(program);
  return found;
}

std::optional<fs::path> find_speech_model(const fs::path& models,
                                          const std::optional<DevTree>& dev) {
  // The override names a file of any variant, so it is tested once, ahead of the loop. If nothing
  // exists at that path, the search carries on as though it were unset.
  if (auto env = env_path("TOVU_PARAKEET_MODEL"); env && platform::path_exists(*env)) return env;
  // Variant outranks place: with q4_k in the models folder and q8_0 in the sibling application's,
  // the sibling's q8_0 is returned.
  for (std::string_view variant : kSpeechVariants) {
    const std::string name = speech_model_name(variant);
    auto found = first_existing({
        models / name,
        sibling_model_file(kSpeechSibling, name),
        dev_candidate(dev, [&](const DevTree& d) { return d.speech_prototype / name; }),
    });
    if (found) return found;
  }
  return std::nullopt;
}

// The first root whose language folder holds every text-to-speech file.
std::optional<fs::path> find_tts_root(std::string_view lang, const fs::path& models,
                                      const std::optional<DevTree>& dev) {
  const std::array<std::optional<fs::path>, 3> roots{
      env_path("TOVU_TTS_ROOT"),
      models / "tts",
      dev_candidate(
          dev,
          [](const DevTree& d) { return d.checkout_root / kDesktopWorkspace / "models" / "tts"; }),
  };
  for (const auto& root : roots) {
    if (!root) continue;
    // The lookup prefers a complete folder, so the one it names is the one a
    // job reads.
    auto folder = pipeline::tts_language_dir(lang, *root);
    // Returns the root, not the language folder inside it. A root with an incomplete folder is
    // passed over, even one set by TOVU_TTS_ROOT, so a later complete one can serve.
    if (folder && pipeline::tts_folder_complete(*root / *folder)) return root;
  }
  return std::nullopt;
}

}  // namespace

Result<ResourceCheck> resolve_resources(const AppPaths& app, std::string_view lang) {
  TOVU_ASSIGN(const fs::path models, models_dir(app));
  const std::optional<DevTree> dev = developer_tree();
  ResourceCheck check;

  // Only files not yet at their destination are listed: what is listed is
  // what the download prompt counts and fetches.
  auto list_missing = [&](ModelFile file) {
    // The test is per file, so an interrupted download resumes: if avcodec-61.dll is already in
    // the ffmpeg folder but the program is not, the library is not listed again.
    if (!platform::is_file(models / file.dest)) check.missing.push_back(std::move(file));
  };

  auto ffmpeg = find_ffmpeg(models, dev);
  if (!ffmpeg) {
    for (const FfmpegFile& f : ffmpeg_file_set()) {
      // Where the platform's ffmpeg does not carry its libraries, only the licence and the program
      // are listed.
      if (f.library && !platform::kFfmpegCarriesItsLibraries) continue;
      list_missing({"orlith/" + std::string(f.name), "ffmpeg/" + std::string(f.name), f.mb});
    }
  }

  const std::string asr_library = platform::library_file_name("parakeet");
  auto asr_dll = first_existing({
      env_path("TOVU_PARAKEET_DLL"),
      resource_file(app, fs::path("resources") / "asr" / asr_library),
      dev_candidate(dev,
                    [&](const DevTree& d) {
                      return d.speech_prototype / "lib" / "parakeet-v0.3.2-lib-win-cpu-x64" /
                             asr_library;
                    }),
  });
  // The engine library is not something the download can supply, so this is an error and not a
  // missing entry. Returning here also drops whatever was listed so far.
  if (!asr_dll) return error_from_message(kSpeechEngineMissing);

  auto llm_dir = first_existing({
      env_path("TOVU_LLM_DIR"),
      resource_file(app, fs::path("resources") / "engine"),
      dev_candidate(dev,
                    [](const DevTree& d) -> std::optional<fs::path> {
                      fs::path vulkan = d.speech_prototype / "llm" / "vulkan";
                      // The folder alone is not enough: without the llama library in it the
                      // candidate is withdrawn, which lets the cpu folder below be chosen.
                      if (!platform::path_exists(vulkan / platform::library_file_name("llama")))
                        return std::nullopt;
                      return vulkan;
                    }),
      dev_candidate(dev, [](const DevTree& d) { return d.speech_prototype / "llm" / "cpu"; }),
  });
  if (!llm_dir) return error_from_message(kTranslationEngineMissing);

  auto stems_model = first_existing({
      env_path("TOVU_STEMS_MODEL"),
      models / kStemsModel,
      sibling_model_file(kStemsSibling, kStemsModel),
      dev_candidate(dev,
                    [](const DevTree& d) {
                      return d.checkout_root / kStemsWorkspace / "tools" / "r2-stage" / kStemsModel;
                    }),
  });
  // Pushed without list_missing, because the lookup has already tried this destination. Key and
  // destination are the same bare name, so the download lands where the next lookup searches.
  if (!stems_model)
    check.missing.push_back({std::string(kStemsModel), std::string(kStemsModel), 158});

  auto asr_model = find_speech_model(models, dev);
  if (!asr_model) {
    // Either variant satisfies the search, but only q8_0 is ever offered for download.
    const std::string name = speech_model_name(kSpeechVariants[0]);
    check.missing.push_back({name, name, 938});
  }

  auto llm_model = first_existing({
      env_path("TOVU_LLM_MODEL"),
      models / kLanguageModel,
      sibling_model_file(kTranslateSibling, kLanguageModel),
      dev_candidate(dev,
                    [](const DevTree& d) { return d.speech_prototype / "llm" / kLanguageModel; }),
  });
  if (!llm_model) {
    check.missing.push_back({std::string(kLanguageModel), std::string(kLanguageModel), 2963});
  }

  auto tts_root = find_tts_root(lang, models, dev);
  if (!tts_root) {
    // The language is checked here only once no root could serve it; its folder name then forms
    // both the download key and the destination of each file.
    auto folder = tts_folder_name(lang);
    if (!folder) return error_from_format("unsupported language: {}", lang);
    for (const auto& [file, mb] : tts_model_files(*folder)) {
      list_missing({"tovu/" + *folder + "/" + file, "tts/" + *folder + "/" + file, mb});
    }
  }

  // The optionals are dereferenced only when nothing is listed, since a model that was not found
  // leaves its optional unset. The values are positional and must follow the order ResourcePaths
  // expects; most are plain paths, so the compiler would not notice a swap.
  if (check.missing.empty()) {
    check.paths = pipeline::ResourcePaths{*ffmpeg,  *stems_model, *asr_dll, *asr_model,
                                          *llm_dir, *llm_model,   *tts_root};
  }
  return check;
}

}  // namespace tovu::desktop::worker
