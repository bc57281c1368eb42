// The bundle scan and the per-bundle flow.
//
// The writer writes under the temp name and the fix-up pass writes the archive name, so the
// archive name holds nothing or a whole archive at every moment of a run.
//
// Standard output carries the progress lines in a fixed order: the folder line, the zip
// file line, the file and sub-folder lines in name order, then the fix-up pass's lines.
// Problems the run survives (a file the writer could not add, an item that is not a regular
// file, a name too long for the 255-byte buffers) go to standard error and make the run end
// with status 1.
#include "app/bundle_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "app/block_release.h"
#include "app/copy_behind.h"
#include "app/fixup.h"
#include "app/kmp.h"
#include "app/messages.h"
#include "app/platform.h"
#include "app/run_status.h"
#include "app/stop_signals.h"
#include "jobs/job_pool.h"
#include "zipwriter/zip_writer_pool.h"

namespace bundlezip {

ZipHandle* CurrentArchive = nullptr;

namespace {

constexpr char kBundleMarker[] = ".app";
constexpr char kArchiveMarker[] = ".zip";
constexpr char kTempSuffix[] = ".tmp";
constexpr char kAllItems[] = "*";
constexpr char kBundleItems[] = "/*";

using PathBuffer = char[kPathBufferSize];

// Joins `parts` into `out`. Returns false, leaving `out` unspecified, when the result does
// not fit 255 bytes.
bool ComposePath(PathBuffer& out, std::initializer_list<std::string_view> parts) {
  std::size_t used = 0;
  for (std::string_view part : parts) {
    if (part.size() > kPathBufferSize - 1 - used) return false;
    std::memcpy(out + used, part.data(), part.size());
    used += part.size();
  }
  out[used] = '\0';
  return true;
}

// Says which bundle or file is skipped and which name would not fit.
void ReportTooLong(std::string_view skipped, const char* what,
                   std::initializer_list<std::string_view> parts) {
  std::fprintf(stderr, "bundlezip: %.*s skipped: %s longer than 255 bytes: ",
               static_cast<int>(skipped.size()), skipped.data(), what);
  for (std::string_view part : parts)
    std::fwrite(part.data(), 1, part.size(), stderr);
  std::fputc('\n', stderr);
  RunFailed = true;
}

// Fills `item` with the next item of `enumeration`, or returns false after the last one.
// A name too long for the buffers is reported and passed over; the run still ends with 0.
bool TakeNextItem(FolderEnumeration& enumeration, FolderItem& item) {
  for (;;) {
    switch (NextFolderItem(enumeration, item)) {
      case NextItem::Item:
        return true;
      case NextItem::End:
        return false;
      case NextItem::NameTooLong:
        std::fprintf(stderr, "bundlezip: name longer than 255 bytes skipped: %s\n",
                     SkippedItemPath(enumeration).c_str());
        break;
    }
  }
}

// Tells the writer every file the bundle's loop below will add, in the same order, so that
// other threads can compress them ahead. Walks a copy of the enumeration and prints nothing:
// the loop reports what it meets.
void AnnounceBundleFiles(std::string_view bundle, FolderEnumeration items) {
  FolderItem item;
  for (NextItem next; (next = NextFolderItem(items, item)) != NextItem::End;) {
    if (next != NextItem::Item || item.is_folder() || item.kind == ItemKind::Special) continue;
    PathBuffer entry_path;
    if (!ComposePath(entry_path, {bundle, "/", item.name})) continue;
    ZipPrepareFile(CurrentArchive, entry_path, entry_path);
  }
}

void ReportWriterFailure(const char* action, const char* path, int result) {
  char message[256];
  ZipFormatResult(static_cast<ZipResult>(result), message, sizeof message);
  std::fprintf(stderr, "bundlezip: %s %s: %s\n", action, path, message);
  RunFailed = true;
}

// An add that failed on the archive itself, rather than on its file: the writer gathers
// the bytes of many entries before a write, so the write that failed may have carried
// earlier entries too, and the message names the archive that did not take them. Later
// adds are refused for the earlier failure, which the message names the same way.
void ReportAddFailure(const char* entry_path, const char* archive_name, int result) {
  const auto code = static_cast<ZipResult>(result);
  if (code != ZipResult::WriteError && code != ZipResult::NotSeekable &&
      code != ZipResult::PreviousError) {
    ReportWriterFailure("cannot add", entry_path, result);
    return;
  }
  char message[256];
  ZipFormatResult(code, message, sizeof message);
  std::fprintf(stderr, "bundlezip: cannot add %s to %s: %s\n", entry_path, archive_name, message);
  RunFailed = true;
}

}  // namespace

void OpenBundleArchive(const char* archive_name) {
  CurrentArchive = nullptr;
  CreateAgainAfterDelete(archive_name, [&] {
    CurrentArchive = ZipCreateNewFile(archive_name, nullptr);
    return CurrentArchive != nullptr;
  });
}

int AddBundleFile(const char* entry_path) {
  return static_cast<int>(ZipAddFile(CurrentArchive, entry_path, entry_path));
}

int CloseBundleArchive() {
  return static_cast<int>(ZipFinish(CurrentArchive));
}

int ZipBundle(const char* bundle_name) {
  const std::string_view bundle(bundle_name);
  PathBuffer archive_name;
  PathBuffer temp_name;
  PathBuffer pattern;
  if (!ComposePath(archive_name, {bundle})) {
    ReportTooLong(bundle, "bundle name", {bundle});
    return 0;
  }
  const int marker = FindSubstring(archive_name, kBundleMarker) - 1;
  if (marker < 0) return 0;  // the scan passes only names that contain the marker
  std::memcpy(archive_name + marker, kArchiveMarker, std::strlen(kArchiveMarker));
  if (!ComposePath(temp_name, {archive_name, kTempSuffix})) {
    ReportTooLong(bundle, "temp name", {archive_name, kTempSuffix});
    return 0;
  }
  if (!ComposePath(pattern, {bundle, kBundleItems})) {
    ReportTooLong(bundle, "folder pattern", {bundle, kBundleItems});
    return 0;
  }

  std::printf(kZipFileLine, archive_name);
  // From here until the fix-up gives it the finished archive in one step, the archive name
  // holds nothing, so a run stopped part way leaves no part of an archive under it: the old
  // archive is deleted, and the writer writes under the temp name. Something the delete
  // cannot remove (a folder) would keep the name from the archive: it is not written then.
  // Their blocks are freed beside the bundle's work (block_release.h). Another process may
  // put a link under either name at any moment (a shared folder): the command's files are
  // only ever created anew, never opened through what it finds.
  //
  // With a CPU to spare, every thread of the bundle is one pool's: every CPU the process may
  // use compresses, one worker for each, beside the writer's own thread, which does the
  // ordered work and waits for the workers (it would otherwise take up a CPU's share of the
  // files itself; with a thread more than CPUs, it takes up no long job of theirs while it
  // waits). The command's own work beside the writer runs as jobs on the same pool: freeing
  // those blocks, and copying the archive's final part for the fix-up as it grows. The
  // archive is the same with one thread. The pool's threads never take a stop signal
  // (stop_signals.h).
  const std::uint32_t cpus = ZipUsableCpus();
  std::unique_ptr<jobs::JobPool> pool;
  if (cpus > 1) {
    const StopSignalsHeld held;
    pool.reset(jobs::JobPool::create(std::min(cpus + 1, ZipMostThreads)));
  }
  BlockRelease release(pool.get());
  const bool name_free = release.Delete(archive_name) || errno == ENOENT;
  const int name_error = errno;
  release.Delete(temp_name);
  release.Start();
  CurrentArchive = nullptr;
  if (!name_free) {
    std::fprintf(stderr, "bundlezip: cannot create %s: %s\n", archive_name,
                 std::strerror(name_error));
    RunFailed = true;
  } else {
    MarkPartialFile(temp_name);
    OpenBundleArchive(temp_name);
    if (CurrentArchive == nullptr) {
      ReportWriterFailure("cannot create", temp_name, static_cast<int>(LastZipResult));
    }
  }

  FolderEnumeration items;
  if (!BeginFolderEnumeration(pattern, items)) {
    std::printf(kPatternNotFoundLine, pattern);
    // Leave a finished empty archive under the archive name rather than a half-written
    // file; no fix-up follows (an archive without entries has no attributes to fix).
    const bool had_archive = CurrentArchive != nullptr;
    const bool finished = CloseBundleArchive() == static_cast<int>(ZipResult::Success);
    CurrentArchive = nullptr;
    MarkPartialFile(nullptr);
    if (had_archive && finished) RenameFile(temp_name, archive_name);
    return 0;
  }
  CopyBehind copy(pool.get());
  if (CurrentArchive != nullptr && pool != nullptr) {
    ZipSetThreadPool(CurrentArchive, *pool);
    AnnounceBundleFiles(bundle, items);
    copy.Start(temp_name, archive_name);
  }

  int count = 0;
  FolderItem item;
  while (TakeNextItem(items, item)) {
    if (item.is_folder()) {
      if (item.name[0] != '.') std::printf(kSubFolderLine, item.name);
      continue;
    }
    PathBuffer entry_path;
    if (!ComposePath(entry_path, {bundle, "/", item.name})) {
      ReportTooLong(item.name, "entry path", {bundle, "/", item.name});
      continue;
    }
    if (item.kind == ItemKind::Special) {
      std::fprintf(stderr,
                   "bundlezip: %s is not a regular file (FIFO, socket or device), "
                   "skipped\n",
                   entry_path);
      RunFailed = true;
      continue;
    }
    std::printf(kFileLine, entry_path);
    const int result = AddBundleFile(entry_path);
    if (result != static_cast<int>(ZipResult::Success)) {
      ReportAddFailure(entry_path, temp_name, result);
    }
    copy.Advance(ZipSettledBytes(CurrentArchive));
    ++count;
  }
  EndFolderEnumeration(items);

  const bool had_archive = CurrentArchive != nullptr;
  const int finished = CloseBundleArchive();
  if (finished != static_cast<int>(ZipResult::Success) && had_archive) {
    ReportWriterFailure("cannot finish", temp_name, finished);
  }
  CurrentArchive = nullptr;
  MarkPartialFile(nullptr);

  FixArchiveAttributes(temp_name, archive_name, RealSystemCalls, copy.Finish());
  return count;
}

int ScanForBundles() {
  FolderEnumeration folder;
  if (!BeginFolderEnumeration(kAllItems, folder)) return 0;
  int count = 0;
  FolderItem item;
  while (TakeNextItem(folder, item)) {
    if (!item.is_folder()) continue;
    if (FindSubstring(item.name, kBundleMarker) == -1) continue;
    std::printf(kFolderLine, item.name);
    ZipBundle(item.name);
    ++count;
  }
  EndFolderEnumeration(folder);
  return count;
}

}  // namespace bundlezip
