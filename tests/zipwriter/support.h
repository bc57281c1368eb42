// Test helpers for the zip writer: a fixture with a scratch folder, shell commands, and
// custom stdio streams that fail on demand. Files, data, zlib and the archive reader come
// from testsupport/.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace zwtest {

using testsupport::Bytes;

// A fresh scratch folder per test, removed with everything in it afterwards.
class FolderTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ / name; }
  // Writes `bytes` to the file `name` in the folder and returns its path.
  std::string MakeFile(const std::string& name, const Bytes& bytes) const {
    testsupport::WriteFile(Path(name), bytes);
    return Path(name);
  }
  testsupport::TempDir dir_;
};

struct CommandResult {
  int status;  // exit status, or -1 when the command could not be run
  std::string output;
};
// Runs a shell command with stderr merged into the captured output.
CommandResult Run(const std::string& command);
bool HaveTool(const std::string& name);
std::string Quote(const std::string& text);

// An entry as a reader must give it back.
struct ExpectedEntry {
  std::string name;
  Bytes data;
};
// Every reader must read all of `archive`, in order and byte for byte: unzip -t and -p,
// 7z t and x, bsdtar -t and -x, Python's zipfile, yauzl (which trusts the end record's entry
// count), and the reader in testsupport/ with its checks of every field. A missing tool
// fails the test. Without `with_7z`, 7-Zip is left out (it opens no archive that lies past a
// prefix of 4 GiB, whoever wrote it).
void ExpectReadersRead(const std::string& archive, const std::vector<ExpectedEntry>& entries,
                       bool with_7z = true);

// A custom write stream over memory that can fail on demand.
struct SinkState {
  Bytes data;
  std::uint64_t position = 0;
  std::uint64_t total_written = 0;
  std::int64_t fail_write_after = -1;  // bytes accepted before writes fail; -1 never
  bool fail_seek = false;              // absolute moves fail (position queries still work)
  bool fail_close = false;
  bool discard = false;  // count bytes but keep none
  // Bytes before this position are counted but not kept: data[0] holds the byte written at it.
  std::uint64_t keep_from = 0;
};
// `status_fd`, when not -1, gives the stream the status of that descriptor's file, so that
// it passes for a regular file (or whatever the descriptor is).
std::FILE* OpenSink(SinkState* state, int status_fd = -1);

// A custom read stream over memory that can fail on demand.
struct SourceState {
  Bytes data;
  std::size_t position = 0;
  std::int64_t fail_read_after = -1;  // bytes delivered before reads fail; -1 never
};
std::FILE* OpenSource(SourceState* state, int status_fd);

// Closes a custom stream (detaching any borrowed descriptor first); fclose's result.
int CloseCustom(std::FILE* stream);

}  // namespace zwtest
