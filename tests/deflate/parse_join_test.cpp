// The join of two neighbouring parses, without threads: hand-made records of what each
// parse carried into the positions of the overlap, and where the joined parse must switch
// from the first to the second, or what the re-parse must start from when they never meet.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "deflate/parse_join.h"
#include "deflate/parse_record.h"

namespace {

using deflate::carried_bits;
using deflate::CarriedState;

// A state at an input position, as the test writes it.
struct At {
  std::uint64_t position;
  bool pending;
  std::uint32_t length;    // held length, 2 when none
  std::uint32_t distance;  // 0 when none
};

// A record whose states (tail or lead) are `states`, counted from `origin`.
struct Record {
  std::vector<CarriedState> storage;
  deflate::ParseRecord record{};
  Record(std::uint64_t origin, const std::vector<At>& states, bool tail) {
    for (const At& a : states) {
      storage.push_back({static_cast<std::uint32_t>(a.position - origin),
                         carried_bits(a.pending, a.length, a.distance)});
    }
    record.origin = origin;
    const auto count = static_cast<std::uint32_t>(storage.size());
    if (tail) {
      record.tail = storage;
      record.tail_count = count;
    } else {
      record.lead = storage;
      record.lead_count = count;
    }
    record.stopped = true;
  }
};

struct Case {
  const char* what;
  std::vector<At> before_tail;  // the first parse's states in the overlap
  At before_stop;               // and its state where it stopped
  std::vector<At> after_lead;   // the second parse's states there
  bool met;
  std::uint64_t position;  // the meeting position, or the stop the re-parse starts at
};

TEST(ParseJoinTest, MeetsAtTheFirstAgreementOrParsesAgainFromTheStop) {
  const At stop{1100, true, 5, 300};
  const std::vector<Case> cases{
      {"meet at the overlap's first position",
       {{1000, false, 2, 0}, {1001, true, 2, 0}},
       stop,
       {{1000, false, 2, 0}, {1001, true, 2, 0}},
       true,
       1000},
      {"meet in the middle, after positions that disagree",
       {{1000, true, 4, 7}, {1001, true, 2, 0}, {1004, false, 2, 0}, {1005, true, 3, 9}},
       stop,
       {{1000, false, 2, 0}, {1001, false, 2, 0}, {1004, false, 2, 0}, {1005, true, 3, 9}},
       true,
       1004},
      {"positions only one parse reached are skipped",
       {{1000, true, 6, 40}, {1006, true, 2, 0}, {1007, false, 2, 0}},
       stop,
       {{1001, false, 2, 0}, {1003, true, 2, 0}, {1007, false, 2, 0}},
       true,
       1007},
      {"meet at the overlap's last position",
       {{1000, true, 2, 0}, {1099, false, 2, 0}},
       stop,
       {{1000, false, 2, 0}, {1099, false, 2, 0}},
       true,
       1099},
      {"same length, other distance: no meeting",
       {{1000, true, 8, 100}, {1001, true, 8, 101}},
       stop,
       {{1000, true, 8, 99}, {1001, true, 8, 100}},
       false,
       1100},
      {"never meet, the stop holding a match",
       {{1000, true, 258, 1}, {1001, true, 258, 1}},
       stop,
       {{1000, false, 2, 0}, {1001, true, 3, 1}},
       false,
       1100},
      {"nothing recorded on either side", {}, {1100, false, 2, 0}, {}, false, 1100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record before(999, c.before_tail, true);
    before.record.last_position = c.before_stop.position;
    before.record.last_held =
        carried_bits(c.before_stop.pending, c.before_stop.length, c.before_stop.distance);
    const Record after(999, c.after_lead, false);
    const deflate::ParseJoin join = deflate::join_parses(before.record, after.record);
    EXPECT_EQ(join.met, c.met);
    EXPECT_EQ(join.position, c.position);
    if (!c.met) {
      // The re-parse starts where the first parse stopped, with everything it carried.
      EXPECT_EQ(join.reparse.position, c.before_stop.position);
      EXPECT_EQ(join.reparse.pending, c.before_stop.pending);
      EXPECT_EQ(join.reparse.held_length, c.before_stop.length);
      EXPECT_EQ(join.reparse.held_distance, c.before_stop.distance)
          << "a re-parse that starts with a held match must carry its distance";
    }
  }
}

}  // namespace
