// POSIX implementation of the command's platform layer. Two conveniences of some systems are
// taken where the build found them (platform_features.h): a folder entry's type from readdir
// (else each item's status), and a reference to a file that opens nothing of it (O_PATH;
// else a read-only open, made only of what lstat showed a regular file).
#include "app/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform_features.h"

namespace bundlezip {

namespace {

// The kind of the item `path` names, from its status (following links).
ItemKind KindFromStatus(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    return ItemKind::File;  // a dangling link or a vanished file: reading it will fail
  }
  if (S_ISDIR(status.st_mode)) return ItemKind::Folder;
  if (S_ISREG(status.st_mode)) return ItemKind::File;
  return ItemKind::Special;
}

// The kind a directory entry's type gives, where the system and the file system fill it in;
// a link or an unknown type needs the status of what the entry names, `name` in the folder
// `prefix`.
ItemKind KindOfEntry([[maybe_unused]] const dirent& entry, const std::string& prefix,
                     const std::string& name) {
#if BUNDLEZIP_HAVE_DIRENT_TYPE
  switch (entry.d_type) {
    case DT_DIR:
      return ItemKind::Folder;
    case DT_REG:
      return ItemKind::File;
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
      return ItemKind::Special;
    default:
      return KindFromStatus(prefix + name);
  }
#else
  return KindFromStatus(prefix + name);
#endif
}

}  // namespace

bool BeginFolderEnumeration(const char* pattern, FolderEnumeration& enumeration) {
  const std::string_view p(pattern);
  if (p.empty() || p.back() != '*') return false;
  const std::string_view prefix = p.substr(0, p.size() - 1);
  if (!prefix.empty() && prefix.back() != '/') return false;
  if (prefix.find_first_of("*?") != std::string_view::npos) return false;

  enumeration.prefix.assign(prefix);
  enumeration.items.clear();
  enumeration.next = 0;

  DIR* dir = opendir(prefix.empty() ? "." : enumeration.prefix.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir)) {
    std::string name(entry->d_name);
    const ItemKind kind = KindOfEntry(*entry, enumeration.prefix, name);
    enumeration.items.push_back({std::move(name), kind});
  }
  closedir(dir);
  std::sort(enumeration.items.begin(), enumeration.items.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return true;
}

NextItem NextFolderItem(FolderEnumeration& enumeration, FolderItem& item) {
  if (enumeration.next < enumeration.items.size()) {
    const FolderEnumeration::Entry& entry = enumeration.items[enumeration.next++];
    // Linux names are at most 255 bytes, so this only guards the buffer.
    if (entry.name.size() >= kPathBufferSize) return NextItem::NameTooLong;
    std::memcpy(item.name, entry.name.c_str(), entry.name.size() + 1);
    item.kind = entry.kind;
    return NextItem::Item;
  }
  return NextItem::End;
}

std::string SkippedItemPath(const FolderEnumeration& enumeration) {
  if (enumeration.next == 0) return enumeration.prefix;
  return enumeration.prefix + enumeration.items[enumeration.next - 1].name;
}

void EndFolderEnumeration(FolderEnumeration& enumeration) {
  enumeration.items.clear();
  enumeration.next = 0;
}

bool DeleteFileNamed(const char* path) {
  return unlink(path) == 0;
}

int HoldRegularFile(const char* path) {
#if BUNDLEZIP_HAVE_O_PATH
  // A path reference opens nothing of the file itself: no FIFO or device is opened.
  const int held = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
#else
  // Only what is a regular file is opened, and without waiting, should a FIFO have taken the
  // name since; a file this process cannot read is not held.
  struct stat named;
  if (lstat(path, &named) != 0 || !S_ISREG(named.st_mode)) return -1;
  const int held = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
  if (held < 0) return -1;
  struct stat status;
  if (fstat(held, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(held);
    return -1;
  }
  return held;
}

void ReleaseHeldFile(int held) {
  close(held);
}

NameHolder HolderOfName(const char* path) {
  struct stat status;
  if (lstat(path, &status) != 0) return errno == ENOENT ? NameHolder::Nothing : NameHolder::Other;
  const bool file = S_ISREG(status.st_mode) || S_ISLNK(status.st_mode) ||
                    S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
  return file ? NameHolder::File : NameHolder::Other;
}

bool RenameFile(const char* from, const char* to) {
  struct stat status;
  if (lstat(from, &status) != 0 || S_ISDIR(status.st_mode)) return false;
  return rename(from, to) == 0;
}

namespace {

int OpenRetried(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes `fd` and fails with `error`.
int Refuse(int fd, int error) {
  close(fd);
  errno = error;
  return -1;
}

}  // namespace

int OpenOwnFileForReading(const char* path) {
  // Without waiting: a FIFO would keep the open until something wrote to it.
  const int fd = OpenRetried(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0) return Refuse(fd, errno);
  if (S_ISDIR(status.st_mode)) return Refuse(fd, EISDIR);
  if (!S_ISREG(status.st_mode)) return Refuse(fd, ENXIO);
  if (status.st_nlink != 1) return Refuse(fd, EMLINK);
  // Reads of a regular file never wait anyway; the flag is cleared (F_SETFL with none) so
  // that nothing depends on that.
  if (fcntl(fd, F_SETFL, 0) != 0) return Refuse(fd, errno);
  return fd;
}

int CreateNewFile(const char* path) {
  // The mode of the C library's "wb".
  constexpr mode_t kNewFileMode = 0666;
  return OpenRetried(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kNewFileMode);
}

int OpenInPlaceForWriting(const char* path) {
  // Without waiting: a FIFO without a reader fails at once (ENXIO), as a socket does.
  const int fd = OpenRetried(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP || (errno == ENXIO && HolderOfName(path) == NameHolder::File)) {
      errno = EEXIST;
    }
    return -1;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) return Refuse(fd, errno);
  if (!S_ISCHR(status.st_mode) && !S_ISBLK(status.st_mode)) return Refuse(fd, EEXIST);
  // Writes to the device wait as they would have after "wb".
  if (fcntl(fd, F_SETFL, 0) != 0) return Refuse(fd, errno);
  return fd;
}

bool CloseFile(int fd) {
  // On Linux the descriptor is released even when close is interrupted: never retry it.
  return close(fd) == 0 || errno == EINTR;
}

std::int64_t FileLength(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return -1;
  return static_cast<std::int64_t>(status.st_size);
}

bool SameFile(int a, int b) {
  struct stat first;
  struct stat second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

namespace {

int ReadOneByte() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

int ReadOneKey() {
  termios saved;
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return ReadOneByte();

  // Single key, no echo, no line editing; ISIG off too, so Ctrl-C is a key like any other
  // and can never leave the terminal without echo.
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return ReadOneByte();
  const int key = ReadOneByte();
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return key;
}

}  // namespace bundlezip
