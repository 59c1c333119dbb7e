// The bitmap walk shared by the load estimate and the copy.
#pragma once

#include <cstdint>

#include "cache/master_cache.h"
#include "ntfs/ntfs.h"

namespace quendral {

// The bitmap chunks are read into the master read cache's buffer, released
// first (releaseMasterCache).
inline constexpr uint32_t kBitmapChunkBytes = kMasterCacheBytes;

// One group of bitmap bytes: index is its first byte counted from the
// start of the bitmap, run 0 or 1 the run it lies in.
using GroupFn = int32_t (*)(void* ctx, uint64_t index, const uint8_t* bytes, uint32_t n, bool used, int run);

struct WalkHooks {
    bool blink;           // blinkLeds before each chunk
    bool pollChunk;       // a key poll before each chunk
    bool pollGroup;       // a key poll before each group
    bool firstRunOnly;    // run 2 is not walked
};

struct WalkResult {
    bool partialUsed;     // the clusters of the partial byte hold data
    uint8_t partialByte;  // that byte, masked to the volume's clusters
};

// Walks the bitmap of the volume in the views (bmInitBitmap run before):
// 0, 1 (START), 54, 57 or the first non-zero result of fn.
int32_t walkBitmap(DriveInfo* drive, uint64_t base, const NTFSVolume* vol, const BitmapRun& run1,
                   const BitmapRun& run2, const WalkHooks& hooks, GroupFn fn, void* ctx, WalkResult* result);

// A key poll of the copy loops: UP and DOWN turn statusPage, START gives 1.
int32_t ntfsKeyPoll();

// Bitmap geometry of a volume.
inline uint64_t volumeClusters(const NTFSVolume* vol) { return vol->volSize / vol->clustFact; }
inline uint64_t wholeBitmapBytes(const NTFSVolume* vol) { return (vol->volSize / 8) / vol->clustFact; }
inline uint32_t partialBits(const NTFSVolume* vol) { return static_cast<uint32_t>(volumeClusters(vol) % 8); }

// The last cluster in use (any is false when none is).
int32_t lastUsedCluster(DriveInfo* drive, uint64_t base, const NTFSVolume* vol, uint64_t* last, bool* any);

}  // namespace quendral
