// The join of two neighbouring parses (see parse_join.h).
#include "deflate/parse_join.h"

namespace deflate {

ParseJoin join_parses(const ParseRecord& before, const ParseRecord& after) {
  // Both state lists are in position order: walk them together to the first position
  // that both reached with the same carried values.
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  while (a < before.tail_count && b < after.lead_count) {
    const std::uint64_t pa = before.origin + before.tail[a].offset;
    const std::uint64_t pb = after.origin + after.lead[b].offset;
    if (pa < pb) {
      ++a;
    } else if (pb < pa) {
      ++b;
    } else {
      if (before.tail[a].held == after.lead[b].held) return {true, pa, {}};
      ++a;
      ++b;
    }
  }
  const std::uint32_t held = before.last_held;
  const ParseStart again{before.last_position, carried_pending(held), carried_length(held),
                         carried_distance(held)};
  return {false, before.last_position, again};
}

}  // namespace deflate
