// The writer's one error channel.
//
// Every failure of the raw write, of repositioning and of reading a source is reported here.
// The first code reported is the one the writer keeps (nothing ever clears it); every report
// is also counted, so a step can tell whether anything it did failed, even when an earlier
// failure already holds the latch.
#pragma once

#include <cstdint>

#include "zipwriter/zip_writer.h"

namespace zipwriter {

class FailureLatch {
 public:
  void Report(ZipResult code) {
    if (first_ == ZipResult::Success) first_ = code;
    ++reports_;
  }
  bool failed() const { return first_ != ZipResult::Success; }
  ZipResult first() const { return first_; }
  // A mark to compare with later: reports() != mark means something failed in between.
  std::uint64_t reports() const { return reports_; }

 private:
  ZipResult first_ = ZipResult::Success;  // the first failure reported, or Success
  std::uint64_t reports_ = 0;             // failures reported over the writer's life
};

}  // namespace zipwriter
