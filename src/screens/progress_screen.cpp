#include "screens/progress_screen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bays/power.h"
#include "stream/stream.h"
#include "discovery/devnodes.h"
#include "panel/cpld.h"
#include "panel/font.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "panel/msgbox.h"
#include "panel/text.h"
#include "panel/widgets.h"
#include "platform/platform.h"
#include "screens/clone_now.h"
#include "base/debug.h"
#include "base/errors.h"
#include "base/progress_sink.h"

namespace quendral {

uint16_t autoRunCount = 0;

void resetProgressScreenState() { autoRunCount = 0; }

namespace {

constexpr unsigned kAutoRunPauseSeconds = 15;

constexpr uint64_t kInfoRegion = packRect(2, 104, 125, 113);
constexpr uint64_t kStatusRegion = packRect(0, 117, 127, 127);
constexpr uint64_t kSpeedRegion = packRect(4, 6, 52, 22);
constexpr uint64_t kTimeRegion = packRect(66, 7, 113, 22);
constexpr uint64_t kBarRegion = packRect(1, 103, 126, 114);
constexpr uint64_t kCountsRegion = packRect(10, 74, 116, 85);
constexpr uint64_t kCountsLabel = packRect(11, 75, 116, 83);
constexpr uint64_t kRepairedRegion = packRect(29, 88, 98, 99);
constexpr uint64_t kRepairedLabel = packRect(30, 89, 98, 99);

// A text line of the record: drawn again only when it changed.
void updateLine(char* shown, const char* line, uint64_t region) {
    if (std::strncmp(shown, line, sizeof ProgressInfo{}.statusLine) == 0) return;
    std::snprintf(shown, sizeof ProgressInfo{}.statusLine, "%s", line);
    clearRegion(region, 1);
    if (shown[0]) writeLabel(shown, region, 1);
}

}  // namespace

namespace {

// What the copies' reports show on this unit: the progress screen, and the
// result box when an operation ends. Installed as the program's statics are
// set up, so that every program and test with the screens in it has them.
[[maybe_unused]] const bool progressScreensInstalled =
    (setProgressSink({updateProgressScreen, operation_complete}), true);

}  // namespace

uint8_t updateProgressScreen(ProgressInfo* info) {
    ProgressInfo& shown = shownProgress;
    updateLine(shown.infoLine, info->infoLine, kInfoRegion);
    updateLine(shown.statusLine, info->statusLine, kStatusRegion);
    if (info->speed != shown.speed) {
        shown.speed = info->speed;
        clearRegion(kSpeedRegion, 1);
        drawBigNumber(5, 8, static_cast<int>(static_cast<uint32_t>(info->speed)), 0);
    }
    if (info->etcMin != shown.etcMin || info->etcSec != shown.etcSec) {
        shown.etcMin = info->etcMin;
        shown.etcSec = info->etcSec;
        clearRegion(kTimeRegion, 1);
        drawTimeField(66, 8, info->etcMin, info->etcSec);
    }
    if (info->progress != shown.progress) {
        clearRegion(kBarRegion, 0);
        drawProgressBar(0, 103, 126, info->progress);
        shown.progress = info->progress;
        flushRect(kBarRegion);
    }
    if (RixSet.CloneMode == cmSCAN || RixSet.CloneMode == cmREPAIR) {
        char text[60];
        if (info->badCount != shown.badCount || info->weakCount != shown.weakCount) {
            shown.badCount = info->badCount;
            shown.weakCount = info->weakCount;
            clearRegion(kCountsRegion, 1);
            std::snprintf(text, sizeof text, " BAD: %-3u  WEAK: %-3u", info->badCount, info->weakCount);
            writeLabel(text, kCountsLabel, 1);
        }
        if (RixSet.CloneMode == cmREPAIR && info->repairedCount != shown.repairedCount) {
            shown.repairedCount = info->repairedCount;
            clearRegion(kRepairedRegion, 1);
            std::snprintf(text, sizeof text, "Repaired: %-3u", info->repairedCount);
            writeLabel(text, kRepairedLabel, 1);
        }
    }
    return kScreenClone;
}

namespace {

// The result text with the targets that failed during the operation named
// as the error box names drives, one row for each code: the summary stays
// for the targets that succeeded, and goes when none did. The box's window
// wraps only at its break characters, so each row is ended by a run of
// blanks wider than the row.
std::string resultWithFailures(const char* text) {
    const std::string rowEnd(static_cast<size_t>(rowEndBlanks(kBoxTextRect, 0)), ' ');
    std::string failures;
    uint8_t listed = 0;
    bool anySucceeded = false;
    // Targets left out of the operation (one that could not take the copy)
    // failed as much as those whose writes failed.
    const uint8_t inOperation = static_cast<uint8_t>(tgtDriveArray.tgtMask | droppedTargets);
    for (int k = 1; k <= tgtDriveArray.maxTgts && k <= kMaxTargets; ++k) {
        if (!inTargetMask(inOperation, k - 1)) continue;
        const int32_t code = tgtDriveArray.tgtDrives[k - 1].errorCode;
        if (code == 0) anySucceeded = true;
        if (code == 0 || inTargetMask(listed, k - 1)) continue;
        std::string names;
        for (int j = k; j <= tgtDriveArray.maxTgts && j <= kMaxTargets; ++j) {
            if (!inTargetMask(inOperation, j - 1) || tgtDriveArray.tgtDrives[j - 1].errorCode != code) continue;
            listed |= drvBit[j - 1];
            names += names.empty() ? "" : ", ";
            names += driveNames[j];
        }
        std::string line = names + " - " + errorMessage(code);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        if (!failures.empty()) failures += rowEnd;
        failures += line;
    }
    if (failures.empty()) return text;
    if (!anySucceeded) return failures;
    return std::string(text) + rowEnd + failures;
}

// The targets of this operation that hold written data to flush: those
// in the target set that did not fail.
bool flushedAtEnd(int k) {
    return tgtDriveArray.tgtDrives[k - 1].errorCode == 0 && targetActive(&tgtDriveArray, k - 1);
}

}  // namespace

uint8_t operation_complete(int32_t /*result*/, const char* text) {
    DBG(dbgGeneral, "operation_complete: In\n");
    // Every target's write-back starts at once; the loop below then waits
    // for each in turn.
    for (int k = 1; k <= tgtDriveArray.maxTgts && k <= kMaxTargets; ++k)
        if (flushedAtEnd(k)) startTargetFlush(k);
    uint8_t ledMask = 0;
    for (int k = 1; k <= tgtDriveArray.maxTgts && k <= kMaxTargets; ++k) {
        if (tgtDriveArray.tgtDrives[k - 1].errorCode != 0) {
            DBG(dbgGeneral, "operation_complete: errorCode != SUCCESS - drive %d\n", k);
            continue;
        }
        if (!targetActive(&tgtDriveArray, k - 1)) continue;
        if (int error = finishTargetFlush(k); error != 0) {
            // Data that may not be on the disk: the target failed.
            std::printf("operation_complete: fsync to drive %d Failed\n", k);
            std::fflush(stdout);
            errno = error;
            std::perror("fsync");
            tgtDriveArray.tgtDrives[k - 1].errorCode = kErrWriteFailed;
        } else {
            ledMask |= drvBit[k - 1];
            DBG(dbgGeneral, "operation_complete: fsync'd drive %d\n", k);
        }
    }
    setLEDs(0);
    turnAllDrivesOff(1);
    displaySuccess(resultWithFailures(text).c_str());
    DBG(dbgGeneral, "operation_complete: setLEDs: ledMask = 0x%x\n", ledMask);
    setLEDs(ledMask);

    if (AutoRun) {
        clearDriveStatus();
        ++autoRunCount;
        std::snprintf(msgBuf, sizeof msgBuf, "AutoRun #%d", autoRunCount);
        std::printf("\n\n************** %s ********************\n\n", msgBuf);
        std::fflush(stdout);
        lcdwrite(msgBuf, 1, kBoxTextRect);
        flushScreen();
        drawRect(kBoxFrameRect, 0, 0);
        plat::sleep(kAutoRunPauseSeconds);
        return kScreenClone;
    }

    for (;;) {
        const int key = readKey();
        if (scrollByKey(key, kBoxFrameRect)) continue;
        switch (key) {
        case kKeySelect:
        case kKeyBack: clearDriveStatus(); return kScreenMain;
        case kKeyHelp: return kScreenHelp;
        case kKeySet: clearDriveStatus(); return kScreenSettings;
        case kKeyStart: clearDriveStatus(); return kScreenClone;
        default: break;
        }
    }
}

}  // namespace quendral
