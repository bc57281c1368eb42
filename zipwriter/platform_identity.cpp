// File identities from stat()/fstat(), the calendar clock from clock_gettime(), and the
// file system's kind from statfs() where the system numbers kinds as Linux does (elsewhere
// the kind is unknown, which gets the coarsest margin below).
//
// How finely a change is stamped: ext4 (with its default 256-byte inodes), XFS, btrfs and
// tmpfs keep change times in nanoseconds, and the kernel stamps a change from its coarse
// clock, which lags the calendar clock by at most one tick of CONFIG_HZ (10 ms at the
// slowest, 100 Hz); kernels since 6.13 stamp these four file systems finer still once a
// status query has seen the time. A change made after a status query therefore carries a
// later change time once two such ticks have passed since the change the query saw. ext4
// with 128-byte inodes keeps whole seconds (its nanoseconds read 0), FAT two-second steps,
// and a network or stacked file system whatever its server or lower layer keeps: those, and
// every kind not listed, get the two seconds of the coarsest.
#include "zipwriter/platform_identity.h"

#include <sys/stat.h>

#include <array>
#include <ctime>

#include "platform_features.h"
#include "zipwriter/writer_limits.h"

#if BUNDLEZIP_HAVE_STATFS_KINDS
#include <sys/vfs.h>
#endif

namespace zipwriter {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

// statfs f_type values (linux/magic.h) of file systems that stamp changes in nanoseconds
// from the kernel's clock.
constexpr std::array<std::uint64_t, 4> kFineStampKinds = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // XFS
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
};

// The modification and status change times of a status, in seconds and nanoseconds; the
// nanoseconds are 0 where the system gives whole seconds only.
struct StatusTimes {
  std::int64_t modified_s, modified_ns, changed_s, changed_ns;
};

StatusTimes TimesOf(const struct stat& st) {
#if BUNDLEZIP_HAVE_STAT_MTIM
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
#elif BUNDLEZIP_HAVE_STAT_MTIMESPEC
  return {st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec, st.st_ctimespec.tv_sec,
          st.st_ctimespec.tv_nsec};
#else
  return {st.st_mtime, 0, st.st_ctime, 0};
#endif
}

FileIdentity FromStatus(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.mode = static_cast<std::uint32_t>(st.st_mode);
  id.size = static_cast<std::int64_t>(st.st_size);
  const StatusTimes times = TimesOf(st);
  id.modified_s = times.modified_s;
  id.modified_ns = times.modified_ns;
  id.changed_s = times.changed_s;
  id.changed_ns = times.changed_ns;
  return id;
}

}  // namespace

bool IdentifyPath(const char* path, FileIdentity* identity, StreamStatus* status) {
  struct stat st {};
  if (stat(path, &st) != 0) return false;
  *identity = FromStatus(st);
  if (status != nullptr) *status = StatusFromStat(st);
  return true;
}

bool IdentifyStream(std::FILE* stream, FileIdentity* identity) {
  const int fd = StreamDescriptor(stream);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  *identity = FromStatus(st);
  return true;
}

bool CalendarNanoseconds(std::int64_t* nanoseconds) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  *nanoseconds = static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
  return true;
}

bool FileSystemKind(const char* path, std::uint64_t* kind) {
#if BUNDLEZIP_HAVE_STATFS_KINDS
  struct statfs fs {};
  if (statfs(path, &fs) != 0) return false;
  *kind = static_cast<std::uint64_t>(fs.f_type);
  return true;
#else
  static_cast<void>(path);
  static_cast<void>(kind);
  return false;
#endif
}

std::int64_t ChangeStampMarginNs(std::uint64_t kind, std::int64_t changed_ns) {
  bool fine = false;
  for (const std::uint64_t k : kFineStampKinds)
    fine = fine || k == kind;
  // A change time without nanoseconds says the file system kept whole seconds (the chance
  // that a fine stamp falls exactly on a second is one in a billion, and costs only speed).
  return fine && changed_ns != 0 ? kFineRacyMargin.count() : kRacyMargin.count();
}

}  // namespace zipwriter
