#pragma once

#include <cstddef>
#include <type_traits>

namespace tovu::tensor {

// The threads the tensor layer may spread one operation over. The pool owns
// them all: every product runs on the tensor layer's own kernels, which take
// no threads of their own (a BLAS library's thread pool beside this one fought
// it for the same cores), and large ones are split over the pool in pieces.
// The default is the processor count.
void set_thread_count(size_t threads);
size_t thread_count();

// Runs task(i) for every i in [0, count) on the calling thread and whichever
// workers are free, returning when all are done. Indices are claimed one at a
// time, so a worker that is busy elsewhere or not scheduled holds nobody up.
// Calls from several threads, and calls from inside a task, run at the same
// time and share the workers; a caller waiting for the last of its tasks
// helps with the others' calls. Idle workers spin briefly, then sleep.
void parallel_for(size_t count, void (*task)(void* context, size_t index), void* context);

template <typename Fn>
void parallel_for(size_t count, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  parallel_for(
      count, [](void* context, size_t index) { (*static_cast<F*>(context))(index); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

}  // namespace tovu::tensor
