// Public face of the zip archive writer.
//
// A writer is created on a target (an open stream, a file name or a caller's memory block),
// takes entries one at a time (from a named file, an open stream, a memory block, or as an
// empty folder), and is finished once, which writes the central directory and the end record.
// Every operation reports a ZipResult and also leaves it in LastZipResult; nothing here
// throws or prints. A writer created with a password encrypts the data of every entry that
// is not a folder with the traditional zip cipher, or with AES after ZipSetAesEncryption.
//
// Threads: one writer is used by one thread at a time (calls on one handle do not overlap;
// a handle may pass from one thread to another between calls). Different writers may be used
// on different threads at the same time: they share nothing, and each thread has its own
// LastZipResult. The threads a writer starts itself (ZipSetThreads) are its own business.
//
// Write failures. The target takes the archive's bytes in large writes (a file, a pipe or
// a socket gathers the bytes of many entries in the writer's buffer; a caller's regular
// file or custom stream writes through stdio, which buffers in its own way), so a write may
// come later than the add whose bytes it carries. A failed write is reported by the
// operation that made it, whichever entries' bytes it carried, and is latched: every later
// add then returns PreviousError, and ZipFinish the failure. An add's Success says that
// the entry was made and handed to the target, not that its bytes arrived; ZipFinish
// returns Success only when every byte of the archive reached the target (all written, and
// a file the writer created closed without a failure), so no failure is ever lost.
#pragma once

#include <cstdint>
#include <cstdio>

enum class ZipResult : std::uint32_t {
  Success = 0x00000000,
  Recent = 0x00000001,
  DuplicateFailed = 0x00000100,
  CannotOpen = 0x00000200,
  NoMemory = 0x00000300,
  WriteError = 0x00000400,
  EntryNotFound = 0x00000500,
  MoreData = 0x00000600,
  Corrupt = 0x00000700,
  ReadError = 0x00000800,
  BadArguments = 0x00010000,
  NotMemoryTarget = 0x00020000,
  MemoryTooSmall = 0x00030000,
  PreviousError = 0x00040000,
  AlreadyFinished = 0x00050000,
  SizeMismatch = 0x00060000,
  PartlyUnzipped = 0x00070000,
  WrongHandleKind = 0x00080000,
  NotInitialised = 0x01000000,
  NotSeekable = 0x02000000,
  CannotChangeMind = 0x04000000,
  DeflateFailed = 0x05000000,
};

enum class SourceKind : std::uint32_t { OpenFile = 1, FileName = 2, MemoryBlock = 3, Folder = 4 };

class ZipWriter;

struct ZipHandle {
  std::int32_t tag;
  ZipWriter* writer;
};

// The kind tag of a writer's handle.
inline constexpr std::int32_t WriterTag = 2;

// Result of the calling thread's most recent operation, as errno is: each thread has its
// own, which operations on other threads leave alone. It is constant-initialised, and a
// caller compiled as C++20 is told so, so that it reaches the variable directly instead of
// through a thread-local initialisation wrapper (in which GCC 12's address and undefined-
// behaviour sanitizers together misreport a null reference in a statically linked program).
#if defined(__cpp_constinit)
extern thread_local constinit ZipResult LastZipResult;
#else
extern thread_local ZipResult LastZipResult;
#endif

ZipHandle* ZipCreate(void* target, std::uint32_t length, SourceKind kind, const char* password);
// A writer on the caller's open stream, which the writer never closes. A regular file is
// written through stdio from its current position, where the archive then starts, and the
// headers are rewritten in place. A pipe, a socket or a device cannot seek, so no header is
// rewritten (sizes not known in advance follow the data in data descriptors), and the bytes
// go to the stream's descriptor directly, after whatever the caller left in the stream's
// buffer. A stream without a descriptor is written through stdio.
//
// A non-blocking descriptor (O_NONBLOCK) that cannot take bytes yet is waited for, with
// poll(), until it can, however long its reader stalls: the archive comes out as it would
// on a blocking descriptor, and the writer keeps no processor busy while it waits. A caller
// hands over a stream to have the archive delivered, and the flag is often not the caller's
// own choice (it belongs to the open file, which other processes may share); failing with
// WriteError instead would leave an archive cut off at a point the caller cannot resume from.
// The wait ends with WriteError when the descriptor fails or its reader goes away. Bytes the
// caller left in the stream's buffer are written by stdio, which gives up on a full
// non-blocking descriptor (WriteError): flush the stream before handing it over.
ZipHandle* ZipCreateOnHandle(std::FILE* stream, const char* password);
// A writer on a file it creates under `path` and closes at the finish; the archive starts at
// the file's beginning and the headers are rewritten in place. ZipCreateFile opens the name
// as fopen "wb" does: it follows a symbolic link there and truncates the file it leads to,
// or the file that has the name. ZipCreateNewFile makes a new file or nothing: it fails with
// CannotOpen when anything already has the name (a file, a folder, a symbolic link even to
// nothing), and never follows a link nor writes into a file it did not make, so that a name
// in a folder that others may write to cannot lead the archive into one of their choosing.
// The archive's bytes are the same either way.
ZipHandle* ZipCreateFile(const char* path, const char* password);
ZipHandle* ZipCreateNewFile(const char* path, const char* password);
ZipHandle* ZipCreateInMemory(void* block, std::uint32_t length, const char* password);
ZipResult ZipAddEntry(ZipHandle* handle, const char* name, void* source, std::uint32_t length,
                      SourceKind kind);
ZipResult ZipAddFile(ZipHandle* handle, const char* name, const char* path);
ZipResult ZipAddMemory(ZipHandle* handle, const char* name, const void* block,
                       std::uint32_t length);
// A stream that is a regular file is added whole, its size and times from its status. Any
// other stream (a pipe, a socket, a device) is read to its end; ZipAddOpenFileSized announces
// its size, which the bytes actually read then replace.
//
// The limit of a stream whose size is not known in advance (not a regular file, and not
// announced, or announced below 4 GiB - 64 MiB): its local header is written before its data
// with 32-bit sizes and no room for ZIP64 ones, so its sizes (the compressed one with any
// encryption bytes) must stay below 0xFFFFFFFF, 4 GiB - 1 bytes. One that grows past that is
// refused with WriteError once about 4 GiB has been read from it (and, stored, written): what
// was written of it stays in the target, listed nowhere, and the writer goes on, so later adds
// and ZipFinish work as after any other refused entry. Add a larger file by name or as a
// regular-file stream, whose size is known before its header is written.
ZipResult ZipAddOpenFile(ZipHandle* handle, const char* name, std::FILE* stream);
ZipResult ZipAddOpenFileSized(ZipHandle* handle, const char* name, std::FILE* stream,
                              std::uint32_t length);
ZipResult ZipAddEmptyFolder(ZipHandle* handle, const char* name);
ZipResult ZipFetchMemory(ZipHandle* handle, void** block, std::uint32_t* length);
ZipResult ZipFinish(ZipHandle* handle);
// Bytes at the start of the archive that have reached the target and that the writer never
// rewrites, so that the caller may copy them out of the target while it adds more entries:
// an add rewrites only its own entry's header, before it returns. Counted where the writer
// writes a descriptor itself (a file it created; a pipe, socket or device handed over);
// 0 for a memory block and a stream written through stdio, whose bytes may wait in a buffer.
// Once a failure has been latched it stays at its answer before the failure: the directory
// may then be written over the failed add's bytes. It leaves LastZipResult as it was, and
// is 0 for a handle that is not a writer's.
std::uint64_t ZipSettledBytes(ZipHandle* handle);
std::uint32_t ZipFormatResult(ZipResult code, char* buffer, std::uint32_t size);
bool ZipIsWriterHandle(const ZipHandle* handle);

// Lets the writer use `count` threads in all (1, the default, is one thread; more are capped
// at 64): named-file entries announced with ZipPrepareFile are then read and compressed ahead
// on count - 1 worker threads, within a few MiB of memory per worker; an entry of 1 MiB or
// more read from memory or a regular file is compressed on all of them. The archive, and the
// result of every operation, are the same whatever the count. BadArguments for 0.
ZipResult ZipSetThreads(ZipHandle* handle, std::uint32_t count);
// The CPUs this process may run on (its affinity mask), 1 when the system cannot say. Given
// more threads than that, a writer keeps the caller's thread to its ordered work: while it
// waits it runs only the jobs that work needs next and leaves the rest to the workers. A
// caller whose thread does little but add entries keeps every CPU compressing with one
// thread more than this, a worker for each CPU beside its own.
std::uint32_t ZipUsableCpus();
// Announces that ZipAddFile(handle, name, path) will follow, after the entries announced
// before it, so that the entry can be compressed ahead. Only a hint: an add that was not
// announced, or whose file changed since, is made as always. Success with one thread.
ZipResult ZipPrepareFile(ZipHandle* handle, const char* name, const char* path);
// Makes a writer created with a password encrypt with AES (the AE-2 format) instead of the
// traditional zip cipher, with keys of `key_bits` bits: 128, 192 or 256. Each entry gets its
// own random salt, its keys derived from the password and the salt, and a code that lets a
// reader tell a wrong password or altered data. Call it after creation and before the first
// add. BadArguments for another key size, for a writer without a password, and when the
// library was built without AES; CannotChangeMind once an entry has been written (an archive
// does not mix the two ciphers); NoMemory when the cipher cannot be had (the choice before
// it stays); PreviousError and AlreadyFinished as for an add.
//
// An add of an encrypted entry fails with the same code for the same cause whatever the
// cipher: ReadError when the system gives no random bytes for the entry (AES's salt), and
// NoMemory when the cipher's library fails (deriving the keys, encrypting or making the
// code; a failed allocation is how it fails). A failure before the data leaves nothing of
// the entry in the archive; one while the data is encrypted is kept, as a failed write is,
// and later adds give PreviousError. The traditional cipher never fails.
ZipResult ZipSetAesEncryption(ZipHandle* handle, std::uint32_t key_bits);
// For reproducible archives, the same inputs giving the same bytes whenever their files were
// made, copied or touched: every entry time later than `unix_seconds` (seconds since
// 1970-01-01 00:00 UTC, the convention of SOURCE_DATE_EPOCH) is written as `unix_seconds`
// instead, in the MS-DOS date and time of both headers and in the extended timestamp field. It
// applies to every kind of source: the modification, access and change times of a file or a
// regular-file stream, and the current time that memory blocks, other streams and folders carry.
// Earlier times stay as they are. Call it after creation and before the first add. BadArguments for
// a negative time; CannotChangeMind once an entry has been written; PreviousError and
// AlreadyFinished as for an add. Without it every entry carries its source's own times.
ZipResult ZipSetTimeLimit(ZipHandle* handle, std::int64_t unix_seconds);
// Makes the archive one whose modes readers apply: every central header says host 3 (Unix)
// in the high byte of "version made by", and every entry carries a mode a Unix reader can
// use in the upper half of its external attributes. A named file, or an open stream that is
// a regular file, keeps its own mode (type and permission bits of its status); a memory
// block, or a stream that is not a regular file (a pipe, a socket, a device), gets 0100644;
// an empty folder 040755. The low half holds the MS-DOS bits as always: 0x01 for a file its
// owner may not write, 0x10 for a folder.
//
// What readers make of the modes depends on that host byte alone. Under host 3, Info-ZIP
// unzip, bsdtar, 7-Zip and the zip libraries of most languages give each extracted file its
// entry's permission bits, so an executable comes out executable (7-Zip, and bsdtar run by
// a user other than root, take the umask off them; unzip does not). Under any other host,
// such as the 11 this writer writes without the call, they ignore the upper half and derive
// a mode from the MS-DOS bits: files come out 0666 less the umask (0644 at umask 022; bsdtar
// run as root gives 0664 whatever the umask, some libraries 0666), executable or not. Some
// readers apply no modes at all (Python's zipfile, Java's); a reader of a pipe (bsdtar) may
// not either. Without the call, memory blocks and pipes carry 0100000 and folders 040700,
// which is why the call changes them: under host 3 they would be applied as they stand (000,
// and a private folder).
//
// Call it after creation and before the first add; files announced before it (ZipPrepareFile)
// follow it too. CannotChangeMind once an add has written anything (an archive is made on
// one host); PreviousError and AlreadyFinished as for an add. Calling it again before the
// first add changes nothing.
ZipResult ZipSetUnixAttributes(ZipHandle* handle);
