#include "pipeline/engine_set.h"

#include "pipeline/missing_engines.h"
#include "pipeline/stem_separation.h"

namespace tovu::pipeline {

EngineSet make_engines() {
  EngineSet set;
  set.separation = std::make_unique<OnnxStemSeparation>();
  set.translation = std::make_unique<MissingTranslationEngine>();
  set.tts = std::make_unique<MissingTtsEngine>();
  return set;
}

}  // namespace tovu::pipeline
