// The master read cache.
#include "cache/master_cache.h"

#include <cstring>

#include "drive/sector.h"
#include "base/debug.h"

namespace quendral {

// Serves 512-byte master sectors from one shared 32-sector window, so a returned pointer keeps its
// data only until the next miss, init, reset or loan of the buffer.
uint8_t masterCacheBuf[kMasterCacheBytes];
uint64_t masterCacheStart;
uint64_t masterCacheHits;
uint64_t masterCacheMisses;

void resetMasterCacheState() {
    std::memset(masterCacheBuf, 0, sizeof masterCacheBuf);
    masterCacheStart = masterCacheHits = masterCacheMisses = 0;
}

uint8_t* masterDiskCache(DriveInfo* drive, uint64_t lba, int32_t init) {
    uint32_t d = static_cast<uint32_t>(drive->number);
    if (init) {
        masterCacheStart = 0;
        masterCacheHits = masterCacheMisses = 0;
        if (readSectors(d, 0, kMasterCacheSectors, masterCacheBuf))
            DBG(dbgFatDefrag, "Error reading sectors in masterDiskCache\n");
        return masterCacheBuf;
    }
    // With the window at 100, sector 131 hits at byte 15872 and 132 misses. The start that
    // releaseMasterCache sets stays just low enough that this sum does not wrap.
    if (lba >= masterCacheStart && lba < masterCacheStart + kMasterCacheSectors) {
        ++masterCacheHits;
        return masterCacheBuf + (lba - masterCacheStart) * 512;
    }
    ++masterCacheMisses;
    // The window starts at the missed sector itself, so ascending reads hit while a step back
    // below it refills.
    masterCacheStart = lba;
    if (readSectors(d, lba, kMasterCacheSectors, masterCacheBuf))
        DBG(dbgFatDefrag, "Error reading sectors in masterDiskCache\n");
    return masterCacheBuf;
}

}  // namespace quendral
