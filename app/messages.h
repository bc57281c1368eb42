// The console texts of the command, as the exact bytes it writes.
//
// The Japanese texts are Shift-JIS (code page 932) and are written unchanged, whatever the
// terminal's encoding; each constant carries its Unicode text in the comment above it. Hex
// escapes are split where the next character is a hex digit, so each escape stays one byte.
// Texts with %s or %lld are printf formats.
#pragma once

namespace bundlezip {

// [ 何かキーを押して下さい ]\n
inline constexpr char kKeyPrompt[] =
    "[ \x89\xBD\x82\xA9\x83L\x81[\x82\xF0\x89\x9F\x82\xB5\x82\xC4\x89\xBA\x82\xB3\x82\xA2 ]\n";

// iPhoneアプリケーションのフォルダ(.app)が見つかりませんでした\n
inline constexpr char kNoBundlesMessage[] =
    "iPhone\x83"
    "A\x83v\x83\x8A\x83P\x81[\x83V\x83\x87\x83\x93\x82\xCC\x83t\x83H\x83\x8B\x83_(.app)\x82\xAA\x8C"
    "\xA9\x82\xC2\x82\xA9\x82\xE8\x82\xDC\x82\xB9\x82\xF1\x82\xC5\x82\xB5\x82\xBD\n";

// --- Folder (%s)をZip形式で圧縮します\n
inline constexpr char kFolderLine[] =
    "--- Folder (%s)\x82\xF0Zip\x8C`\x8E\xAE\x82\xC5\x88\xB3\x8Fk\x82\xB5\x82\xDC\x82\xB7\n";

// Zipファイル: %s\n
inline constexpr char kZipFileLine[] =
    "Zip\x83t\x83@\x83"
    "C\x83\x8B: %s\n";

// " File: %s\n" (ASCII, with its leading blank)
inline constexpr char kFileLine[] = " File: %s\n";

// Sub-Folder (%s)が見つかりましたが、Zipに入れませんでした\n
inline constexpr char kSubFolderLine[] =
    "Sub-Folder (%s)\x82\xAA\x8C\xA9\x82\xC2\x82\xA9\x82\xE8\x82\xDC\x82\xB5\x82\xBD\x82\xAA\x81"
    "AZip\x82\xC9\x93\xFC\x82\xEA\x82\xDC\x82\xB9\x82\xF1\x82\xC5\x82\xB5\x82\xBD\n";

// "(%s) Not Found\n" (ASCII)
inline constexpr char kPatternNotFoundLine[] = "(%s) Not Found\n";

// --- Zipファイルの修正を開始します\n
inline constexpr char kFixupStartLine[] =
    "--- Zip\x83t\x83@\x83"
    "C\x83\x8B\x82\xCC\x8F"
    "C\x90\xB3\x82\xF0\x8AJ\x8En\x82\xB5\x82\xDC\x82\xB7\n";

// Error: ファイルが見つかりません\n
inline constexpr char kFileNotFoundLine[] =
    "Error: \x83t\x83@\x83"
    "C\x83\x8B\x82\xAA\x8C\xA9\x82\xC2\x82\xA9\x82\xE8\x82\xDC\x82\xB9\x82\xF1\n";

// Error: ファイルが大き過ぎです (%lld)\n
// The length is printed in decimal; a 64-bit conversion prints the same digits as a 32-bit
// one for every length that fits, and the right digits for one that does not.
inline constexpr char kFileTooLargeLine[] =
    "Error: \x83t\x83@\x83"
    "C\x83\x8B\x82\xAA\x91\xE5\x82\xAB\x89\xDF\x82\xAC\x82\xC5\x82\xB7 (%lld)\n";

// Error: zipファイルが異常です (処理を中断しました)\n
inline constexpr char kMalformedArchiveLine[] =
    "Error: zip\x83t\x83@\x83"
    "C\x83\x8B\x82\xAA\x88\xD9\x8F\xED\x82\xC5\x82\xB7 (\x8F\x88\x97\x9D\x82\xF0\x92\x86\x92"
    "f\x82\xB5\x82\xDC\x82\xB5\x82\xBD)\n";

// Zipファイルを修正しました\n
inline constexpr char kFixupDoneLine[] =
    "Zip\x83t\x83@\x83"
    "C\x83\x8B\x82\xF0\x8F"
    "C\x90\xB3\x82\xB5\x82\xDC\x82\xB5\x82\xBD\n";

}  // namespace bundlezip
