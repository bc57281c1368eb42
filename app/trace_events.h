// The command's events in the traced build (jobs/trace.h): the copy behind the writer
// (copy_behind.h), which the scaling simulator (bench/scaling/simulate.py) replays beside
// the writer's own work. Each event's first value (a) is as listed beside it.
#pragma once

#include "jobs/trace.h"

namespace bundlezip::trace_event {

using jobs::trace::Event;

// Job kind: a copy job, a = its number (from 0, in the order they were queued).
inline constexpr Event copy_behind{"copy_behind"};

// Marks.
inline constexpr Event copy_queued{"copy_queued"};  // copy job a was queued
inline constexpr Event copy_wait{"copy_wait"};      // the finish waits for the copy's last job

}  // namespace bundlezip::trace_event
