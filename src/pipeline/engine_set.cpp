/*
 * Builds the engine objects of a run, each owned by the returned set.
 */
#include "pipeline/engine_set.h"

#include "pipeline/llm_translation.h"
#include "pipeline/missing_tts_engine.h"
#include "pipeline/stem_separation.h"

namespace tovu::pipeline {

EngineSet make_engines() {
  EngineSet set;
  set.separation = std::make_unique<OnnxStemSeparation>();
  set.translation = std::make_unique<LlmTranslationEngine>();
  // Loading a model through this one returns an error, which ends a run that reaches synthesis.
  set.tts = std::make_unique<MissingTtsEngine>();
  return set;
}

}  // namespace tovu::pipeline
