// The record walk over an archive held in memory: the plain form of the walk, which the walk
// over a file is checked against.
#include "testsupport/memory_walk.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "zipformat/record_layout.h"

namespace testsupport {

using bundlezip::WalkOutcome;

namespace {

namespace local = zipformat::local_header;
namespace central = zipformat::central_header;
namespace end = zipformat::end_record;
namespace end64 = zipformat::zip64_end_record;
namespace locator = zipformat::zip64_locator;

// Little-endian reads that see 0 at and past the end of the data.
class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> data) : data_(data) {}
  // `at` must not be negative, since only the upper end is checked.
  std::uint32_t Byte(std::int64_t at) const {
    return at < static_cast<std::int64_t>(data_.size()) ? data_[at] : 0;
  }
  // Shifts bind tighter than |, so the bytes 0x50 0x4B give 0x50 | 0x4B00 = 0x4B50. A field cut
  // off by the end reads 0 in its missing high bytes.
  std::uint32_t U16(std::int64_t at) const { return Byte(at) | Byte(at + 1) << 8; }
  std::uint32_t U32(std::int64_t at) const { return U16(at) | U16(at + 2) << 16; }

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace

// Headers are patched as they are reached, so when a later record turns out malformed the earlier
// ones stay changed. Offsets are appended to `reached`, which is not cleared first.
WalkOutcome PatchCentralAttributes(std::span<std::uint8_t> data,
                                   std::vector<std::size_t>* reached) {
  const RecordReader read(data);
  const std::int64_t length = static_cast<std::int64_t>(data.size());
  WalkOutcome outcome{false, 0};
  std::int64_t position = 0;  // 64-bit: no sum of record fields can wrap

  for (;;) {
    // Also the normal way out: at `length` Byte gives 0, which starts no signature, and stopping
    // exactly there is well formed. Empty data ends here at once.
    if (read.Byte(position) != zipformat::kSignatureFirstByte) {
      outcome.malformed = position != length;
      return outcome;
    }
    const std::uint32_t kind = read.U16(position + zipformat::kSignatureKindAt);
    std::int64_t fixed_size = 0;
    std::int64_t next = 0;
    if (kind == zipformat::SignatureKind(local::kSignature)) {
      fixed_size = local::kSize;
      // The entry's data is stepped over unread, so a signature inside it is not taken for a
      // record. With a 5-byte name, no extra field and 100 compressed bytes, the next record is 30
      // + 5 + 0 + 100 = 135 bytes on.
      next = position + local::kSize + read.U16(position + local::kNameLengthAt) +
             read.U16(position + local::kExtraLengthAt) +
             read.U32(position + local::kCompressedSizeAt);
    } else if (kind == zipformat::SignatureKind(central::kSignature)) {
      fixed_size = central::kSize;
      next = position + central::kSize + read.U16(position + central::kNameLengthAt) +
             read.U16(position + central::kExtraLengthAt) +
             read.U16(position + central::kCommentLengthAt);
    } else if (kind == zipformat::SignatureKind(end::kSignature)) {
      fixed_size = end::kSize;
      next = position + end::kSize + read.U16(position + end::kCommentLengthAt);
    } else if (kind == zipformat::SignatureKind(end64::kSignature)) {
      // The record's size is 64 bits wide; a high half that is not 0 lies past any data.
      fixed_size = end64::kSize;
      // length + 1 is just enough to fail the check of `next` at the bottom of the loop.
      next = read.U32(position + end64::kRecordSizeAt + 4) != 0
                 ? length + 1
                 : position + end64::kCountedFrom + read.U32(position + end64::kRecordSizeAt);
    } else if (kind == zipformat::SignatureKind(locator::kSignature)) {
      fixed_size = locator::kSize;
      next = position + locator::kSize;
    } else {
      outcome.malformed = true;
      return outcome;
    }
    // Has to come before the patching below, which writes at offsets from `position` without a
    // check of its own.
    if (position + fixed_size > length) {
      outcome.malformed = true;
      return outcome;
    }
    if (kind == zipformat::SignatureKind(central::kSignature)) {
      for (const bundlezip::HeaderPatch& p : bundlezip::kCentralHeaderPatches) {
        const std::span<const std::uint8_t> bytes = p.written();
        std::copy(bytes.begin(), bytes.end(), data.begin() + position + p.at);
      }
      ++outcome.central_count;
      if (reached != nullptr) reached->push_back(static_cast<std::size_t>(position));
    }
    // A central header whose name, extra field or comment runs past the end has already been
    // patched and counted by now, though the walk ends as malformed.
    if (next > length) {
      outcome.malformed = true;
      return outcome;
    }
    position = next;
  }
}

}  // namespace testsupport
