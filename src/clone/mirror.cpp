#include "clone/mirror.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <numeric>

#include "stream/progress.h"
#include "stream/stream.h"
#include "drive/sector.h"
#include "panel/cpld.h"
#include "base/debug.h"
#include "base/edition.h"
#include "base/errors.h"
#include "base/helpers.h"
#include "base/progress_sink.h"

namespace quendral {

namespace {

long sl(uint64_t v) { return static_cast<long>(v); }

// Master sectors from one place where a sector of the master and of every
// target taking part begins to the next: 1 when all have one size.
uint64_t commonStep(const DriveInfo* masterDrive, const DriveArray* targets) {
    const uint64_t masterBps = getSectorSize(masterDrive);
    if (masterBps == 0) return 1;
    uint64_t common = masterBps;
    for (int k = 0; k < targets->maxTgts && k < kMaxTargets; ++k)
        if (targetActive(targets, k) && getSectorSize(&targets->tgtDrives[k]))
            common = std::lcm(common, getSectorSize(&targets->tgtDrives[k]));
    return common / masterBps;
}

}  // namespace

int32_t clonePercent(DriveInfo* masterDrive, DriveArray* targets, const RixSetRecord* settings) {
    DBG(dbgCopy, "clonePercent: In\n");
    const uint64_t total = masterDrive->totalSectors;
    const uint64_t f = settings->frontPercent;
    const uint64_t r = settings->rearPercent;

    uint64_t front, back;
    if (f == 100) {
        front = total;
        back = 0;
    } else {
        front = f ? (total / 100) * f + 1 : 0;
        back = r ? (total / 100) * r + 1 : 0;
    }
    // The one sector more never reaches past the master's end.
    front = std::min(front, total);
    back = std::min(back, total);
    DBG(dbgCopy, "Master selected sectors Front portion %ld\n", sl(front));
    DBG(dbgCopy, "Master selected sectors Back portion %ld\n", sl(back));

    // The sizes come from the targets that are present. One whose capacity
    // is unknown, or that is smaller than the master when a rear portion
    // lands at the master's own LBAs, leaves the operation before anything
    // is written; the others are copied.
    const uint64_t masterBytes = getDriveBytes(masterDrive);
    int32_t firstFailure = 0;
    uint64_t availBytes = 0, avail = 0;
    for (int k = 0; k < targets->maxTgts && k < kMaxTargets; ++k) {
        if (!targetActive(targets, k)) continue;
        const DriveInfo* t = &targets->tgtDrives[k];
        int32_t code = 0;
        if (t->totalSectors == UINT64_MAX) {
            DBG(dbgCopy, "clonePercent: undefined error (availSects is ULONG_MAX)");
            code = kErrTargetSizeUnknown;
        } else if (r && getSectorSize(t) * t->totalSectors < masterBytes) {
            DBG(dbgCopy, "clonePercent: Master data does not fit in target");
            code = kErrDataDoesNotFit;
        }
        if (code) {
            dropTarget(targets, k, code);
            if (!firstFailure) firstFailure = code;
            continue;
        }
        if (getSectorSize(t) * t->totalSectors > availBytes) {
            availBytes = getSectorSize(t) * t->totalSectors;
            avail = t->totalSectors;
        }
    }
    if (activeTargetCount(targets) == 0) return firstFailure ? firstFailure : kErrDriveNotDetected;
    for (int k = 1; k <= numTargets && k <= kMaxTargets; ++k)
        DBG(dbgCopy, "Target%d total sectors %ld\n", k, sl(targets->tgtDrives[k - 1].totalSectors));

    // Between drives of other sector sizes a portion begins and ends where
    // a sector of every drive does, so that each target holds the master's
    // bytes at the master's own byte offsets: the front reaches on to
    // that boundary, the rear begins at the one before it.
    const uint64_t masterBps = getSectorSize(masterDrive);
    const uint64_t step = commonStep(masterDrive, targets);
    if (step > 1) {
        if (front < total) front = std::min((front + step - 1) / step * step, total);
        if (back) back = total - (total - back) / step * step;
    }

    // A front portion larger than a target fills that target: the stream
    // retires each target at its own end.
    uint64_t frontBytes = masterBps * front;
    if (frontBytes > availBytes) {
        frontBytes = availBytes;
        DBG(dbgCopy, "Some Targets too small, setting to target size %ld\n", sl(avail));
    }
    front = masterBps ? frontBytes / masterBps : 0;

    sectorsDone = 0;
    sectorsToCopy = front + back;
    cloneStartTime = getSeconds();
    reportProgress(&progressInfo);

    // Once every target has left with its own code, that code ends the copy.
    if (f) {
        const uint64_t starts[kMaxTargets] = {};
        int32_t rc = streamItAllTgts(masterDrive->number, targets, 0, starts, front);
        if (rc) return rc;
        if (int32_t gone = targetsGoneCode(targets)) return gone;
    }
    if (!r) return kOk;
    // The rear lands at the master's own byte offset on every target.
    const uint64_t from = total - back;
    uint64_t starts[kMaxTargets];
    std::fill(std::begin(starts), std::end(starts), from);
    for (int k = 0; k < kMaxTargets; ++k) {
        const uint64_t bps = getSectorSize(&targets->tgtDrives[k]);
        if (targetActive(targets, k) && bps) starts[k] = from * masterBps / bps;
    }
    if (int32_t rc = streamItAllTgts(masterDrive->number, targets, from, starts, back)) return rc;
    return targetsGoneCode(targets);
}

}  // namespace quendral
