// The chunked compressor's events in the traced build (jobs/trace.h): its job kinds, the
// marks of its ordered pass and what its waits are for. a, b and c as listed (0 where
// nothing is listed). The scaling simulator (bench/scaling/simulate.py) reads them by name.
#pragma once

#include "jobs/trace.h"

namespace deflate::trace_event {

using jobs::trace::Event;

// Job kinds.
inline constexpr Event parse{"parse"};      // a chunk's parse: a = the chunked entry, b = chunk
inline constexpr Event reparse{"reparse"};  // a chunk parsed again on the caller's thread
inline constexpr Event block{"block"};      // a block coded: a = the chunked entry, b = block

// Marks.
inline constexpr Event chunked_begin{"chunked_begin"};  // a = the chunked entry's number
inline constexpr Event chunked_end{"chunked_end"};      // a = chunks parsed
inline constexpr Event queue_begin{"queue_begin"};      // queueing parses begins
inline constexpr Event queued{"queued"};        // a chunk was pulled, its parse queued: a = chunk
inline constexpr Event queue_end{"queue_end"};  // queueing parses ends
inline constexpr Event ring_full{"ring_full"};  // no ring room: a = the chunk that did not fit
// A chunk's part was walked: a = chunk, b = 0 before its end, 1 after the join.
inline constexpr Event coded{"coded"};
inline constexpr Event joined{"joined"};  // two parses joined: a = chunk, b = 1 if parsed again
inline constexpr Event block_queued{"block_queued"};  // a block ended, its coding queued: a = block
inline constexpr Event block_written{"block_written"};  // a coded block sent in order: a = block

// What a wait is for (its `which`): parse (the chunk), block (the block), drain (the chunk
// of a parse still queued when the entry ends) use the names above and this one.
inline constexpr Event drain{"drain"};

}  // namespace deflate::trace_event
