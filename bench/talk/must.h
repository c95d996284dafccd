#pragma once

#include <errno.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tovu::bench {

// A benchmark has nobody to hand an error to: it names itself and the error, and ends.
template <typename R>
auto must(R&& r) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", program_invocation_short_name, r.error().chain_text());
    std::exit(1);
  }
  if constexpr (requires { r.value(); }) return std::forward<R>(r).value();
}

}  // namespace tovu::bench
