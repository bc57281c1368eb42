// Every console text is the CP932 encoding of its Japanese original, byte for byte.
#include "app/messages.h"

#include <gtest/gtest.h>

#include "tests/app/test_support.h"

namespace bundlezip {
namespace {

using testing::Cp932;

// Checks the console message constants against their Japanese texts, which are written here in
// UTF-8 and turned into CP932 at run time by Cp932. The expected bytes thus come from iconv and
// not from a second hand-made byte list. Specifiers such as %s and %lld and the trailing line
// feeds are compared too.
TEST(Messages, AreTheShiftJisBytesOfTheirTexts) {
  struct Case {
    const char* constant;
    const char* unicode;
  };
  const Case cases[] = {
      {kKeyPrompt, "[ 何かキーを押して下さい ]\n"},
      {kNoBundlesMessage, "iPhoneアプリケーションのフォルダ(.app)が見つかりませんでした\n"},
      {kFolderLine, "--- Folder (%s)をZip形式で圧縮します\n"},
      {kZipFileLine, "Zipファイル: %s\n"},
      {kFileLine, " File: %s\n"},
      {kSubFolderLine, "Sub-Folder (%s)が見つかりましたが、Zipに入れませんでした\n"},
      {kPatternNotFoundLine, "(%s) Not Found\n"},
      {kFixupStartLine, "--- Zipファイルの修正を開始します\n"},
      {kFileNotFoundLine, "Error: ファイルが見つかりません\n"},
      {kFileTooLargeLine, "Error: ファイルが大き過ぎです (%lld)\n"},
      {kMalformedArchiveLine, "Error: zipファイルが異常です (処理を中断しました)\n"},
      {kFixupDoneLine, "Zipファイルを修正しました\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(std::string(c.constant), Cp932(c.unicode)) << c.unicode;
}

}  // namespace
}  // namespace bundlezip
