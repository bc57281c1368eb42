// Joining the parses of two neighbouring chunks: where the parse of the chunk after takes
// over from the parse of the chunk before, or where the chunk after must be parsed again.
//
// Two parses that reach one position with the same carried values make the same choices
// from there on (parse_record.h). The first such position in the overlap is where the
// joined parse switches from the first record to the second. When there is none, the
// first record's state at its stop is the true one there, and the chunk after is parsed
// again from it, held match included.
#pragma once

#include <cstdint>

#include "deflate/parse_record.h"

namespace deflate {

// Where a parse starts and what it carries into its first position.
struct ParseStart {
  std::uint64_t position;       // the first position it decides
  bool pending;                 // a byte is pending there
  std::uint32_t held_length;    // the held match's length (MIN_MATCH - 1: none)
  std::uint32_t held_distance;  // the held match's distance (0: none)
};

struct ParseJoin {
  bool met;                // the parses met: `after` stands from `position` on
  std::uint64_t position;  // the first position that `after` decides in the joined parse
  ParseStart reparse;      // when they did not meet: where `after` is parsed again from
};

// Pure: the join of `before` (a stopped parse) with `after` (the parse of the next chunk).
// When they meet, position is the meeting position. Otherwise position is before's
// stop, and reparse holds its carried state there.
ParseJoin join_parses(const ParseRecord& before, const ParseRecord& after);

}  // namespace deflate
