// The copy behind the writer: one job at a time on the command's pool, fed with the temp
// file's final size by the writer's thread (see copy_behind.h).
#include "app/copy_behind.h"

#include <algorithm>
#include <new>

#include "app/archive_copy.h"
#include "app/fixup.h"
#include "app/platform.h"
#include "app/trace_events.h"

namespace bundlezip {

// After Finish both steps do nothing, since started_ is false and the descriptors are -1.
// Otherwise the wait must come before Close, because a running job still uses them.
CopyBehind::~CopyBehind() {
  if (started_) pool_->run_until([&] { return !running_; });
  Close();
}

void CopyBehind::Close() {
  if (out_ >= 0) CloseFile(out_);
  if (source_ >= 0) CloseFile(source_);
  out_ = source_ = -1;
}

// started_ is set last, so after any early return Advance does nothing and Finish hands over an
// empty result.
void CopyBehind::Start(const char* temp_name, const char* archive_name, const SystemCalls& calls) {
  calls_ = &calls;
  if (pool_ == nullptr) return;
  window_.reset(new (std::nothrow) std::uint8_t[kLeastWalkWindow]);
  if (window_ == nullptr) return;
  source_ = OpenOwnFileForReading(temp_name);
  if (source_ < 0) return;
  out_ = OpenUnnamedBeside(archive_name, calls);
  if (out_ < 0) {
    Close();
    return;
  }
  started_ = true;
}

void CopyBehind::Advance(std::uint64_t settled) {
  if (!started_) return;
  const std::int64_t final_size =
      static_cast<std::int64_t>(std::min<std::uint64_t>(settled, kLargestFixupArchive));
  // With told_ at 1.5 MiB, the next size passed on is 2.5 MiB or more; a shorter tail is left to
  // the fix-up pass.
  if (final_size < told_ + kCopyBehindStep) return;
  told_ = final_size;
  bool start = false;
  // Posting and testing running_ under one lock loses no size: a live job sees posted_ in its next
  // round, or has already cleared running_ and a new one starts.
  pool_->update([&] {
    posted_ = final_size;
    start = !running_;
    running_ = true;
  });
  if (!start) return;
  const jobs::JobPool::Job job{Run, this, {trace_event::copy_behind, jobs_queued_, 0}};
  jobs::trace::mark(trace_event::copy_queued, jobs_queued_++);
  // running_ is already true, so a job the queue refuses must run here, or Finish would wait
  // forever.
  if (!pool_->submit(job, jobs::JobPool::Lane::ahead)) Run(this, 0);
}

CopiedArchive CopyBehind::Finish() {
  if (!started_) return {};
  jobs::trace::mark(trace_event::copy_wait);
  pool_->run_until([&] { return !running_; });
  started_ = false;
  const CopiedArchive handed{out_, source_, done_};
  out_ = source_ = -1;
  return handed;
}

void CopyBehind::Run(void* context, unsigned) {
  auto& copy = *static_cast<CopyBehind*>(context);
  for (;;) {
    std::int64_t settled = 0;
    bool more = false;
    // Sizes posted during a copy merge: after 2 and 3 MiB, the next round goes straight to 3.
    copy.pool_->update([&] {
      settled = copy.posted_;
      more = settled > copy.handled_;
      copy.handled_ = settled;
      copy.running_ = more;
    });
    if (!more) return;
    copy.CopyUpTo(settled);
  }
}

void CopyBehind::CopyUpTo(std::int64_t settled) {
  if (stopped_) return;
  // done_.copied advances even when the copy stops early, so the pass can resume there.
  const CopyResult copied = KernelCopyRange(source_, out_, done_.copied, settled, *calls_);
  if (copied.status != CopyStatus::Copied) stopped_ = true;
  // The walk steps only over records wholly copied, so that it never gets past the copy.
  int error = 0;
  done_.walked = StepOverSettledLocals(source_, done_.walked, done_.copied,
                                       {window_.get(), kLeastWalkWindow}, *calls_, error);
  if (error != 0) stopped_ = true;
}

}  // namespace bundlezip
