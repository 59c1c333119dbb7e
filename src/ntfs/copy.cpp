// The NTFS copy: the clusters in use go to every target at the master's
// offsets, then each target's volume is fitted to its partition: the
// cluster bitmap shortened in place or moved and lengthened, $Bitmap's and
// $BadClus's records rewritten, the dirty flag set on request and both
// boot sectors given the target's values.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "clone/stream.h"
#include "drive/sector.h"
#include "ntfs/ntfs.h"
#include "ntfs/ntfs_walk.h"
#include "ondisk/ntfs_layout.h"
#include "ondisk/partition_table.h"
#include "panel/cpld.h"
#include "partition/bootsect.h"
#include "startup/debug.h"
#include "startup/errors.h"
#include "startup/helpers.h"
#include "startup/progress_sink.h"

namespace quendral {

namespace {

using ul = unsigned long;
constexpr int kSlots = 8;   // room for every target position (the min/max helpers take 8)

// Besides the target mask this looks at the drive's own error code, so a target marked with a
// failed write is left out even while its mask bit is set. Each loop asks again, as a target can
// drop out between two steps.
bool active(const DriveArray* t, int k) {
    return targetActive(t, k) && t->tgtDrives[k].errorCode != kErrWriteFailed;
}

void setStatus(const char* text) {
    std::snprintf(progressInfo.statusLine, sizeof progressInfo.statusLine, "%s\x03", text);
    reportProgress(&progressInfo);
}

// ------------------------------------------------------------ the data copy

struct CopyCtx {
    // State kept between calls of copyGroup. mStart and startAddr leave out the drive's offset s,
    // which streamRange adds, and every range is relative to the volume's start, because data
    // keeps its offset on the targets.
    DriveInfo* master;
    DriveArray* targets;
    uint64_t mStart;
    const uint64_t* startAddr;
    const NTFSVolume* vol;
    uint64_t limit;      // volume sectors every target holds
    uint64_t start;      // the open range, in volume sectors
    uint64_t length;
    bool open;
};

// Sends one range to all targets, cut at the smallest target volume. With a limit of 1000, a range
// of 256 sectors from 900 shrinks to 100, and one that starts at 1000 or later succeeds without
// any copying. The cut matters because groups are coarser than clusters: a used group may reach
// past the limit although its used clusters do not.
int32_t streamRange(CopyCtx* c, uint64_t start, uint64_t length) {
    if (start >= c->limit) return 0;
    length = std::min(length, c->limit - start);
    uint64_t tStart[kSlots] = {};
    // Start addresses are filled for inactive targets as well, so the array stays indexed by
    // target position.
    for (int k = 0; k < c->targets->maxTgts && k < kMaxTargets; ++k)
        tStart[k] = c->startAddr[k] + c->targets->tgtDrives[k].s + start;
    DBG(dbgNtfs, "bmCopyClusters: before streaming: Ready to write %ld sectors from %ld to %ld ",
        static_cast<long>(length), static_cast<long>(c->mStart + c->master->s + start),
        static_cast<long>(tStart[0]));
    for (int k = 0; k < c->targets->maxTgts && k < kMaxTargets; ++k)
        if (active(c->targets, k))
            DBG(dbgNtfs, " (startAddr=%ld,s=%d,offset=%ld)\n", static_cast<long>(c->startAddr[k]),
                c->targets->tgtDrives[k].s, static_cast<long>(start));
    int32_t rc = streamItAllTgts(c->master->number, c->targets, c->mStart + c->master->s + start, tStart, length);
    if (rc) DBG(dbgNtfs, "bmCopyClusters: streamItAllTgts Failed\n");
    return rc;
}

// Joins neighbouring used groups so that they are streamed in one go. With 8 sectors per cluster
// and groups of 4 bytes, index 0 opens sectors 0 to 255 and index 4 extends the range to 512
// sectors. An unused group closes and sends it. A range still open when the walk ends is not sent
// here; bmCopyClusters has to do that.
int32_t copyGroup(void* p, uint64_t index, const uint8_t*, uint32_t n, bool used, int) {
    auto* c = static_cast<CopyCtx*>(p);
    uint64_t first = 8ull * c->vol->clustFact * index;
    uint64_t len = 8ull * c->vol->clustFact * n;
    if (used) {
        if (c->open && c->start + c->length == first) {
            c->length += len;
            return 0;
        }
        if (c->open) {
            if (int32_t rc = streamRange(c, c->start, c->length)) return rc;
        }
        c->open = true;
        c->start = first;
        c->length = len;
        return 0;
    }
    if (!c->open) return 0;
    // The range is closed before it is streamed, so the next used group starts a new one.
    c->open = false;
    return streamRange(c, c->start, c->length);
}

// --------------------------------------------------------- record 6 rewrite

// Record 6 of a target: the master's, with the bitmap's new run list and
// sizes in its unnamed $DATA and $FILE_NAME; then the master's record is
// loaded again for the next target.
int32_t rewriteBitmapRecord(DriveInfo* masterDrive, DriveInfo* target, uint64_t mStart, uint64_t startAddr,
                            uint64_t tgtSize, const RunSpec* runs, int32_t count, NTFSVolume* vol) {
    // On entry tCache must hold the master's record 6, with attrInfo, runInfo and runOffset
    // describing its unnamed $DATA. The edits are made to that shared copy and written at the
    // target's address. tgtSize is the new bitmap's length in bytes, and the runs together give
    // its length in clusters.
    uint64_t clusters = 0;
    for (int32_t i = 0; i < count; ++i) clusters += runs[i].length;
    if (!writeRunList(runs, count, kMftRecordBitmap)) return NT_RUNEDIT_ERROR;
    DBG(dbgNtfs, "bmModifyBitmap: $Bitmap Fields Runinfo before:\n");
    dumpRunInfo();
    // The end is inclusive, so a bitmap of 3 clusters ends at VCN 2.
    runInfo.endVCN = clusters - 1;
    // The field names mislead: attrSize takes the space of the whole clusters, and allocSpace
    // takes the bitmap's real length. For 10000 bytes in 3 clusters of 4096 these are 12288 and
    // 10000.
    runInfo.attrSize = clusters * vol->clustFact * kSectorBytes;
    runInfo.allocSpace = runInfo.initDataLen = tgtSize;
    DBG(dbgNtfs, "bmModifyBitmap: $Bitmap Fields Runinfo After:\n");
    dumpRunInfo();
    DBG(dbgNtfs, "bmModifyBitmap: runOffset = %ld:\n", static_cast<long>(runOffset));
    DBG(dbgNtfs, "Copying %ld bytes of rundata to tCache at %ld for bitmap file\n  SizeOf(tCache) %ld\n",
        static_cast<long>(kRunInfoBytes), static_cast<long>(runOffset), static_cast<long>(kTCacheBytes));
    // The changed sizes exist only in runInfo until they are encoded back into the record, so this
    // has to come before the write.
    encodeRunInfo(&runInfo, tCache + runOffset);
    if (debugOn(dbgNtfs)) memoryDump(tCache, 512, 16, dbgNtfs);
    uint64_t lba = mftRecordLba(target, startAddr, vol, kMftRecordBitmap);
    DBG(dbgNtfs, "Writing %d secs of the bitmap file to lba %ld\n", recordSectors(vol), static_cast<long>(lba));
    if (writeMftRecord(target, lba, vol) != 0) return NT_WRITE_ERROR;
    // Looks up $FILE_NAME in the record already edited, which makes attrInfo and the offsets
    // describe that attribute instead. The second write therefore carries both changes. If this
    // lookup fails, the target already has the new $DATA.
    if (int32_t rc = ReadAttribute(tCache, kAttrFileName, nullptr)) {
        DBG(dbgNtfs, "bmModifyBitmap: ERROR\n");
        return rc;
    }
    // The value must be resident, start right behind the resident header and fit inside the
    // attribute; otherwise the encoding below could overwrite other parts of the record.
    if (attrInfo.nonResident || resInfo.dataOffset != sizeof(ResidentForm) ||
        resInfo.dataOffset + sizeof(FileNameValue) > attrInfo.length) {
        DBG(dbgNtfs, "bmModifyBitmap: ERROR\n");
        return NT_ATTR_ERROR;
    }
    DBG(dbgNtfs, "bmModifyBitmap: $Bitmap Filename Resinfo before :\n");
    dumpResInfo();
    // The file name attribute repeats the two sizes, so they are kept equal to those in $DATA.
    resInfo.filedata.attrSize = clusters * vol->clustFact * kSectorBytes;
    resInfo.filedata.allocSpace = tgtSize;
    DBG(dbgNtfs, "bmModifyBitmap: $Bitmap Filename Resinfo After :\n");
    dumpResInfo();
    DBG(dbgNtfs, "bmModifyBitmap: resOffset = %lx, resInfo.\n", static_cast<ul>(resOffset));
    DBG(dbgNtfs, "Copying %lu bytes of resident data to tCache at %lu for bitmap file\n  SizeOf(tCache) %ld\n",
        static_cast<ul>(kResInfoBytes), static_cast<ul>(resOffset), static_cast<long>(kTCacheBytes));
    encodeResInfo(&resInfo, tCache + resOffset);
    if (debugOn(dbgNtfs)) memoryDump(tCache, 512, 16, dbgNtfs);
    if (writeMftRecord(target, lba, vol) != 0) {
        DBG(dbgNtfs, "bmModifyBitmap: NT_WRITE_ERROR\n");
        return NT_WRITE_ERROR;
    }
    // tCache now holds this target's values and attrInfo points at $FILE_NAME. Both are set back
    // to the master's $DATA, because the next target's edit starts from them.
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
    // tgtSize holds each target's bitmap length in bytes and overflowLoc its volume's cluster
    // count, which is also the first bit behind the volume. The work runs in order: find a place
    // for larger bitmaps, stream the used clusters, then fix the larger and the smaller targets.
    // attrInfo must still describe the master's bitmap, since bitmapRuns decodes it.
    const uint64_t cf = vol->clustFact;
    const uint64_t masterClusters = volumeClusters(vol);
    const int n = std::min<int>(targets->maxTgts, kMaxTargets);
    DBG(dbgNtfs, "bmCopyClusters: master->number = %d\n", masterDrive->number);
    DBG(dbgNtfs, "bmCopyClusters: mStart1=%ld sStart1=%ld, tgtSize[0]=%ld, overflowLoc[0]=%ld\n",
        static_cast<long>(mStart), static_cast<long>(startAddr[0]), static_cast<long>(tgtSize[0]),
        static_cast<long>(overflowLoc[0]));
    uint64_t padding[kSlots] = {};
    uint64_t newSize[kSlots] = {};
    uint8_t upMask = 0, downMask = 0;
    uint64_t limit = UINT64_MAX;
    for (int k = 0; k < n; ++k) {
        if (!active(targets, k)) continue;
        // These are the bits of the bitmap that stand for no cluster. A volume of 1001 clusters
        // with a bitmap of 128 bytes has 1024 - 1001 = 23 of them, later marked as used so that
        // they are never handed out.
        padding[k] = tgtSize[k] * 8 - overflowLoc[k];
        // Rounded up to whole clusters: 10000 bytes take 3 clusters of 4096.
        newSize[k] = (tgtSize[k] + cf * kSectorBytes - 1) / (cf * kSectorBytes);
        limit = std::min(limit, overflowLoc[k] * cf);
        // A target with exactly the master's cluster count enters neither mask, and the streamed
        // bitmap and its record stay as they are.
        if (overflowLoc[k] > masterClusters) upMask |= drvBit[k];
        if (overflowLoc[k] < masterClusters) downMask |= drvBit[k];
        DBG(dbgNtfs, "bmCopyClusters: target%d startAddr = %ld, newSize = %ld\n", k + 1,
            static_cast<long>(startAddr[k]), static_cast<long>(newSize[k]));
    }
    DBG(dbgNtfs, "bmCopyClusters: Volsize %ld  initDataLen %ld newLimit %ld clusterFact %d\n",
        static_cast<long>(vol->volSize), static_cast<long>(vol->volSize / 8),
        static_cast<long>((vol->volSize + 4096 * cf) / (4096 * cf)), vol->clustFact);
    BitmapRun run1, run2;
    if (int32_t rc = bitmapRuns(vol, &run1, &run2)) return rc;
    if (!run2.lcncnt) DBG(dbgNtfs, "bmCopyClusters: not a split bitmap\n");
    uint32_t minIdx = 0, maxIdx = 0;
    // Only maxIdx is used below: one place is looked for that suits the longest new bitmap, and
    // all larger targets share it.
    ulMinMax5(newSize, targets->tgtMask & (upMask | downMask), &minIdx, &maxIdx);

    // Where the bitmap of the larger targets goes: free room of the master
    // (free on every target too), or else behind the master volume's end.
    // Chosen before anything is written, so that a bitmap that fits nowhere
    // is refused while the targets are untouched.
    uint64_t newLoc = 0;
    if (upMask) {
        if (int32_t rc = findEmptySpace(masterDrive, mStart, newSize[maxIdx], vol, &newLoc)) return rc;
        if (newLoc) {
            DBG(dbgNtfs, "Empty space found at cluster %ld, sector %ld\n", static_cast<long>(newLoc),
                static_cast<long>(newLoc * cf));
        } else {
            // This is the first cluster behind the master's volume. It exists on every larger
            // target and holds no copied data there.
            newLoc = masterClusters;
            DBG(dbgNtfs, "Empty space not found! Setting to cluster %ld, sector %ld\n", static_cast<long>(newLoc),
                static_cast<long>(newLoc * cf));
        }
        // The bitmap's end is checked against each larger target's own size. One target without
        // room ends the copy for all of them.
        for (int k = 0; k < n; ++k)
            if (inTargetMask(upMask, k) && newLoc + newSize[k] > overflowLoc[k]) {
                std::printf("bmCopyClusters: no room for the bitmap of target %d\n", k + 1);
                return kErrDataDoesNotFit;
            }
    }

    // The clusters in use, in ranges of consecutive used groups; nothing
    // is written beyond the smallest target volume, which holds every
    // cluster in use (checked by the caller).
    CopyCtx ctx{masterDrive, targets, mStart, startAddr, vol, limit, 0, 0, false};
    WalkResult wr{};
    int32_t rc = walkBitmap(masterDrive, mStart, vol, run1, run2, WalkHooks{true, false, false, false}, copyGroup,
                            &ctx, &wr);
    if (rc) return rc;
    // The walk sends a range only when an unused group follows, so one that reaches the last group
    // is still waiting here.
    if (ctx.open) {
        DBG(dbgNtfs, "bmCopyClusters: Writing %ld sectors from %ld to %ld ", static_cast<long>(ctx.length),
            static_cast<long>(mStart + masterDrive->s + ctx.start), static_cast<long>(startAddr[0] + ctx.start));
        if ((rc = streamRange(&ctx, ctx.start, ctx.length))) return rc;
    }
    // The clusters of the odd bits never reach copyGroup. With 125 whole bytes, 3 odd bits and 8
    // sectors per cluster, they are 24 sectors from sector 8000. All of them are copied if any one
    // is in use.
    if (wr.partialUsed) {
        uint64_t from = 8 * cf * wholeBitmapBytes(vol);
        DBG(dbgNtfs, "bmCopyClusters: Write %ld sectors to %ld from %ld\n", static_cast<long>(cf * partialBits(vol)),
            static_cast<long>(startAddr[0] + from), static_cast<long>(mStart + from));
        if ((rc = streamRange(&ctx, from, cf * partialBits(vol)))) return rc;
    }
    DBG(dbgNtfs, "Finished streaming data!\n");
    if (targets->maxTgts == 0) return 0;

    // The length of the master's bitmap, not of the new one: only this much can be copied, and the
    // added part is filled in by SetBitmap.
    const uint64_t bitmapBytes = wholeBitmapBytes(vol) + (partialBits(vol) ? 1 : 0);
    const BitmapRun runs[2] = {run1, run2};
    const int32_t runCount = run2.lcncnt ? 2 : 1;

    if (upMask) {
        DBG(dbgNtfs, "Determined that we are scaling UP some or all targets! (scaleUpMask %d)\n", upMask);
        setStatus("Expanding volume");
        // The master's bitmap bytes go to newLoc on the larger targets.
        const uint8_t entryMask = targets->tgtMask;
        // streamItAllTgts works on the targets in tgtMask, so the mask is narrowed for this copy
        // to keep the new bitmap off targets that are equal or smaller.
        targets->tgtMask = static_cast<uint8_t>(entryMask & upMask);
        uint64_t sectorsLeft = (bitmapBytes + kSectorBytes - 1) / kSectorBytes;
        uint64_t done = 0;
        for (int32_t i = 0; i < runCount && sectorsLeft && rc == 0; ++i) {
            uint64_t cnt = std::min(sectorsLeft, runs[i].lcncnt * cf);
            uint64_t tStart[kSlots] = {};
            // The source may be in two pieces, but done lets the second follow the first directly,
            // so the larger targets get a bitmap in one piece.
            for (int k = 0; k < n; ++k) tStart[k] = startAddr[k] + targets->tgtDrives[k].s + cf * newLoc + done;
            DBG(dbgNtfs, "Copying %ld sectors of bitmap from %ld to %ld\n", static_cast<long>(cnt),
                static_cast<long>(mStart + masterDrive->s + runs[i].startlcn * cf), static_cast<long>(tStart[0]));
            rc = streamItAllTgts(masterDrive->number, targets, mStart + masterDrive->s + runs[i].startlcn * cf, tStart,
                                 cnt);
            done += cnt;
            sectorsLeft -= cnt;
        }
        // The full mask is put back before rc is tested, so a failed stream does not leave it
        // narrowed. A target with a failed write is still kept out by active.
        targets->tgtMask = entryMask;
        localMask = entryMask;
        if (rc) return rc;
        for (int k = 0; k < n; ++k) {
            if (!inTargetMask(upMask, k) || !active(targets, k)) continue;
            DriveInfo* t = &targets->tgtDrives[k];
            const uint64_t volStart = startAddr[k] + t->s;
            // From here on the bitmap at newLoc is the valid one, so all bit changes for this
            // target are made there and not in the old copy.
            const uint64_t b = volStart + cf * newLoc;
            for (int32_t i = 0; i < runCount; ++i) {
                DBG(dbgNtfs, "Marking %ld clusters of old %sbitmap location at cluster %ld as free\n",
                    static_cast<long>(runs[i].lcncnt), i ? "split " : "", static_cast<long>(runs[i].startlcn));
                // The old bitmap's clusters were in use on the master and came over marked as
                // such. Nothing uses them once the bitmap has moved.
                if ((rc = SetBitmap(t, b, runs[i].startlcn, runs[i].lcncnt, 0))) return rc;
            }
            // With two runs the whole run list is replaced by a single run. With one run it is
            // enough to change that run in place.
            if (runCount == 2) {
                DBG(dbgNtfs, "Now updating split bitmap mft record, offset %ld\n", static_cast<long>(attrOffset));
                RunSpec one{newSize[k], newLoc};
                rc = rewriteBitmapRecord(masterDrive, t, mStart, startAddr[k], tgtSize[k], &one, 1, vol);
            } else {
                rc = bmModifyBitmap(masterDrive, t, mStart, startAddr[k], tgtSize[k], newSize[k], newLoc, vol);
            }
            if (rc) return rc;
            DBG(dbgNtfs, "Clearing %ld clusters of expanded bitmap data from cluster %ld\n",
                static_cast<long>(overflowLoc[k] - masterClusters), static_cast<long>(masterClusters));
            DBG(dbgNtfs, "OverflowLoc[%d]=%ld\n", k, static_cast<long>(overflowLoc[k]));
            // Clears the bits of all clusters the volume gains, where the copied bitmap had
            // padding or the disk held old data. This must come before the new location is marked:
            // if newLoc equals masterClusters, clearing afterwards would free the bitmap's own
            // clusters. For 1000 clusters growing to 1200, bits 1000 to 1199 are cleared first and
            // then bit 1000 onwards is set.
            if ((rc = SetBitmap(t, b, masterClusters, overflowLoc[k] - masterClusters, 0))) return rc;
            DBG(dbgNtfs, "Marking %ld clusters of new bitmap location at cluster %ld as used\n",
                static_cast<long>(newSize[k]), static_cast<long>(newLoc));
            if ((rc = SetBitmap(t, b, newLoc, newSize[k], 1))) return rc;
            DBG(dbgNtfs, "Marking %ld overflow bits at cluster %ld, lba %ld\n", static_cast<long>(padding[k]),
                static_cast<long>(overflowLoc[k]), static_cast<long>(b));
            // The last bits, behind the target's final cluster, are set so that they do not look
            // like free room.
            if ((rc = SetBitmap(t, b, overflowLoc[k], padding[k], 1))) return rc;
        }
    }

    if (downMask) {
        DBG(dbgNtfs, "Determined that we are scaling DOWN!\n");
        setStatus("Reducing volume");
        for (int k = 0; k < n; ++k) {
            if (!inTargetMask(downMask, k) || !active(targets, k)) continue;
            DriveInfo* t = &targets->tgtDrives[k];
            const uint64_t volStart = startAddr[k] + t->s;
            DBG(dbgNtfs, "Clearing %ld bits of expanded bitmap data from bit %ld (padding = %d) overflowLoc = %ld\n",
                static_cast<long>(masterClusters - overflowLoc[k]), static_cast<long>(overflowLoc[k]),
                static_cast<int>(padding[k]), static_cast<long>(overflowLoc[k]));
            // The bitmap keeps its place and becomes newSize clusters long:
            // the clusters of its runs beyond that are given back, the
            // first runs kept as far as they are needed.
            BitmapRun kept[2] = {};
            // kept describes the shortened bitmap for setting bits, and spec gives the same runs
            // in the form the run list writer takes. With newSize at 3 and runs of 2 and 4
            // clusters, all of run 1 and one cluster of run 2 are kept, and 3 clusters are freed.
            RunSpec spec[2] = {};
            int32_t keptCount = 0;
            uint64_t want = newSize[k];
            for (int32_t i = 0; i < runCount; ++i) {
                uint64_t take = std::min(want, runs[i].lcncnt);
                uint64_t freeFrom = runs[i].startlcn + take;
                // Clusters behind the target's volume end have no bit to clear, so the freed range
                // is cut there.
                uint64_t freeTo = std::min(runs[i].startlcn + runs[i].lcncnt, overflowLoc[k]);
                if (take) {
                    kept[keptCount] = {0, take, runs[i].startlcn, take};
                    spec[keptCount] = {take, runs[i].startlcn};
                    ++keptCount;
                    want -= take;
                }
                if (freeFrom < freeTo) {
                    DBG(dbgNtfs, "Marking %ld clusters of the shortened bitmap at cluster %ld as free\n",
                        static_cast<long>(freeTo - freeFrom), static_cast<long>(freeFrom));
                    // The old run layout still finds every bit correctly here, as the kept
                    // clusters have not moved.
                    if ((rc = setBitsInRuns(t, volStart, vol, runs, runCount, freeFrom, freeTo - freeFrom, 0)))
                        return rc;
                }
            }
            if (runCount == 1)
                rc = bmModifyBitmap(masterDrive, t, mStart, startAddr[k], tgtSize[k], newSize[k], run1.startlcn, vol);
            else
                rc = rewriteBitmapRecord(masterDrive, t, mStart, startAddr[k], tgtSize[k], spec, keptCount, vol);
            // The padding below is set only after the record has been rewritten, and through the
            // kept runs, which are the bitmap's whole extent from now on.
            if (rc) return rc;
            DBG(dbgNtfs, "Marking %ld overflow bits at cluster %ld, lba %ld\n", static_cast<long>(padding[k]),
                static_cast<long>(overflowLoc[k]), static_cast<long>(volStart + cf * run1.startlcn));
            // Bits from the new volume end up to the end of the shortened bitmap held the state of
            // clusters that no longer exist. Setting them marks these as not available.
            if ((rc = setBitsInRuns(t, volStart, vol, kept, keptCount, overflowLoc[k], padding[k], 1))) return rc;
        }
    }
    return 0;
}

int32_t partNTFS(DriveInfo* masterDrive, DriveArray* targets, int32_t mindex, uint32_t tindex) {
    DBG(dbgNtfs, "partNTFS: In: mindex = %d, tindex = %d\n", mindex, tindex);
    // Both indexes select array elements further down, so they are checked before anything is
    // read.
    if (mindex < 0 || mindex >= kMaxPartitions || tindex >= static_cast<uint32_t>(kMaxPartitions))
        return NT_VOLUME_ERROR;
    const int n = std::min<int>(targets->maxTgts, kMaxTargets);
    uint64_t mStart = getBaseLBAaddr(masterDrive, static_cast<uint32_t>(mindex));
    DBG(dbgNtfs, "partNTFS: mStart : %ld\n", static_cast<long>(mStart));
    uint64_t startAddr[kSlots] = {};
    uint64_t volClusters[kSlots] = {};
    uint64_t allocSpace[kSlots] = {};
    // This is the estimate calcNTFSLoad stored, in sectors. It allows a cheap first refusal before
    // the volume is opened.
    const uint64_t extent = masterDrive->prop[mindex].extent;
    for (int k = 0; k < n; ++k) {
        if (!active(targets, k)) continue;
        startAddr[k] = getBaseLBAaddr(&targets->tgtDrives[k], tindex);
        DBG(dbgNtfs, "partNTFS: target%d startAddr = %ld\n", k + 1, static_cast<long>(startAddr[k]));
        uint64_t sizeLba = targets->tgtDrives[k].allPartitions[tindex].sizeLBA;
        // A size below 2 is refused as well, because one sector is set aside for the second boot
        // sector and nothing would remain for the volume.
        if (extent > sizeLba || sizeLba < 2) {
            DBG(dbgNtfs, "partNTFS: Data won't fit:  NTFS extent : %lu, sizelba : %lu\n", static_cast<ul>(extent),
                static_cast<ul>(sizeLba));
            dropTarget(targets, k, kErrDataDoesNotFit);   // the others are copied
        }
    }
    if (activeTargetCount(targets) == 0) return kErrDataDoesNotFit;
    setStatus("Copying NTFS data");
    NTFSVolume vol{};
    // Fills vol and the shared attribute state that lastUsedCluster and bmCopyClusters rely on, so
    // no other attribute may be read between this call and theirs.
    int32_t rc = bmInitBitmap(masterDrive, mStart, &vol);
    if (rc) {
        DBG(dbgNtfs, "partNTFS: bmInitBitmap Failed\n");
        return rc;
    }
    // Every cluster in use must lie inside each target volume, as
    // ntfsresize refuses a size below the data in use; the extent estimate
    // alone may lie a group short of it.
    uint64_t last = 0;
    bool any = false;
    if ((rc = lastUsedCluster(masterDrive, mStart, &vol, &last, &any))) return rc;
    for (int k = 0; k < n; ++k) {
        if (!active(targets, k)) continue;
        // The partition's last sector is left out for the second boot sector, and a partly filled
        // cluster does not count: 8016 sectors with 8 per cluster give 8015 / 8 = 1001 clusters.
        volClusters[k] = (targets->tgtDrives[k].allPartitions[tindex].sizeLBA - 1) / vol.clustFact;
        // One bit per cluster, rounded up to bytes and then to a multiple of 8: 1001 clusters need
        // 126 bytes and get 128.
        allocSpace[k] = ((volClusters[k] + 7) / 8 + 7) / 8 * 8;
        std::snprintf(lineBuf, sizeof lineBuf, "target%d volClusters = %ld; allocSpace = %ld\n", k + 1,
                      static_cast<long>(volClusters[k]), static_cast<long>(allocSpace[k]));
        DBG(dbgNtfs, "%s", lineBuf);
        // last counts from 0, so a value equal to the cluster count is already outside. An empty
        // bitmap has no last cluster, hence the test of any.
        if (any && last >= volClusters[k]) {
            DBG(dbgNtfs, "partNTFS: Data won't fit:  last cluster in use : %lu, target clusters : %lu\n",
                static_cast<ul>(last), static_cast<ul>(volClusters[k]));
            dropTarget(targets, k, kErrDataDoesNotFit);
        }
    }
    if (activeTargetCount(targets) == 0) return kErrDataDoesNotFit;
    // allocSpace is passed as tgtSize and volClusters as overflowLoc.
    rc = bmCopyClusters(masterDrive, targets, mStart, startAddr, allocSpace, volClusters, &vol);
    if (rc) {
        DBG(dbgNtfs, "partNTFS: bmCopyClusters Failed\n");
        return rc;
    }

    // $BadClus: "$Bad" becomes one sparse run as long as the new volume.
    for (int k = 0; k < n; ++k) {
        if (!active(targets, k)) continue;
        DriveInfo* t = &targets->tgtDrives[k];
        // The master's record is read again for each target, since the previous round left its own
        // sizes in tCache.
        if (readMftRecord(masterDrive, mStart, &vol, kMftRecordBadClus) != 0) {
            DBG(dbgNtfs, "partNTFS: readSectors Failed\n");
            return NT_READ_ERROR;
        }
        if ((rc = ReadAttribute(tCache, kAttrData, kBadStreamName)) != 0 || !attrInfo.nonResident) {
            DBG(dbgNtfs, "partNTFS: ReadAttribute Failed, error %d\n", rc ? rc : NT_ATTR_ERROR);
            return rc ? rc : NT_ATTR_ERROR;
        }
        DBG(dbgNtfs, "partNTFS: current runInfo is : \n");
        dumpRunInfo();
        // The stream spans the entire volume, so its last VCN and its sizes follow the target's
        // cluster count. The changes stay in runInfo until encodeRunInfo puts them into the
        // record, after the run list has been edited.
        runInfo.endVCN = volClusters[k] - 1;
        runInfo.attrSize = runInfo.allocSpace = vol.clustFact * volClusters[k] * kSectorBytes;
        DBG(dbgNtfs, "partNTFS: Target runInfo is : \n");
        dumpRunInfo();
        if (!modifyRunData(&attrInfo, 0, volClusters[k], 0, kMftRecordBadClus)) {
            DBG(dbgNtfs, "partNTFS: return LCNtoVCN\n");
            return NT_RUNEDIT_ERROR;
        }
        DBG(dbgNtfs, "partNTFS: Copying %ld bytes of attr to tCache at %ld for badclus file\n  SizeOf(tCache) %ld\n",
            static_cast<long>(kRunInfoBytes), static_cast<long>(runOffset), static_cast<long>(kTCacheBytes));
        encodeRunInfo(&runInfo, tCache + runOffset);
        // The record's place comes from the master's layout in vol and the target's own start, as
        // the MFT was copied to the same offset.
        uint64_t lba = mftRecordLba(t, startAddr[k], &vol, kMftRecordBadClus);
        DBG(dbgNtfs, "partNTFS: Writing %d secs of the badclus file to lba %ld\n", recordSectors(&vol),
            static_cast<long>(lba));
        if (writeMftRecord(t, lba, &vol) != 0) return NT_WRITE_ERROR;
    }

    // The dirty flag, in $Volume and its mirror copy.
    if (RixSet.ntfsDirty == 255) {
        DBG(dbgNtfs, "Setting the Dirty bit\n");
        for (int k = 0; k < n; ++k) {
            if (!active(targets, k)) continue;
            DriveInfo* t = &targets->tgtDrives[k];
            if (readMftRecord(masterDrive, mStart, &vol, kMftRecordVolume) != 0) {
                DBG(dbgNtfs, "partNTFS: readSectors Failed (2)\n");
                return NT_READ_ERROR;
            }
            rc = ReadAttribute(tCache, kAttrVolumeInformation, "");
            // The flags are changed through a pointer into tCache, so the value must lie in the
            // record itself and be long enough for the structure.
            if (rc == 0 && (attrInfo.nonResident ||
                            static_cast<uint32_t>(resInfo.dataOffset) + sizeof(VolumeInformationValue) > attrInfo.length))
                rc = NT_ATTR_ERROR;
            if (rc) {
                std::snprintf(lineBuf, sizeof lineBuf, "partNTFS: ReadAttribute Failed with error %d\n", rc);
                DBG(dbgNtfs, "%s", lineBuf);
                return rc;
            }
            auto* info = reinterpret_cast<VolumeInformationValue*>(tCache + attrOffset + resInfo.dataOffset);
            // The bit is added with OR, which keeps the other volume flags.
            putLe16(info->flags, static_cast<uint16_t>(getLe16(info->flags) | kVolumeDirtyFlag));
            uint64_t lba = mftRecordLba(t, startAddr[k], &vol, kMftRecordVolume);
            DBG(dbgNtfs, "partNTFS: Writing %d secs of the $volume file to lba %ld\n", recordSectors(&vol),
                static_cast<long>(lba));
            if (writeMftRecord(t, lba, &vol) != 0) {
                DBG(dbgNtfs, "partNTFS: writeSectors Failed\n");
                return NT_WRITE_ERROR;
            }
            // $Volume is record 3 of the MFT, and the mirror repeats the first records in order.
            // With 2 sectors per record its copy lies 6 sectors into the mirror. Both copies must
            // carry the same flags.
            uint64_t mirror = startAddr[k] + t->s + vol.MFTMirrSector + 3ull * recordSectors(&vol);
            if (writeMftRecord(t, mirror, &vol) != 0) {
                DBG(dbgNtfs, "partNTFS: writeSectors Failed (2)\n");
                return NT_WRITE_ERROR;
            }
        }
    } else {
        DBG(dbgNtfs, "partNTFS: Skipping Dirty bit handling\n");
    }

    // Both boot sectors with the target's heads, hidden and total sectors.
    for (int k = 0; k < n; ++k) {
        if (!active(targets, k)) continue;
        DriveInfo* t = &targets->tgtDrives[k];
        // Each target starts from the master's boot sector again, so no values of the previous
        // target remain in sectorBuf.
        if ((rc = getBPB(masterDrive, mStart, sectorBuf)) != 0) {
            DBG(dbgNtfs, "partNTFS: getBPB Failed\n");
            return rc;
        }
        auto* b = reinterpret_cast<NtfsBootSector*>(sectorBuf);
        const PartitionEntry& tp = t->allPartitions[tindex];
        DBG(dbgNtfs, "partNTFS: Structure heads = %d for target%d\n", t->h, k + 1);
        putLe16(b->numHeads, t->h);
        DBG(dbgNtfs, "partNTFS: Setting heads to %d in BPB\n", t->h);
        // Hidden sectors follow the master's rule: the absolute start when
        // the master's holds its own absolute start, else the entry's start.
        uint64_t masterAbs = mStart + masterDrive->s;
        // A master whose field is 63 but whose volume starts elsewhere on the disk counts from
        // something other than the disk's start, as logical partitions do, so the target gets its
        // own entry's startLBA.
        uint64_t hidden = getLe32(b->hiddenSectors) == masterAbs ? startAddr[k] + t->s : tp.startLBA;
        putLe32(b->hiddenSectors, static_cast<uint32_t>(hidden));
        putLe32(b->reserved20, 0);
        DBG(dbgNtfs, "partNTFS: Structure volume sectors = %ld for target%d\n", static_cast<long>(tp.sizeLBA - 1),
            k + 1);
        // One less than the partition, because NTFS does not count the sector that holds the
        // second boot sector. The cluster count above rests on the same figure.
        putLe64(b->totalSectors, tp.sizeLBA - 1);
        DBG(dbgNtfs, "partNTFS: Setting volume sectors to %ld in BPB\n", static_cast<long>(tp.sizeLBA - 1));
        // The finished sector is built in bootBuf, which the bitmap functions used as a fill
        // pattern before. Both writes below send this one buffer, so the two boot sectors are
        // identical.
        condenseBPB(sectorBuf, bootBuf, kTypeNtfs);
        uint64_t lba = startAddr[k] + t->s;
        for (int i = 0; i < 64; ++i) std::printf("%02X ", bootBuf[i]);
        std::printf("\npartNTFS: Writing bpb to lba %ld, tgtMask=%d, localMask=%d\n", static_cast<long>(lba),
                    targets->tgtMask, localMask);
        if (writeSectors(static_cast<uint32_t>(t->number), lba, 1, bootBuf) != 0) {
            DBG(dbgNtfs, "partNTFS: writeSectors Failed (3)\n");
            return NT_WRITE_ERROR;
        }
        for (int i = 0; i < 64; ++i) std::printf("%02X ", bootBuf[i]);
        // The copy goes to the partition's last sector, directly behind the sectors counted in
        // totalSectors. A failure here returns at once: this target already has its first boot
        // sector, and the targets after it keep what they had.
        if (writeSectors(static_cast<uint32_t>(t->number), lba + tp.sizeLBA - 1, 1, bootBuf) != 0) {
            DBG(dbgNtfs, "partNTFS: writeSectors Failed (4)\n");
            return NT_WRITE_ERROR;
        }
    }
    DBG(dbgNtfs, "partNTFS: out\n");
    return 0;
}

}  // namespace quendral
