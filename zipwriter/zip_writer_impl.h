// The writer object behind a ZipHandle and its operations.
//
// All archive bytes pass through EmitBytes; archive_pos is accounted by the add and directory
// steps, never by EmitBytes. Sizes and positions are kept in 64 bits so that a limit of the
// 32-bit archive fields is detected instead of wrapping; every value that reaches an archive
// field is checked to fit first.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "deflate/compressor.h"
#include "zipwriter/cipher.h"
#include "zipwriter/metadata.h"
#include "zipwriter/records.h"
#include "zipwriter/zip_writer.h"

inline constexpr std::uint32_t kTransferBufferSize = 16384;
// Largest value of a 32-bit archive field; no ZIP64 records are written.
inline constexpr std::uint64_t kMaxArchiveField = 0xFFFFFFFFu;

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

  ZipResult AttachTarget(void* target, std::uint32_t length, SourceKind kind);
  std::uint32_t EmitBytes(const std::uint8_t* bytes, std::uint32_t count);
  bool Reposition(std::uint64_t position);

  ZipResult BeginFileSource(const char* path);
  // just_opened: the stream was opened by the writer and is at its start.
  ZipResult BeginStreamSource(std::FILE* stream, std::uint32_t length, bool just_opened = false);
  ZipResult BeginMemorySource(const void* block, std::uint32_t length);
  ZipResult BeginFolderSource();
  std::uint32_t PullSource(std::uint8_t* buffer, std::uint32_t max_count);
  void EndSource();

  ZipResult CopyStored();
  ZipResult CompressEntry(zipwriter::CentralEntry& entry);
  ZipResult AppendEntry(const char* name, void* source, std::uint32_t length, SourceKind kind);
  ZipResult WriteDirectory();
  ZipResult Conclude();
  ZipResult HandOutMemory(void** block, std::uint32_t* length);

  // Counts what the compressor pushes for the current entry, for the size checks.
  void NotePushed(std::uint32_t count) { pushed_bytes += count; }

 private:
  void Latch(ZipResult code);
  void ClearSource();
  void StampCurrentTime();
  void FreeEntries();
  // True when an archive-relative position, made absolute, fits a 32-bit field.
  bool FitsInArchive(std::uint64_t position) const;

  char* password = nullptr;  // none when no or an empty password was given
  std::uint32_t password_length = 0;
  std::FILE* target = nullptr;
  bool owns_target = false;
  std::int64_t start_offset = 0;
  ZipResult error_latch = ZipResult::Success;
  std::uint64_t archive_pos = 0;
  bool can_seek = false;
  std::uint8_t* mem_base = nullptr;
  std::uint32_t mem_pos = 0;
  std::uint32_t mem_capacity = 0;
  bool finished = false;
  ZipResult directory_result = ZipResult::Success;  // outcome of the one directory write
  bool encrypting = false;
  zipwriter::CipherKeys keys{};
  std::uint8_t* scratch = nullptr;
  std::uint32_t scratch_capacity = 0;
  zipwriter::CentralEntry* entries = nullptr;
  zipwriter::CentralEntry* entries_tail = nullptr;
  deflate::CompressorState* compressor = nullptr;
  zipwriter::AttributeWord src_attributes = 0;
  zipwriter::EntryTimes src_times{};
  zipwriter::DosDateTime src_dos_time = 0;
  std::int64_t src_size = 0;  // -1 when unknown; after EndSource, the bytes actually read
  std::uint64_t src_read = 0;
  std::uint32_t src_crc = 0;
  bool src_overflow = false;  // the source ran past what a 32-bit size can describe
  std::FILE* src_stream = nullptr;
  bool owns_src = false;
  const std::uint8_t* src_mem = nullptr;
  std::uint32_t src_mem_len = 0;
  std::uint32_t src_mem_pos = 0;
  std::uint64_t data_size = 0;
  std::uint64_t pushed_bytes = 0;
  std::uint64_t short_writes = 0;  // writes the target took short, over the writer's life
  std::array<std::uint8_t, kTransferBufferSize> transfer_buffer{};
};
