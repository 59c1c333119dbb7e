#include "clone/mirror.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "clone/progress.h"
#include "clone/stream.h"
#include "drive/sector.h"
#include "panel/cpld.h"
#include "screens/progress_screen.h"
#include "startup/debug.h"
#include "startup/entry.h"
#include "startup/errors.h"

namespace quendral {

namespace {

long sl(uint64_t v) { return static_cast<long>(v); }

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

    const DriveInfo* first = &targets->tgtDrives[0];
    const uint64_t avail = first->totalSectors;
    if (avail == UINT64_MAX) {
        DBG(dbgCopy, "clonePercent: undefined error (availSects is ULONG_MAX)");
        return kErrTargetSizeUnknown;
    }
    const uint64_t availBytes = getSectorSize(first) * avail;
    if (r && availBytes < getDriveBytes(masterDrive)) {
        DBG(dbgCopy, "clonePercent: Master data does not fit in target");
        return kErrDataDoesNotFit;
    }
    for (int k = 1; k <= numTargets && k <= kMaxTargets; ++k)
        DBG(dbgCopy, "Target%d total sectors %ld\n", k, sl(targets->tgtDrives[k - 1].totalSectors));

    const uint64_t masterBps = getSectorSize(masterDrive);
    uint64_t frontBytes = masterBps * front;
    if (frontBytes > availBytes) {
        frontBytes = availBytes;
        DBG(dbgCopy, "Some Targets too small, setting to target size %ld\n", sl(avail));
    }
    front = masterBps ? frontBytes / masterBps : 0;

    sectorsDone = 0;
    sectorsToCopy = front + back;
    cloneStartTime = getSeconds();
    updateProgressScreen(&progressInfo);

    if (f) {
        const uint64_t starts[kMaxTargets] = {};
        int32_t rc = streamItAllTgts(masterDrive->number, targets, 0, starts, front);
        if (rc) return rc;
    }
    if (!r) return kOk;
    const uint64_t from = total - back;
    uint64_t starts[kMaxTargets];
    std::fill(std::begin(starts), std::end(starts), from);
    return streamItAllTgts(masterDrive->number, targets, from, starts, back);
}

}  // namespace quendral
