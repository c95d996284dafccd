#pragma once

#include <cstddef>

namespace tovu::platform {

// Asks for the whole 2 MiB pages inside [data, data + bytes) to be backed by
// huge pages when first touched, where the system offers them. Only advice:
// without them the memory works the same. Call it before the memory is
// written.
void advise_huge_pages(void* data, size_t bytes);

}  // namespace tovu::platform
