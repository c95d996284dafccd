#pragma once

namespace tovu::platform {

// Has the C library's allocator keep freed blocks of up to a few megabytes
// for reuse instead of handing them back to the kernel at once. The speech
// engine makes and drops such tensors many times a second (a chunk's attention
// caches, the codec's activations); given back, they came again as fresh
// zeroed pages, a page fault for every page, and where faults are dear (on
// the virtual machine this was measured on) those faults were half of
// preparing a chunk's text with the deep model.
// The programs call it first thing, before any thread allocates.
void keep_freed_memory_for_reuse();

}  // namespace tovu::platform
