// Writes a tiny language model that answers every prompt with the same text,
// one vocabulary piece per argument: write_answer_model <path> <piece>...
#include <string>
#include <vector>

#include "llm/testdata/tiny_gguf.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  tovu::llm::testdata::write_tiny_answer_model(argv[1],
                                               std::vector<std::string>(argv + 2, argv + argc));
  return 0;
}
