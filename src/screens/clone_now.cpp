// The clone-now screen: sums up the settings, asks for START and runs the
// operation. Once it has asked, the next arrival starts at once; the
// auto-repeat mode makes every arrival start at once.
#include "screens/clone_now.h"

#include <cstdio>
#include <cstring>

#include "clone/operation.h"
#include "panel/cpld.h"
#include "panel/font.h"
#include "panel/help.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "panel/text.h"
#include "panel/widgets.h"
#include "screens/progress_screen.h"
#include "screens/screens.h"
#include "screens/selection_lists.h"
#include "base/debug.h"

namespace quendral {

uint32_t secondPass = 0;
uint8_t AutoRun = 0;

void resetCloneNowState() {
    secondPass = 0;
    AutoRun = 0;
}

namespace {

constexpr uint8_t kHelpCloneNow = 8;

constexpr uint64_t kBottomLine = packRect(0, 117, 127, 127);

constexpr const char* kModeNames[7] = {"Clever", " %", "Select", "Master Mgr", "ScrubPass", "Scan", "Repair"};
constexpr const char* kLbaNames[8] = {"LBA", "LARGE", "LBA 8.5", "LARGE 8.5", "LBA-1", "LBA-2", "LRG-1", "LRG-2"};
constexpr const char* kOnErrorNames[5] = {"Abort", "Skip", "Retry", "Recover", "None"};
constexpr const char* kScanNames[2] = {"FAST", "THOROUGH"};

template <size_t N>
const char* nameOf(const char* const (&table)[N], uint8_t value) {
    return value < N ? table[value] : "?";
}

void append(char* out, size_t size, const char* text) {
    const size_t used = std::strlen(out);
    if (used + 1 < size) std::snprintf(out + used, size - used, "%s", text);
}

void drawCloneNowPicture() {
    drawRect(packRect(1, 1, 62, 42), 0, 0);
    writeLabel("MB/min", packRect(14, 30, 61, 41), 0);
    drawRect(packRect(64, 1, 126, 42), 0, 0);
    for (int y = 46; y <= 100; y += 2) drawLine(0, y, 127, y, 1, 1);
    drawLine(0, 115, 127, 115, 1, 0);
}

// The screen as it asks for START: the picture, the prompt, the fields at
// nothing and the status line of the settings. What the progress fields
// showed went with the picture drawn afresh.
void drawCloneNowScreen() {
    reset_screen(0);
    drawCloneNowPicture();
    writeLabel("Hit Start/Stop to begin\x03", kBottomLine, 1);
    drawBigNumber(5, 8, 0, 0);
    minutesLabelShown = 2;   // the fresh picture has neither label yet
    drawTimeField(66, 8, 0, 0);

    char status[100];
    buildCloneStatusLine(RixSet, status, sizeof status);
    writeCloneStatusLine(status);
    flushScreen();
    invalidateShownProgress(&shownProgress);
}

// The operation begins: the progress fields over the picture, the prompt
// gone.
void showProgressFields() {
    updateProgressScreen(&progressInfo);
    clearRegion(kBottomLine, 1);
}

// Whether this arrival comes back from the help screen left by SELECT,
// BACK or HELP (its START and SET go on as from any other screen).
bool backFromHelp() {
    return previousScreen == kScreenHelp &&
           (helpExitKey == kKeySelect || helpExitKey == kKeyBack || helpExitKey == kKeyHelp);
}

uint8_t runOperation() {
    helpTopic = kHelpCloneNow;
    helpReturn = kScreenClone;
    const uint8_t next = CloneNow(&RixSet, &master, &tgtDriveArray);
    DBG(dbgGeneral, "setCloneNowScreen: CloneNow (ret = %d)\n", next);
    statusPage = 0;
    return next;
}

// Runs the Master Manager lists until the choice is complete (0) or the
// screen is left (the next screen number). The operation starts only with
// a source and a destination chosen; every other way out lets the drives go.
uint8_t runMasterManagerLists() {
    DBG(dbgGeneral, "setCloneNowScreen: CloneMode is cmMASTERMANAGER\n");
    DBG(dbgGeneral, "setCloneNowScreen: Call setSelectiveScreen\n");
    uint8_t list = kShowMmgrSource;
    for (;;) {
        uint8_t result = setSelectiveScreen(list);
        if (result == kScreenHelp) {
            const uint8_t from = helpReturn;
            result = showHelp(helpTopic, "", 0, helpReturn);
            if (result == kScreenSettings) {
                releaseListDrives();
                return kScreenSettings;
            }
            // The list's busy box kept the screen beneath it, the one the
            // copy runs over: it comes back in place of the help text, for
            // the copy or for the list's next busy box to keep again.
            restoreScreen();
            if (result == kScreenClone) {
                if (masterManagerChoiceMade()) return 0;
                // START on the help screen before the choice is complete:
                // back to the list the help was asked from.
                result = from;
            }
            list = result;
        } else if (result == kScreenSettings || result == kScreenMain) {
            releaseListDrives();
            return result;
        } else if (result == kScreenClone) {
            if (masterManagerChoiceMade()) return 0;
            // START on an error box inside the lists: the clone-now screen
            // asks again.
            releaseListDrives();
            return kScreenClone;
        } else {
            list = result == kScreenDestinationBack ? kShowMmgrSource : result;
        }
        DBG(dbgGeneral, "setCloneNowScreen: Call setSelectiveScreen\n");
    }
}

}  // namespace

size_t buildCloneStatusLine(const RixSetRecord& set, char* out, size_t size) {
    char number[8];
    out[0] = 0;
    if (set.CloneMode == cmMIRROR) {
        std::snprintf(number, sizeof number, "%u", set.frontPercent);
        append(out, size, number);
    } else if (set.CloneMode == cmSCAN) {
        append(out, size, nameOf(kScanNames, set.scanSpeed));
        append(out, size, " ");
    }
    DBG(dbgGeneral, "1. tmp = %s\n", out);
    append(out, size, nameOf(kModeNames, set.CloneMode));
    DBG(dbgGeneral, "2. tmp = %s\n", out);
    if (set.CloneMode <= cmMASTERMANAGER && set.verify != 0) {
        if (set.verify == 2) append(out, size, "+V ");
    } else {
        append(out, size, " ");
    }
    DBG(dbgGeneral, "3. tmp = %s\n", out);
    if (set.CloneMode == cmCLEVER || set.CloneMode == cmSELECTIVE) {
        append(out, size, nameOf(kLbaNames, set.LBAMode));
    } else if (set.CloneMode == cmMIRROR) {
        append(out, size, " Mirror");
    } else if (set.CloneMode == cmERASE) {
        DBG(dbgGeneral, "setCloneNowScreen: cmERASE\n");
        std::snprintf(number, sizeof number, "%u", set.passes);
        append(out, size, number);
        append(out, size, " passes");
    }
    DBG(dbgGeneral, "4. tmp = %s\n", out);
    if (set.CloneMode <= cmMASTERMANAGER && set.OnError != 0) {
        DBG(dbgGeneral, "3.1. tmp = %s\n", out);
        DBG(dbgGeneral, "RixSet.OnError = %d\n", set.OnError);
        append(out, size, " (");
        DBG(dbgGeneral, "3.2. tmp = %s\n", out);
        append(out, size, nameOf(kOnErrorNames, set.OnError));
        append(out, size, ")");
        DBG(dbgGeneral, "3.3. tmp = %s\n", out);
    }
    DBG(dbgGeneral, "5. tmp = %s\n", out);
    return std::strlen(out);
}

void writeCloneStatusLine(const char* status) {
    const int length = static_cast<int>(std::strlen(status));
    int left = length <= 20 ? ((120 - 6 * length) >> 1) + 8 : 2;
    int right = 125;
    // The longest lines ("Clever+V LARGE 8.5 (Skip)") are wider than the
    // band's usual room: they take the whole row, centred, which is blank
    // from edge to edge.
    const int width = labelWidth(status);
    if (left + width - 1 > right) {
        right = 127;
        left = width < 128 ? (128 - width) / 2 : 0;
    }
    writeLabel(status, packRect(left, 104, right, 113), 0);
}

uint8_t setCloneNowScreen() {
    DBG(dbgGeneral, "setCloneNowScreen: In\n");
    setLEDs(0);
    drawCloneNowScreen();

    if (RixSet.CloneMode != cmMASTERMANAGER && (AutoRun || (secondPass == 1 && !backFromHelp()))) {
        DBG(dbgGeneral, "setCloneNowScreen: Second Pass\n");
        DBG(dbgGeneral, "setCloneNowScreen: AutoRun = %d\n", AutoRun);
        secondPass = 0;
        showProgressFields();
        SetupChanged = 1;
        helpTopic = kHelpCloneNow;
        helpReturn = kScreenClone;
        const uint8_t next = CloneNow(&RixSet, &master, &tgtDriveArray);
        statusPage = 0;
        return next;
    }

    DBG(dbgGeneral, "setCloneNowScreen: First Pass\n");
    secondPass = 1;
    bool gestureArmed = false;
    for (;;) {
        const int key = waitKey();
        switch (key) {
        case kKeyStart: {
            showProgressFields();
            if (RixSet.CloneMode == cmMASTERMANAGER) {
                const uint8_t left = runMasterManagerLists();
                if (left != 0) return left;
            }
            return runOperation();
        }
        case kKeyBack: return kScreenMain;
        case kKeyHelp:
            helpTopic = kHelpCloneNow;
            helpReturn = kScreenClone;
            return kScreenHelp;
        case kKeySet: return kScreenSettings;
        case kAutoRunFirstKey: gestureArmed = true; break;
        case kAutoRunSecondKey:
            if (gestureArmed) {
                AutoRun = 1;
                DBG(dbgGeneral, "setCloneNowScreen: AutoRun set TRUE\n");
                RixSet.scanSpeed = RixSet.scanSpeed == 99 ? 0 : 99;
                return kScreenClone;
            }
            break;
        default: break;
        }
    }
}

}  // namespace quendral
