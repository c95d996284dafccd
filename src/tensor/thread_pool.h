#pragma once

#include <cstddef>
#include <type_traits>

namespace tovu::tensor {

// The threads the tensor layer may spread one operation over. The pool owns
// them all: OpenBLAS runs every product on the thread that calls it, and large
// products are split over the pool in pieces (with both running threads,
// OpenBLAS's idle threads and the pool's spinning workers fought over the same
// cores, and small per-head products ran several times slower). The
// default is the processor count.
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

namespace detail {
// Keeps OpenBLAS on the calling thread; every BLAS caller calls it first.
void blas_on_calling_thread();
}  // namespace detail

}  // namespace tovu::tensor
