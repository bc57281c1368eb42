// Substring search used to recognise bundle folders and place the archive marker.
#include "app/kmp.h"

#include <gtest/gtest.h>

#include <string>

namespace bundlezip {
namespace {

struct SearchCase {
  const char* text;
  const char* pattern;
  int position;
};

TEST(FindSubstring, PositionsAreOneBasedAndFirstOccurrence) {
  const SearchCase cases[] = {
      {"Foo.app", ".app", 4},
      {"Notes.apple", ".app", 6},
      {"A.app.app", ".app", 2},  // only the first occurrence counts
      {".app", ".app", 1},       // a match at the start is 1, never 0
      {"..app", ".app", 2},      // needs the failure table to back off
      {"X.APP", ".app", -1},     // case-sensitive
      {"Foo.ap", ".app", -1},    // text shorter than a match
      {"ap", ".app", -1},        // text shorter than the pattern
      {"", ".app", -1},
      {"abc", "", 1},  // an empty pattern is found at once
      {"", "", 1},
      {"aabaabaaa", "aabaaa", 4},  // partial matches overlapping the real one
      {"abababc", "ababc", 3},
      {"\x83\x41.app", ".app", 3},  // bytes above 0x7F compare as plain bytes
  };
  for (const SearchCase& c : cases) {
    EXPECT_EQ(FindSubstring(c.text, c.pattern), c.position) << c.text << " / " << c.pattern;
  }
}

TEST(FindSubstring, PatternLongerThanTheTableIsNeverFound) {
  const std::string pattern(kMaxPatternLength + 1, 'a');
  const std::string text(1000, 'a');
  EXPECT_EQ(FindSubstring(text.c_str(), pattern.c_str()), -1);
  const std::string longest(kMaxPatternLength, 'a');
  EXPECT_EQ(FindSubstring(text.c_str(), longest.c_str()), 1);
}

TEST(KmpFailureTable, ClassicFailureFunction) {
  // The textbook example: f = 0 1 1 2 2 3 1 2 for "abaabcac".
  FailureTable table{};
  KmpFailureTable("abaabcac", table);
  const int expected[] = {0, 1, 1, 2, 2, 3, 1, 2};
  for (int i = 1; i <= 8; ++i)
    EXPECT_EQ(table[i], expected[i - 1]) << "slot " << i;
}

}  // namespace
}  // namespace bundlezip
