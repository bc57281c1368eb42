// The public Zip* operations: handle checks, LastZipResult, and the thin wrappers.
//
// No exception crosses this boundary: every allocation behind it uses the non-throwing forms
// and reports ZipResult::NoMemory instead.
#include <new>

#include "jobs/platform_cpus.h"
#include "zipwriter/zip_writer.h"
#include "zipwriter/zip_writer_impl.h"
#include "zipwriter/zip_writer_pool.h"

namespace {

// Applies the handle checks shared by every operation that takes a handle.
ZipResult CheckHandle(const ZipHandle* handle) {
  // The null test comes first because the next check reads the tag through the pointer. Neither
  // check records anything: each caller decides whether the result goes through Remember.
  if (handle == nullptr) return ZipResult::BadArguments;
  if (handle->tag != WriterTag) return ZipResult::WrongHandleKind;
  return ZipResult::Success;
}

// Hands its argument back, so that one return statement both sets the calling thread's
// LastZipResult and reports the same code.
ZipResult Remember(ZipResult result) {
  LastZipResult = result;
  return result;
}

// Every create: a writer on the typed target.
ZipHandle* CreateWriter(const zipwriter::TargetInput& target, const char* password) {
  ZipResult result = ZipResult::Success;
  // A null writer leaves the reason in `result`, which is why it is passed by address and
  // remembered below.
  ZipWriter* writer = ZipWriter::Create(password, &result);
  if (writer == nullptr) {
    Remember(result);
    return nullptr;
  }
  result = writer->AttachTarget(target);
  if (result != ZipResult::Success) {
    // No handle owns the writer yet, so each failure from here on has to delete it before
    // returning null.
    delete writer;
    Remember(result);
    return nullptr;
  }
  // From here the handle owns the writer, and ZipFinish frees both. The non-throwing form gives
  // null when memory runs out, which becomes NoMemory below.
  auto* handle = new (std::nothrow) ZipHandle{WriterTag, writer};
  if (handle == nullptr) {
    delete writer;
    Remember(ZipResult::NoMemory);
    return nullptr;
  }
  Remember(ZipResult::Success);
  return handle;
}

// The one decode of a SourceKind and its untyped target.
zipwriter::TargetInput TargetOfKind(void* target, std::uint32_t length, SourceKind kind) {
  switch (kind) {
    case SourceKind::FileName:
      // A file name given through ZipCreate may replace an existing file; only ZipCreateNewFile
      // asks for NewOnly.
      return zipwriter::FileTarget{static_cast<const char*>(target),
                                   zipwriter::FileCreation::CreateOrTruncate};
    case SourceKind::OpenFile:
      return zipwriter::StreamTarget{static_cast<std::FILE*>(target)};
    case SourceKind::MemoryBlock:
      return zipwriter::MemoryTarget{target, length};
    // A folder cannot hold an archive, so it leaves the switch and ends as UnknownTarget, like a
    // number outside the enumeration that a caller cast to SourceKind.
    case SourceKind::Folder:
      break;
  }
  return zipwriter::UnknownTarget{};
}

}  // namespace

// `length` counts only for a MemoryBlock target; for a file name or an open stream it is dropped.
ZipHandle* ZipCreate(void* target, std::uint32_t length, SourceKind kind, const char* password) {
  return CreateWriter(TargetOfKind(target, length, kind), password);
}

ZipHandle* ZipCreateOnHandle(std::FILE* stream, const char* password) {
  return CreateWriter(zipwriter::StreamTarget{stream}, password);
}

ZipHandle* ZipCreateFile(const char* path, const char* password) {
  return CreateWriter(zipwriter::FileTarget{path, zipwriter::FileCreation::CreateOrTruncate},
                      password);
}

ZipHandle* ZipCreateNewFile(const char* path, const char* password) {
  return CreateWriter(zipwriter::FileTarget{path, zipwriter::FileCreation::NewOnly}, password);
}

ZipHandle* ZipCreateInMemory(void* block, std::uint32_t length, const char* password) {
  return CreateWriter(zipwriter::MemoryTarget{block, length}, password);
}

namespace {

// Every add: the handle checks, then the writer's add of the typed source.
ZipResult Add(ZipHandle* handle, const char* name, const zipwriter::EntryInput& input) {
  const ZipResult check = CheckHandle(handle);
  if (check != ZipResult::Success) return Remember(check);
  // The writer is reached only after the tag check.
  return Remember(handle->writer->AppendEntry(name, input));
}

// The one decode of a SourceKind and its untyped source.
zipwriter::EntryInput InputOfKind(void* source, std::uint32_t length, SourceKind kind) {
  switch (kind) {
    case SourceKind::FileName:
      return zipwriter::FileInput{static_cast<const char*>(source)};
    case SourceKind::OpenFile:
      // Unlike a stream target, a stream source keeps its length: it is the announced size.
      return zipwriter::StreamInput{static_cast<std::FILE*>(source), length};
    case SourceKind::MemoryBlock:
      return zipwriter::MemoryInput{source, length};
    case SourceKind::Folder:
      return zipwriter::FolderInput{};
  }
  // An unknown kind is not refused here but travels on as an input of its own, so a bad handle is
  // reported before a bad kind.
  return zipwriter::UnknownInput{};
}

}  // namespace

ZipResult ZipAddEntry(ZipHandle* handle, const char* name, void* source, std::uint32_t length,
                      SourceKind kind) {
  return Add(handle, name, InputOfKind(source, length, kind));
}

ZipResult ZipAddFile(ZipHandle* handle, const char* name, const char* path) {
  return Add(handle, name, zipwriter::FileInput{path});
}

ZipResult ZipAddMemory(ZipHandle* handle, const char* name, const void* block,
                       std::uint32_t length) {
  return Add(handle, name, zipwriter::MemoryInput{block, length});
}

ZipResult ZipAddOpenFile(ZipHandle* handle, const char* name, std::FILE* stream) {
  // 0 stands for no announced size, so ZipAddOpenFileSized with a length of 0 builds the very same
  // input.
  return Add(handle, name, zipwriter::StreamInput{stream, 0});
}

ZipResult ZipAddOpenFileSized(ZipHandle* handle, const char* name, std::FILE* stream,
                              std::uint32_t length) {
  return Add(handle, name, zipwriter::StreamInput{stream, length});
}

ZipResult ZipAddEmptyFolder(ZipHandle* handle, const char* name) {
  return Add(handle, name, zipwriter::FolderInput{});
}

ZipResult ZipFetchMemory(ZipHandle* handle, void** block, std::uint32_t* length) {
  // Does its own checks instead of calling CheckHandle, because a null handle also clears the
  // outputs. Either output pointer may be null here.
  if (handle == nullptr) {
    if (block != nullptr) *block = nullptr;
    if (length != nullptr) *length = 0;
    return Remember(ZipResult::BadArguments);
  }
  if (handle->tag != WriterTag) return Remember(ZipResult::WrongHandleKind);
  return Remember(handle->writer->HandOutMemory(block, length));
}

ZipResult ZipFinish(ZipHandle* handle) {
  const ZipResult check = CheckHandle(handle);
  if (check != ZipResult::Success) return Remember(check);
  // The result is taken before the writer is deleted, and both objects are freed whatever it says.
  // After a failed finish the handle is therefore as dead as after a successful one; only a handle
  // refused by the check above is left alone.
  const ZipResult result = handle->writer->Conclude();
  delete handle->writer;
  delete handle;
  return Remember(result);
}

ZipResult ZipSetThreads(ZipHandle* handle, std::uint32_t count) {
  const ZipResult check = CheckHandle(handle);
  if (check != ZipResult::Success) return Remember(check);
  return Remember(handle->writer->SetThreads(count));
}

// Ties the public thread limit to the writer's own, so changing one without the other stops the
// build.
static_assert(ZipMostThreads == zipwriter::kMaxThreads);

// The pool is borrowed, not taken over: keep it alive until ZipFinish has returned.
ZipResult ZipSetThreadPool(ZipHandle* handle, jobs::JobPool& pool) {
  const ZipResult check = CheckHandle(handle);
  if (check != ZipResult::Success) return Remember(check);
  return Remember(handle->writer->SetThreadPool(pool));
}

std::uint64_t ZipSettledBytes(ZipHandle* handle) {
  // The check's result is dropped rather than remembered, so asking for progress between adds does
  // not disturb the code of the last add.
  if (CheckHandle(handle) != ZipResult::Success) return 0;
  return handle->writer->SettledBytes();
}

std::uint32_t ZipUsableCpus() {
  return jobs::usable_cpus();
}

ZipResult ZipPrepareFile(ZipHandle* handle, const char* name, const char* path) {
  const ZipResult check = CheckHandle(handle);
  if (check != ZipResult::Success) return Remember(check);
  // The hint's result replaces that of the operation before it in LastZipResult, so read an add's
  // code before announcing the next file.
  return Remember(handle->writer->PrepareFile(name, path));
}

ZipResult ZipSetAesEncryption(ZipHandle* handle, std::uint32_t key_bits) {
  const ZipResult check = CheckHandle(handle);
  if (check != ZipResult::Success) return Remember(check);
  return Remember(handle->writer->SetAesEncryption(key_bits));
}

ZipResult ZipSetTimeLimit(ZipHandle* handle, std::int64_t unix_seconds) {
  const ZipResult check = CheckHandle(handle);
  if (check != ZipResult::Success) return Remember(check);
  return Remember(handle->writer->SetTimeLimit(unix_seconds));
}

ZipResult ZipSetUnixAttributes(ZipHandle* handle) {
  const ZipResult check = CheckHandle(handle);
  if (check != ZipResult::Success) return Remember(check);
  return Remember(handle->writer->SetUnixAttributes());
}

bool ZipIsWriterHandle(const ZipHandle* handle) {
  // The null test guards the tag read. A finished handle must not be passed, since its memory is
  // already freed.
  return handle != nullptr && handle->tag == WriterTag;
}
