// The writer's events in the traced build (jobs/trace.h): the job kind of an entry
// compressed ahead, the marks of the writer's thread and what its waits are for. a, b and c
// as listed (0 where nothing is listed). The scaling simulator (bench/scaling/simulate.py)
// reads them by name.
#pragma once

#include "jobs/trace.h"

namespace zipwriter::trace_event {

using jobs::trace::Event;

// Job kind and wait: an entry compressed ahead, a = its announcement's number, b = bytes
// reserved (a wait's `which`: the number).
inline constexpr Event ahead{"ahead"};
// Wait: every job compressing ahead, before the writer stops.
inline constexpr Event stop{"stop"};

// Marks.
inline constexpr Event threads{"threads"};          // a = the pool's threads
inline constexpr Event announce{"announce"};        // an entry announced: a = its number
inline constexpr Event queue_ahead{"queue_ahead"};  // queued ahead: a = number, b = bytes reserved
inline constexpr Event budget_full{"budget_full"};  // queueing ahead stopped: a = the entry
inline constexpr Event entry_begin{"entry_begin"};  // an add begins
inline constexpr Event entry_end{"entry_end"};      // and ends
// The add takes its entry announced: a = number, b = 1 if its job had started, c = bytes its
// result held.
inline constexpr Event take{"take"};
// And, when its job had started, the bytes that job read of its file: a = number, b = bytes.
inline constexpr Event ahead_size{"ahead_size"};
inline constexpr Event inline_begin{"inline_begin"};  // the add compresses itself: a = input size
inline constexpr Event inline_end{"inline_end"};      // a = the data's size as written

}  // namespace zipwriter::trace_event
