// ZipWriter: creation and release, attaching the target, the raw write with its encryption,
// and finishing (the directory, closing the target, handing out a memory archive).
#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "zipwriter/writer_limits.h"
#include "zipwriter/zip_writer_impl.h"

ZipWriter::~ZipWriter() {
  prefetch.Stop();
  threads.Stop();
  deflate::destroy_compressor(compressor);
  delete[] scratch;
  if (password != nullptr) {
    zipwriter::SecureClear(password, password_length);
    delete[] password;
  }
}

ZipWriter* ZipWriter::Create(const char* password, ZipResult* result) noexcept {
  ZipWriter* writer = new (std::nothrow) ZipWriter;
  if (writer == nullptr) {
    *result = ZipResult::NoMemory;
    return nullptr;
  }
  if (password != nullptr && password[0] != '\0') {
    const std::size_t n = std::strlen(password);
    writer->password = new (std::nothrow) char[n + 1];
    if (writer->password == nullptr) {
      delete writer;
      *result = ZipResult::NoMemory;
      return nullptr;
    }
    std::memcpy(writer->password, password, n + 1);
    writer->password_length = static_cast<std::uint32_t>(n);
    writer->cipher = &writer->traditional;
  }
  *result = ZipResult::Success;
  return writer;
}

ZipResult ZipWriter::AttachTarget(const zipwriter::TargetInput& input) {
  if (target.attached() || archive_pos != 0 || latch.failed() || finished) {
    return ZipResult::NotInitialised;
  }
  return target.Attach(input);
}

std::uint32_t ZipWriter::EmitBytes(const std::uint8_t* bytes, std::uint32_t count, bool encrypted) {
  if (!encrypted || count == 0) return target.Emit(bytes, count);
  if (count > scratch_capacity) {
    delete[] scratch;
    scratch = new (std::nothrow) std::uint8_t[count];
    scratch_capacity = scratch != nullptr ? count : 0;
    if (scratch == nullptr) {
      latch.Report(ZipResult::NoMemory);
      return 0;
    }
  }
  // The caller's bytes stay as they are: the compressor's stored blocks come straight
  // from its window.
  const ZipResult r = cipher->Encrypt(std::span(bytes, count), std::span(scratch, count));
  if (r != ZipResult::Success) {
    latch.Report(r);
    return 0;
  }
  return target.Emit(scratch, count);
}

ZipResult ZipWriter::WriteDirectory() {
  target.KeepFrom(-1);  // no header is rewritten any more
  // After a latched failure the target's position may differ from archive_pos (bytes of a
  // failed add that were written but not accounted). The directory must go where its offset
  // says: move there, or write nothing when the position cannot be known. A failed read
  // leaves the two in step, since everything that was read was also written and counted.
  if (latch.failed()) {
    const bool position_known =
        target.can_seek() ? target.Reposition(archive_pos) : latch.first() == ZipResult::ReadError;
    if (!position_known) {
      directory.Clear();
      return ZipResult::WriteError;
    }
  }
  return directory.Write(target, latch, &archive_pos, version_made_by());
}

std::uint64_t ZipWriter::SettledBytes() {
  // Between operations no header waits for its rewrite: each add rewrites its own before
  // it returns. Only the directory written after a latched failure moves back, to where the
  // failed add began, which lies past every byte written out before that failure.
  if (!latch.failed() && !finished) settled = target.written_out();
  return settled;
}

ZipResult ZipWriter::Conclude() {
  ZipResult result = finished ? directory_result : WriteDirectory();
  finished = true;
  prefetch.Stop();
  // Bytes that cannot be delivered, or a close that fails (a full disk shows up here), mean
  // the archive is not complete.
  if (!target.Finish() && result == ZipResult::Success) result = ZipResult::WriteError;
  return result;
}

ZipResult ZipWriter::HandOutMemory(void** block, std::uint32_t* length) {
  if (!finished) directory_result = WriteDirectory();
  finished = true;
  prefetch.Stop();
  std::uint8_t* const base = target.memory_block();
  if (block != nullptr) *block = base;
  if (base == nullptr) {
    if (length != nullptr) *length = static_cast<std::uint32_t>(archive_pos);
    return ZipResult::NotMemoryTarget;
  }
  // A block without its complete directory is no archive; do not hand it out as one, and
  // never announce more bytes than the block holds.
  if (directory_result != ZipResult::Success) {
    if (length != nullptr) {
      *length =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(archive_pos, target.memory_used()));
    }
    return ZipResult::MemoryTooSmall;
  }
  if (length != nullptr) *length = static_cast<std::uint32_t>(archive_pos);
  return ZipResult::Success;
}

ZipResult ZipWriter::SetThreads(std::uint32_t count) {
  if (latch.failed()) return ZipResult::PreviousError;
  if (finished) return ZipResult::AlreadyFinished;
  if (count == 0) return ZipResult::BadArguments;
  const std::uint32_t capped = std::min(count, zipwriter::kMaxThreads);
  // Entries announced before are forgotten; the pool is made again for the new count.
  prefetch.Stop();
  threads.Stop();
  if (capped == 1) return ZipResult::Success;
  const ZipResult r = threads.Start(capped);
  if (r == ZipResult::Success) prefetch.Start(threads);
  return r;
}

ZipResult ZipWriter::SetThreadPool(jobs::JobPool& pool) {
  if (latch.failed()) return ZipResult::PreviousError;
  if (finished) return ZipResult::AlreadyFinished;
  if (pool.threads() > zipwriter::kMaxThreads) return ZipResult::BadArguments;
  prefetch.Stop();
  threads.Stop();
  if (pool.threads() == 1) return ZipResult::Success;
  const ZipResult r = threads.Start(pool);
  if (r == ZipResult::Success) prefetch.Start(threads);
  return r;
}

ZipResult ZipWriter::SetAesEncryption(std::uint32_t key_bits) {
  if (latch.failed()) return ZipResult::PreviousError;
  if (finished) return ZipResult::AlreadyFinished;
  if (!zipwriter::AesKeyBitsValid(key_bits) || password == nullptr || !zipwriter::AesBuiltIn()) {
    return ZipResult::BadArguments;
  }
  // Entries already written used the traditional cipher; an archive does not mix the two.
  if (archive_pos != 0) return ZipResult::CannotChangeMind;
  std::unique_ptr<zipwriter::EntryCipher> made = zipwriter::MakeAesCipher(key_bits, salt_source);
  if (made == nullptr) return ZipResult::NoMemory;
  aes = std::move(made);
  cipher = aes.get();
  return ZipResult::Success;
}

ZipResult ZipWriter::SetTimeLimit(std::int64_t unix_seconds) {
  if (latch.failed()) return ZipResult::PreviousError;
  if (finished) return ZipResult::AlreadyFinished;
  if (unix_seconds < 0) return ZipResult::BadArguments;
  // The entries already written carry their own times; an archive is held to one limit.
  if (archive_pos != 0) return ZipResult::CannotChangeMind;
  time_limit = unix_seconds;
  return ZipResult::Success;
}

ZipResult ZipWriter::SetUnixAttributes() {
  if (latch.failed()) return ZipResult::PreviousError;
  if (finished) return ZipResult::AlreadyFinished;
  // The entries already written say another host; an archive is made on one.
  if (archive_pos != 0) return ZipResult::CannotChangeMind;
  unix_attributes = true;
  return ZipResult::Success;
}

ZipResult ZipWriter::PrepareFile(const char* name, const char* path) {
  if (latch.failed()) return ZipResult::PreviousError;
  if (finished) return ZipResult::AlreadyFinished;
  if (name == nullptr || name[0] == '\0' || path == nullptr) return ZipResult::BadArguments;
  if (!prefetch.running()) return ZipResult::Success;
  return prefetch.Announce(name, path);
}
