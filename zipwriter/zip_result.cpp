// Result codes: their messages, each thread's LastZipResult and ZipFormatResult.
//
// The table also names the codes that only the archive reader hands out, because both share
// one set of codes and one formatter.
#include <cstring>
#include <string_view>

#include "zipwriter/zip_writer.h"

// Every thread has its own, as it has its own errno: writers on other threads never change it.
constinit thread_local ZipResult LastZipResult = ZipResult::Success;

namespace {

struct ResultMessage {
  ZipResult code;
  std::string_view text;
};

// The texts are part of the library's interface; callers may match them.
constexpr ResultMessage kMessages[] = {
    {ZipResult::Success, "Success"},
    {ZipResult::DuplicateFailed, "Culdn't duplicate handle"},
    {ZipResult::CannotOpen, "Couldn't create/open file"},
    {ZipResult::NoMemory, "Failed to allocate memory"},
    {ZipResult::WriteError, "Error writing to file"},
    {ZipResult::EntryNotFound, "File not found in the zipfile"},
    {ZipResult::MoreData, "Still more data to unzip"},
    {ZipResult::Corrupt, "Zipfile is corrupt or not a zipfile"},
    {ZipResult::ReadError, "Error reading file"},
    {ZipResult::BadArguments, "Caller: faulty arguments"},
    {ZipResult::NotMemoryTarget, "Caller: can only get memory of a memory zipfile"},
    {ZipResult::MemoryTooSmall, "Caller: not enough space allocated for memory zipfile"},
    {ZipResult::PreviousError, "Caller: there was a previous error"},
    {ZipResult::AlreadyFinished, "Caller: additions to the zip have already been ended"},
    {ZipResult::SizeMismatch, "Zip-bug: the anticipated size turned out wrong"},
    {ZipResult::PartlyUnzipped, "Caller: the file had already been partially unzipped"},
    {ZipResult::WrongHandleKind, "Caller: mixing creation and opening of zip"},
    {ZipResult::NotInitialised, "Zip-bug: internal initialisation not completed"},
    {ZipResult::NotSeekable, "Zip-bug: trying to seek the unseekable"},
    {ZipResult::CannotChangeMind, "Zip-bug: tried to change mind, but not allowed"},
    {ZipResult::DeflateFailed, "Zip-bug: an internal error during flation"},
};

constexpr std::string_view kUnknownMessage = "unknown zip result code";

std::string_view MessageOf(ZipResult code) {
  for (const ResultMessage& m : kMessages) {
    if (m.code == code) return m.text;
  }
  return kUnknownMessage;
}

}  // namespace

std::uint32_t ZipFormatResult(ZipResult code, char* buffer, std::uint32_t size) {
  if (code == ZipResult::Recent) code = LastZipResult;
  const std::string_view text = MessageOf(code);
  const auto n = static_cast<std::uint32_t>(text.size());
  if (buffer != nullptr && size != 0) {
    // Copy what fits and always terminate; the return value tells the caller the full length.
    const std::uint32_t k = (n + 1 <= size) ? n : size - 1;
    std::memcpy(buffer, text.data(), k);
    buffer[k] = '\0';
  }
  return n;
}
