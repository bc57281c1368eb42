// The key prompt: its exact bytes, and that it returns at once without a terminal.
#include "app/console.h"

#include <gtest/gtest.h>

#include "tests/app/test_support.h"

namespace bundlezip {
namespace {

TEST(WaitForKey, PrintsThePromptAndReturnsAtEndOfInput) {
  testing::StdinRedirect redirect("/dev/null");
  ::testing::internal::CaptureStdout();
  const int key = WaitForKey();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            testing::Cp932("[ 何かキーを押して下さい ]\n"));
  EXPECT_EQ(key, -1);
}

}  // namespace
}  // namespace bundlezip
