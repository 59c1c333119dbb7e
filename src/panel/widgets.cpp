#include "panel/widgets.h"

#include <cstdio>
#include <cstring>

#include "panel/bitmaps.h"
#include "panel/cpld.h"
#include "panel/font.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "panel/text.h"
#include "base/helpers.h"
#include "base/records.h"

namespace quendral {

char shortTextBuf[200];
char msgBuf[550];
constexpr uint8_t kStartYesNoChoice = 1;
constexpr uint8_t kStartMinutesLabelShown = 1;
uint8_t yesNoChoice = kStartYesNoChoice;
uint8_t minutesLabelShown = kStartMinutesLabelShown;
uint8_t busyFrame = 0;
uint64_t busyTick = 0;

// Touches only memory, not the display: after it, drawTimeField takes the minutes label to be on
// the screen already and draws none until the hours label has been shown.
void resetWidgetState() {
    std::memset(shortTextBuf, 0, sizeof shortTextBuf);
    std::memset(msgBuf, 0, sizeof msgBuf);
    yesNoChoice = kStartYesNoChoice;
    minutesLabelShown = kStartMinutesLabelShown;
    busyFrame = 0;
    busyTick = 0;
}

namespace {

// Cutting the caller's text here keeps the suffix whole, and both together stay well inside
// msgBuf.
constexpr int kMessageChars = 220;
constexpr const char kMessageSuffix[] = " \x03Press any key to return";
constexpr uint64_t kYesBox = packRect(17, 114, 42, 127);
constexpr uint64_t kNoBox = packRect(82, 114, 107, 127);

void frameBox() { drawRect(kBoxFrameRect, 0, 0); }

void markChoice() {
    if (yesNoChoice == 0) {
        eraseRect(kNoBox);
        drawRect(kYesBox, 0, 1);
    } else {
        eraseRect(kYesBox);
        drawRect(kNoBox, 0, 1);
    }
}

}  // namespace

// Saves the screen beneath the box, so hideBusyBox must follow to bring it back. Either text may
// be null and then counts as empty.
void showBusyBox(const char* first, const char* second) {
    saveScreen();
    drawBitmap(14, 38, 68, 100, busyBoxBitmap, 1);
    std::snprintf(shortTextBuf, sizeof shortTextBuf, "%s %s", first ? first : "", second ? second : "");
    writeLabel(shortTextBuf, packRect(17, 92, 111, 104), 0);
    flushScreen();
}

void hideBusyBox() { restoreScreen(); }

// Saves no screen: the old contents are gone, and returnScreen is handed back unchanged for the
// caller to show next.
uint8_t showMessage(const char* text, uint8_t returnScreen) {
    reset_screen(1);
    drawBitmap(0, 112, 16, 128, messageBar, 0);
    std::snprintf(msgBuf, sizeof msgBuf, "%.*s%s", kMessageChars, text ? text : "", kMessageSuffix);
    lcdwrite(msgBuf, 0, kBoxTextRect);
    flushScreen();
    frameBox();
    for (;;) {
        int key = readKey();
        if (scrollByKey(key, kBoxFrameRect)) continue;
        switch (key) {
        case kKeySelect: case kKeyBack: case kKeyHelp: case kKeySet: case kKeyStart: return returnScreen;
        default: break;
        }
    }
}

int askYesNo(uint8_t noBar, const char* text) {
    saveScreen();
    reset_screen(0);
    lcdwrite(text, 1, kBoxTextRect);
    // The question opens on No, so pressing Select at once answers 0.
    yesNoChoice = 1;
    if (noBar == 0) {
        drawBitmap(0, 112, 16, 128, yesNoBar, 1);
        drawRect(kNoBox, 0, 1);
        eraseRect(kYesBox);
    }
    frameBox();
    for (;;) {
        int key = readKey();
        if (scrollByKey(key, kBoxFrameRect)) continue;
        switch (key) {
        case kKeyLeft:
        case kKeyRight:
            yesNoChoice = yesNoChoice ? 0 : 1;
            if (noBar == 0) markChoice();
            break;
        case kKeySelect:
            restoreScreen();
            // The stored choice and the result are opposites: 0 is Yes and gives 1, while 1 is No
            // and gives 0.
            return yesNoChoice == 0 ? 1 : 0;
        default: break;
        }
    }
}

void drawBigDigit(int x, int y, uint8_t d) {
    // Tested before the clamp below, which would otherwise turn 255 into glyph 10.
    if (d == kBigPercent) {
        drawPercentGlyph(x, y);
        return;
    }
    if (d > 9) d = 10;
    // Each glyph takes 28 bytes: 14 rows of 12 pixels, padded to two bytes a row.
    drawBitmap(x, y, 14, 12, bigDigits + d * 28, 1);
}

void drawPercentGlyph(int x, int y) { drawBitmap(x, y, 14, 17, bigPercent, 1); }

// Centres the number in a field of four 12-pixel digits and returns the column just behind it. For
// 75 the digits stand at x + 12 and x + 24; the result is x + 36, or x + 53 with the 17-pixel
// percent sign. Negative numbers are drawn as 0.
int drawBigNumber(int x, int y, int n, uint8_t withPercent) {
    if (n < 0) n = 0;
    int digits[4] = {n / 1000, n / 100 % 10, n / 10 % 10, n % 10};
    int count = n >= 1000 ? 4 : n >= 100 ? 3 : n >= 10 ? 2 : 1;
    int dx = x + (4 - count) * 6;
    int last = dx;
    for (int i = 4 - count; i < 4; ++i) {
        drawBigDigit(dx, y, static_cast<uint8_t>(digits[i] > 9 ? 10 : digits[i]));
        last = dx;
        dx += 12;
    }
    if (withPercent) {
        drawPercentGlyph(last + 12, y);
        return last + 12 + 17;
    }
    return last + 12;
}

void drawSmallDigit(int x, int y, uint8_t d) {
    if (d > 9) d = 10;
    xorBitmap(x, y, 12, 8, smallDigits + d * 12, 0);
}

// Each missing digit moves the start right by half a digit, 4 pixels, so that the number and its
// 11-pixel sign keep the same centre: 100 spans x to x + 35, 50 spans x + 4 to x + 31.
void drawSmallPercent(int x, int y, uint8_t p) {
    int signX;
    if (p >= 100) {
        drawSmallDigit(x, y, p / 100);
        drawSmallDigit(x + 8, y, p / 10 % 10);
        drawSmallDigit(x + 16, y, p % 10);
        signX = x + 24;
    } else if (p >= 10) {
        drawSmallDigit(x + 4, y, p / 10);
        drawSmallDigit(x + 12, y, p % 10);
        signX = x + 20;
    } else {
        drawSmallDigit(x + 8, y, p);
        signX = x + 16;
    }
    xorBitmap(signX, y, 12, 11, smallPercent, 0);
}

void drawProgressBar(int x0, int y, int width, int percent) {
    // The end is a screen column, not a length from x0: with width 120, 50 percent fills from x0
    // to column 60.
    int end = width * percent / 100;
    if (end > x0 && end <= width) fillRect(packRect(x0, y, end, y + 12), 0, 0);
    int x = percent >= 100 ? 51 : percent >= 10 ? 54 : 56;
    // Clamped before the cast, since 256 would otherwise wrap to 0.
    drawSmallPercent(x, y, static_cast<uint8_t>(percent < 0 ? 0 : percent > 255 ? 255 : percent));
}

void drawTimeField(int x, int y, uint32_t first, uint32_t second) {
    uint32_t left, right;
    if (first == kNoTimeEstimate) {
        // No estimate yet: the separator alone between blank digits.
        if (minutesLabelShown != 1) {
            drawBitmap(64, 23, 10, 52, minutesLabel, 1);
            minutesLabelShown = 1;
        }
        drawBitmap(x + 22, y, 14, 3, timeSeparator, 1);
        return;
    }
    // Two digits of hours: a longer time shows as the longest, never with
    // its hundreds cut off.
    if (first > kLongestTimeEstimate) first = kLongestTimeEstimate;
    if (first > 59) {
        left = first / 60;
        right = first % 60;
        if (minutesLabelShown != 0) {
            drawBitmap(64, 23, 10, 52, hoursLabel, 1);
            minutesLabelShown = 0;
        }
    } else {
        left = first;
        right = second;
        if (minutesLabelShown != 1) {
            drawBitmap(64, 23, 10, 52, minutesLabel, 1);
            minutesLabelShown = 1;
        }
    }
    if (left / 10 % 10 != 0) drawBigDigit(x, y, static_cast<uint8_t>(left / 10 % 10));
    drawBigDigit(x + 11, y, static_cast<uint8_t>(left % 10));
    drawBitmap(x + 22, y, 14, 3, timeSeparator, 1);
    drawBigDigit(x + 26, y, static_cast<uint8_t>(right / 10 % 10));
    drawBigDigit(x + 37, y, static_cast<uint8_t>(right % 10));
}

// The master's picture sits below the speed field's frame, clear of its
// "MB/min" label, and left of the busy animation (from x 32).
void drawDriveIcons() {
    drawBitmap(0, 46, 27, 32, masterDrivePicture, 1);
    drawBitmap(91, 60, 31, 36, targetDrivePicture, 1);
}

uint8_t setValueScreen(uint8_t style, uint8_t returnScreen) {
    uint8_t* target = valueRange.value;
    // Edited as a copy, so that Back can drop the changes; a null target starts at 0 and stores
    // nothing.
    int value = target ? *target : 0;
    const int picture = style == kPickPasses ? 2 : style == kPickRear ? 1 : 0;
    reset_screen(1);
    drawBitmap(0, 0, 128, 128, pickerPictures + picture * 2048, 1);
    drawValuePicker(static_cast<uint8_t>(value), style);
    for (;;) {
        int key = waitKey();
        switch (key) {
        case kKeyUp:
            if (value < valueRange.max) {
                value = value + valueRange.step;
                // A last step that overshoots lands on the limit: 95 plus 15 with a maximum of 100
                // gives 100.
                if (value > valueRange.max) value = valueRange.max;
                drawValuePicker(static_cast<uint8_t>(value), style);
            }
            break;
        case kKeyDown:
            if (value > valueRange.min) {
                value = value - valueRange.step;
                if (value < valueRange.min) value = valueRange.min;
                drawValuePicker(static_cast<uint8_t>(value), style);
            }
            break;
        case kKeySelect:
        case kKeySet:
            if (target) *target = static_cast<uint8_t>(value);
            return returnScreen;
        case kKeyBack: return returnScreen;
        // Start stores the value like Select, but goes to the clone screen instead of
        // returnScreen.
        case kKeyStart:
            if (target) *target = static_cast<uint8_t>(value);
            return kScreenClone;
        default: break;
        }
    }
}

void drawValuePicker(uint8_t value, uint8_t style) {
    clearRegion(packRect(3, 29, 124, 107), 1);
    int end = drawBigNumber(38, 60, value, style == kPickPasses ? 0 : 1);
    // Stays 2 while the value can move both ways; 1 marks the top of the range and 0 the bottom.
    // The arrows follow the number's end, so they shift with its width.
    uint8_t which = 2;
    if (value >= valueRange.max && value > valueRange.min)
        which = 1;
    else if (value <= valueRange.min && value < valueRange.max)
        which = 0;
    else if (value <= valueRange.min && value >= valueRange.max)
        which = 3;   // nothing to step either way
    if (which != 3) drawScrollArrows(packRect(end + 2, 56, end + 11, 77), which, 1);
}

void drawBusyAnimation() {
    // A frame is 65 rows of 8 bytes; the index advances after drawing and wraps from 15 to 0.
    drawBitmap(32, 37, 65, 64, busyFrames + busyFrame * 65 * 8, 1);
    busyFrame = static_cast<uint8_t>((busyFrame + 1) % 16);
}

void tickBusyAnimation(uint8_t arg) {
    uint64_t limit = arg == 15 ? 72 : 2;
    uint64_t now = getSeconds();
    // The comparison is strict, so a limit of 2 steps once 3 seconds have passed. A clock set back
    // makes the unsigned difference huge and steps at once.
    if (now - busyTick > limit) {
        busyTick = getSeconds();
        drawBusyAnimation();
    }
}

}  // namespace quendral
