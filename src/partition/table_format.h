// Partition-table entries as the program's records: an entry of the on-disk
// table sector decoded into a PartitionEntry and encoded back.
#pragma once

#include <cstdint>

#include "ondisk/partition_table.h"
#include "base/records.h"

namespace quendral {

inline constexpr int kMaxTables = kMaxPartitions / kEntriesPerTable;   // the MBR and 23 EBRs

// Entry k (0-3) of the table sector in buf.
void decodeEntry(const uint8_t* buf, int k, PartitionEntry* out);
// Writes entry k; false (and nothing written) when start or size do not fit
// the entry's 32 bits.
bool encodeEntry(uint8_t* buf, int k, const PartitionEntry& in);

}  // namespace quendral
