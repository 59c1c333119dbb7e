// The cluster bitmap: the walk in groups of 256 volume sectors, the load
// estimate, the search for free room and setting or clearing bit ranges.
#include <algorithm>
#include <cstring>

#include "stream/stream.h"
#include "drive/sector.h"
#include "ntfs/ntfs.h"
#include "ntfs/ntfs_walk.h"
#include "ondisk/partition_table.h"
#include "panel/cpld.h"
#include "bootsect/bootsect.h"
#include "base/debug.h"
#include "base/errors.h"

namespace quendral {

namespace {

// Reads the NTFS cluster bitmap, one bit per cluster, from at most two runs on disk and hands it
// in small groups to a callback. The load estimate, the last used cluster and the search for free
// room are each such a callback with its own context struct; the functions at the end change bit
// ranges on disk instead. bitmapRuns has to supply the runs before walkBitmap can start, and it
// depends on the globals attrInfo and runInfo. Walks and bit changes share masterCacheBuf, so each
// overwrites what the other left there.
constexpr uint32_t kBitsPerSector = kSectorBytes * 8;

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

// Converts a run's length from clusters to volume sectors: 4 clusters with a clustFact of 8 are 32
// sectors.
uint64_t runSectors(const BitmapRun& r, const NTFSVolume* vol) { return r.lcncnt * vol->clustFact; }

}  // namespace

int32_t ntfsKeyPoll() { return readCopyKeys() ? kErrAborted : 0; }

int32_t bitmapRuns(const NTFSVolume* vol, BitmapRun* run1, BitmapRun* run2) {
    *run1 = {};
    *run2 = {};
    // Without a first run there is no bitmap to walk, so this failure is an error, unlike that of
    // the second read.
    if (bmReadRunData(&attrInfo, 0, &run1->startVCN, &run1->vcncnt, &run1->startlcn, &run1->lcncnt) != 0)
        return NT_RUN_ERROR;
    // The second run is looked up right behind the first one's last VCN. A failure here means the
    // bitmap is in one piece; the zeroed run2 has length 0, so walkBitmap reads nothing for it.
    if (bmReadRunData(&attrInfo, run1->vcncnt, &run2->startVCN, &run2->vcncnt, &run2->startlcn, &run2->lcncnt) != 0)
        *run2 = {};
    // Both runs inside the volume, and long enough for every cluster's bit.
    uint64_t clusters = volumeClusters(vol);
    // Clusters beyond the last multiple of eight need one more byte: 1003 clusters take 125 whole
    // bytes and 1 partial byte, 126 in all.
    uint64_t needed = wholeBitmapBytes(vol) + (partialBits(vol) ? 1 : 0);
    // The start is compared first, so the subtraction cannot wrap, and no sum of start and length
    // is formed that could overflow.
    for (const BitmapRun* r : {run1, run2})
        if (r->startlcn > clusters || r->lcncnt > clusters - r->startlcn) return NT_RUN_ERROR;
    // A bitmap whose first two runs do not cover every cluster is refused here, since the walk
    // knows no third run.
    if ((run1->lcncnt + run2->lcncnt) * vol->clustSize < needed || runInfo.allocSpace < needed) return NT_RUN_ERROR;
    return 0;
}

namespace {

// The groups of one chunk of bitmap sectors in masterCacheBuf, first the
// chunk's first byte counted from the bitmap's start. Only the bitmap's
// whole bytes are examined: bytes behind them stand for no cluster of the
// volume.
int32_t walkChunk(const NTFSVolume* vol, const WalkHooks& hooks, GroupFn fn, void* ctx, uint64_t first, uint32_t n,
                  int pass) {
    // A group stands for 256 volume sectors whatever the cluster size: with a clustFact of 8 it is
    // 4 bytes, or 32 clusters of 8 sectors.
    const uint32_t groupBytes = 32u / vol->clustFact;
    const uint64_t whole = wholeBitmapBytes(vol);
    // A run may be longer than the bitmap needs; chunks that begin behind the last whole byte are
    // passed over without an error.
    if (first >= whole) return 0;
    // Clips the chunk at the last whole byte: if 1001 whole bytes remain, a longer chunk is
    // examined for 1001 bytes only.
    uint32_t examined = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{n} * kSectorBytes, whole - first));
    for (uint32_t i = 0; i < examined; i += groupBytes) {
        if (hooks.pollGroup && ntfsKeyPoll()) return kErrAborted;
        // The last group may be shorter: 1001 bytes in groups of 4 end with a group of 1.
        uint32_t gn = std::min(groupBytes, examined - i);
        bool used = false;
        for (uint32_t j = 0; j < gn; ++j) used = used || masterCacheBuf[i + j] != 0;
        // A nonzero code from the callback ends the whole walk and reaches walkBitmap's caller
        // unchanged; emptyGroup uses this to stop early.
        if (int32_t rc = fn(ctx, first + i, masterCacheBuf + i, gn, used, pass)) return rc;
    }
    return 0;
}

// The byte after the bitmap's whole bytes, masked to the volume's last
// clusters: in run 1, or in run 2 behind it.
int32_t readPartialByte(DriveInfo* drive, uint64_t base, const NTFSVolume* vol, const BitmapRun& run1,
                        const BitmapRun& run2, WalkResult* result) {
    const uint32_t bits = partialBits(vol);
    const uint64_t whole = wholeBitmapBytes(vol);
    uint64_t bitmapSector = whole / kSectorBytes;
    // Maps the sector within the bitmap to its run. If run 1 has 16 sectors, bitmap sector 20 is
    // sector 4 of run 2.
    uint64_t r1 = runSectors(run1, vol);
    uint64_t lba = bitmapSector < r1 ? run1.startlcn * vol->clustFact + bitmapSector
                                     : run2.startlcn * vol->clustFact + (bitmapSector - r1);
    // A local buffer keeps the last chunk in masterCacheBuf intact.
    uint8_t sector[kSectorBytes];
    if (readSectors(static_cast<uint32_t>(drive->number), base + drive->s + lba, 1, sector) != 0) return NT_READ_ERROR;
    // Bits above the volume's last cluster stand for nothing and are masked off: with 3 remaining
    // clusters the mask is 0x07.
    result->partialByte = static_cast<uint8_t>(sector[whole % kSectorBytes] & ((1u << bits) - 1));
    result->partialUsed = result->partialByte != 0;
    return 0;
}

}  // namespace

int32_t walkBitmap(DriveInfo* drive, uint64_t base, const NTFSVolume* vol, const BitmapRun& run1,
                   const BitmapRun& run2, const WalkHooks& hooks, GroupFn fn, void* ctx, WalkResult* result) {
    const uint32_t len = kBitmapChunkBytes / vol->blockSize;
    *result = {};
    // The reads below overwrite masterCacheBuf, so the cache is released first, as in setBitRange.
    releaseMasterCache();
    for (int pass = 0; pass < (hooks.firstRunOnly ? 1 : 2); ++pass) {
        const BitmapRun& run = pass ? run2 : run1;
        uint64_t sectors = runSectors(run, vol);
        // Keeps the byte index running on across the split, so the callback can turn an index into
        // a cluster number without knowing the run.
        uint64_t before = pass ? runSectors(run1, vol) : 0;   // bitmap sectors ahead of this run
        for (uint64_t off = 0; off < sectors; off += len) {
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len, sectors - off));
            if (hooks.blink) blinkLeds(0);
            if (hooks.pollChunk && ntfsKeyPoll()) return kErrAborted;
            if (readSectors(static_cast<uint32_t>(drive->number), base + drive->s + run.startlcn * vol->clustFact + off,
                            n, masterCacheBuf) != 0)
                return NT_READ_ERROR;
            if (int32_t rc = walkChunk(vol, hooks, fn, ctx, kSectorBytes * (before + off), n, pass)) return rc;
        }
    }
    // The partial byte never goes through the callback. Callers that need the volume's last
    // clusters must look at partialUsed and partialByte in the result themselves.
    if (partialBits(vol) && !hooks.firstRunOnly) return readPartialByte(drive, base, vol, run1, run2, result);
    return 0;
}

// ------------------------------------------------------------ load estimate

namespace {

// Here used counts clusters, rounded up to whole groups, while extent is a position in volume
// sectors. run2Used serves only the log.
struct LoadCtx {
    const NTFSVolume* vol;
    uint64_t used;
    uint64_t extent;
    bool run2Used;
};

int32_t loadGroup(void* c, uint64_t index, const uint8_t*, uint32_t n, bool used, int run) {
    auto* ctx = static_cast<LoadCtx*>(c);
    if (!used) return 0;
    // One set bit makes the whole group count: a group of 4 bytes adds 32 clusters, so the
    // estimate errs upward.
    ctx->used += 8ull * n;
    // Groups arrive in ascending order, so plain assignment leaves the last used one. Byte index
    // 100 with a clustFact of 8 gives 6401.
    ctx->extent = 8ull * ctx->vol->clustFact * index + 1;
    if (run) ctx->run2Used = true;
    return 0;
}

// The flag any tells a volume whose last used cluster is 0 from one with no cluster in use.
struct LastCtx {
    uint64_t last;
    bool any;
};

int32_t lastGroup(void* c, uint64_t index, const uint8_t* bytes, uint32_t n, bool used, int) {
    auto* ctx = static_cast<LastCtx*>(c);
    if (!used) return 0;
    for (uint32_t j = n; j-- > 0;)
        if (bytes[j]) {
            // Finds the highest set bit: 0x14 has 27 leading zeros in 32 bits, so the bit is 31 -
            // 27 = 4, and in bitmap byte 10 that is cluster 84. A zero byte must not get here, as
            // __builtin_clz is undefined for 0.
            ctx->last = 8 * (index + j) + (31 - static_cast<uint32_t>(__builtin_clz(bytes[j])));
            ctx->any = true;
            break;
        }
    return 0;
}

}  // namespace

int32_t getNTFSLoad(DriveInfo* drive, uint64_t base, uint64_t* load, uint64_t* extent) {
    NTFSVolume vol{};
    int32_t rc = bmInitBitmap(drive, base, &vol);
    if (rc) {
        DBG(dbgNtfs, "getNTFSLoad: bmInitBitmap Failed\n");
        return rc;
    }
    DBG(dbgNtfs, "getNTFSLoad: initDataLen %ld, initDataBits %d, len %d\n", static_cast<long>(vol.volSize / 8),
        partialBits(&vol), kBitmapChunkBytes / vol.blockSize);
    BitmapRun run1, run2;
    if (bitmapRuns(&vol, &run1, &run2) != 0) {
        DBG(dbgNtfs, "getNTFSLoad: bmReadRunData Failed\n");
        return NT_RUN_ERROR;
    }
    DBG(dbgNtfs,
        "getNTFSLoad: Values read from ReadRunData:\n  startVCN : %ld, vcncnt : %ld\n  startlcn : %ld, lcncnt : %ld\n",
        static_cast<long>(run1.startVCN), static_cast<long>(run1.vcncnt), static_cast<long>(run1.startlcn),
        static_cast<long>(run1.lcncnt));
    if (run2.lcncnt) {
        DBG(dbgNtfs, "getNTFSLoad: Bitmap is split !\n");
        DBG(dbgNtfs,
            "getNTFSLoad: Values read from second bmReadRunData:\n  startVCN1 : %ld, vcncnt1 : %ld\n    startlcn1 : "
            "%ld, lcncnt1 : %ld\n",
            static_cast<long>(run2.startVCN), static_cast<long>(run2.vcncnt), static_cast<long>(run2.startlcn),
            static_cast<long>(run2.lcncnt));
    } else {
        DBG(dbgNtfs, "getNTFSLoad: not a split bitmap\n");
    }
    LoadCtx ctx{&vol, 0, 0, false};
    WalkResult wr{};
    DBG(dbgNtfs, "getNTFSLoad: split loop\n");
    rc = walkBitmap(drive, base, &vol, run1, run2, WalkHooks{true, true, true, false}, loadGroup, &ctx, &wr);
    if (rc) {
        if (rc == NT_READ_ERROR) DBG(dbgNtfs, "getNTFSLoad: readSectors Failed\n");
        return rc;
    }
    if (ctx.run2Used) DBG(dbgNtfs, "getNTFSLoad: extent updated again to %ld\n", static_cast<long>(ctx.extent));
    // The walk left these clusters out. If one is in use, all of them are counted, and the extent
    // becomes volSize + 63, which the deduction of 163 below turns into volSize - 100.
    if (wr.partialUsed) {
        ctx.used += partialBits(&vol);
        ctx.extent = vol.volSize + 63;
    }
    // Turns clusters into sectors and adds a fiftieth as reserve: 1000 clusters of 8 sectors give
    // 8000 + 160 = 8160.
    uint64_t s = ctx.used * vol.clustFact;
    *load = s + s / 50;
    // The estimate lies up to 163 sectors below the last used group's
    // first sector; a volume whose data all lies in the first groups has
    // an extent of 0, not one that wraps around.
    *extent = ctx.extent > 163 ? ctx.extent - 163 : 0;
    DBG(dbgNtfs, "getNTFSLoad: Estimated Data size in clusters %lu, data extent in clusters %lu\n", ul(*load),
        ul(*extent));
    return 0;
}

// The partition's data and extent are stored only after a successful estimate; on failure the
// earlier values stay.
int32_t calcNTFSLoad(DriveInfo* drive, int32_t index) {
    if (index < 0 || index >= kMaxPartitions) return NT_VOLUME_ERROR;
    uint64_t load = 0, extent = 0;
    int32_t rc = getNTFSLoad(drive, getBaseLBAaddr(drive, static_cast<uint32_t>(index)), &load, &extent);
    if (rc) {
        DBG(dbgCopy, "calcNTFSLoad: getNTFSLoad Failed\n");
        return rc;
    }
    drive->prop[index].data = load;
    drive->prop[index].extent = extent;
    return 0;
}

int32_t lastUsedCluster(DriveInfo* drive, uint64_t base, const NTFSVolume* vol, uint64_t* last, bool* any) {
    BitmapRun run1, run2;
    if (bitmapRuns(vol, &run1, &run2) != 0) return NT_RUN_ERROR;
    LastCtx ctx{0, false};
    WalkResult wr{};
    // All hooks are off: both runs are walked without blinking or key polls, so no key press ends
    // this walk.
    int32_t rc = walkBitmap(drive, base, vol, run1, run2, WalkHooks{false, false, false, false}, lastGroup, &ctx, &wr);
    if (rc) return rc;
    if (wr.partialUsed) {
        // The partial byte holds the volume's highest clusters, so it overrides the walk's answer.
        // With 125 whole bytes and a partial byte of 0x05 the last cluster is 1000 + 2 = 1002.
        ctx.last = 8 * wholeBitmapBytes(vol) + (31 - static_cast<uint32_t>(__builtin_clz(wr.partialByte)));
        ctx.any = true;
    }
    *last = ctx.last;
    *any = ctx.any;
    return 0;
}

// Gives the smallest partition in sectors that still reaches past the last used cluster: cluster
// 1002 with a clustFact of 8 needs 1003 * 8 + 1 = 8025. On failure *sectors stays 0.
int32_t ntfsPartitionMinimum(DriveInfo* drive, uint64_t base, uint64_t* sectors) {
    *sectors = 0;
    NTFSVolume vol{};
    if (int32_t rc = bmInitBitmap(drive, base, &vol)) return rc;
    uint64_t last = 0;
    bool any = false;
    if (int32_t rc = lastUsedCluster(drive, base, &vol, &last, &any)) return rc;
    // The target volume ends one sector before its partition's end, and
    // its clusters must reach past the last one in use.
    *sectors = ((any ? last : 0) + 1) * vol.clustFact + 1;
    return 0;
}

// ------------------------------------------------------------- free room

namespace {

struct EmptyCtx {
    uint64_t needed;
    uint64_t counter;
    uint64_t candidate;
    bool found;
};

// Nonzero so that the walk stops at once. It is no error, and findEmptySpace filters it out before
// returning codes to its caller.
constexpr int32_t kFound = -1;

// Counts zero bitmap bytes, each standing for eight free clusters; a byte with any bit set starts
// the count again. After such a byte, needed = 3 is met at the fourth zero byte, since the counter
// is tested before it is lowered.
int32_t emptyGroup(void* c, uint64_t index, const uint8_t* bytes, uint32_t n, bool, int) {
    auto* ctx = static_cast<EmptyCtx*>(c);
    for (uint32_t j = 0; j < n; ++j) {
        if (bytes[j]) {
            // The next stretch can begin no earlier than the byte behind this one: a used byte 10
            // makes cluster 88 the candidate.
            ctx->candidate = 8 * (index + j + 1);
            ctx->counter = ctx->needed;
        } else if (ctx->counter == 0) {
            ctx->found = true;
            return kFound;
        } else {
            --ctx->counter;
        }
    }
    return 0;
}

}  // namespace

// Returns 0 also when no stretch is long enough; *cluster is then 0, which callers have to check.
int32_t findEmptySpace(DriveInfo* drive, uint64_t base, uint64_t needed, NTFSVolume* vol, uint64_t* cluster) {
    BitmapRun run1, run2;
    if (bitmapRuns(vol, &run1, &run2) != 0) return NT_RUN_ERROR;
    DBG(dbgNtfs,
        "Values read from ReadRunData in findEmptySpace:\n  startVCN : %ld, vcncnt : %ld\n  startlcn : %ld, lcncnt : "
        "%ld\n",
        static_cast<long>(run1.startVCN), static_cast<long>(run1.vcncnt), static_cast<long>(run1.startlcn),
        static_cast<long>(run1.lcncnt));
    DBG(dbgNtfs, "searching for %ld clusters (/4096 actual sectors)\n", static_cast<long>(needed));
    // The larger starting counter applies only to a stretch that begins at cluster 0; the first
    // used byte replaces it with needed.
    EmptyCtx ctx{needed, uint64_t{vol->clustSize} * needed, 0, false};
    WalkResult wr{};
    int32_t rc = walkBitmap(drive, base, vol, run1, run2, WalkHooks{false, false, false, true}, emptyGroup, &ctx, &wr);
    if (rc && rc != kFound) return rc;
    *cluster = ctx.found ? ctx.candidate : 0;
    return 0;
}

// --------------------------------------------------------- bit ranges

namespace {

// Changes bits lo up to but not including hi, one byte at a time. For lo = 5 and hi = 18 the masks
// are 0xE0, 0xFF and 0x03.
void changeBits(uint8_t* sector, uint32_t lo, uint32_t hi, bool set, bool& aborted, bool poll) {
    uint32_t touched = 0;
    for (uint32_t b = lo; b < hi;) {
        uint32_t byte = b / 8;
        if (poll) {
            if (ntfsKeyPoll()) {
                // The buffer may be half changed at this point; setBitRange returns before writing
                // it, so the sector on disk keeps its old content.
                aborted = true;
                return;
            }
            if (touched++ % 10 == 0) blinkLeds(0);
        }
        uint32_t end = std::min(hi, (byte + 1) * 8);
        uint8_t mask = static_cast<uint8_t>(((1u << (end - b)) - 1) << (b % 8));
        sector[byte] = set ? static_cast<uint8_t>(sector[byte] | mask) : static_cast<uint8_t>(sector[byte] & ~mask);
        b = end;
    }
}

// Here offset and size count bits, and lba is the sector holding bit 0. Sectors are addressed as
// lba + sec, so the range must lie in one contiguous piece of the bitmap.
int32_t setBitRange(DriveInfo* drive, uint64_t lba, uint64_t offset, uint64_t size, uint8_t set, bool readAll) {
    releaseMasterCache();
    std::memset(masterCacheBuf, 0, kBitmapChunkBytes);
    std::memset(bootBuf, set ? 0xFF : 0x00, kSectorBufBytes);
    // For an empty range, offset + size - 1 would name a bit before the range, or wrap at offset
    // 0.
    if (size == 0) return 0;
    // With 4096 bits to a sector, offset 4000 and size 5000 touch sectors 0 to 2: bits 4000 to
    // 4095, the whole middle sector, then bits 0 to 807.
    uint64_t first = offset / kBitsPerSector;
    uint64_t last = (offset + size - 1) / kBitsPerSector;
    DBG(dbgNtfs, "top of SetBitmap: lsncnt %ld bitmapOffset %ld, size %ld\n", static_cast<long>(last - first + 1),
        static_cast<long>(offset), static_cast<long>(size));
    const uint32_t drv = static_cast<uint32_t>(drive->number);
    for (uint64_t sec = first; sec <= last; ++sec) {
        blinkLeds(0);
        // An abort here leaves the sectors already written changed; nothing is rolled back.
        if (ntfsKeyPoll()) return kErrAborted;
        uint64_t bit0 = sec * kBitsPerSector;
        uint32_t lo = static_cast<uint32_t>(std::max(offset, bit0) - bit0);
        uint32_t hi = static_cast<uint32_t>(std::min(offset + size, bit0 + kBitsPerSector) - bit0);
        // Sectors between the first and the last lie wholly in the range, so the pattern in
        // bootBuf replaces them without a read. bootBuf must therefore stay untouched until the
        // loop ends.
        if (!readAll && sec != first && sec != last) {
            if (writeSectors(drv, lba + sec, 1, bootBuf) != 0) return kErrWriteFailed;
            continue;
        }
        DBG(dbgNtfs, "Reading sector %ld\n", static_cast<long>(lba + sec));
        if (readSectors(drv, lba + sec, 1, masterCacheBuf) != 0) return kErrReadFailed;
        bool aborted = false;
        changeBits(masterCacheBuf, lo, hi, set != 0, aborted, true);
        if (aborted) return kErrAborted;
        if (writeSectors(drv, lba + sec, 1, masterCacheBuf) != 0) return kErrWriteFailed;
    }
    return 0;
}

}  // namespace

int32_t SetBitmap(DriveInfo* drive, uint64_t lba, uint64_t bitmapOffset, uint64_t size, uint8_t set) {
    return setBitRange(drive, lba, bitmapOffset, size, set, false);
}

// Reads every sector before writing it, so an unreadable one in the middle ends the call with
// kErrReadFailed instead of being overwritten.
int32_t SetBitmapRMW(DriveInfo* drive, uint64_t lba, uint64_t bitmapOffset, uint64_t size, uint8_t set) {
    return setBitRange(drive, lba, bitmapOffset, size, set, true);
}

// The index counts from the start of masterCacheBuf, not of the bitmap, and the answer depends on
// what was last read there. An index past the chunk gives 0, the same as a byte of free clusters.
uint8_t getBitmapByte(uint64_t index) { return index < kBitmapChunkBytes ? masterCacheBuf[index] : 0; }

}  // namespace quendral
