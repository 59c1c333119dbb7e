/*
 * Overwrites targets in several passes, sending one shared buffer to all of them at once.
 * cloneErase fills transferBuffer[0] for each pass and cuts the pass into stages and chunks;
 * writeSectorsFast gives each chunk to one writer thread per target and takes failed targets out
 * of the mask. The two communicate through targets->tgtMask, which cloneErase narrows before a
 * stage and compares with its own copy afterwards. Drive, localMask and the progress counters are
 * shared state as well, so two erases cannot run side by side.
 */
#include "clone/erase.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clone/progress.h"
#include "clone/stream.h"
#include "discovery/devnodes.h"
#include "drive/buffers.h"
#include "drive/scsi.h"
#include "ondisk/byte_order.h"
#include "panel/cpld.h"
#include "panel/keypad.h"
#include "startup/debug.h"
#include "startup/helpers.h"
#include "startup/errors.h"
#include "startup/progress_sink.h"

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
    // A mask of -1 marks a slot without a writer. All slots are cleared first, because the loops
    // below would take a value left by an earlier call for a started thread.
    for (int k = 0; k < positions; ++k) Drive[k + 1].mask = -1;
    for (int k = 0; k < positions; ++k) {
        if (!inTargetMask(localMask, k)) continue;
        StreamDrive& d = Drive[k + 1];
        d.number = k + 1;
        // A negative count becomes 0; cast directly to uint64_t it would turn into a huge length.
        d.CurXfrSz = static_cast<uint64_t>(std::max(count, 0));
        d.startLBA = tStart[k];
        d.endLBA = tStart[k] + d.CurXfrSz;
        d.mask = 1 << (k + 1);
        d.fd = vnode[k + 1].fd;
        d.buffer = const_cast<uint8_t*>(buffer);
        d.result = 0;
        if (!startTransfer(k + 1, targetWriteThread, &d)) {
            std::perror("pthread_create");
            std::printf("write pthread_create Failed for (p=%d) Target %d\n", k, k + 1);
            // This slot has no thread to wait for, but the writers started before it are still
            // waited for below.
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
    // The caller learns which targets dropped out by comparing this mask with the one it set
    // before the call.
    targets->tgtMask = localMask;
    if (!anyTarget(targets, localMask)) return kErrNoTargetLeft;
    return rc;
}

// Each pass runs in stages, because the targets may differ in size: a stage writes to all targets
// still in the pass up to the end of the smallest, which then sits out the rest of that pass. With
// 20000 and 50000 sectors, stage one writes chunks of 16384 and 3616 to both, and stage two writes
// 16384 and 13616 to the larger alone.
int32_t cloneErase(DriveInfo* masterDrive, DriveArray* targets, const uint64_t* tStart, uint32_t /*unused1*/,
                   uint32_t /*unused2*/, const RixSetRecord* settings) {
    DBG(dbgCopy, "cloneErase: In\n");
    DBG(dbgCopy, "cloneErase: tgtDriveArray.maxTgts = %d\n", targets->maxTgts);
    int countdown = kFirstKeyCountdown;
    setLEDs(0);
    initAllDrivesInfo(masterDrive, targets);
    uint8_t* pattern = transferBuffer[0];
    if (!pattern) return kErrNoBuffers;

    const uint8_t saved = targets->tgtMask;
    uint8_t remaining = saved;
    const int positions = positionsOf(targets);
    const int n = settings->passes;
    const int passes = 2 * n + 1;
    uint64_t wipeSize[8] = {};
    uint64_t mycount = 0;
    uint64_t stageEnd = 0;
    int32_t lastResult = kOk;

    // The masks shrink while the erase runs; the caller gets back the set it passed in, including
    // targets that failed.
    auto restore = [&]() {
        targets->tgtMask = saved;
        localMask = saved;
    };

    for (int p = 0; p < passes; ++p) {
        std::snprintf(progressInfo.statusLine, sizeof progressInfo.statusLine, "Wiping tgts-Pass %d/%d", p + 1,
                      passes);
        reportProgress(&progressInfo);
        fillErasePattern(pattern, p, passes, settings->fillValue);
        // Seven copies of the first MiB fill the 8 MiB chunk, so even the random fill is generated
        // just once per pass.
        for (uint64_t at = kErasePatternBytes; at < kEraseChunkBytes; at += kErasePatternBytes)
            std::memcpy(pattern + at, pattern, kErasePatternBytes);

        uint8_t passSet = targets->tgtMask;
        for (int k = 0; k < positions; ++k) {
            if (!inTargetMask(passSet, k)) continue;
            uint64_t total = targets->tgtDrives[k].totalSectors;
            wipeSize[k] = total > tStart[k] ? total - tStart[k] : 0;
            DBG(dbgCopy, "cloneErase: wipeSize[%d] = %lu\n", k, ul(wipeSize[k]));
        }
        uint64_t sectorsWiped = 0;
        progressInfo.startTime = getSeconds();

        // Every stage retires at least its smallest target, so one stage per remaining target is
        // enough. Targets of equal size leave one by one, the later ones in stages that write
        // nothing.
        int stages = 0;
        for (int k = 0; k < positions; ++k)
            if (inTargetMask(remaining, k)) ++stages;
        for (int stage = 0; stage < stages && anyTarget(targets, passSet); ++stage) {
            // Finished targets must be out of the mask here, or the next chunks would be written
            // past their end.
            targets->tgtMask = passSet;
            uint32_t minIdx = 0, maxIdx = 0;
            ulMinMax5(wipeSize, passSet, &minIdx, &maxIdx);
            stageEnd = wipeSize[minIdx];
            if (p == 0 && stage == 0) {
                // sectorsDone grows once per chunk however many targets take it, so the total
                // follows the largest target alone. Above 7 for N and 200000000 sectors, 15 passes
                // are counted: N = 10 gives 15 instead of 21.
                uint64_t total = wipeSize[maxIdx];
                bool allCounted = n <= kPassesCountedUpTo || total <= kLargeTargetSectors;
                sectorsToCopy = total * static_cast<uint64_t>(allCounted ? passes : kMaxPassesCounted);
                sectorsDone = 0;
                cloneStartTime = getSeconds();
            }
            DBG(dbgCopy, "sectorsToWipe=%ld, wipeSize[%d]=%ld, sectorsWiped=%ld\n", static_cast<long>(stageEnd),
                minIdx, static_cast<long>(wipeSize[minIdx]), static_cast<long>(sectorsWiped));
            DBG(dbgCopy, "sectorsToCopy = %ld\n", static_cast<long>(sectorsToCopy));

            while (sectorsWiped < stageEnd) {
                auto chunk = static_cast<int32_t>(std::min(kEraseChunkSectors, stageEnd - sectorsWiped));
                // The countdown runs on across stages and passes. Keys are read between chunks, so
                // an abort never interrupts a write.
                if (--countdown == 0) {
                    int key = readKey();
                    // Adding 2 modulo 3 steps one page back without going negative: page 0 becomes
                    // page 2.
                    if (key == kKeyUp) statusPage = static_cast<uint8_t>((statusPage + 2) % 3);
                    else if (key == kKeyDown) statusPage = static_cast<uint8_t>((statusPage + 1) % 3);
                    else if (key == kKeyStart) {
                        restore();
                        return kErrAborted;
                    }
                    blinkLeds(0);
                    updateProgress(0);
                    countdown = kKeyEveryChunks;
                }
                uint64_t starts[8] = {};
                for (int k = 0; k < positions; ++k) starts[k] = tStart[k] + sectorsWiped;
                lastResult = writeSectorsFast(targets, starts, chunk, pattern);
                ++mycount;
                // This speaks only for the current stage. With remaining 0b011 and passSet 0b010,
                // a failure of target 2 still leaves 0b001 for the next pass.
                if (lastResult == kErrNoTargetLeft) {
                    DBG(dbgCopy, "cloneErase: No Target Drives present");
                    // Only the end of the erase when no target is left at
                    // all: smaller targets still take their later passes.
                    if (!anyTarget(targets, remaining & ~(passSet & ~targets->tgtMask))) {
                        targets->tgtMask = saved;
                        return kErrNoTargetLeft;
                    }
                    // The failure is not lost: writeSectorsFast stored an errorCode for the
                    // target, which the loop after the passes picks up.
                    lastResult = kOk;
                    break;
                }
                sectorsWiped += static_cast<uint64_t>(chunk);
                sectorsDone += static_cast<uint64_t>(chunk);
            }
            const uint8_t failed = static_cast<uint8_t>(passSet & ~targets->tgtMask);
            remaining = static_cast<uint8_t>(remaining & ~failed);
            targets->tgtMask = remaining;
            // A failed target leaves the whole erase, while the smallest one leaves only this
            // pass: it stays in remaining, from which the next passSet is taken.
            passSet = static_cast<uint8_t>(passSet & ~failed & ~drvBit[minIdx]);
            DBG(dbgCopy, "cloneErase: 1.- mycount = %lu\n", ul(mycount));
            DBG(dbgCopy, "cloneErase: 2.- mycount = %lu\n", ul(mycount));
        }
        progressInfo.endTime = getSeconds();
        DBG(dbgCopy, "cloneErase: 3.- mycount = %lu\n", ul(mycount));
    }
    DBG(dbgCopy, "cloneErase: 4.- mycount = %lu\n", ul(mycount));
    restore();

    int32_t result = lastResult;
    // One failed target makes the result an error even when the others took every pass; the lowest
    // position decides which code is returned.
    for (int k = 0; result == kOk && k < positions; ++k)
        if (inTargetMask(saved, k) && targets->tgtDrives[k].errorCode != 0) result = targets->tgtDrives[k].errorCode;

    // startTime is set anew in every pass and stageEnd in every stage, so these figures describe
    // the last pass. An et of 125 prints as 2:05.
    uint64_t et = progressInfo.endTime - progressInfo.startTime;
    std::printf("Total elapsed time = %4lu:%02lu Minutes\n", ul(et / 60), ul(et % 60));
    std::printf("et = %10lu secs, sectorsToWipe = %lu\n", ul(et), ul(stageEnd));
    std::printf("Average Speed = %10.0lf MB/min\n", static_cast<double>(averageMibPerMinute(stageEnd, et)));
    return result;
}

}  // namespace quendral
