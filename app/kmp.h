// Knuth-Morris-Pratt substring search with 1-based positions.
//
// The command uses it to find ".app" in folder names: a name is a bundle when the search
// finds it, and the archive name overwrites the four bytes where the first one begins.
// Bytes are compared for equality only: the search is case-sensitive and locale-free.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace bundlezip {

// Longest pattern the failure table can hold (slots 1..255; slot 0 is unused).
inline constexpr std::size_t kMaxPatternLength = 255;

using FailureTable = std::array<int, kMaxPatternLength + 1>;

// Fills slots 1..m of `table` with the classic failure function of `pattern` (m bytes,
// m <= kMaxPatternLength): F[1] = 0, and F[i] is one more than the length of the longest
// proper border of pattern[1..i-1].
void KmpFailureTable(std::string_view pattern, FailureTable& table);

// Returns the 1-based position where the first occurrence of `pattern` begins in `text`
// (both terminated byte strings), or -1 when there is none. An empty pattern is found at 1;
// a found match is never 0. A pattern longer than kMaxPatternLength is never found.
int FindSubstring(const char* text, const char* pattern);

}  // namespace bundlezip
