#pragma once

namespace tovu::platform {

// The CPUs this process may run on: the count of its affinity mask, which a
// container's cpuset or taskset narrows (the machine's processor count does
// not). At least 1.
unsigned available_cpus();

}  // namespace tovu::platform
