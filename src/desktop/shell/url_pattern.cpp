/*
 * Matches a URL against a star pattern in place, without recursion or allocation.
 */
#include "desktop/shell/url_pattern.h"

namespace tovu::desktop::shell {

bool url_matches_pattern(std::string_view url, std::string_view pattern) {
  // Greedy matching with a single backtrack point: the last "*" seen.
  size_t u = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (u < url.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = u;
    } else if (p < pattern.size() && pattern[p] == url[u]) {
      ++p;
      ++u;
    } else if (star != std::string_view::npos) {
      // Let the last star take one more byte and retry: "a*bc" on "abbc" fails at the second b,
      // then matches with the star holding "b".
      p = star + 1;
      u = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tovu::desktop::shell
