#pragma once

#include <memory>

#include "pipeline/engines.h"

namespace tovu::pipeline {

// The engines a run dubs with, owned together.
struct EngineSet {
  std::unique_ptr<StemSeparation> separation;
  std::unique_ptr<TranslationEngine> translation;
  std::unique_ptr<TtsEngine> tts;

  Engines engines() const { return {*separation, *translation, *tts}; }
};

// The real engines. Both programs build theirs here, so they always dub the
// same way.
EngineSet make_engines();

}  // namespace tovu::pipeline
