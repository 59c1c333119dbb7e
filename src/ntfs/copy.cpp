// The NTFS copy: the clusters in use go to every target at the master's
// offsets, then each target's volume is fitted to its partition: the
// cluster bitmap shortened in place or moved and lengthened, $Bitmap's and
// $BadClus's records rewritten, the dirty flag set on request and both
// boot sectors given the target's values.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stream/progress.h"
#include "stream/stream.h"
#include "drive/sector.h"
#include "ntfs/ntfs.h"
#include "ntfs/ntfs_walk.h"
#include "ondisk/ntfs_layout.h"
#include "ondisk/partition_table.h"
#include "panel/cpld.h"
#include "bootsect/bootsect.h"
#include "base/debug.h"
#include "base/errors.h"
#include "base/helpers.h"
#include "base/progress_sink.h"

namespace quendral {

namespace {

using ul = unsigned long;
constexpr int kSlots = 8;   // room for every target position (the min/max helpers take 8)

bool active(const DriveArray* t, int k) {
    return targetActive(t, k) && t->tgtDrives[k].errorCode == 0;
}

// After a step on target k: a failed read or write of the target's own
// sectors takes that target out of the copy with its code, and the others
// go on (0 while a target is left); any other failure (the master's, or of
// the master's volume) is returned and ends the copy.
int32_t afterTargetStep(DriveArray* targets, int k, int32_t rc) {
    if (!isTransferFailure(rc)) return rc;
    DBG(dbgNtfs, "partNTFS: target%d leaves the copy with code %d\n", k + 1, rc);
    dropTarget(targets, k, rc);
    return targetsGoneCode(targets);
}

// ------------------------------------------------------------ the data copy

// What bmCopyClusters works from: its arguments, and for each target the
// size of its bitmap and where it goes.
struct BitmapPlan {
    DriveInfo* master;
    DriveArray* targets;
    uint64_t mStart;
    const uint64_t* startAddr;
    const uint64_t* tgtSize;
    const uint64_t* overflowLoc;
    NTFSVolume* vol;
    int n;                          // target positions
    uint64_t cf;                    // sectors per cluster
    uint64_t masterClusters;
    uint64_t padding[kSlots] = {};  // bits behind the target's last cluster
    uint64_t newSize[kSlots] = {};  // the target bitmap's clusters
    uint8_t upMask = 0;
    uint8_t downMask = 0;
    uint64_t limit = UINT64_MAX;    // volume sectors every target holds
    BitmapRun runs[2] = {};         // the master's bitmap
    int32_t runCount = 1;
    uint64_t newLoc = 0;            // the cluster of the larger targets' bitmap
};

// The walk's open range of used groups, in volume sectors.
struct CopyCtx {
    const BitmapPlan* plan;
    uint64_t start;
    uint64_t length;
    bool open;
};

int32_t streamRange(const BitmapPlan& p, uint64_t start, uint64_t length) {
    if (start >= p.limit) return 0;
    length = std::min(length, p.limit - start);
    uint64_t tStart[kSlots] = {};
    for (int k = 0; k < p.n; ++k) tStart[k] = p.startAddr[k] + p.targets->tgtDrives[k].s + start;
    DBG(dbgNtfs, "bmCopyClusters: before streaming: Ready to write %ld sectors from %ld to %ld ",
        static_cast<long>(length), static_cast<long>(p.mStart + p.master->s + start), static_cast<long>(tStart[0]));
    for (int k = 0; k < p.n; ++k)
        if (active(p.targets, k))
            DBG(dbgNtfs, " (startAddr=%ld,s=%d,offset=%ld)\n", static_cast<long>(p.startAddr[k]),
                p.targets->tgtDrives[k].s, static_cast<long>(start));
    int32_t rc = streamItAllTgts(p.master->number, p.targets, p.mStart + p.master->s + start, tStart, length);
    if (rc) DBG(dbgNtfs, "bmCopyClusters: streamItAllTgts Failed\n");
    return rc;
}

int32_t copyGroup(void* p, uint64_t index, const uint8_t*, uint32_t n, bool used, int) {
    auto* c = static_cast<CopyCtx*>(p);
    uint64_t first = 8ull * c->plan->cf * index;
    uint64_t len = 8ull * c->plan->cf * n;
    if (used) {
        if (c->open && c->start + c->length == first) {
            c->length += len;
            return 0;
        }
        if (c->open) {
            if (int32_t rc = streamRange(*c->plan, c->start, c->length)) return rc;
        }
        c->open = true;
        c->start = first;
        c->length = len;
        return 0;
    }
    if (!c->open) return 0;
    c->open = false;
    return streamRange(*c->plan, c->start, c->length);
}

// --------------------------------------------------------- record 6 rewrite

// Allocated bytes of a bitmap of so many clusters.
uint64_t clusterBytes(uint64_t clusters, const NTFSVolume* vol) { return clusters * vol->clustFact * kSectorBytes; }

// The first sector of the record in tCache, on the debug output.
void dumpRecordStart() {
    if (debugOn(dbgNtfs)) memoryDump(tCache, 512, 16, dbgNtfs);
}

// Changes a view of the record in tCache, with its dumps before and after
// on the debug output.
template <typename Change>
void changeView(const char* beforeLine, const char* afterLine, void (*dump)(), Change change) {
    DBG(dbgNtfs, "%s", beforeLine);
    dump();
    change();
    DBG(dbgNtfs, "%s", afterLine);
    dump();
}

// The unnamed $DATA of record 6 in tCache: the bitmap's new run list and
// sizes.
int32_t putBitmapData(const RunSpec* runs, int32_t count, uint64_t clusters, uint64_t tgtSize,
                      const NTFSVolume* vol) {
    if (!writeRunList(runs, count, kMftRecordBitmap)) return NT_RUNEDIT_ERROR;
    changeView("bmModifyBitmap: $Bitmap Fields Runinfo before:\n", "bmModifyBitmap: $Bitmap Fields Runinfo After:\n",
               dumpRunInfo, [&] {
                   runInfo.endVCN = clusters - 1;
                   runInfo.attrSize = clusterBytes(clusters, vol);
                   runInfo.allocSpace = runInfo.initDataLen = tgtSize;
               });
    DBG(dbgNtfs, "bmModifyBitmap: runOffset = %ld:\n", static_cast<long>(runOffset));
    DBG(dbgNtfs, "Copying %ld bytes of rundata to tCache at %ld for bitmap file\n  SizeOf(tCache) %ld\n",
        static_cast<long>(kRunInfoBytes), static_cast<long>(runOffset), static_cast<long>(kTCacheBytes));
    encodeRunInfo(&runInfo, tCache + runOffset);
    dumpRecordStart();
    return 0;
}

// The $FILE_NAME of record 6 in tCache: the bitmap's new sizes.
int32_t putBitmapFileName(uint64_t clusters, uint64_t tgtSize, const NTFSVolume* vol) {
    int32_t rc = ReadAttribute(tCache, kAttrFileName, nullptr);
    if (rc == 0 && (attrInfo.nonResident || resInfo.dataOffset != sizeof(ResidentForm) ||
                    resInfo.dataOffset + sizeof(FileNameValue) > attrInfo.length))
        rc = NT_ATTR_ERROR;
    if (rc) {
        DBG(dbgNtfs, "bmModifyBitmap: ERROR\n");
        return rc;
    }
    changeView("bmModifyBitmap: $Bitmap Filename Resinfo before :\n",
               "bmModifyBitmap: $Bitmap Filename Resinfo After :\n", dumpResInfo, [&] {
                   resInfo.filedata.attrSize = clusterBytes(clusters, vol);
                   resInfo.filedata.allocSpace = tgtSize;
               });
    DBG(dbgNtfs, "bmModifyBitmap: resOffset = %lx, resInfo.\n", static_cast<ul>(resOffset));
    DBG(dbgNtfs, "Copying %lu bytes of resident data to tCache at %lu for bitmap file\n  SizeOf(tCache) %ld\n",
        static_cast<ul>(kResInfoBytes), static_cast<ul>(resOffset), static_cast<long>(kTCacheBytes));
    encodeResInfo(&resInfo, tCache + resOffset);
    dumpRecordStart();
    return 0;
}

// The master's record 6 and its unnamed $DATA in tCache again, for the
// next target.
int32_t reloadMasterBitmapRecord(DriveInfo* masterDrive, uint64_t mStart, const NTFSVolume* vol) {
    if (readMftRecord(masterDrive, mStart, vol, kMftRecordBitmap) != 0) {
        DBG(dbgNtfs, "bmModifyBitmap: NT_READ_ERROR\n");
        return NT_READ_ERROR;
    }
    if (ReadAttribute(tCache, kAttrData, nullptr) != 0) {
        DBG(dbgPartitions, "bmModifyBitmap: ReadAttribute Failed (NT_ATTR_ERROR)\n");
        return NT_ATTR_ERROR;
    }
    DBG(dbgPartitions, "bmModifyBitmap: Out\n");
    return 0;
}

// Record 6 of a target: the master's, with the bitmap's new run list and
// sizes in its unnamed $DATA and $FILE_NAME; then the master's record is
// loaded again for the next target.
int32_t rewriteBitmapRecord(DriveInfo* masterDrive, DriveInfo* target, uint64_t mStart, uint64_t startAddr,
                            uint64_t tgtSize, const RunSpec* runs, int32_t count, NTFSVolume* vol) {
    uint64_t clusters = 0;
    for (int32_t i = 0; i < count; ++i) clusters += runs[i].length;
    if (int32_t rc = putBitmapData(runs, count, clusters, tgtSize, vol)) return rc;
    uint64_t lba = mftRecordLba(target, startAddr, vol, kMftRecordBitmap);
    DBG(dbgNtfs, "Writing %d secs of the bitmap file to lba %ld\n", recordSectors(vol), static_cast<long>(lba));
    int32_t rc = writeMftRecord(target, lba, vol);
    if (rc == 0) rc = putBitmapFileName(clusters, tgtSize, vol);
    if (rc == 0 && (rc = writeMftRecord(target, lba, vol)) != 0) DBG(dbgNtfs, "bmModifyBitmap: NT_WRITE_ERROR\n");
    if (rc != 0 && !isTransferFailure(rc)) return rc;
    // Also after this target's failure: the next target starts from the
    // master's record.
    if (int32_t r = reloadMasterBitmapRecord(masterDrive, mStart, vol)) return r;
    return rc;
}

// Bits of a bitmap that lies in up to two runs on a target: a range is
// split where run 1 ends.
int32_t setBitsInRuns(DriveInfo* target, uint64_t volStart, const NTFSVolume* vol, const BitmapRun* runs,
                      int32_t count, uint64_t offset, uint64_t size, uint8_t set) {
    // offset counts bits of the whole bitmap, and bitsBefore is the number held by the runs
    // already passed. With one cluster of 4096 bytes in run 1, that is 32768 bits: offset 32760
    // and size 20 change 8 bits there and 12 at the start of run 2. Bits behind the last run are
    // passed over, and the result is still 0.
    uint64_t bitsBefore = 0;
    for (int32_t i = 0; i < count && size; ++i) {
        uint64_t bits = runs[i].lcncnt * vol->clustSize * 8ull;
        if (offset < bitsBefore + bits) {
            uint64_t from = offset - bitsBefore;
            uint64_t n = std::min(size, bits - from);
            if (int32_t rc = SetBitmap(target, volStart + runs[i].startlcn * vol->clustFact, from, n, set)) return rc;
            // After a part is done, offset stands at the end of this run, so the next run
            // continues from its own bit 0.
            offset += n;
            size -= n;
        }
        bitsBefore += bits;
    }
    return 0;
}

// ------------------------------------------------- the bitmap of each target

// Each active target's bitmap size and padding, and whether it is larger
// or smaller than the master's volume.
void planTargets(BitmapPlan& p) {
    for (int k = 0; k < p.n; ++k) {
        if (!active(p.targets, k)) continue;
        p.padding[k] = p.tgtSize[k] * 8 - p.overflowLoc[k];
        p.newSize[k] = (p.tgtSize[k] + p.cf * kSectorBytes - 1) / (p.cf * kSectorBytes);
        p.limit = std::min(p.limit, p.overflowLoc[k] * p.cf);
        if (p.overflowLoc[k] > p.masterClusters) p.upMask |= drvBit[k];
        if (p.overflowLoc[k] < p.masterClusters) p.downMask |= drvBit[k];
        DBG(dbgNtfs, "bmCopyClusters: target%d startAddr = %ld, newSize = %ld\n", k + 1,
            static_cast<long>(p.startAddr[k]), static_cast<long>(p.newSize[k]));
    }
}

// Where the bitmap of the larger targets goes: free room of the master
// (free on every target too), or else behind the master volume's end.
// Chosen before anything is written, so that a bitmap that fits nowhere
// is refused while the targets are untouched.
int32_t placeLargerBitmaps(BitmapPlan& p, uint64_t largest) {
    if (!p.upMask) return 0;
    if (int32_t rc = findEmptySpace(p.master, p.mStart, largest, p.vol, &p.newLoc)) return rc;
    if (p.newLoc) {
        DBG(dbgNtfs, "Empty space found at cluster %ld, sector %ld\n", static_cast<long>(p.newLoc),
            static_cast<long>(p.newLoc * p.cf));
    } else {
        p.newLoc = p.masterClusters;
        DBG(dbgNtfs, "Empty space not found! Setting to cluster %ld, sector %ld\n", static_cast<long>(p.newLoc),
            static_cast<long>(p.newLoc * p.cf));
    }
    // A target without room for it leaves the copy; the others go on.
    for (int k = 0; k < p.n; ++k)
        if (inTargetMask(p.upMask, k) && active(p.targets, k) && p.newLoc + p.newSize[k] > p.overflowLoc[k]) {
            std::printf("bmCopyClusters: no room for the bitmap of target %d\n", k + 1);
            dropTarget(p.targets, k, kErrDataDoesNotFit);
            p.upMask = static_cast<uint8_t>(p.upMask & ~drvBit[k]);
        }
    return targetsGoneCode(p.targets);
}

// The clusters in use, in ranges of consecutive used groups; nothing is
// written beyond the smallest target volume, which holds every cluster in
// use (checked by the caller).
int32_t copyUsedClusters(BitmapPlan& p) {
    CopyCtx ctx{&p, 0, 0, false};
    WalkResult wr{};
    int32_t rc = walkBitmap(p.master, p.mStart, p.vol, p.runs[0], p.runs[1], WalkHooks{true, false, false, false},
                            copyGroup, &ctx, &wr);
    if (rc) return rc;
    if (ctx.open) {
        DBG(dbgNtfs, "bmCopyClusters: Writing %ld sectors from %ld to %ld ", static_cast<long>(ctx.length),
            static_cast<long>(p.mStart + p.master->s + ctx.start), static_cast<long>(p.startAddr[0] + ctx.start));
        if ((rc = streamRange(p, ctx.start, ctx.length))) return rc;
    }
    if (wr.partialUsed) {
        uint64_t from = 8 * p.cf * wholeBitmapBytes(p.vol);
        DBG(dbgNtfs, "bmCopyClusters: Write %ld sectors to %ld from %ld\n",
            static_cast<long>(p.cf * partialBits(p.vol)), static_cast<long>(p.startAddr[0] + from),
            static_cast<long>(p.mStart + from));
        if ((rc = streamRange(p, from, p.cf * partialBits(p.vol)))) return rc;
    }
    DBG(dbgNtfs, "Finished streaming data!\n");
    return 0;
}

// The master's bitmap bytes go to newLoc on the larger targets; the target
// set is the caller's again afterwards.
int32_t copyBitmapToNewPlace(BitmapPlan& p) {
    DriveArray* targets = p.targets;
    const uint64_t bitmapBytes = wholeBitmapBytes(p.vol) + (partialBits(p.vol) ? 1 : 0);
    const uint8_t entryMask = targets->tgtMask;
    targets->tgtMask = static_cast<uint8_t>(entryMask & p.upMask);
    uint64_t sectorsLeft = (bitmapBytes + kSectorBytes - 1) / kSectorBytes;
    uint64_t done = 0;
    int32_t rc = 0;
    for (int32_t i = 0; i < p.runCount && sectorsLeft && rc == 0; ++i) {
        uint64_t cnt = std::min(sectorsLeft, p.runs[i].lcncnt * p.cf);
        uint64_t tStart[kSlots] = {};
        for (int k = 0; k < p.n; ++k) tStart[k] = p.startAddr[k] + targets->tgtDrives[k].s + p.cf * p.newLoc + done;
        const uint64_t from = p.mStart + p.master->s + p.runs[i].startlcn * p.cf;
        DBG(dbgNtfs, "Copying %ld sectors of bitmap from %ld to %ld\n", static_cast<long>(cnt),
            static_cast<long>(from), static_cast<long>(tStart[0]));
        rc = streamItAllTgts(p.master->number, targets, from, tStart, cnt);
        done += cnt;
        sectorsLeft -= cnt;
    }
    // The set again, without a target that has left meanwhile.
    targets->tgtMask = static_cast<uint8_t>(entryMask & ~droppedTargets);
    localMask = targets->tgtMask;
    return rc;
}

// A larger target's bitmap at newLoc: the old place and the clusters the
// master did not have free, the new place and the padding in use, and
// record 6 telling where it lies.
int32_t expandTargetBitmap(BitmapPlan& p, int k) {
    DriveInfo* t = &p.targets->tgtDrives[k];
    const uint64_t b = p.startAddr[k] + t->s + p.cf * p.newLoc;
    int32_t rc = 0;
    for (int32_t i = 0; i < p.runCount; ++i) {
        DBG(dbgNtfs, "Marking %ld clusters of old %sbitmap location at cluster %ld as free\n",
            static_cast<long>(p.runs[i].lcncnt), i ? "split " : "", static_cast<long>(p.runs[i].startlcn));
        if ((rc = SetBitmap(t, b, p.runs[i].startlcn, p.runs[i].lcncnt, 0))) return rc;
    }
    if (p.runCount == 2) {
        DBG(dbgNtfs, "Now updating split bitmap mft record, offset %ld\n", static_cast<long>(attrOffset));
        RunSpec one{p.newSize[k], p.newLoc};
        rc = rewriteBitmapRecord(p.master, t, p.mStart, p.startAddr[k], p.tgtSize[k], &one, 1, p.vol);
    } else {
        rc = bmModifyBitmap(p.master, t, p.mStart, p.startAddr[k], p.tgtSize[k], p.newSize[k], p.newLoc, p.vol);
    }
    if (rc) return rc;
    DBG(dbgNtfs, "Clearing %ld clusters of expanded bitmap data from cluster %ld\n",
        static_cast<long>(p.overflowLoc[k] - p.masterClusters), static_cast<long>(p.masterClusters));
    DBG(dbgNtfs, "OverflowLoc[%d]=%ld\n", k, static_cast<long>(p.overflowLoc[k]));
    if ((rc = SetBitmap(t, b, p.masterClusters, p.overflowLoc[k] - p.masterClusters, 0))) return rc;
    DBG(dbgNtfs, "Marking %ld clusters of new bitmap location at cluster %ld as used\n",
        static_cast<long>(p.newSize[k]), static_cast<long>(p.newLoc));
    if ((rc = SetBitmap(t, b, p.newLoc, p.newSize[k], 1))) return rc;
    DBG(dbgNtfs, "Marking %ld overflow bits at cluster %ld, lba %ld\n", static_cast<long>(p.padding[k]),
        static_cast<long>(p.overflowLoc[k]), static_cast<long>(b));
    return SetBitmap(t, b, p.overflowLoc[k], p.padding[k], 1);
}

int32_t scaleUp(BitmapPlan& p) {
    DBG(dbgNtfs, "Determined that we are scaling UP some or all targets! (scaleUpMask %d)\n", p.upMask);
    setStatus("Expanding volume");
    if (int32_t rc = copyBitmapToNewPlace(p)) return rc;
    for (int k = 0; k < p.n; ++k) {
        if (!inTargetMask(p.upMask, k) || !active(p.targets, k)) continue;
        if (int32_t rc = afterTargetStep(p.targets, k, expandTargetBitmap(p, k))) return rc;
    }
    return 0;
}

// A smaller target's bitmap keeps its place and becomes newSize clusters
// long: the clusters of its runs beyond that are given back, the first
// runs kept as far as they are needed; then record 6 and the padding.
int32_t reduceTargetBitmap(BitmapPlan& p, int k) {
    DriveInfo* t = &p.targets->tgtDrives[k];
    const uint64_t volStart = p.startAddr[k] + t->s;
    DBG(dbgNtfs, "Clearing %ld bits of expanded bitmap data from bit %ld (padding = %d) overflowLoc = %ld\n",
        static_cast<long>(p.masterClusters - p.overflowLoc[k]), static_cast<long>(p.overflowLoc[k]),
        static_cast<int>(p.padding[k]), static_cast<long>(p.overflowLoc[k]));
    BitmapRun kept[2] = {};
    RunSpec spec[2] = {};
    int32_t keptCount = 0;
    uint64_t want = p.newSize[k];
    int32_t rc = 0;
    for (int32_t i = 0; i < p.runCount; ++i) {
        const BitmapRun& run = p.runs[i];
        uint64_t take = std::min(want, run.lcncnt);
        uint64_t freeFrom = run.startlcn + take;
        uint64_t freeTo = std::min(run.startlcn + run.lcncnt, p.overflowLoc[k]);
        if (take) {
            kept[keptCount] = {0, take, run.startlcn, take};
            spec[keptCount] = {take, run.startlcn};
            ++keptCount;
            want -= take;
        }
        if (freeFrom < freeTo) {
            DBG(dbgNtfs, "Marking %ld clusters of the shortened bitmap at cluster %ld as free\n",
                static_cast<long>(freeTo - freeFrom), static_cast<long>(freeFrom));
            if ((rc = setBitsInRuns(t, volStart, p.vol, p.runs, p.runCount, freeFrom, freeTo - freeFrom, 0))) return rc;
        }
    }
    if (p.runCount == 1)
        rc = bmModifyBitmap(p.master, t, p.mStart, p.startAddr[k], p.tgtSize[k], p.newSize[k], p.runs[0].startlcn,
                            p.vol);
    else
        rc = rewriteBitmapRecord(p.master, t, p.mStart, p.startAddr[k], p.tgtSize[k], spec, keptCount, p.vol);
    if (rc) return rc;
    DBG(dbgNtfs, "Marking %ld overflow bits at cluster %ld, lba %ld\n", static_cast<long>(p.padding[k]),
        static_cast<long>(p.overflowLoc[k]), static_cast<long>(volStart + p.cf * p.runs[0].startlcn));
    return setBitsInRuns(t, volStart, p.vol, kept, keptCount, p.overflowLoc[k], p.padding[k], 1);
}

int32_t scaleDown(BitmapPlan& p) {
    DBG(dbgNtfs, "Determined that we are scaling DOWN!\n");
    setStatus("Reducing volume");
    for (int k = 0; k < p.n; ++k) {
        if (!inTargetMask(p.downMask, k) || !active(p.targets, k)) continue;
        if (int32_t rc = afterTargetStep(p.targets, k, reduceTargetBitmap(p, k))) return rc;
    }
    return 0;
}

// ------------------------------------------------------- partNTFS' steps

// One NTFS partition copy: the master's volume and each target's place
// and size.
struct NtfsCopy {
    DriveInfo* master;
    DriveArray* targets;
    int32_t mindex;
    uint32_t tindex;
    int n;                              // target positions
    uint64_t mStart;
    uint64_t startAddr[kSlots] = {};
    uint64_t volClusters[kSlots] = {};
    uint64_t allocSpace[kSlots] = {};
    NTFSVolume vol{};
};

// Runs step for every active target: a target whose own sectors fail
// leaves, any other failure ends it.
template <typename Step>
int32_t forEachActiveTarget(NtfsCopy& c, Step step) {
    for (int k = 0; k < c.n; ++k) {
        if (!active(c.targets, k)) continue;
        if (int32_t rc = afterTargetStep(c.targets, k, step(k, &c.targets->tgtDrives[k]))) return rc;
    }
    return 0;
}

// Before anything is written: a target whose partition cannot hold the
// master's data extent is left out, and the others are copied. 35 when
// none is left.
int32_t dropTargetsTooSmallForExtent(NtfsCopy& c) {
    const uint64_t extent = c.master->prop[c.mindex].extent;
    for (int k = 0; k < c.n; ++k) {
        if (!active(c.targets, k)) continue;
        c.startAddr[k] = getBaseLBAaddr(&c.targets->tgtDrives[k], c.tindex);
        DBG(dbgNtfs, "partNTFS: target%d startAddr = %ld\n", k + 1, static_cast<long>(c.startAddr[k]));
        uint64_t sizeLba = c.targets->tgtDrives[k].allPartitions[c.tindex].sizeLBA;
        if (extent > sizeLba || sizeLba < 2) {
            DBG(dbgNtfs, "partNTFS: Data won't fit:  NTFS extent : %lu, sizelba : %lu\n", static_cast<ul>(extent),
                static_cast<ul>(sizeLba));
            dropTarget(c.targets, k, kErrDataDoesNotFit);
        }
    }
    return activeTargetCount(c.targets) == 0 ? kErrDataDoesNotFit : 0;
}

// Each target volume's clusters and bitmap bytes. Every cluster in use
// must lie inside each target volume, as ntfsresize refuses a size below
// the data in use; the extent estimate alone may lie a group short of it.
// A target it does not hold is left out; 35 when none is left.
int32_t sizeTargetVolumes(NtfsCopy& c) {
    uint64_t last = 0;
    bool any = false;
    if (int32_t rc = lastUsedCluster(c.master, c.mStart, &c.vol, &last, &any)) return rc;
    for (int k = 0; k < c.n; ++k) {
        if (!active(c.targets, k)) continue;
        c.volClusters[k] = (c.targets->tgtDrives[k].allPartitions[c.tindex].sizeLBA - 1) / c.vol.clustFact;
        c.allocSpace[k] = ((c.volClusters[k] + 7) / 8 + 7) / 8 * 8;
        std::snprintf(lineBuf, sizeof lineBuf, "target%d volClusters = %ld; allocSpace = %ld\n", k + 1,
                      static_cast<long>(c.volClusters[k]), static_cast<long>(c.allocSpace[k]));
        DBG(dbgNtfs, "%s", lineBuf);
        if (any && last >= c.volClusters[k]) {
            DBG(dbgNtfs, "partNTFS: Data won't fit:  last cluster in use : %lu, target clusters : %lu\n",
                static_cast<ul>(last), static_cast<ul>(c.volClusters[k]));
            dropTarget(c.targets, k, kErrDataDoesNotFit);
        }
    }
    return activeTargetCount(c.targets) == 0 ? kErrDataDoesNotFit : 0;
}

// $BadClus of target k: "$Bad" becomes one sparse run as long as the new
// volume.
int32_t writeBadClus(NtfsCopy& c, int k, DriveInfo* t) {
    if (readMftRecord(c.master, c.mStart, &c.vol, kMftRecordBadClus) != 0) {
        DBG(dbgNtfs, "partNTFS: readSectors Failed\n");
        return NT_READ_ERROR;
    }
    int32_t rc = ReadAttribute(tCache, kAttrData, kBadStreamName);
    if (rc != 0 || !attrInfo.nonResident) {
        DBG(dbgNtfs, "partNTFS: ReadAttribute Failed, error %d\n", rc ? rc : NT_ATTR_ERROR);
        return rc ? rc : NT_ATTR_ERROR;
    }
    changeView("partNTFS: current runInfo is : \n", "partNTFS: Target runInfo is : \n", dumpRunInfo, [&] {
        runInfo.endVCN = c.volClusters[k] - 1;
        runInfo.attrSize = runInfo.allocSpace = clusterBytes(c.volClusters[k], &c.vol);
    });
    if (!modifyRunData(&attrInfo, 0, c.volClusters[k], 0, kMftRecordBadClus)) {
        DBG(dbgNtfs, "partNTFS: return LCNtoVCN\n");
        return NT_RUNEDIT_ERROR;
    }
    DBG(dbgNtfs, "partNTFS: Copying %ld bytes of attr to tCache at %ld for badclus file\n  SizeOf(tCache) %ld\n",
        static_cast<long>(kRunInfoBytes), static_cast<long>(runOffset), static_cast<long>(kTCacheBytes));
    encodeRunInfo(&runInfo, tCache + runOffset);
    uint64_t lba = mftRecordLba(t, c.startAddr[k], &c.vol, kMftRecordBadClus);
    DBG(dbgNtfs, "partNTFS: Writing %d secs of the badclus file to lba %ld\n", recordSectors(&c.vol),
        static_cast<long>(lba));
    return writeMftRecord(t, lba, &c.vol);
}

// The dirty flag of target k, in $Volume and its mirror copy.
int32_t setDirtyFlag(NtfsCopy& c, int k, DriveInfo* t) {
    if (readMftRecord(c.master, c.mStart, &c.vol, kMftRecordVolume) != 0) {
        DBG(dbgNtfs, "partNTFS: readSectors Failed (2)\n");
        return NT_READ_ERROR;
    }
    int32_t rc = ReadAttribute(tCache, kAttrVolumeInformation, "");
    if (rc == 0 && (attrInfo.nonResident ||
                    static_cast<uint32_t>(resInfo.dataOffset) + sizeof(VolumeInformationValue) > attrInfo.length))
        rc = NT_ATTR_ERROR;
    if (rc) {
        std::snprintf(lineBuf, sizeof lineBuf, "partNTFS: ReadAttribute Failed with error %d\n", rc);
        DBG(dbgNtfs, "%s", lineBuf);
        return rc;
    }
    auto* info = reinterpret_cast<VolumeInformationValue*>(tCache + attrOffset + resInfo.dataOffset);
    putLe16(info->flags, static_cast<uint16_t>(getLe16(info->flags) | kVolumeDirtyFlag));
    uint64_t lba = mftRecordLba(t, c.startAddr[k], &c.vol, kMftRecordVolume);
    DBG(dbgNtfs, "partNTFS: Writing %d secs of the $volume file to lba %ld\n", recordSectors(&c.vol),
        static_cast<long>(lba));
    if ((rc = writeMftRecord(t, lba, &c.vol)) != 0) {
        DBG(dbgNtfs, "partNTFS: writeSectors Failed\n");
        return rc;
    }
    uint64_t mirror = c.startAddr[k] + t->s + c.vol.MFTMirrSector + 3ull * recordSectors(&c.vol);
    if ((rc = writeMftRecord(t, mirror, &c.vol)) != 0) {
        DBG(dbgNtfs, "partNTFS: writeSectors Failed (2)\n");
        return rc;
    }
    return 0;
}

// The master's boot sector with target k's heads, hidden and total
// sectors, condensed into bootBuf.
int32_t makeTargetBootSector(NtfsCopy& c, int k, const DriveInfo* t) {
    // The master's boot sector: a failure is the master's, for every target.
    if (getBPB(c.master, c.mStart, sectorBuf) != 0) {
        DBG(dbgNtfs, "partNTFS: getBPB Failed\n");
        return NT_READ_ERROR;
    }
    auto* b = reinterpret_cast<NtfsBootSector*>(sectorBuf);
    const PartitionEntry& tp = t->allPartitions[c.tindex];
    DBG(dbgNtfs, "partNTFS: Structure heads = %d for target%d\n", t->h, k + 1);
    putLe16(b->numHeads, t->h);
    DBG(dbgNtfs, "partNTFS: Setting heads to %d in BPB\n", t->h);
    // Hidden sectors follow the master's rule: the absolute start when
    // the master's holds its own absolute start, else the entry's start.
    uint64_t masterAbs = c.mStart + c.master->s;
    uint64_t hidden = getLe32(b->hiddenSectors) == masterAbs ? c.startAddr[k] + t->s : tp.startLBA;
    putLe32(b->hiddenSectors, static_cast<uint32_t>(hidden));
    putLe32(b->reserved20, 0);
    DBG(dbgNtfs, "partNTFS: Structure volume sectors = %ld for target%d\n", static_cast<long>(tp.sizeLBA - 1), k + 1);
    putLe64(b->totalSectors, tp.sizeLBA - 1);
    DBG(dbgNtfs, "partNTFS: Setting volume sectors to %ld in BPB\n", static_cast<long>(tp.sizeLBA - 1));
    condenseBPB(sectorBuf, bootBuf, kTypeNtfs);
    return 0;
}

// The first bytes of the boot sector as the console shows them; the dump
// after the second write ends its own line.
void printBootSectorStart(bool endLine) {
    for (int i = 0; i < 64; ++i) std::printf("%02X ", bootBuf[i]);
    if (endLine) std::printf("\n");
}

// Both boot sectors of target k: the partition's first and last sector.
int32_t writeBootSectors(NtfsCopy& c, int k, DriveInfo* t) {
    if (int32_t rc = makeTargetBootSector(c, k, t)) return rc;
    const uint64_t lba = c.startAddr[k] + t->s;
    printBootSectorStart(false);
    std::printf("\npartNTFS: Writing bpb to lba %ld, tgtMask=%d, localMask=%d\n", static_cast<long>(lba),
                c.targets->tgtMask, localMask);
    if (writeSectors(static_cast<uint32_t>(t->number), lba, 1, bootBuf) != 0) {
        DBG(dbgNtfs, "partNTFS: writeSectors Failed (3)\n");
        return kErrWriteFailed;
    }
    printBootSectorStart(true);
    if (writeSectors(static_cast<uint32_t>(t->number), lba + t->allPartitions[c.tindex].sizeLBA - 1, 1, bootBuf) !=
        0) {
        DBG(dbgNtfs, "partNTFS: writeSectors Failed (4)\n");
        return kErrWriteFailed;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- dumps

void dumpResInfo() {
    if (!debugOn(dbgNtfs)) return;
    DBG(dbgNtfs, "\n****************** resInfo File Data ********************\n");
    DBG(dbgNtfs, "resInfo.dataLen = 0x%x\n", resInfo.dataLen);
    DBG(dbgNtfs, "resInfo.dummy1 = 0x%lx\n", static_cast<ul>(resInfo.dummy1));
    DBG(dbgNtfs, "resInfo.dataOffset = 0x%x\n", resInfo.dataOffset);
    DBG(dbgNtfs, "resInfo.dummy2 = 0x%lx\n", static_cast<ul>(resInfo.dummy2));
    DBG(dbgNtfs, "resInfo.filedata.recNum.lo = 0x%lx\n", static_cast<ul>(resInfo.filedata.recNum));
    DBG(dbgNtfs, "resInfo.filedata.attrSize.lo = 0x%lx\n", static_cast<ul>(resInfo.filedata.attrSize));
    DBG(dbgNtfs, "resInfo.filedata.allocSpace.lo = 0x%lx\n", static_cast<ul>(resInfo.filedata.allocSpace));
    DBG(dbgNtfs, "resInfo.filedata.initDataLen.lo = 0x%lx\n", static_cast<ul>(resInfo.filedata.initDataLen));
    DBG(dbgNtfs, "resInfo.filedata.nameLen = 0x%x\n", resInfo.filedata.nameLen);
    DBG(dbgNtfs, "resInfo.filedata.nameType = 0x%x\n", resInfo.filedata.nameType);
    char name[256] = {};
    // The name's characters follow the fixed part of the value, which begins 8 bytes after
    // resOffset. Only the low byte of each two-byte character is printed, and the loop stops at
    // the end of tCache.
    uint64_t at = resOffset + 8 + sizeof(FileNameValue);
    for (uint32_t i = 0; i < resInfo.filedata.nameLen && at + 2 * i < kTCacheBytes; ++i)
        name[i] = static_cast<char>(tCache[at + 2 * i]);
    DBG(dbgNtfs, "resInfo.filedata.fileName: %s\n", name);
    DBG(dbgNtfs, "\n*********************************************************\n\n");
}

void dumpRunInfo() {
    if (!debugOn(dbgNtfs)) return;
    DBG(dbgNtfs, "\n****************** runInfo ********************\n");
    DBG(dbgNtfs, "runInfo.startVCN.lo = 0x%lx\n", static_cast<ul>(runInfo.startVCN));
    DBG(dbgNtfs, "runInfo.endVCN.lo = 0x%lx\n", static_cast<ul>(runInfo.endVCN));
    DBG(dbgNtfs, "runInfo.dataOffset = 0x%x\n", runInfo.dataOffset);
    DBG(dbgNtfs, "runInfo.compEngine = 0x%x\n", runInfo.compEngine);
    DBG(dbgNtfs, "runInfo.dummy3 = 0x%lx\n", static_cast<ul>(runInfo.dummy3));
    DBG(dbgNtfs, "runInfo.attrSize.lo = 0x%lx\n", static_cast<ul>(runInfo.attrSize));
    DBG(dbgNtfs, "runInfo.allocSpace.lo = 0x%lx\n", static_cast<ul>(runInfo.allocSpace));
    DBG(dbgNtfs, "runInfo.initDataLen.lo = 0x%lx\n", static_cast<ul>(runInfo.initDataLen));
    DBG(dbgNtfs, "\n***********************************************\n\n");
}

// ------------------------------------------------------------ bitmap record

int32_t bmModifyBitmap(DriveInfo* masterDrive, DriveInfo* target, uint64_t mStart, uint64_t startAddr,
                       uint64_t tgtSize, uint64_t newSize, uint64_t location, NTFSVolume* vol) {
    // Handles a bitmap that stays or becomes a single run: newSize clusters starting at cluster
    // location. It expects attrInfo and tCache to describe the master's $Bitmap, and
    // rewriteBitmapRecord restores that state on success.
    DBG(dbgNtfs, "bmModifyBitmap: In\n");
    RunSpec run{newSize, location};
    if (!modifyRunData(&attrInfo, 0, newSize, location, kMftRecordBitmap)) return NT_RUNEDIT_ERROR;
    uint64_t a, b, c, d;
    // The edited run list is decoded once before anything is written, so a list that cannot be
    // read back ends the call with the target's record untouched.
    if (int32_t rc = bmReadRunData(&attrInfo, 0, &a, &b, &c, &d)) return rc;
    DBG(dbgNtfs,
        "Values read from ReadRunData:\n  startVCN : %ld, vcncnt : %ld\n  startlcn : %ld, lcncnt : %ld\n",
        static_cast<long>(a), static_cast<long>(b), static_cast<long>(c), static_cast<long>(d));
    return rewriteBitmapRecord(masterDrive, target, mStart, startAddr, tgtSize, &run, 1, vol);
}

// ------------------------------------------------------------ copy and fit

int32_t bmCopyClusters(DriveInfo* masterDrive, DriveArray* targets, uint64_t mStart, uint64_t* startAddr,
                       uint64_t* tgtSize, uint64_t* overflowLoc, NTFSVolume* vol) {
    BitmapPlan p{masterDrive, targets, mStart, startAddr, tgtSize, overflowLoc, vol,
                 std::min<int>(targets->maxTgts, kMaxTargets), vol->clustFact, volumeClusters(vol)};
    DBG(dbgNtfs, "bmCopyClusters: master->number = %d\n", masterDrive->number);
    DBG(dbgNtfs, "bmCopyClusters: mStart1=%ld sStart1=%ld, tgtSize[0]=%ld, overflowLoc[0]=%ld\n",
        static_cast<long>(mStart), static_cast<long>(startAddr[0]), static_cast<long>(tgtSize[0]),
        static_cast<long>(overflowLoc[0]));
    planTargets(p);
    DBG(dbgNtfs, "bmCopyClusters: Volsize %ld  initDataLen %ld newLimit %ld clusterFact %d\n",
        static_cast<long>(vol->volSize), static_cast<long>(vol->volSize / 8),
        static_cast<long>((vol->volSize + 4096 * p.cf) / (4096 * p.cf)), vol->clustFact);
    if (int32_t rc = bitmapRuns(vol, &p.runs[0], &p.runs[1])) return rc;
    if (!p.runs[1].lcncnt) DBG(dbgNtfs, "bmCopyClusters: not a split bitmap\n");
    p.runCount = p.runs[1].lcncnt ? 2 : 1;
    uint32_t minIdx = 0, maxIdx = 0;
    ulMinMax5(p.newSize, targets->tgtMask & (p.upMask | p.downMask), &minIdx, &maxIdx);
    if (int32_t rc = placeLargerBitmaps(p, p.newSize[maxIdx])) return rc;
    if (int32_t rc = copyUsedClusters(p)) return rc;
    if (targets->maxTgts == 0) return 0;
    if (p.upMask)
        if (int32_t rc = scaleUp(p)) return rc;
    if (p.downMask) return scaleDown(p);
    return 0;
}

int32_t partNTFS(DriveInfo* masterDrive, DriveArray* targets, int32_t mindex, uint32_t tindex) {
    DBG(dbgNtfs, "partNTFS: In: mindex = %d, tindex = %d\n", mindex, tindex);
    if (mindex < 0 || mindex >= kMaxPartitions || tindex >= static_cast<uint32_t>(kMaxPartitions))
        return NT_VOLUME_ERROR;
    NtfsCopy c{masterDrive, targets, mindex, tindex, std::min<int>(targets->maxTgts, kMaxTargets),
               getBaseLBAaddr(masterDrive, static_cast<uint32_t>(mindex))};
    DBG(dbgNtfs, "partNTFS: mStart : %ld\n", static_cast<long>(c.mStart));
    if (int32_t rc = dropTargetsTooSmallForExtent(c)) return rc;
    setStatus("Copying NTFS data");
    if (int32_t rc = bmInitBitmap(masterDrive, c.mStart, &c.vol)) {
        DBG(dbgNtfs, "partNTFS: bmInitBitmap Failed\n");
        return rc;
    }
    if (int32_t rc = sizeTargetVolumes(c)) return rc;
    if (int32_t rc = bmCopyClusters(masterDrive, targets, c.mStart, c.startAddr, c.allocSpace, c.volClusters, &c.vol)) {
        DBG(dbgNtfs, "partNTFS: bmCopyClusters Failed\n");
        return rc;
    }
    if (int32_t rc = forEachActiveTarget(c, [&](int k, DriveInfo* t) { return writeBadClus(c, k, t); })) return rc;
    if (RixSet.ntfsDirty == 255) {
        DBG(dbgNtfs, "Setting the Dirty bit\n");
        if (int32_t rc = forEachActiveTarget(c, [&](int k, DriveInfo* t) { return setDirtyFlag(c, k, t); }))
            return rc;
    } else {
        DBG(dbgNtfs, "partNTFS: Skipping Dirty bit handling\n");
    }
    if (int32_t rc = forEachActiveTarget(c, [&](int k, DriveInfo* t) { return writeBootSectors(c, k, t); }))
        return rc;
    DBG(dbgNtfs, "partNTFS: out\n");
    return 0;
}

}  // namespace quendral
