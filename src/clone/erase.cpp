#include "clone/erase.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "stream/progress.h"
#include "stream/stream.h"
#include "discovery/devnodes.h"
#include "drive/buffers.h"
#include "drive/sector.h"
#include "drive/scsi.h"
#include "ondisk/byte_order.h"
#include "panel/cpld.h"
#include "platform/platform.h"
#include "base/debug.h"
#include "base/helpers.h"
#include "base/errors.h"
#include "base/progress_sink.h"

namespace quendral {

namespace {

// Keys are read before the second chunk and then after every 32 MiB, as
// often as 32 chunks of 1 MiB would have them read.
constexpr int kFirstKeyCountdown = 2;
// 32 MiB in chunks of 8 MiB gives one key read every 4 chunks.
constexpr int kKeyEveryChunks = static_cast<int>(32 * kErasePatternBytes / kEraseChunkBytes);
static_assert(kEraseChunkBytes <= kTransferBufferBytes);
constexpr int kMaxPassesCounted = 15;
constexpr int kPassesCountedUpTo = 7;
constexpr uint64_t kLargeTargetSectors = 200000000;

// Fill bytes of the last pass by the settings' fill value (0 to 2; 3 is
// random words). A damaged settings file's other values give zeros.
constexpr uint8_t kFillBytes[3] = {0x00, 0xFF, 0xF6};
constexpr uint8_t kFillRandom = 3;

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

// The cap keeps a larger maxTgts from driving the loops past kMaxTargets.
int positionsOf(const DriveArray* targets) { return std::min<int>(targets->maxTgts, kMaxTargets); }

bool anyTarget(const DriveArray* targets, uint8_t mask) {
    for (int k = 0; k < positionsOf(targets); ++k)
        if (inTargetMask(mask, k)) return true;
    return false;
}

// A target's extent in the erase's 512-byte units: all its bytes, the
// last unit of a drive whose bytes are no whole number of them included.
uint64_t eraseUnits(const DriveInfo* t) {
    const uint64_t bps = getSectorSize(t);
    if (bps == 512 || bps == 0) return t->totalSectors;
    const uint64_t bytes = t->totalSectors > UINT64_MAX / bps ? UINT64_MAX : t->totalSectors * bps;
    return bytes / 512 + (bytes % 512 ? 1 : 0);
}

// The pattern file the sg_dd writers read: the bytes of buffer, repeated
// up to fileBytes for the sectors a unit range begins or ends inside of.
bool writePatternFile(const char* path, const uint8_t* buffer, uint64_t bytes, uint64_t fileBytes) {
    plat::unlink(path);
    const int fd = plat::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (uint64_t done = 0; ok && done < fileBytes;) {
        const uint64_t at = done % bytes;
        const auto n = static_cast<size_t>(std::min(bytes - at, fileBytes - done));
        const ssize_t w = plat::write(fd, buffer + at, n);
        ok = w > 0;
        if (ok) done += static_cast<uint64_t>(w);
    }
    return plat::close(fd) == 0 && ok;
}

// Target k's record for the sg_dd path: the units [start, start + count)
// as whole sectors of its own size, never past its last sector. The
// sector a unit range begins inside of is written again (it already holds
// this pass's pattern), the one it ends inside of is written whole.
void setUpDdWrite(StreamDrive& d, const DriveInfo* t, uint64_t start, uint64_t count, const char* file) {
    const uint64_t bps = getSectorSize(t);
    const uint64_t driveBytes = t->totalSectors > UINT64_MAX / bps ? UINT64_MAX : t->totalSectors * bps;
    const uint64_t from = std::min(start * 512, driveBytes);
    const uint64_t to = std::min((start + count) * 512, driveBytes);
    const uint64_t first = from / bps, end = (to + bps - 1) / bps;
    d.bytesPerSector = bps;
    d.multiBlkStartOffset = first * bps;
    d.xferBytes = end > first ? (end - first) * bps : 0;
    d.ramdiskFile = file;
}

bool takesDdPath(const DriveInfo* t) {
    const uint64_t bps = getSectorSize(t);
    return bps != 512 && bps != 0;
}

}  // namespace

// Passes before the last alternate 0x00 and 0xFF by pass number, and the last takes the chosen
// fill. Three passes give 0x00, 0xFF, then the fill; a single pass writes the fill alone.
void fillErasePattern(uint8_t* pattern, int pass, int passes, uint8_t fillValue) {
    if (pass != passes - 1) {
        std::memset(pattern, pass % 2 ? 0xFF : 0x00, kErasePatternBytes);
        return;
    }
    if (fillValue == kFillRandom) {
        for (uint32_t i = 0; i < kErasePatternBytes; i += 2) {
            unsigned a = static_cast<unsigned>(std::rand());
            unsigned b = static_cast<unsigned>(std::rand());
            // rand() is only guaranteed to give 15 bits, so the first call supplies the upper 15
            // bits of the word and the second its lowest bit.
            auto word = static_cast<uint16_t>(2 * a + (b % 2));
            putLe16(pattern + i, word);
        }
        return;
    }
    std::memset(pattern, fillValue < kFillRandom ? kFillBytes[fillValue] : 0x00, kErasePatternBytes);
}

int32_t writeSectorsFast(DriveArray* targets, const uint64_t* tStart, int32_t count, const uint8_t* buffer) {
    localMask = targets->tgtMask;
    const int positions = positionsOf(targets);
    int32_t rc = kOk;
    for (int k = 0; k < positions; ++k) Drive[k + 1].mask = -1;
    // Targets whose sectors are not 512 bytes take the sg_dd path, from a
    // file that holds the buffer.
    const uint64_t bytes = static_cast<uint64_t>(std::max(count, 0)) * 512;
    const char* file = ramdiskBufName[0];
    uint64_t widest = 0;
    for (int k = 0; k < positions; ++k)
        if (inTargetMask(localMask, k) && takesDdPath(&targets->tgtDrives[k]))
            widest = std::max(widest, getSectorSize(&targets->tgtDrives[k]));
    const bool ddFailed =
        widest != 0 && bytes != 0 && (!file || !writePatternFile(file, buffer, bytes, bytes + 2 * widest));
    if (ddFailed) std::perror("writeSectorsFast: pattern file");
    for (int k = 0; k < positions; ++k) {
        if (!inTargetMask(localMask, k)) continue;
        StreamDrive& d = Drive[k + 1];
        d.number = k + 1;
        d.CurXfrSz = static_cast<uint64_t>(std::max(count, 0));
        d.startLBA = tStart[k];
        d.endLBA = tStart[k] + d.CurXfrSz;
        d.mask = 1 << (k + 1);
        d.fd = vnode[k + 1].fd;
        d.buffer = const_cast<uint8_t*>(buffer);
        d.result = 0;
        const DriveInfo* t = &targets->tgtDrives[k];
        const bool dd = takesDdPath(t);
        if (dd) setUpDdWrite(d, t, tStart[k], d.CurXfrSz, file);
        if (dd && ddFailed) {
            // Nothing to write from: the target's write failed.
            d.result = kErrWriteFailed;
            continue;
        }
        if (!startTransfer(k + 1, dd ? targetWriteDdThread : targetWriteThread, &d)) {
            std::perror("pthread_create");
            std::printf("write pthread_create Failed for (p=%d) Target %d\n", k, k + 1);
            d.mask = -1;
            rc = kErrThreadNotCreated;
            break;
        }
    }
    for (int k = 0; k < positions; ++k)
        if (Drive[k + 1].mask != -1) finishTransfer(k + 1);
    for (int k = 0; k < positions; ++k) {
        StreamDrive& d = Drive[k + 1];
        if (d.mask == -1) continue;
        if (d.result != 0) {
            targets->tgtDrives[k].errorCode = kErrWriteFailed;
            d.mask = -1;
            localMask = static_cast<uint8_t>(localMask & ~drvBit[k]);
        } else if (d.startLBA >= d.endLBA) {
            d.mask = -1;
            localMask = static_cast<uint8_t>(localMask & ~drvBit[k]);
            std::printf("Target %d Done. Retiring...\n", k + 1);
        }
    }
    targets->tgtMask = localMask;
    if (!anyTarget(targets, localMask)) return kErrNoTargetLeft;
    return rc;
}

namespace {

// One erase: the state its passes and stages share.
struct Erase {
    DriveArray* targets;
    const uint64_t* tStart;
    uint8_t* pattern;
    uint8_t saved;              // the target set at the start, restored on every way out
    uint8_t remaining;          // the targets that have not failed
    int positions;
    int n;                      // the passes setting: 2n+1 passes
    int passes;
    uint8_t passSet = 0;        // the targets still to be written in this pass
    uint64_t wipeSize[8] = {};
    uint64_t sectorsWiped = 0;  // in this pass
    uint64_t stageEnd = 0;
    uint64_t mycount = 0;       // chunks written
    int32_t lastResult = kOk;
    int countdown = kFirstKeyCountdown;
};

// The stage could not go on: no target of the pass is left, but others
// still take their later passes.
constexpr int32_t kStageCut = -1;

void restoreTargetSet(Erase& e) {
    e.targets->tgtMask = e.saved;
    localMask = e.saved;
}

// Pass p's status line, its pattern laid out over a whole chunk, and what
// each target of the pass has to take.
void startPass(Erase& e, int p, uint8_t fillValue) {
    std::snprintf(progressInfo.statusLine, sizeof progressInfo.statusLine, "Wiping tgts-Pass %d/%d", p + 1, e.passes);
    reportProgress(&progressInfo);
    fillErasePattern(e.pattern, p, e.passes, fillValue);
    for (uint64_t at = kErasePatternBytes; at < kEraseChunkBytes; at += kErasePatternBytes)
        std::memcpy(e.pattern + at, e.pattern, kErasePatternBytes);
    e.passSet = e.targets->tgtMask;
    for (int k = 0; k < e.positions; ++k) {
        if (!inTargetMask(e.passSet, k)) continue;
        uint64_t total = eraseUnits(&e.targets->tgtDrives[k]);
        e.wipeSize[k] = total > e.tStart[k] ? total - e.tStart[k] : 0;
        DBG(dbgCopy, "cloneErase: wipeSize[%d] = %lu\n", k, ul(e.wipeSize[k]));
    }
    e.sectorsWiped = 0;
    progressInfo.startTime = getSeconds();
}

// A stage ends where the smallest target of the pass ends; the first
// stage of the erase sets the progress total. The smallest's position.
uint32_t startStage(Erase& e, bool first) {
    e.targets->tgtMask = e.passSet;
    uint32_t minIdx = 0, maxIdx = 0;
    ulMinMax5(e.wipeSize, e.passSet, &minIdx, &maxIdx);
    e.stageEnd = e.wipeSize[minIdx];
    if (first) {
        uint64_t total = e.wipeSize[maxIdx];
        bool allCounted = e.n <= kPassesCountedUpTo || total <= kLargeTargetSectors;
        sectorsToCopy = total * static_cast<uint64_t>(allCounted ? e.passes : kMaxPassesCounted);
        sectorsDone = 0;
        cloneStartTime = getSeconds();
    }
    DBG(dbgCopy, "sectorsToWipe=%ld, wipeSize[%d]=%ld, sectorsWiped=%ld\n", static_cast<long>(e.stageEnd), minIdx,
        static_cast<long>(e.wipeSize[minIdx]), static_cast<long>(e.sectorsWiped));
    DBG(dbgCopy, "sectorsToCopy = %ld\n", static_cast<long>(sectorsToCopy));
    return minIdx;
}

// Keys, LEDs and progress, before the second chunk and then every 32 MiB:
// true when START was pressed.
bool startPressedBeforeChunk(Erase& e) {
    if (--e.countdown != 0) return false;
    if (readCopyKeys()) return true;
    blinkLeds(0);
    updateProgress(0);
    e.countdown = kKeyEveryChunks;
    return false;
}

// One chunk to every target of the stage, each at its own start plus what
// the pass has wiped. 0, or kStageCut / 123 when no target of the stage is
// left.
int32_t writeChunk(Erase& e, int32_t chunk) {
    uint64_t starts[8] = {};
    for (int k = 0; k < e.positions; ++k) starts[k] = e.tStart[k] + e.sectorsWiped;
    e.lastResult = writeSectorsFast(e.targets, starts, chunk, e.pattern);
    ++e.mycount;
    if (e.lastResult != kErrNoTargetLeft) return kOk;
    DBG(dbgCopy, "cloneErase: No Target Drives present");
    // Only the end of the erase when no target is left at all: smaller
    // targets still take their later passes.
    if (!anyTarget(e.targets, e.remaining & ~(e.passSet & ~e.targets->tgtMask))) {
        e.targets->tgtMask = e.saved;
        return kErrNoTargetLeft;
    }
    e.lastResult = kOk;
    return kStageCut;
}

// Writes the stage in chunks: 0 (also when the stage was cut), 1 after
// START, or 123.
int32_t writeStage(Erase& e) {
    while (e.sectorsWiped < e.stageEnd) {
        auto chunk = static_cast<int32_t>(std::min(kEraseChunkSectors, e.stageEnd - e.sectorsWiped));
        if (startPressedBeforeChunk(e)) {
            restoreTargetSet(e);
            return kErrAborted;
        }
        int32_t rc = writeChunk(e, chunk);
        if (rc == kStageCut) break;
        if (rc != kOk) return rc;
        e.sectorsWiped += static_cast<uint64_t>(chunk);
        sectorsDone += static_cast<uint64_t>(chunk);
    }
    return kOk;
}

// After a stage the failed targets leave the erase, and the smallest
// target, now erased to its end, the pass.
void endStage(Erase& e, uint32_t minIdx) {
    const uint8_t failed = static_cast<uint8_t>(e.passSet & ~e.targets->tgtMask);
    e.remaining = static_cast<uint8_t>(e.remaining & ~failed);
    e.targets->tgtMask = e.remaining;
    e.passSet = static_cast<uint8_t>(e.passSet & ~failed & ~drvBit[minIdx]);
    DBG(dbgCopy, "cloneErase: 1.- mycount = %lu\n", ul(e.mycount));
    DBG(dbgCopy, "cloneErase: 2.- mycount = %lu\n", ul(e.mycount));
}

// Pass p: one stage per target still in the erase. 0, 1 or 123.
int32_t erasePass(Erase& e, int p, uint8_t fillValue) {
    startPass(e, p, fillValue);
    int stages = 0;
    for (int k = 0; k < e.positions; ++k)
        if (inTargetMask(e.remaining, k)) ++stages;
    for (int stage = 0; stage < stages && anyTarget(e.targets, e.passSet); ++stage) {
        uint32_t minIdx = startStage(e, p == 0 && stage == 0);
        if (int32_t rc = writeStage(e); rc != kOk) return rc;
        endStage(e, minIdx);
    }
    progressInfo.endTime = getSeconds();
    DBG(dbgCopy, "cloneErase: 3.- mycount = %lu\n", ul(e.mycount));
    return kOk;
}

// The last chunk's failure, else the first failed target's code, else 0.
int32_t eraseResult(const Erase& e) {
    int32_t result = e.lastResult;
    for (int k = 0; result == kOk && k < e.positions; ++k)
        if (inTargetMask(e.saved, k) && e.targets->tgtDrives[k].errorCode != 0)
            result = e.targets->tgtDrives[k].errorCode;
    return result;
}

// The last pass's timing lines on the console.
void printEraseTiming(const Erase& e) {
    uint64_t et = progressInfo.endTime - progressInfo.startTime;
    std::printf("Total elapsed time = %4lu:%02lu Minutes\n", ul(et / 60), ul(et % 60));
    std::printf("et = %10lu secs, sectorsToWipe = %lu\n", ul(et), ul(e.stageEnd));
    std::printf("Average Speed = %10.0lf MB/min\n", static_cast<double>(averageMibPerMinute(e.stageEnd, et)));
}

}  // namespace

int32_t cloneErase(DriveInfo* masterDrive, DriveArray* targets, const uint64_t* tStart, uint32_t /*unused1*/,
                   uint32_t /*unused2*/, const RixSetRecord* settings) {
    DBG(dbgCopy, "cloneErase: In\n");
    DBG(dbgCopy, "cloneErase: tgtDriveArray.maxTgts = %d\n", targets->maxTgts);
    setLEDs(0);
    initAllDrivesInfo(masterDrive, targets);
    uint8_t* pattern = transferBuffer[0];
    if (!pattern) return kErrNoBuffers;

    Erase e{targets, tStart, pattern, targets->tgtMask, targets->tgtMask, positionsOf(targets), settings->passes,
            2 * settings->passes + 1};
    for (int p = 0; p < e.passes; ++p)
        if (int32_t rc = erasePass(e, p, settings->fillValue); rc != kOk) return rc;
    DBG(dbgCopy, "cloneErase: 4.- mycount = %lu\n", ul(e.mycount));
    restoreTargetSet(e);
    const int32_t result = eraseResult(e);
    printEraseTiming(e);
    return result;
}

}  // namespace quendral
