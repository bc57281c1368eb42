// The one producer of an entry's data: the source's bytes stored as they are, or deflated,
// handed on to a sink in the very writes the archive gets.
//
// The add hands the writes to the target; an entry compressed ahead keeps them in memory,
// one piece per write, and the add later replays the pieces to the target. Both get the
// same writes because both come from here.
#pragma once

#include <cstdint>
#include <span>

#include "deflate/compressor.h"
#include "zipwriter/entry_source.h"
#include "zipwriter/zip_writer.h"

namespace zipwriter {

// Where the data goes. `write` takes one write and returns the bytes it took; `stopped`,
// when given, is asked before every read and ends the input once it says true (a result
// that will be dropped need not be finished).
struct DataSink {
  std::uint32_t (*write)(void* owner, const std::uint8_t* bytes, std::uint32_t count);
  bool (*stopped)(void* owner);
  void* owner;
};

struct DataOutcome {
  // Success; SizeMismatch when the sink took a stored write short; DeflateFailed when the
  // compressor's checks failed or its count disagrees with what it wrote.
  ZipResult result;
  std::uint64_t size;  // bytes of data handed to the sink (0 after a short stored write)
};

// Copies (stored) or deflates the rest of `source` into `sink`, with `buffer` (the writer's
// transfer buffer size) as the copy buffer or the compressor's output buffer. A deflated
// entry is compressed with `compressor`, or in chunks on the threads of `parallel` when it
// is given: the bytes are the same.
DataOutcome ProduceEntryData(EntrySource& source, bool stored, deflate::CompressorState* compressor,
                             deflate::ParallelCompressor* parallel, std::span<std::uint8_t> buffer,
                             const DataSink& sink);

}  // namespace zipwriter
