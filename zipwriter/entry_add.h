// One entry's add as one value: everything the add's steps decide and carry from the
// entry's name to its record in the central directory.
//
// ZipWriter::AppendEntry makes an EntryAdd on its stack, hands it to each step of the
// pipeline in turn (entry_pipeline.cpp) and drops it when it returns, whatever the outcome;
// the writer itself keeps only what lasts across entries. A step reads what the steps
// before it set and sets what it decides, as each field says.
#pragma once

#include <cstdint>
#include <memory>

#include "zipwriter/entry_source.h"
#include "zipwriter/failure_latch.h"
#include "zipwriter/prepared_entry.h"
#include "zipwriter/records.h"
#include "zipwriter/zip64_plan.h"

namespace zipwriter {

// What the add decided about the entry before writing anything.
struct EntryPlan {
  bool folder = false;     // a folder entry: no data, stored, never encrypted
  bool stored = false;     // method 0 (otherwise deflated)
  bool encrypted = false;  // the data is encrypted, by the writer's cipher
  // Bytes the encryption adds to the data, before and after it; 0 unencrypted.
  std::uint32_t header_extra = 0;
  bool crc_stored = true;  // the records carry the data's CRC (else 0, as AES wants)
  Zip64Plan zip64{};       // what goes into ZIP64, made with the provisional record
};

struct EntryAdd {
  explicit EntryAdd(FailureLatch& latch) : source(latch) {}
  EntryAdd(const EntryAdd&) = delete;
  EntryAdd& operator=(const EntryAdd&) = delete;

  StoredName name;      // TakeName: the stored name (FillProvisionalRecord adds a folder's slash)
  EntrySource source;   // OpenSource: where the bytes come from; closed when the add ends
  EntryPlan plan;       // AppendEntry and FillProvisionalRecord
  CentralEntry record;  // FillProvisionalRecord, completed by WriteData and SettleSizes
  // AppendEntry: the entry compressed ahead that stands in for reading and compressing the
  // file here, or null; WriteData lets it go once its writes are made.
  std::shared_ptr<PreparedEntry> prepared;
  std::uint64_t data_size = 0;  // WriteData: entry data written, without header or cipher bytes
};

}  // namespace zipwriter
