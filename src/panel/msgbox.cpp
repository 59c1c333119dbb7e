#include "panel/msgbox.h"

#include <cstring>

#include "bays/power.h"
#include "drive/scsi.h"
#include "drive/transport.h"
#include "panel/bitmaps.h"
#include "panel/cpld.h"
#include "panel/font.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "panel/text.h"
#include "panel/widgets.h"
#include "base/debug.h"
#include "base/errors.h"
#include "base/helpers.h"
#include "base/records.h"

namespace quendral {

const char driveNames[9][20] = {"MASTER",   "TARGET 1", "TARGET 2", "TARGET 3", "TARGET 4",
                                "TARGET 5", "TARGET 6", "TARGET 7", "TARGET 8"};

// Time in seconds at which displayError next toggles the lights.
uint64_t pollDeadline;

void resetMessageBoxState() { pollDeadline = 0; }

namespace {

constexpr size_t kMsgBytes = sizeof msgBuf;
constexpr int kMaxPieceText = 410;
constexpr int kMaxPieceList = 100;

// Appends at most limit characters of piece, and never beyond the
// buffer's room.
void append(char* buffer, size_t size, const char* piece, size_t limit) {
    // The end is found anew on each call, so the buffer must hold a terminated string before the
    // first piece; displayError empties msgBuf for this.
    size_t used = std::strlen(buffer);
    if (used + 1 >= size) return;
    // One byte is kept for the terminator: size 10 with 8 used leaves room for 1 character. A
    // piece that does not fit is cut without notice.
    size_t room = size - 1 - used;
    size_t n = std::strlen(piece);
    if (n > limit) n = limit;
    if (n > room) n = room;
    std::memcpy(buffer + used, piece, n);
    buffer[used + n] = 0;
}

uint8_t targetsInUse() {
    uint8_t bits = 0;
    for (int i = 0; i < tgtDriveArray.maxTgts && i < kMaxTargets; ++i)
        if (targetActive(&tgtDriveArray, i)) bits |= drvBit[i];
    return bits;
}

// The drives a failure belongs to: the master, and the bits of the targets.
struct Culprits {
    bool master = false;
    uint8_t targets = 0;
};

// Codes that only the targets' side gives, and those of the master's side:
// whom a failure is laid to when no drive record holds a code of its own.
bool targetsFailure(int code) {
    return code == kErrDataDoesNotFit || code == kErrErasingTarget || code == kErrTargetsNotErased ||
           code == kErrWriteFailed || code == kErrNoTargetLeft;
}
bool mastersFailure(int code) {
    return code == kErrMasterRead || code == kErrInvalidMbr || code == kErrTooFragmented ||
           code == kErrTooManyDirectories || code == kErrMasterDataLines || code == kErrReadFailed;
}

// Only the drives at fault are named. An abort belongs to every target in
// use. Otherwise the drives whose records hold a code: the targets of the
// operation (those that left it included) and, outside erase mode, the
// master. When no record does: with no target found at all, the positions
// without a drive; else the side the code belongs to.
Culprits culprits(uint8_t code, bool eraseMode) {
    Culprits c;
    if (code == kErrAborted) {
        c.targets = targetsInUse();
        return c;
    }
    const uint8_t inOperation = static_cast<uint8_t>(tgtDriveArray.tgtMask | droppedTargets);
    for (int i = 0; i < tgtDriveArray.maxTgts && i < kMaxTargets; ++i)
        if (inTargetMask(inOperation, i) && tgtDriveArray.tgtDrives[i].errorCode) c.targets |= drvBit[i];
    c.master = !eraseMode && master.errorCode != 0;
    if (c.master || c.targets) return c;
    if (code == kErrDriveNotDetected) {
        for (int i = 0; i < tgtDriveArray.maxTgts && i < kMaxTargets; ++i)
            if (tgtDriveArray.tgtDrives[i].errorCode) c.targets |= drvBit[i];
    } else if (targetsFailure(code)) {
        c.targets = targetsInUse();
    } else if (mastersFailure(code)) {
        c.master = !eraseMode;
    }
    return c;
}

// "Cannot detect drive" for targets that were found and then failed on
// their own (all with one code): the text of what happened to them.
uint8_t failureShown(uint8_t code, const Culprits& c) {
    if (code != kErrDriveNotDetected || c.master || c.targets == 0) return code;
    int32_t common = 0;
    for (int i = 0; i < tgtDriveArray.maxTgts && i < kMaxTargets; ++i) {
        if (!inTargetMask(c.targets, i)) continue;
        const int32_t own = tgtDriveArray.tgtDrives[i].errorCode;
        if (common != 0 && own != common) return code;
        common = own;
    }
    return common > 0 && common <= 128 ? static_cast<uint8_t>(common) : code;
}

void frameBox() { drawRect(kBoxFrameRect, 0, 0); }

}  // namespace

const char* errorMessage(int32_t code) {
    if (code < 0 || code > 128 || (code > kErrUnexpected && code < kErrScsiInit)) code = kErrUnexpected;
    return errorText(code);
}

void buildDriveList(bool withMaster, uint8_t mask, char* buffer) {
    buffer[0] = 0;
    if (withMaster) std::strcpy(buffer, driveNames[0]);
    for (int i = 0; i < tgtDriveArray.maxTgts && i < 8; ++i) {
        if (!inTargetMask(mask, i)) continue;
        if (buffer[0]) std::strcat(buffer, ", ");
        std::strcat(buffer, driveNames[i + 1]);
    }
    if (buffer[0]) std::strcat(buffer, " - ");
}

void clearDriveStatus() {
    setLEDs(0);
    master.errorCode = 0;
    // Without this, failedTargets would go on counting targets dropped in an earlier run.
    droppedTargets = 0;
    for (int k = 0; k < tgtDriveArray.maxTgts && k < kMaxTargets; ++k) tgtDriveArray.tgtDrives[k].errorCode = 0;
}

void displaySuccess(const char* text) {
    if (!text) text = "";
    size_t length = std::strlen(text) + 1;
    size_t take = length - 1;
    // The length includes the terminator, so a text that exactly fills msgBuf is still shown
    // whole.
    if (length > kMsgBytes) {
        DBG(dbgGeneral, "displaySuccess: text is too long (%d bytes). Truncated.\n", static_cast<int>(length));
        take = kMsgBytes - 1;
    }
    std::memcpy(msgBuf, text, take);
    msgBuf[take] = 0;
    DBG(dbgGeneral, "displaySuccess: dummytext = %s\n", msgBuf);
    // lcdwrite stores lines from the current line count on, so the count must go back to zero
    // first or the new text would follow the old. The argument 0 leaves the LCD itself alone.
    reset_screen(0);
    drawBitmap(0, 112, 16, 128, doneBar, 1);
    lcdwrite(msgBuf, 0, kBoxTextRect);
    frameBox();
}

uint8_t displayError(uint8_t code, const char* text, uint8_t textMode, uint8_t returnScreen) {
    if (!text) text = "";
    DBG(dbgCopy, "displayError: code = %d\n", code);
    DBG(dbgCopy, "displayError: text = %s\n", text);
    if (code > 128) code = kErrUnexpected;
    turnAllDrivesOff(code == kErrDrivesNotDetected ? 0 : 1);
    msgBuf[0] = 0;
    shortTextBuf[0] = 0;

    const bool eraseMode = RixSet.CloneMode == cmERASE;
    const uint8_t base = eraseMode ? targetsInUse() : 0;
    const Culprits atFault = culprits(code, eraseMode);
    const uint8_t blink = atFault.targets;
    buildDriveList(atFault.master, blink, shortTextBuf);
    code = failureShown(code, atFault);

    reset_screen(0);
    drawBitmap(0, 112, 16, 128, doneBar, 1);

    if (code > kErrUnexpected && code < kErrScsiInit) DBG(dbgCopy, "displayError: Error codes exceeded!");
    const char* errorText = errorMessage(code);
    if (textMode == 0 && text[0]) {
        append(msgBuf, kMsgBytes, text, kMaxPieceText);
        append(msgBuf, kMsgBytes, " ", 1);
        append(msgBuf, kMsgBytes, shortTextBuf, kMaxPieceList);
        append(msgBuf, kMsgBytes, errorText, kMsgBytes);
    } else if (textMode == 1 && text[0]) {
        append(msgBuf, kMsgBytes, shortTextBuf, kMsgBytes);
        append(msgBuf, kMsgBytes, errorText, kMaxPieceText);
        append(msgBuf, kMsgBytes, " ", 1);
        append(msgBuf, kMsgBytes, text, kMsgBytes);
    } else {
        append(msgBuf, kMsgBytes, shortTextBuf, kMsgBytes);
        append(msgBuf, kMsgBytes, errorText, kMaxPieceText);
    }
    DBG(dbgDump, "displayError: dummytext = %s)\n", msgBuf);
    if (lcdwrite(msgBuf, 0, kBoxTextRect) != 0) DBG(dbgDump, "displayError: lcdwrite Failed !");
    frameBox();

    setLEDs(base);
    pollDeadline = getSeconds() + 4;
    uint8_t current = base ^ blink;
    setLEDs(current);
    int steps = 0;
    for (;;) {
        if (getSeconds() > pollDeadline) {
            current ^= blink;
            setLEDs(current);
            if (steps == 5) {
                pollDeadline = getSeconds() + 4;
                steps = 0;
            } else {
                pollDeadline = getSeconds() + 1;
                ++steps;
            }
        }
        int key = readKey();
        if (scrollByKey(key, kBoxFrameRect)) continue;
        switch (key) {
        case kKeySelect:
        case kKeyBack:
            clearDriveStatus();
            return returnScreen;
        case kKeySet:
            clearDriveStatus();
            return kScreenSettings;
        case kKeyStart:
            clearDriveStatus();
            return kScreenClone;
        default: break;
        }
    }
}

}  // namespace quendral
