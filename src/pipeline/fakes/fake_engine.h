#pragma once

// Test helpers around the fake speech engine variants.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pipeline/fakes/fake_parakeet.h"
#include "platform/names.h"

namespace tovu::pipeline::fakes {

// "v4", "v5", "v6" (the interface version) or "missing_stream_free".
inline std::filesystem::path fake_engine(const std::string& variant) {
  return std::filesystem::path(TOVU_FAKE_PARAKEET_DIR) / variant /
         platform::library_file_name("parakeet");
}

inline bool is_loaded(const std::filesystem::path& library) {
  void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

// What the fake engine, which must be loaded, has seen so far.
inline FakeParakeetRecord& record_of(const std::filesystem::path& library) {
  void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr) << library;
  auto fn = reinterpret_cast<FakeParakeetRecordFn>(dlsym(h, "fake_parakeet_record"));
  dlclose(h);
  return *fn();
}

// A model file for the fake engine, scripting what transcription returns.
inline std::filesystem::path write_model_script(const std::filesystem::path& dir,
                                                const std::string& script) {
  std::filesystem::path p = dir / "model.bin";
  std::ofstream(p, std::ios::binary | std::ios::trunc) << script;
  return p;
}

}  // namespace tovu::pipeline::fakes
