/*
 * Runs the main screen, with its slowly changing logo and the choice between unit information and
 * drives, and the diagnostics screen reached from it by a two-key gesture. Both loops turn keys
 * into the number of the next screen. Every arrival at the main screen sets redetectDrives, so the
 * drives map detects afresh afterwards. The logo's frame counter advances whenever the picture is
 * drawn, and the timer derives the next waiting time from it.
 */
#include "screens/main_screens.h"

#include <cstdio>
#include <cstring>

#include "panel/bitmaps.h"
#include "panel/cpld.h"
#include "panel/font.h"
#include "panel/help.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "panel/text.h"
#include "screens/screens.h"
#include "base/debug.h"
#include "base/edition.h"
#include "base/helpers.h"
#include "base/records.h"

namespace quendral {

// Index of the picture to draw next, not of the one on show; mainScreenTick depends on that
// difference.
uint8_t mainFrame = 0;
constexpr uint8_t kStartRedetectDrives = 1;
uint8_t redetectDrives = kStartRedetectDrives;
// Stays set once the first gesture key is pressed, even if other keys or screens come in between;
// the second key clears it.
uint8_t debugGestureArmed = 0;
uint8_t debugLevel = 0;

void resetMainScreenState() {
    mainFrame = 0;
    redetectDrives = kStartRedetectDrives;
    debugGestureArmed = 0;
    debugLevel = 0;
}

namespace {

constexpr uint64_t kScsiAbout = packRect(12, 115, 50, 127);
constexpr uint64_t kScsiDrives = packRect(74, 115, 114, 127);
constexpr uint64_t kSasAbout = packRect(12, 112, 51, 121);
constexpr uint64_t kSasDrives = packRect(72, 112, 117, 121);

constexpr uint32_t kDebugLevel2Mask = 0xFFFFF;  // modules 0 to 19

enum class MainPicture { A, B, C, Sas };

// Choice 0 is About and anything else Drives. The rectangles fit the labels placed by
// drawMainPicture, which differ between the SCSI and SAS pictures, so both have to be moved
// together.
uint64_t choiceRect(uint8_t choice) {
    const bool scsi = is1to1 || is1to4;
    if (choice == 0) return scsi ? kScsiAbout : kSasAbout;
    return scsi ? kScsiDrives : kSasDrives;
}

// The logo: the name in a frame with a drive platter beside it; the three
// SCSI pictures differ in where the platter's read arm stands.
void drawLogo(MainPicture which) {
    drawLine(8, 20, 119, 20, 1, 0);
    drawLine(8, 74, 119, 74, 1, 0);
    writeLabel("\x0bQUENDRAL\x0c", packRect(40, 36, 127, 48), 0);
    writeLabel("Disk duplicator", packRect(38, 54, 127, 66), 0);
    // Platter: a square with a hub.
    drawLine(10, 32, 32, 32, 1, 0);
    drawLine(10, 62, 32, 62, 1, 0);
    drawLine(10, 32, 10, 62, 1, 0);
    drawLine(32, 32, 32, 62, 1, 0);
    // The hub is centred on (21, 47), the middle of the square, and the arms below start from that
    // point.
    fillRect(packRect(20, 46, 22, 48), 0, 0);
    switch (which) {
        case MainPicture::A: drawLine(21, 47, 30, 34, 1, 0); break;
        case MainPicture::B: drawLine(21, 47, 30, 60, 1, 0); break;
        case MainPicture::C: drawLine(21, 47, 31, 47, 1, 0); break;
        case MainPicture::Sas: drawLine(21, 47, 30, 34, 1, 0); drawLine(21, 47, 30, 60, 1, 0); break;
    }
}

// Starts from an empty framebuffer, so the frame around the current choice is lost and the caller
// has to draw it again.
void drawMainPicture(MainPicture which) {
    std::memset(framebuffer, 0, sizeof framebuffer);
    drawLogo(which);
    if (which == MainPicture::Sas) {
        writeLabel("ABOUT", packRect(16, 112, 51, 121), 0);
        writeLabel("DRIVES", packRect(76, 112, 117, 121), 0);
    } else {
        writeLabel("About", packRect(17, 116, 50, 127), 0);
        writeLabel("Drives", packRect(79, 116, 114, 127), 0);
    }
    flushScreen();
}

// Gauge pictures, 32 x 45: a tube filled to the level with a scale marked
// 0% and 100% beside it, the word Debug underneath.
void drawGauge(int x, int y, uint8_t level) {
    // One picture takes 45 rows of 4 bytes, 180 in all, so level 2 starts at byte 360. Higher
    // levels show picture 2, which keeps the offset within three pictures.
    drawBitmap(x, y, 45, 32, debugGauges + (level < 3 ? level : 2) * 45 * 4, 0);
}

}  // namespace

// On a SCSI unit each call also moves on to the next picture, whoever makes it. The SAS picture
// has no frames and leaves mainFrame alone.
void drawMainScreen() {
    if (!is1to1 && !is1to4) {
        drawMainPicture(MainPicture::Sas);
        drawRect(choiceRect(activeItem[kScreenMain]), 0, 0);
        return;
    }
    // C comes twice so that the arm swings down, level, up, level and round again.
    static constexpr MainPicture kFrames[4] = {MainPicture::B, MainPicture::C, MainPicture::A, MainPicture::C};
    drawMainPicture(kFrames[mainFrame & 3]);
    drawRect(choiceRect(activeItem[kScreenMain]), 0, 0);
    mainFrame = static_cast<uint8_t>((mainFrame + 1) % 4);
}

void mainScreenTick(uint8_t frame, uint64_t* lastTime) {
    const uint64_t now = getSeconds();
    // The frame passed in is the next one. After B at index 0 the counter is 1, so the 5 applies;
    // after C it is 2 and the 2 applies. The arm therefore rests longer at its two ends than in
    // the middle.
    const uint64_t limit = (frame & 1) ? 5 : 2;
    // The difference must exceed the limit, so a limit of 5 redraws at a difference of 6.
    if (now - *lastTime > limit) {
        *lastTime = now;
        drawMainScreen();
    }
}

uint8_t setMainScreen() {
    DBG(dbgGeneral, "setMainScreen");
    uint64_t lastTime = getSeconds();
    redetectDrives = 1;
    reset_screen(0);
    setLEDs(0);
    drawMainScreen();
    // Clears the figures of the last operation, so they don't carry over into the next one.
    std::memset(&progressInfo, 0, sizeof progressInfo);
    for (;;) {
        const int key = readKey();
        switch (key) {
            case kKeyLeft:
            case kKeyRight: {
                const uint8_t old = activeItem[kScreenMain];
                activeItem[kScreenMain] = old ? 0 : 1;
                drawRect(choiceRect(activeItem[kScreenMain]), 0, 0);
                // The new frame is drawn first; the two don't overlap, so erasing the old one
                // leaves it whole.
                eraseRect(choiceRect(old));
                break;
            }
            case kKeySelect: return activeItem[kScreenMain] ? kScreenDrivesMap : kScreenUnitInfo;
            case kKeyHelp:
                helpTopic = 1;
                helpReturn = kScreenMain;
                return kScreenHelp;
            case kKeySet: return kScreenSettings;
            case kKeyStart:
                std::printf("setMainScreen: pressed CLONE\n");
                return kScreenClone;
            default: break;
        }
        // Checked after the switch, so keys that leave the screen never get this far, and a key
        // that also has an action above performs that first.
        if (key == kGestureFirstKey) debugGestureArmed = 1;
        if (key == kGestureSecondKey && debugGestureArmed) {
            debugGestureArmed = 0;
            return kScreenDiagnostics;
        }
        mainScreenTick(mainFrame, &lastTime);
    }
}

// Used on arrival and again after each change of level, drawing the gauge over the earlier one.
void drawDebugScreen() {
    // The string is split because a D directly after \x0b would be read as another hex digit of
    // the escape.
    writeLabel("\x0b" "Diagnostics :" "\x0c", packRect(26, 1, 127, 12), 0);
    drawGauge(47, 18, debugLevel);
    flushRect(packRect(26, 0, 127, 63));
    drawRect(packRect(45, 50, 81, 64), 0, 0);
}

// debugLevel outlasts the screen, so the gauge shows the level in force on the next visit.
uint8_t setDebugScreen() {
    DBG(dbgGeneral, "Debug screen");
    reset_screen(1);
    drawDebugScreen();
    for (;;) {
        switch (waitKey()) {
            case kKeySelect:
                // SELECT steps through 0, 1, 2 and back to 0: no modules, the dump module alone,
                // then modules 0 to 19.
                debugLevel = static_cast<uint8_t>((debugLevel + 1) % 3);
                debugMask = debugLevel == 0 ? 0 : debugLevel == 1 ? debugBit[dbgDump] : kDebugLevel2Mask;
                drawDebugScreen();
                DBG(dbgGeneral, "*** DEBUG is now enabled !!! ***");
                break;
            case kKeyBack: return kScreenMain;
            case kKeyHelp:
                helpTopic = 2;
                helpReturn = kScreenDiagnostics;
                return kScreenHelp;
            case kKeySet: return kScreenSettings;
            case kKeyStart: return kScreenClone;
            default: break;
        }
    }
}

}  // namespace quendral
