/*
 * Runs the pipeline with the real engines over a work folder seeded as if every stage before
 * synthesis had finished. The run therefore resumes at synthesis, and the error of loading the
 * speech model is what comes back.
 */
#include "pipeline/engine_set.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pipeline/pipeline.h"
#include "testing/temp_dir.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;

// Until the text-to-speech driver lands, a run that reaches synthesis must end
// there with a plain message, never crash or dub silently.
TEST(EngineSet, SynthesisWithoutADriverFailsWithAMessage) {
  testing::TempDir dir;
  const fs::path work = dir.path() / "work", tts = dir.path() / "tts";
  fs::create_directories(work);
  fs::create_directories(tts / "spanish");
  std::ofstream(tts / "spanish" / "config.yaml") << "";
  // Empty files are enough, since the finished stages are resumed from and not run again.
  for (const char* name : {"audio.wav", "vocals.wav", "bed.wav"}) std::ofstream(work / name);
  std::ofstream(work / "utterances.json") << R"([{"start": 0.5, "end": 1.0, "text": "hello"}])";
  // One translation for the one utterance above, so there is a line to speak.
  std::ofstream(work / "translations_es.json") << R"(["hola"])";

  ResourcePaths res;
  res.tts_root = tts;
  PipelineOptions opt;
  opt.target_lang = "es";
  EngineSet set = make_engines();
  auto r = run_pipeline(
      dir.path() / "in.wav", dir.path() / "out.wav", work, res, opt,
      [](Stage, float) { return true; }, set.engines());
  ASSERT_FALSE(r);
  // The outer context, with the model folder, comes before the cause.
  EXPECT_EQ(r.error().chain_text(), "loading the text-to-speech model in " +
                                        (tts / "spanish").string() +
                                        ": this build has no text-to-speech driver");
}

}  // namespace
}  // namespace tovu::pipeline
