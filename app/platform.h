// The small POSIX layer the command runs on: folder enumeration by pattern, deleting and
// renaming files, opening files and taking their length, and reading one key.
//
// It gives the command exactly what it needs and no more. Enumeration returns every item of
// a folder ("." and ".." included) sorted by name, so archives come out the same on every
// run; each item carries its name and whether it is a folder. Items that are neither
// folders nor regular files (FIFOs, sockets, devices) are marked, because opening one to
// read it could block forever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
  std::string prefix;  // what goes before an item's name to reach it ("" or "Foo.app/")
  std::vector<std::string> names;
  std::size_t next = 0;
};

// Begins an enumeration of `pattern`, which is "*" (the working folder) or a folder path
// followed by "/*". Returns false when the pattern has another form or the folder cannot
// be read.
bool BeginFolderEnumeration(const char* pattern, FolderEnumeration& enumeration);

// Fills `item` with the next item and returns true, or returns false after the last one.
// The item's kind is taken when it is returned, following symbolic links.
bool NextFolderItem(FolderEnumeration& enumeration, FolderItem& item);

void EndFolderEnumeration(FolderEnumeration& enumeration);

// Deletes a file (never a folder). Returns false when nothing was deleted.
bool DeleteFileNamed(const char* path);

// Renames a file (never a folder), replacing any file that bears the new name.
bool RenameFile(const char* from, const char* to);

// Opens a file for reading in binary mode; a folder is refused like a missing file.
std::FILE* OpenFileForReading(const char* path);

// Length in bytes of an open file, or -1 when its status cannot be read.
std::int64_t FileLength(std::FILE* stream);

// Reads one key. On a terminal: without echo and without waiting for Enter, the terminal's
// settings restored afterwards. Otherwise: one byte of standard input. Returns the byte, or
// -1 at the end of input or on an error, at once.
int ReadOneKey();

}  // namespace bundlezip
