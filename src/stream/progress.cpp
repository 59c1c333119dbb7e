#include "stream/progress.h"

#include <cstdio>

#include "panel/cpld.h"
#include "panel/font.h"
#include "panel/widgets.h"
#include "base/helpers.h"
#include "base/progress_sink.h"
#include "base/records.h"

namespace quendral {

uint64_t sectorsToCopy;
uint64_t sectorsDone;
uint64_t cloneStartTime;
uint64_t lastProgressTime;
uint64_t lastSectorsDone;
uint64_t skippedSectors;
uint64_t totalData;
uint8_t cleverActive = 0;

// The counters as the program starts; resetProgress below is the start of
// one operation.
void resetProgressState() {
    sectorsToCopy = sectorsDone = 0;
    cloneStartTime = lastProgressTime = 0;
    lastSectorsDone = skippedSectors = 0;
    totalData = 0;
    cleverActive = 0;
}

void resetProgress() {
    clearProgressInfo(&progressInfo);
    progressInfo.etcMin = progressInfo.etcSec = kNoTimeEstimate;
    invalidateShownProgress(&shownProgress);
    cloneStartTime = 0;
    sectorsDone = 0;
    lastProgressTime = 0;
    lastSectorsDone = 0;
    skippedSectors = 0;
}

void updateProgress(uint8_t animate) {
    uint64_t now = getSeconds();
    if (animate && cleverActive) tickBusyAnimation(busyFrame);
    if (now - lastProgressTime <= 2) return;

    blinkLeds(0);
    uint64_t percent = sectorsDone / ((sectorsToCopy + 100) / 100);
    progressInfo.progress = static_cast<uint8_t>(percent > 100 ? 100 : percent);

    uint64_t rate = 0;
    if (cloneStartTime == now) {
        progressInfo.speed = 0;
    } else {
        rate = sectorsDone / (now - cloneStartTime);
        progressInfo.speed = static_cast<uint64_t>(static_cast<double>(rate) * 15.0 / 512.0);
    }
    if (sectorsDone > sectorsToCopy) {
        progressInfo.etcMin = progressInfo.etcSec = 0;
    } else if (rate == 0) {
        // Nothing measured yet: the whole total over a rate of nothing is
        // no estimate.
        progressInfo.etcMin = progressInfo.etcSec = kNoTimeEstimate;
    } else {
        uint64_t seconds = (sectorsToCopy - sectorsDone) / (rate + 1);
        if (seconds / 60 > kLongestTimeEstimate) {
            progressInfo.etcMin = kLongestTimeEstimate;
            progressInfo.etcSec = 59;
        } else {
            progressInfo.etcMin = static_cast<uint32_t>(seconds / 60);
            progressInfo.etcSec = static_cast<uint32_t>(seconds % 60);
        }
    }
    lastProgressTime = now;
    lastSectorsDone = sectorsDone;

    reportProgress(&progressInfo);
    if (progressInfo.etcMin == kNoTimeEstimate)
        std::printf("speed : %lu, progress : %u, ETC : --:--\n", static_cast<unsigned long>(progressInfo.speed),
                    static_cast<unsigned>(progressInfo.progress));
    else
        std::printf("speed : %lu, progress : %u, ETC : %02u:%02u\n", static_cast<unsigned long>(progressInfo.speed),
                    static_cast<unsigned>(progressInfo.progress), progressInfo.etcMin, progressInfo.etcSec);
}

void setStatus(const char* text, bool redraw) {
    std::snprintf(progressInfo.statusLine, sizeof progressInfo.statusLine, "%s%c", text, kChEllipsis);
    if (redraw) reportProgress(&progressInfo);
}

}  // namespace quendral
