// Knuth-Morris-Pratt search. The loops keep the 1-based indices of the textbook form:
// index j of a string is element j - 1 of its view.
#include "app/kmp.h"

#include <cstring>

namespace bundlezip {

void KmpFailureTable(std::string_view pattern, FailureTable& table) {
  const std::size_t m = pattern.size();
  if (m == 0) return;
  table[1] = 0;
  std::size_t i = 1;
  int k = 0;
  while (i < m) {
    if (k == 0 || pattern[k - 1] == pattern[i - 1]) {
      ++i;
      ++k;
      table[i] = k;
    } else {
      k = table[k];
    }
  }
}

int FindSubstring(const char* text, const char* pattern) {
  const std::string_view t(text);
  const std::string_view p(pattern);
  const std::size_t n = t.size();
  const std::size_t m = p.size();
  if (m > kMaxPatternLength) return -1;

  FailureTable table{};
  KmpFailureTable(p, table);

  std::size_t i = 1;  // text position
  int k = 1;          // pattern position; 0 means "restart with the next text byte"
  while (static_cast<std::size_t>(k) <= m && i <= n) {
    if (k == 0 || p[k - 1] == t[i - 1]) {
      ++i;
      ++k;
    } else {
      k = table[k];
    }
  }
  if (static_cast<std::size_t>(k) == m + 1) return static_cast<int>(i - m);
  return -1;
}

}  // namespace bundlezip
