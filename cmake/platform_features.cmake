# The system calls and fields the platform layers use where the system has them, each found by
# a feature test and written into one generated header, platform_features.h, which only the
# platform layers include (app/system_calls.cpp, app/platform.cpp, jobs/platform_cpus.cpp,
# zipwriter/platform_*.cpp). Where a feature is missing, the layer takes its POSIX path:
#
#   BUNDLEZIP_HAVE_O_TMPFILE            a file without a name, named once complete (open with
#                                       O_TMPFILE, linkat through /proc/self/fd or with
#                                       AT_EMPTY_PATH); else the named copy renamed into place
#   BUNDLEZIP_HAVE_FICLONE              a copy that shares the blocks (the FICLONE ioctl); else
#                                       the kernel copy or the buffered one
#   BUNDLEZIP_HAVE_COPY_FILE_RANGE      the copy made by the kernel; else the buffered copy
#   BUNDLEZIP_HAVE_O_PATH               holding a file without opening it (O_PATH); else a
#                                       non-blocking open of what lstat showed regular
#   BUNDLEZIP_HAVE_DIRENT_TYPE          a folder entry's type from readdir (d_type); else the
#                                       status of each item
#   BUNDLEZIP_HAVE_SCHED_GETAFFINITY    the CPUs of the affinity mask; else the CPUs online
#                                       (sysconf)
#   BUNDLEZIP_HAVE_STATFS_KINDS         the file system's kind by its Linux number (statfs
#                                       f_type); else "unknown", and the freshness margin keeps
#                                       its safe default
#   BUNDLEZIP_HAVE_GETENTROPY           entropy from getentropy(); else from /dev/urandom
#   BUNDLEZIP_HAVE_STAT_MTIM,           nanosecond file times (st_mtim, or st_mtimespec); else
#   BUNDLEZIP_HAVE_STAT_MTIMESPEC       whole seconds
#
# Each result is a cache variable of that name. Set on the command line (-DNAME=OFF), it is
# taken as it is and its test is not run: scripts/ci-portable.sh turns every feature with a
# POSIX path off that way.
include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)
include(CheckStructHasMember)

check_cxx_source_compiles([[
#include <fcntl.h>
#include <unistd.h>
int main() {
  const int fd = open(".", O_TMPFILE | O_RDWR, 0600);
  return linkat(fd, "", AT_FDCWD, "x", AT_EMPTY_PATH);
}]] BUNDLEZIP_HAVE_O_TMPFILE)
check_cxx_symbol_exists(FICLONE "sys/ioctl.h;linux/fs.h" BUNDLEZIP_HAVE_FICLONE)
check_cxx_symbol_exists(copy_file_range "unistd.h" BUNDLEZIP_HAVE_COPY_FILE_RANGE)
check_cxx_symbol_exists(O_PATH "fcntl.h" BUNDLEZIP_HAVE_O_PATH)
check_struct_has_member("struct dirent" d_type "dirent.h" BUNDLEZIP_HAVE_DIRENT_TYPE
                        LANGUAGE CXX)
check_cxx_source_compiles([[
#include <sched.h>
int main() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
}]] BUNDLEZIP_HAVE_SCHED_GETAFFINITY)
# The kinds are told by the numbers Linux gives them (linux/magic.h): another system's statfs
# numbers its file systems otherwise.
check_cxx_source_compiles([[
#include <linux/magic.h>
#include <sys/vfs.h>
int main() {
  struct statfs fs;
  return statfs(".", &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC;
}]] BUNDLEZIP_HAVE_STATFS_KINDS)
check_cxx_symbol_exists(getentropy "unistd.h" BUNDLEZIP_HAVE_GETENTROPY)
check_struct_has_member("struct stat" st_mtim "sys/stat.h" BUNDLEZIP_HAVE_STAT_MTIM LANGUAGE CXX)
if(NOT BUNDLEZIP_HAVE_STAT_MTIM)
  check_struct_has_member("struct stat" st_mtimespec "sys/stat.h" BUNDLEZIP_HAVE_STAT_MTIMESPEC
                          LANGUAGE CXX)
endif()

set(BUNDLEZIP_PLATFORM_FEATURES
  BUNDLEZIP_HAVE_O_TMPFILE BUNDLEZIP_HAVE_FICLONE BUNDLEZIP_HAVE_COPY_FILE_RANGE
  BUNDLEZIP_HAVE_O_PATH BUNDLEZIP_HAVE_DIRENT_TYPE BUNDLEZIP_HAVE_SCHED_GETAFFINITY
  BUNDLEZIP_HAVE_STATFS_KINDS BUNDLEZIP_HAVE_GETENTROPY BUNDLEZIP_HAVE_STAT_MTIM
  BUNDLEZIP_HAVE_STAT_MTIMESPEC)
set(features_on "")
set(features_off "")
foreach(feature IN LISTS BUNDLEZIP_PLATFORM_FEATURES)
  if(NOT DEFINED ${feature})
    continue()  # not asked for: another feature gave what it would
  endif()
  string(REPLACE "BUNDLEZIP_HAVE_" "" name ${feature})
  if(${feature})
    list(APPEND features_on ${name})
  else()
    list(APPEND features_off ${name})
  endif()
endforeach()
list(JOIN features_on " " features_on)
list(JOIN features_off " " features_off)
if(NOT features_off)
  set(features_off "(none)")
endif()
message(STATUS "Platform features on: ${features_on}")
message(STATUS "Platform features off: ${features_off}")

set(BUNDLEZIP_PLATFORM_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated/platform)
configure_file(${CMAKE_CURRENT_LIST_DIR}/platform_features.h.in
               ${BUNDLEZIP_PLATFORM_INCLUDE_DIR}/platform_features.h)
