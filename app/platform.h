// The small POSIX layer the command runs on: folder enumeration by pattern, deleting and
// renaming files, opening files and taking their length, and reading one key.
//
// It gives the command exactly what it needs and no more, and prints nothing: failures come
// back as results (with errno set where a call failed) for the caller to report. Enumeration
// returns every item of a folder ("." and ".." included) sorted by name, so archives come out the
// same on every run; each item carries its name and whether it is a folder. Items that are neither
// folders nor regular files (FIFOs, sockets, devices) are marked, because opening one to
// read it could block forever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bundlezip {

// Every name the command handles fits 255 bytes plus the terminator.
inline constexpr std::size_t kPathBufferSize = 256;

enum class ItemKind {
  Folder,   // a folder, or a link to one
  File,     // a regular file, a link to one, or anything whose status cannot be read
  Special,  // a FIFO, socket or device (or a link to one)
};

struct FolderItem {
  char name[kPathBufferSize];
  ItemKind kind;
  bool is_folder() const { return kind == ItemKind::Folder; }
};

struct FolderEnumeration {
  struct Entry {
    std::string name;
    ItemKind kind;
  };
  std::string prefix;        // what goes before an item's name to reach it ("" or "Foo.app/")
  std::vector<Entry> items;  // every item with its kind, sorted by name
  std::size_t next = 0;      // the item NextFolderItem returns next
};

// Begins an enumeration of `pattern`, which is "*" (the working folder) or a folder path
// followed by "/*". Returns false when the pattern has another form or the folder cannot
// be read.
bool BeginFolderEnumeration(const char* pattern, FolderEnumeration& enumeration);

enum class NextItem {
  Item,         // `item` holds the next item
  NameTooLong,  // the next name does not fit 255 bytes: it is passed over, and
                // SkippedItemPath gives its path
  End,          // there are no more items
};

// Fills `item` with the next item. The item's kind was taken when the folder was read: from
// the directory entry's type where the file system gives it, otherwise (a symbolic link, a
// file system that leaves the type unknown) from the status of what the name leads to.
NextItem NextFolderItem(FolderEnumeration& enumeration, FolderItem& item);

// The path (prefix and name) of the item that the last NextFolderItem passed over.
std::string SkippedItemPath(const FolderEnumeration& enumeration);

void EndFolderEnumeration(FolderEnumeration& enumeration);

// Deletes a file (never a folder). Returns false when nothing was deleted, with errno set
// (ENOENT when nothing had the name).
bool DeleteFileNamed(const char* path);

// A reference to the regular file named `path` (symbolic links not followed) that keeps its
// blocks from being freed while it is held, even once the name is deleted; -1 when the name
// is not a regular file or cannot be reached (or, on a system that cannot refer to a file
// without opening it, cannot be read). ReleaseHeldFile drops it.
int HoldRegularFile(const char* path);
void ReleaseHeldFile(int held);

// What has a name, symbolic links not followed.
enum class NameHolder {
  Nothing,  // no such name
  File,     // a regular file, a symbolic link, a FIFO or a socket: what any process can put
            // under a name, and what a rename replaces
  Other,    // a folder or a device, or a name whose status cannot be read
};
NameHolder HolderOfName(const char* path);

// Renames a file (never a folder), replacing any file that bears the new name.
bool RenameFile(const char* from, const char* to);

// Opens for reading a file the command made itself: a regular file under `path` that has no
// other name. Returns its descriptor, or -1 with errno set. Anything else is refused like a
// missing file, so that a name that another process put in place of the command's file
// cannot have the command copy a file of the user's that it leads to: a symbolic link
// (ELOOP), a file with a second name, which a hard link gives it (EMLINK), a folder (EISDIR),
// a FIFO, socket or device (ENXIO; a FIFO is not waited on).
int OpenOwnFileForReading(const char* path);

// Creates a new file and opens it for writing, with the mode bits 0666 less the process's
// umask. Fails when anything has the name (EEXIST), a symbolic link too: it never follows a
// link and never writes into a file that it did not make. Returns its descriptor, or -1
// with errno set.
int CreateNewFile(const char* path);

// Opens for writing the device that `path` names, as "wb" would (a folder fails with EISDIR):
// nothing is created or truncated, no link is followed and nothing is waited for. Returns
// the descriptor, or -1 with errno set: EEXIST when the name holds by now what any process
// can put there (a regular file, a symbolic link, a FIFO or a socket: NameHolder::File),
// ENOENT when it holds nothing.
int OpenInPlaceForWriting(const char* path);

// How many creates CreateAgainAfterDelete makes in all.
inline constexpr int kCreateAttempts = 4;

// Creates a new file under a name that another process may take between a delete and the
// create. `create` is an exclusive create of `path`, which the caller has just deleted, and
// returns true when it made the file. When it fails because a regular file or a symbolic
// link has the name again, the name is deleted and the create made again, kCreateAttempts
// times in all; the delete removes the link, never what the link leads to, and nothing is
// ever written through it. A folder or a special file under the name ends the attempts at
// once. Returns whether a create made the file, with errno as the last create left it.
template <typename Create>
bool CreateAgainAfterDelete(const char* path, Create&& create) {
  for (int attempt = 1;; ++attempt) {
    if (create()) return true;
    const int error = errno;
    if (attempt == kCreateAttempts || HolderOfName(path) != NameHolder::File) {
      errno = error;
      return false;
    }
    DeleteFileNamed(path);
  }
}

// Closes a descriptor. Returns false with errno set when the close reports an error (a
// delayed write that failed); an interrupted close has still closed it.
bool CloseFile(int fd);

// Length in bytes of an open file, or -1 with errno set when its status cannot be read.
std::int64_t FileLength(int fd);

// Whether two open descriptors are of the same file; false when a status cannot be read.
bool SameFile(int a, int b);

// Reads one key. On a terminal: without echo and without waiting for Enter, the terminal's
// settings restored afterwards. Otherwise: one byte of standard input. Returns the byte, or
// -1 at the end of input or on an error, at once.
int ReadOneKey();

}  // namespace bundlezip
