// Sources past 4 GiB: an endless source (/dev/zero) read into a stream that keeps nothing.
// The entry must fail once its size can no longer be described, not wrap its 32-bit sizes.
#include <gtest/gtest.h>

#include <cstdio>

#include "support.h"
#include "zipwriter/zip_writer.h"

namespace {

void ExpectEndlessSourceRefused(const char* name) {
  zwtest::SinkState sink;
  sink.discard = true;
  std::FILE* target = zwtest::OpenSink(&sink);
  std::FILE* zeros = std::fopen("/dev/zero", "rb");
  ASSERT_NE(zeros, nullptr);
  ZipHandle* h = ZipCreateOnHandle(target, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZipAddOpenFile(h, name, zeros), ZipResult::WriteError);
  std::fclose(zeros);
  // Reading stopped before the limit, so the (empty) directory still has a valid offset.
  EXPECT_EQ(ZipFinish(h), ZipResult::Success);
  zwtest::CloseCustom(target);
  // Reading stopped at the limit rather than running on.
  EXPECT_LT(sink.total_written, 0x100000000u + (1u << 20));
}

TEST(BeyondFourGibibytes, StoredEntryFromAnEndlessSource) {
  ExpectEndlessSourceRefused("z.gz");
}

TEST(BeyondFourGibibytes, DeflatedEntryFromAnEndlessSource) {
  ExpectEndlessSourceRefused("z.txt");
}

}  // namespace
