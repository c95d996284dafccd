#include <cstdlib>
#include <string_view>

#include "tensor/kernels.h"

namespace tovu::tensor::kernels {

std::vector<const KernelSet*> runnable_kernel_sets() {
  std::vector<const KernelSet*> sets = {&portable_kernels()};
  for (const KernelSet* set : {avx2_kernels(), avx512_kernels()}) {
    if (set) sets.push_back(set);
  }
  return sets;
}

const KernelSet& best_kernels() {
  // TOVU_KERNELS names a set to run instead of the best one (when the
  // processor runs it), so that the tests can show that every set gives the
  // same output.
  static const KernelSet& chosen = []() -> const KernelSet& {
    const std::vector<const KernelSet*> sets = runnable_kernel_sets();
    if (const char* wanted = std::getenv("TOVU_KERNELS")) {
      for (const KernelSet* set : sets) {
        if (std::string_view(set->name) == wanted) return *set;
      }
    }
    return *sets.back();
  }();
  return chosen;
}

}  // namespace tovu::tensor::kernels
