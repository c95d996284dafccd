// tovu_make_test_model FOLDER [--size tiny|realistic|deep] [--dtype f32|f16|bf16]
//                      [--voice NAME] [--seed N]
// Writes a complete speech model folder with seeded random weights.
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "tts/model/testing/test_model.h"

namespace {

using tovu::tts::model::testing::TestModelOptions;
using tovu::tts::model::testing::TestModelSize;

// Returns exit status 2, which main passes on for bad arguments; a failed write exits with 1.
int usage() {
  fmt::print(
      stderr,
      "usage: tovu_make_test_model FOLDER [--size tiny|realistic|deep] [--dtype f32|f16|bf16] "
      "[--voice NAME] [--seed N]\n");
  return 2;
}

// Changes options only when name and value fit together; an unknown name and a bad value both end
// in the last branch and return false.
bool parse_option(std::string_view name, std::string_view value, TestModelOptions& options) {
  if (name == "--size" && value == "tiny") {
    options.size = TestModelSize::Tiny;
  } else if (name == "--size" && value == "realistic") {
    options.size = TestModelSize::Realistic;
  } else if (name == "--size" && value == "deep") {
    options.size = TestModelSize::Deep;
  } else if (name == "--dtype" && value == "f32") {
    options.dtype = tovu::tensor::DType::F32;
  } else if (name == "--dtype" && value == "f16") {
    options.dtype = tovu::tensor::DType::F16;
  } else if (name == "--dtype" && value == "bf16") {
    options.dtype = tovu::tensor::DType::BF16;
  } else if (name == "--voice" && !value.empty()) {
    options.voice = std::string(value);
  } else if (name == "--seed" && !value.empty() &&
             value.find_first_not_of("0123456789") == std::string_view::npos) {
    // The digit check above rules out signs and spaces, which strtoul would accept. The copy
    // supplies the terminating null that a string_view need not have.
    options.seed = static_cast<uint32_t>(std::strtoul(std::string(value).c_str(), nullptr, 10));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name and the folder make two, and options come in pairs, so a valid argc is even:
  // 4 means one option. An odd count means an option without its value.
  if (argc < 2 || argc % 2 != 0) return usage();
  TestModelOptions options;
  // A repeated option takes its last value. Nothing is written until all pairs have parsed.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!parse_option(argv[i], argv[i + 1], options)) return usage();
  }
  auto written = tovu::tts::model::testing::write_test_model(argv[1], options);
  if (!written) {
    fmt::print(stderr, "tovu_make_test_model: {}\n", written.error().chain_text());
    return 1;
  }
  return 0;
}
