// Where an entry's bytes come from: a named file, a caller's stream, a caller's memory block,
// or nothing (a folder entry).
//
// Beginning a source settles the entry's metadata (attributes, times, the size announced in
// advance); pulling counts the bytes and their CRC-32 as they pass (or, for an entry
// compressed in chunks, counts them and takes the CRC of each chunk from the job that read
// it); ending it replaces the announced size by the bytes actually read. A failed read is
// reported to the writer's failure latch and ends the entry's data. A read that a signal
// interrupts is no failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <variant>

#include "zipwriter/failure_latch.h"
#include "zipwriter/metadata.h"
#include "zipwriter/platform_stream.h"
#include "zipwriter/zip_writer.h"

namespace zipwriter {

// An entry's source as the caller named it, typed where it enters the writer (zip_api.cpp):
// each public add builds its own kind, and ZipAddEntry decodes its SourceKind once.
struct FileInput {
  const char* path;  // opened by name for reading
};
struct StreamInput {
  std::FILE* stream;     // the caller's stream, read from its position (a regular file whole)
  std::uint32_t length;  // the size announced for a stream that is not a regular file; 0 none
};
struct MemoryInput {
  const void* block;     // the caller's bytes, read in place
  std::uint32_t length;  // their count
};
struct FolderInput {};   // no data
struct UnknownInput {};  // a SourceKind the writer does not know: the add gives BadArguments
using EntryInput = std::variant<FileInput, StreamInput, MemoryInput, FolderInput, UnknownInput>;

class EntrySource {
 public:
  explicit EntrySource(FailureLatch& latch) : latch_(latch) {}
  EntrySource(const EntrySource&) = delete;
  EntrySource& operator=(const EntrySource&) = delete;
  // Closes a stream the source opened itself, if an entry was abandoned half way.
  ~EntrySource();

  // `known`: the status a query of the path gave just before, which then serves for the
  // file's metadata in place of a query of the opened file.
  ZipResult BeginFile(const char* path, const StreamStatus* known = nullptr);
  // just_opened: the stream was opened by the source and is at its start; `known` as for
  // BeginFile.
  ZipResult BeginStream(std::FILE* stream, std::uint32_t length, bool just_opened = false,
                        const StreamStatus* known = nullptr);
  ZipResult BeginMemory(const void* block, std::uint32_t length);
  ZipResult BeginFolder();
  // Takes the metadata and the final count and CRC of an entry read ahead by a worker; there
  // is nothing left to pull.
  void BeginPrepared(AttributeWord attributes, const EntryTimes& times, DosDateTime dos_time,
                     std::int64_t announced_size, std::uint64_t read, std::uint32_t crc);
  // Fills up to `max_count` bytes; 0 at the end of the data (or after a failure).
  std::uint32_t Pull(std::uint8_t* buffer, std::uint32_t max_count);
  // Pull without folding the bytes into crc(): the caller hands their CRC to AppendCrc, in
  // runs that follow one another in the order pulled.
  std::uint32_t PullUnfolded(std::uint8_t* buffer, std::uint32_t max_count);
  // Extends crc() by the CRC-32 of the next `length` bytes pulled.
  void AppendCrc(std::uint32_t crc, std::uint64_t length);
  // crc() covers every byte pulled.
  bool crc_complete() const { return crc_covers_ == read_; }
  // Closes a stream the source opened and fixes size() to the bytes read.
  void End();
  // Most bytes the current entry may hold (the largest 32-bit field unless set after
  // beginning the entry); pulling stops with overflowed() past it. Of the read that passes
  // it, the bytes before the last multiple of deflate::READ_PIECE at or below it are
  // delivered: as the compressor's reads end on such multiples, the entry then ends after
  // the same bytes whether it is compressed on one thread or in chunks.
  void SetSizeLimit(std::uint64_t limit) { limit_ = limit; }

  AttributeWord attributes() const { return attributes_; }
  const EntryTimes& times() const { return times_; }
  DosDateTime dos_time() const { return dos_time_; }
  // The size announced in advance (-1 when unknown); after End, the bytes actually read.
  std::int64_t size() const { return size_; }
  std::uint32_t crc() const { return crc_; }
  // The source ran past its size limit.
  bool overflowed() const { return overflow_; }
  // Every pull delivers as many bytes as asked until the data ends: a memory block, or a
  // regular file the source opened by name.
  bool reads_whole() const { return mem_ != nullptr || reads_regular_file_; }
  // The stream of a file or stream source (null otherwise).
  std::FILE* stream() const { return stream_; }

 private:
  void Clear();
  // Sources without a file status carry the current time as all three of their times.
  void StampCurrentTime();

  FailureLatch& latch_;                // the writer's error channel
  AttributeWord attributes_ = 0;       // attribute word of the current entry
  EntryTimes times_{};                 // access, modification and change times
  DosDateTime dos_time_ = 0;           // MS-DOS date and time of the modification
  std::int64_t size_ = 0;              // announced size, -1 unknown; after End, bytes read
  std::uint64_t read_ = 0;             // bytes pulled so far
  std::uint32_t crc_ = 0;              // CRC-32 of the first crc_covers_ bytes pulled
  std::uint64_t crc_covers_ = 0;       // bytes crc_ covers: read_ but for PullUnfolded's
  std::uint64_t limit_ = 0;            // most bytes the entry may hold
  bool overflow_ = false;              // more bytes than limit_
  bool failed_ = false;                // a read failed; the data ends there
  std::FILE* stream_ = nullptr;        // stream of a file or stream source
  bool owns_stream_ = false;           // the source opened stream_ and closes it
  const std::uint8_t* mem_ = nullptr;  // block of a memory source
  std::uint32_t mem_len_ = 0;          // length of mem_
  std::uint32_t mem_pos_ = 0;          // read position in mem_

  // The source opened stream_ itself, unbuffered, on a regular file: it is read through its
  // descriptor, and a short read that ends exactly at the size its status gave is its end.
  bool reads_regular_file_ = false;
  bool at_end_ = false;  // reads_regular_file_: the end of the file has been seen
};

}  // namespace zipwriter
