#include "pipeline/engine_set.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pipeline/pipeline.h"
#include "testing/temp_dir.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;

// Until their drivers land, the engine set's translation and speech slots must
// end a run with a plain message at their stage, never crash or dub silently.
TEST(EngineSet, EnginesNotBuiltInFailTheirStageWithAMessage) {
  struct Case {
    bool translated;
    std::string error;
  };
  for (const Case& c : {
           Case{false,
                "loading the translation model /m/llm.gguf: this build has no translation "
                "engine"},
           Case{true,
                "loading the text-to-speech model in {}: this build has no text-to-speech "
                "driver"},
       }) {
    testing::TempDir dir;
    const fs::path work = dir.path() / "work", tts = dir.path() / "tts";
    fs::create_directories(work);
    fs::create_directories(tts / "spanish");
    std::ofstream(tts / "spanish" / "config.yaml") << "";
    for (const char* name : {"audio.wav", "vocals.wav", "bed.wav"}) std::ofstream(work / name);
    std::ofstream(work / "utterances.json") << R"([{"start": 0.5, "end": 1.0, "text": "hello"}])";
    if (c.translated) std::ofstream(work / "translations_es.json") << R"(["hola"])";

    ResourcePaths res;
    res.llm_model = "/m/llm.gguf";
    res.tts_root = tts;
    PipelineOptions opt;
    opt.target_lang = "es";
    EngineSet set = make_engines();
    auto r = run_pipeline(
        dir.path() / "in.wav", dir.path() / "out.wav", work, res, opt,
        [](Stage, float) { return true; }, set.engines());
    ASSERT_FALSE(r);
    std::string want = c.error;
    if (auto at = want.find("{}"); at != std::string::npos)
      want.replace(at, 2, (tts / "spanish").string());
    EXPECT_EQ(r.error().chain_text(), want);
  }
}

}  // namespace
}  // namespace tovu::pipeline
