// The writer object behind a ZipHandle.
//
// A ZipWriter joins its parts, each in a file of its own: the target the archive goes to
// (archive_target.h), the add pipeline (entry_pipeline.cpp), whose steps take the entry
// being added as one value (entry_add.h: its name, source, plan and record) and which hands
// the data to the one producer of an entry's data (entry_data.h), the central directory
// (central_directory.h), and, once ZipSetThreads asks for more than one thread, its threads
// (writer_threads.h) with the entries they compress ahead (entry_prefetch.h). A ZipWriter
// keeps only what lasts across entries. Its parts share one error channel, the failure
// latch: the first failure of a write, a move or a read is kept there, and every later add
// is refused.
//
// All archive bytes pass through EmitBytes; archive_pos is accounted by the add and
// directory steps, never by EmitBytes. Sizes and positions are kept in 64 bits: a value
// that does not fit its 32-bit (or 16-bit) field goes into the ZIP64 records where the
// format has room for it, and an entry whose header had no room for it is refused.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "deflate/compressor.h"
#include "zipwriter/aes_entry.h"
#include "zipwriter/archive_target.h"
#include "zipwriter/central_directory.h"
#include "zipwriter/cipher.h"
#include "zipwriter/entry_add.h"
#include "zipwriter/entry_prefetch.h"
#include "zipwriter/entry_source.h"
#include "zipwriter/failure_latch.h"
#include "zipwriter/records.h"
#include "zipwriter/writer_limits.h"
#include "zipwriter/writer_threads.h"
#include "zipwriter/zip_writer.h"

class ZipWriter {
 public:
  ZipWriter() = default;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // Releases the compressor, scratch and entries, clears the password copy and the keys, and
  // closes an owned target that is still open.
  ~ZipWriter();

  // Allocates a cleared writer with its own copy of a non-empty password. Null with
  // *result = NoMemory when memory cannot be had.
  static ZipWriter* Create(const char* password, ZipResult* result) noexcept;

  ZipResult AttachTarget(const zipwriter::TargetInput& input);
  // The raw write of every archive byte; encrypts a copy with the writer's cipher when
  // `encrypted` (an encrypted entry's data).
  std::uint32_t EmitBytes(const std::uint8_t* bytes, std::uint32_t count, bool encrypted = false);

  ZipResult AppendEntry(const char* name, const zipwriter::EntryInput& input);
  ZipResult Conclude();
  ZipResult HandOutMemory(void** block, std::uint32_t* length);
  // The threads of the writer (writer_threads.h): a pool of its own, or its caller's.
  ZipResult SetThreads(std::uint32_t count);
  ZipResult SetThreadPool(jobs::JobPool& pool);
  ZipResult PrepareFile(const char* name, const char* path);
  // Chooses AES with keys of `key_bits` bits for every encrypted entry (ZipSetAesEncryption).
  ZipResult SetAesEncryption(std::uint32_t key_bits);
  // Holds every entry time to `unix_seconds` at most (ZipSetTimeLimit).
  ZipResult SetTimeLimit(std::int64_t unix_seconds);
  // Writes host 3 and modes a Unix reader can use for every entry (ZipSetUnixAttributes).
  ZipResult SetUnixAttributes();
  // Where the salts of AES entries come from when AES is chosen after it (tests put fixed
  // salts in).
  void SetSaltSource(zipwriter::SaltSource salts) { salt_source = salts; }
  // Archive bytes that reached the target and that no later step rewrites (ZipSettledBytes).
  std::uint64_t SettledBytes();
  // Entries written from a worker's result so far (tests and benchmarks look at it).
  std::uint64_t prepared_entries_written() const { return prepared_written; }
  // Entries compressed in chunks on several threads so far (tests look at it).
  std::uint64_t chunked_entries_written() const { return chunked_written; }

 private:
  // The steps of the add pipeline (entry_pipeline.cpp), in the order they run, each on the
  // entry being added.
  ZipResult TakeName(zipwriter::EntryAdd& add, const char* name);
  ZipResult OpenSource(zipwriter::EntryAdd& add, const zipwriter::EntryInput& input);
  ZipResult FillProvisionalRecord(zipwriter::EntryAdd& add);
  ZipResult WriteProvisionalHeader(zipwriter::CentralEntry& entry);
  // Writes the bytes the cipher puts before the data (its Begin ran before anything of the
  // entry was written).
  void WriteCipherHeader();
  // After the data (`data_result` its outcome): writes the bytes the cipher puts after it,
  // and forgets the entry's keys either way.
  ZipResult WriteCipherTrailer(ZipResult data_result);
  ZipResult WriteData(zipwriter::EntryAdd& add);
  ZipResult WritePrepared(zipwriter::EntryAdd& add);
  ZipResult SettleSizes(zipwriter::EntryAdd& add);
  // Lays out the entry's final local header and puts it over the provisional one at
  // `header_at` without moving the target's position (ArchiveTarget::Patch); false when
  // the target cannot do that, and the header is rewritten by seeking.
  bool PatchHeader(const zipwriter::CentralEntry& entry, std::uint64_t header_at);

  ZipResult WriteDirectory();

  char* password = nullptr;                // own copy; none when no or an empty password was given
  std::uint32_t password_length = 0;       // bytes of the password, without the terminator
  zipwriter::FailureLatch latch;           // the first failure of a write, move or read
  zipwriter::ArchiveTarget target{latch};  // where the archive goes
  zipwriter::CentralDirectory directory;   // the entries recorded so far
  std::uint64_t archive_pos = 0;           // archive bytes accounted for, relative to the start
  bool finished = false;                   // the directory was written, or its writing attempted
  std::uint64_t settled = 0;               // SettledBytes's answer, kept once a failure latched
  ZipResult directory_result = ZipResult::Success;  // outcome of the one directory write
  zipwriter::TraditionalCipher traditional;         // the cipher of a writer with a password
  std::unique_ptr<zipwriter::EntryCipher> aes;      // the cipher once AES was chosen
  zipwriter::EntryCipher* cipher = nullptr;         // the one encrypted entries use; null without
  zipwriter::SaltSource salt_source{nullptr, nullptr};  // AES entries' salts; the system's
  std::uint8_t* scratch = nullptr;     // where EmitBytes encrypts a copy; kept between writes
  std::uint32_t scratch_capacity = 0;  // usable bytes of scratch
  // Codes every entry the writer's thread deflates; made on the first deflated entry.
  deflate::CompressorState* compressor = nullptr;
  std::array<std::uint8_t, zipwriter::kTransferBufferSize> transfer_buffer{};  // data's way out
  zipwriter::WriterThreads threads;    // the pool and its threads' resources; set by SetThreads
  zipwriter::EntryPrefetch prefetch;   // jobs compressing announced entries ahead (uses threads)
  std::uint64_t prepared_written = 0;  // entries written from a worker's result
  std::uint64_t chunked_written = 0;   // entries compressed in chunks
  // Entry times later than this are written as this one (ZipSetTimeLimit); -1: none.
  std::int64_t time_limit = -1;
  // ZipSetUnixAttributes was called: every central header says host 3 (kUnixVersionMadeBy)
  // and every entry carries UnixAttributeWord of its source's word.
  bool unix_attributes = false;
  // The version made by of every central header, from unix_attributes.
  std::uint16_t version_made_by() const {
    return unix_attributes ? zipwriter::kUnixVersionMadeBy : zipwriter::kVersionMadeBy;
  }
};
