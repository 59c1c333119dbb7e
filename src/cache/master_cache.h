// The master read cache: a window of consecutive master sectors that the
// FAT copies read the master FAT through, and whose buffer the NTFS bitmap
// walk borrows for its chunks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/records.h"

namespace quendral {

inline constexpr int kMasterCacheSectors = 32;
inline constexpr size_t kMasterCacheBytes = 16384;
extern uint8_t masterCacheBuf[kMasterCacheBytes];
extern uint64_t masterCacheStart;
extern uint64_t masterCacheHits;
extern uint64_t masterCacheMisses;

// init: fills the window from sector 0 and starts the counts afresh.
// Otherwise sector lba of the master, read with the sectors after it into
// the window on a miss.
uint8_t* masterDiskCache(DriveInfo* drive, uint64_t lba, int32_t init);

// The buffer is lent out: the window then holds no sector until it is
// filled again.
inline void releaseMasterCache() { masterCacheStart = UINT64_MAX - kMasterCacheSectors; }

// An empty window, as the program starts.
void resetMasterCacheState();

}  // namespace quendral
