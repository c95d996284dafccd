#pragma once

// The x86 vector intrinsics without GCC 12's false warnings: its AVX-512
// functions start vectors from deliberately undefined ones, which its own
// warnings then report wherever they are inlined.
#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
