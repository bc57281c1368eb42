// Where the archive's bytes go: a caller's stream, a file the writer creates, or a caller's
// memory block.
//
// The target takes bytes (Emit), moves its write position (Reposition) and knows where the
// archive starts in it and whether it can seek. Every shortfall is reported to the writer's
// failure latch, and a target that failed once keeps failing, so a step can always tell
// from the latch whether all of its bytes arrived.
//
// Targets that a signal can interrupt (a file by name, a caller's pipe, socket or device)
// are written through their descriptor with a buffer of the target's own, so an interrupted
// write goes on where it stopped, and a non-blocking one that is full is waited for
// (WriteDescriptor). The buffer gathers the bytes of many entries and goes out only when it
// is full (kTargetBufferSize bytes a write), before a move and at the finish; a header
// rewrite lands in the buffer while the header's bytes are still there, and goes out as a
// positioned write once they are not. A caller's regular file and a stream without a
// descriptor are written through stdio, as the caller set them up.
//
// A failed write is reported to the latch by the call that made it, whichever entry's bytes
// it carried: the bytes an add leaves in the buffer may fail only with a later add, or at
// the finish.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <variant>

#include "zipwriter/failure_latch.h"
#include "zipwriter/platform_stream.h"
#include "zipwriter/zip_writer.h"

namespace zipwriter {

// Bytes gathered before a descriptor write; larger emits go out directly.
inline constexpr std::uint32_t kTargetBufferSize = 128 * 1024;
// The least a descriptor write carries, but for the last of the archive and the one before
// a move: a full buffer keeps the entry being written back (its header is rewritten soon)
// only when what lies before it makes a write this large.
inline constexpr std::uint32_t kTargetMinWrite = 64 * 1024;

// The archive's target as the caller named it, typed where it enters the writer
// (zip_api.cpp): each public create builds its own kind, and ZipCreate decodes its
// SourceKind once.
struct FileTarget {
  const char* path;       // created for writing
  FileCreation creation;  // how the name is opened
};
struct StreamTarget {
  std::FILE* stream;  // the caller's stream, written from its position
};
struct MemoryTarget {
  void* block;           // the caller's block, filled from its start
  std::uint32_t length;  // its size
};
struct UnknownTarget {};  // a SourceKind that names no target: the create gives BadArguments
using TargetInput = std::variant<FileTarget, StreamTarget, MemoryTarget, UnknownTarget>;

class ArchiveTarget {
 public:
  explicit ArchiveTarget(FailureLatch& latch) : latch_(latch) {}
  ArchiveTarget(const ArchiveTarget&) = delete;
  ArchiveTarget& operator=(const ArchiveTarget&) = delete;
  // Closes a file the target created and that is still open; its bytes are not delivered.
  ~ArchiveTarget();

  // Sets up the target as typed; NotInitialised when one is already attached.
  ZipResult Attach(const TargetInput& input);
  bool attached() const { return mode_ != Mode::None; }

  // Writes `count` bytes; returns how many the target took.
  std::uint32_t Emit(const std::uint8_t* bytes, std::uint32_t count);
  // Moves the write position to `position`, relative to where the archive starts.
  bool Reposition(std::uint64_t position);
  // Replaces `count` bytes already emitted at `position` (relative to where the archive
  // starts) on a descriptor that can seek, so a header rewrite needs no seek: the bytes still
  // in the buffer are replaced there, those written out already by one positioned write.
  // False, with nothing changed, on other targets; a failed positioned write is reported to
  // the latch (and breaks the target) and still returns true.
  bool Patch(std::uint64_t position, const std::uint8_t* bytes, std::uint32_t count);
  // The bytes from `position` on (relative to where the archive starts) are to be patched
  // soon: a full buffer writes out only what lies before them, if that is at least
  // kTargetMinWrite, so that the patch lands in the buffer. Negative: nothing is.
  void KeepFrom(std::int64_t position) { keep_from_ = position; }
  // Delivers everything still buffered and closes a file the target created; false when a
  // byte could not be delivered or the close failed. The target is detached afterwards.
  bool Finish();

  // Bytes of the archive written out to a descriptor so far; 0 for other targets, whose
  // bytes may still sit in a buffer that is not the target's.
  std::uint64_t written_out() const {
    return mode_ == Mode::Descriptor ? static_cast<std::uint64_t>(buffer_at_ - start_offset_) : 0;
  }
  bool can_seek() const { return can_seek_; }
  std::int64_t start_offset() const { return start_offset_; }
  // The memory block of a memory target (null otherwise) and the bytes written into it.
  std::uint8_t* memory_block() const { return mem_base_; }
  std::uint32_t memory_used() const { return mem_pos_; }

 private:
  enum class Mode { None, Memory, Stdio, Descriptor };

  std::uint32_t EmitToMemory(const std::uint8_t* bytes, std::uint32_t count);
  std::uint32_t EmitToDescriptor(const std::uint8_t* bytes, std::uint32_t count);
  // Writes out the buffer; false (and the target broken) when the descriptor failed.
  bool Drain();
  // Makes room in a full buffer: writes out what lies before keep_from_ and keeps the rest,
  // or all of it (Drain). False as Drain.
  bool DrainFull();
  // Marks the target broken and reports the failed write.
  void Break();

  FailureLatch& latch_;  // the writer's error channel
  Mode mode_ = Mode::None;
  std::FILE* stream_ = nullptr;       // the caller's stream (Stdio mode, or Descriptor mode on it)
  int fd_ = -1;                       // Descriptor mode: where the bytes go
  bool owns_fd_ = false;              // the target created the file and closes it
  bool stream_flushed_ = false;       // the caller's own buffered bytes went out before ours
  bool broken_ = false;               // a descriptor write failed; nothing more is taken
  std::int64_t start_offset_ = 0;     // absolute position where the archive starts
  bool can_seek_ = false;             // the write position can be moved back
  bool fd_seeks_ = false;             // Descriptor mode: the descriptor accepted a seek
  std::int64_t buffer_at_ = 0;        // Descriptor mode: file offset buffer_[0] goes to
  std::uint8_t* mem_base_ = nullptr;  // Memory mode: the caller's block
  std::uint32_t mem_pos_ = 0;         // Memory mode: write position in the block
  std::uint32_t mem_capacity_ = 0;    // Memory mode: size of the block
  std::uint32_t pending_ = 0;         // Descriptor mode: bytes waiting in buffer_
  std::int64_t keep_from_ = -1;       // KeepFrom's position, relative to the archive's start
  std::array<std::uint8_t, kTargetBufferSize> buffer_;  // Descriptor mode: gathered bytes
};

}  // namespace zipwriter
