/*
 * Gathers the paths and options of a Spanish dubbing job, mixing fixed resources from the build
 * and the system with translation and speech models generated into the caller's folder, which must
 * therefore outlive the job's use.
 */
#include "job_resources.h"

#include "llm/testdata/tiny_gguf.h"

namespace tovu::bench {

Result<JobResources> make_job_resources(const std::filesystem::path& dir,
                                        const std::vector<std::string>& answer,
                                        const tts::model::testing::TestModelOptions& speech_model) {
  JobResources job;
  pipeline::ResourcePaths& res = job.paths;
  res.ffmpeg = "ffmpeg";
  res.stems_model = std::filesystem::path(TOVU_SOURCE_DIR) / "src/stems/testdata/gains4.onnx";
  res.asr_dll = TOVU_PARAKEET_LIB;
  res.asr_model = "/usr/share/pocketsphinx/model/en-us";
  res.llm_dir = TOVU_LLAMA_DIR;
  res.llm_model = dir / "translation.gguf";
  llm::testdata::write_tiny_answer_model(res.llm_model, answer);
  res.tts_root = dir / "tts";
  const std::filesystem::path voice_dir = res.tts_root / "spanish";
  // The voice file chosen below lies in this folder, so the two paths have to change together; a
  // failed write returns its error instead of a job.
  TOVU_TRY(tts::model::testing::write_test_model(voice_dir, speech_model));
  job.options.voice = {pipeline::VoiceSource::kVoiceState, voice_dir / "voice_alba.safetensors"};
  job.options.target_lang = "es";
  return job;
}

}  // namespace tovu::bench
