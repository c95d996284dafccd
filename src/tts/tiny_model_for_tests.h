#pragma once

// The tiny speech model of the test model maker, written to a folder once per
// test program and loaded with the driver, with a voice made by conditioning
// it on a few constant frames.

#include <gtest/gtest.h>

#include <filesystem>

#include "tensor/elementwise.h"
#include "testing/temp_dir.h"
#include "tts/frame_generator.h"
#include "tts/load_tts_model.h"
#include "tts/model/testing/test_model.h"

namespace tovu::tts::test {

inline const std::filesystem::path& tiny_model_folder() {
  static tovu::testing::TempDir dir;
  static const bool written = [] {
    auto done = model::testing::write_test_model(dir.path(), {});
    EXPECT_TRUE(done) << done.error().chain_text();
    return true;
  }();
  (void)written;
  return dir.path();
}

inline model::TTSModel load_tiny_model() {
  auto loaded = load_tts_model(tiny_model_folder());
  EXPECT_TRUE(loaded) << loaded.error().chain_text();
  return std::move(loaded).value();
}

// A voice of `positions` prompt positions, each holding `value` throughout.
inline model::ModelState tiny_voice(const model::TTSModel& model, size_t positions = 4,
                                    double value = 0.25) {
  model::ModelState voice;
  auto prompt = tensor::affine(*tensor::zeros({1, positions, model.d_model}), 1.0, value);
  auto pass = run_conditioning_pass(model, *prompt, voice);
  EXPECT_TRUE(pass) << pass.error().chain_text();
  return voice;
}

// A fresh model at temperature 0 (no noise: every run gives the same frames)
// with its voice set, for tests that change it.
inline model::TTSModel fresh_tiny_model() {
  model::TTSModel m = load_tiny_model();
  m.temperature = 0.0f;
  m.voice_state = tiny_voice(m);
  return m;
}

// One such model shared by the tests that only read it.
inline const model::TTSModel& tiny_model() {
  static const model::TTSModel model = fresh_tiny_model();
  return model;
}

}  // namespace tovu::tts::test
