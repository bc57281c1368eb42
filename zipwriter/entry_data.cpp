// Storing or deflating an entry's data into a sink (see entry_data.h).
#include "zipwriter/entry_data.h"

#include "zipwriter/crc32.h"
#include "zipwriter/deflate_fields.h"

namespace zipwriter {
namespace {

// What the compressor's callbacks work on.
struct Flow {
  EntrySource* source;
  const DataSink* sink;
  std::uint64_t handed;  // bytes handed to the sink so far
};

std::uint32_t Pull(void* owner, std::uint8_t* buffer, std::uint32_t max_count) {
  auto* flow = static_cast<Flow*>(owner);
  if (flow->sink->stopped != nullptr && flow->sink->stopped(flow->sink->owner)) return 0;
  return flow->source->Pull(buffer, max_count);
}

// In chunks, the bytes pass the caller's thread unread: each chunk's parse job makes its
// CRC, and the caller's thread combines them in order.
std::uint32_t PullUnfolded(void* owner, std::uint8_t* buffer, std::uint32_t max_count) {
  auto* flow = static_cast<Flow*>(owner);
  if (flow->sink->stopped != nullptr && flow->sink->stopped(flow->sink->owner)) return 0;
  return flow->source->PullUnfolded(buffer, max_count);
}

void TakeChunkCrc(void* owner, std::uint32_t crc, std::uint64_t length) {
  static_cast<Flow*>(owner)->source->AppendCrc(crc, length);
}

constexpr deflate::ChunkDigest kChunkCrc{Crc32, 0, TakeChunkCrc};

// The count is reset whether or not the sink took the bytes, so the compressor's output
// buffer never overflows; a target latches its own failure.
std::uint32_t Push(void* owner, std::uint8_t* bytes, std::uint32_t* count) {
  if (*count == 0) return 0;
  auto* flow = static_cast<Flow*>(owner);
  const std::uint32_t n = *count;
  flow->handed += n;
  *count = 0;
  return flow->sink->write(flow->sink->owner, bytes, n);
}

}  // namespace

DataOutcome ProduceEntryData(EntrySource& source, bool stored, deflate::CompressorState* compressor,
                             deflate::ParallelCompressor* parallel, std::span<std::uint8_t> buffer,
                             const DataSink& sink) {
  Flow flow{&source, &sink, 0};
  const auto chunk = static_cast<std::uint32_t>(buffer.size());
  if (stored) {
    // One write per read of the buffer's size; a write taken short ends the copy.
    for (;;) {
      const std::uint32_t n = Pull(&flow, buffer.data(), chunk);
      if (n == 0) break;
      if (sink.write(sink.owner, buffer.data(), n) < n) {
        return {ZipResult::SizeMismatch, 0};
      }
      flow.handed += n;
    }
    return {ZipResult::Success, flow.handed};
  }
  if (compressor == nullptr) return {ZipResult::NoMemory, 0};
  const deflate::EntryOutcome outcome =
      parallel != nullptr
          ? deflate::compress_entry_parallel(
                *parallel, *compressor, &flow, PullUnfolded, Push, buffer, kWriterLevel, &kChunkCrc,
                source.size() > 0 ? static_cast<std::uint64_t>(source.size()) : 0)
          : deflate::compress_entry(*compressor, &flow, Pull, Push, buffer, kWriterLevel);
  // The compressor's own count must agree with what it wrote (it is 32 bits wide), and the
  // chunks' CRCs must have covered every byte read.
  const bool agrees =
      outcome.compressed_size == static_cast<std::uint32_t>(flow.handed) && source.crc_complete();
  const ZipResult result =
      outcome.check_failed || !agrees ? ZipResult::DeflateFailed : ZipResult::Success;
  return {result, flow.handed};
}

}  // namespace zipwriter
