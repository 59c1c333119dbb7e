/*
 * Shows one help text in a scrollable window above a contrast bar and handles the keys until the
 * operator leaves. showHelp draws the screen once and then loops: UP and DOWN scroll the text,
 * LEFT and RIGHT step the contrast and redraw just the bar, and the remaining five keys end the
 * loop. Each way out records its key in helpExitKey, passes through leave to save the settings,
 * and returns the number of the next screen. The text lives in the line slots and window of
 * panel/text.cpp, so opening help replaces whatever was laid out there before.
 */
#include "panel/help.h"

#include "panel/bitmaps.h"
#include "panel/font.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "panel/text.h"
#include "panel/widgets.h"
#include "base/records.h"
#include "base/settings.h"

namespace quendral {

uint8_t helpTopic = 0;
uint8_t helpReturn = 0;
// kKeyNone means that help has not been left since the last reset; 0 would not do, as that is
// kKeyUp.
int helpExitKey = kKeyNone;

void resetHelpState() {
    helpTopic = 0;
    helpReturn = 0;
    helpExitKey = kKeyNone;
}

// Adjacent literals join at compile time, so this becomes the end of topic 16; the leading blank
// keeps it apart from the word before it.
#define SELECTIVE_HELP_TAIL                                                                         \
    " will choose the best cloning method automatically. The falling blocks will force defragmentation." \
    " The faces will mirror the partition size and data. The 16->32 will convert FAT16 to FAT32."

// The topic number is the index, so inserting or removing an entry shifts every later topic. A row
// holds 399 characters and the closing zero; a longer literal does not compile. \x03 to \x06 are
// the in-text codes of panel/font.h. Keep the blank after them: a hex escape swallows any hex
// digits that follow it directly.
const char helpTexts[kHelpTopics][400] = {
    "Using the UP/DOWN arrows, select the value you want to set.  Press SELECT to use the displayed value or "
    "BACK to return.",
    "The ABOUT option will display info about the unit and how to contact us. The DRIVES option will display "
    "info about the drives.",
    "Connect the Galvorine and a PC with the enclosed parallel port cable. Make sure your PC's parallel port is "
    "set to the EPP mode. Boot the PC to MS-DOS, or open a DOS window under Windows95/98. Run debug.exe on the PC.",
    "Pressing SELECT will display detailed physical information for the outlined drive. Use the arrow buttons "
    "to outline other drives. Please make sure a drive is connected to the selected position before entering "
    "this screen.",
    "Displays physical drive information including model number, drive capacity, CHS values, and total "
    "sectors. Selecting SEE MORE will display detailed partition information (if available).",
    "Displays the unit serial number and the software and firmware versions of this unit, and how to contact "
    "Tervalon for help.",
    "Displays partition info including volume labels, partition sizes, and partition types for all the "
    "detected partitions on drive.",
    "Detailed drive info like RPM, seek time,\x03",
    "The current cloning settings are displayed in the staus line. Press START to clone using these settings. "
    "Press SET to change the settings or BACK to cancel.",
    "No help available while cloning!",
    "The currently selected clone mode is displayed here. Press SELECT to choose a different clone mode.",
    "Clever mode copies and scales ONLY the data areas from the MASTER.",
    "Mirror Copy mode will ONLY copy the set percentage of the MASTER drive. Press SELECT to set percentage to "
    "clone.",
    "Selective mode will allow selection of 1 or more partitions from the MASTER. Press SELECT to choose "
    "partitions to clone.",
    "ScrubPass mode will overwrite the contents of the TARGET drive with a set pattern to erase any "
    "information.",
    "Scan mode will scan the TARGET drive for errors and create a list of them.",
    "Press SELECT to toggle the cloning method used to clone the current partition. The checkmark"
    SELECTIVE_HELP_TAIL,
    "Press SELECT to toggle the cloning method used to clone the current partition. \x03 will choose the best "
    "cloning method automatically. \x04 will force defragmentation. \x05 will mirror the partition size and "
    "data. \x06 will convert FAT16 to FAT32.",
    "Press SELECT to choose the current partition. This partition will be replaced with data from the Target. "
    "Please note that only partitions large enough to hold the data from the Target are displayed.",
    "Verify ALL will use full verification. Verify SOME will use partial verification. Verify NONE will not "
    "use verification at all.",
    "LBA - translates heads using the AWARD method (recommended). LARGE - uses the older PHOENIX method, use "
    "only when target PC BIOS requires it. LBA 8.5 & LRG 8.5 - partitions target drives to a maximum size of "
    "8.5GB using LBA & LARGE translation respectively, required when target PC BIOS does not support drives "
    "larger than 8.5GB (no EXT-INT 13 support).",
    "The number of times that the pattern will be written to the drive.",
    "Determines how rigorous the drive is scanned. FAST is recommended as it will find most errors. SLOW may "
    "take an extremely long time on some drives.",
    "Determines the transfer speed of data between the drives. AUTO is recommended as it will automatically "
    "find the best speed. With some drives it may be necessary to choose SLOW to bypass the automatic testing.",
    "Prints the information and results of the last operation.",
    "",
    "",
    "Clone modes for copying drives: Clever copies only the data and scales the partitions, Mirror copies a "
    "set percentage, Selective copies the partitions you choose.",
    "Tools for managing the system: Master Manager adds a partition of the MASTER to a TARGET, or replaces one "
    "of its partitions.",
    "Diagnostic modes for testing and recovering drives: ScrubPass erases the TARGET drives, On Error sets how "
    "errors on the MASTER are handled.",
    "Compare mode will compare the TARGET drives with the MASTER sector by sector.",
    "Print mode will print the information and results of the last operation.",
    "Sets the Error handling mode for the Master Drive. Abort will stop the operation. Skip will bypass the "
    "Sector in error. Retry will attempt to re-read the Sector up to 50 times. Recover will attempt to recover "
    "the information using a proprietary algorithm.",
    "Repair mode will scan the TARGET drive for errors and attempt to repair them as they are found.",
    "The data Value used to Fill Sectors when erasing Drives.",
    "Determines the transfer speed of data between the drives. UDMA3 is recommended as it will automatically "
    "find the best speed. With some drives it may be necessary to choose slower UDMA speeds or even the "
    "PIO-Auto and lower speeds.",
};
#undef SELECTIVE_HELP_TAIL

namespace {

// 99 rows give nine text lines of 11 rows each. The right edge, 127, is also the frame's.
constexpr uint64_t kHelpText = packRect(2, 1, 127, 100);
constexpr uint64_t kHelpFrame = packRect(0, 0, 127, 101);
constexpr uint64_t kContrastArea = packRect(1, 102, 126, 113);

// The bar takes a percentage: a contrast of 8 out of 32 gives 25, and 5 gives 15, rounded down.
// The clearing is not flushed by itself; the area is sent once the new bar is in the framebuffer.
void drawContrastBar() {
    clearRegion(kContrastArea, 0);
    drawProgressBar(0, 103, 126, RixSet.Contrast * 100 / kContrastMax);
    flushRect(kContrastArea);
}

void frame() { drawRect(kHelpFrame, 0, 0); }

// The contrast keys change only RixSet in memory, so the save is made here, once per visit,
// whether or not the contrast was changed.
uint8_t leave(uint8_t next) {
    save_user_settings();
    return next;
}

}  // namespace

// Blocks until a leaving key is pressed. The caption arguments are ignored. returnScreen is used
// for SELECT, BACK and HELP; SET and START lead to their own screens.
uint8_t showHelp(uint8_t topic, const char* /*caption*/, uint8_t /*captionMode*/, uint8_t returnScreen) {
    // Must come before lcdwrite, which starts at the current line count and refuses to write when
    // the slots are full.
    reset_screen(0);
    // Goes straight to the display, so the framebuffer does not hold this bar.
    lcdDrawBitmap(0, 112, 16, 128, helpBar);
    // Keeps the index inside the table: topic 200 shows entry 35, the last one.
    if (topic >= kHelpTopics) topic = kHelpTopics - 1;
    // The 1 reserves 9 pixels for the scroll arrows, leaving 116 of 125 for text.
    lcdwrite(helpTexts[topic], 1, kHelpText);
    // Drawn after the text, because lcdwrite clears its window, which includes the frame's right
    // edge.
    frame();
    drawContrastBar();
    for (;;) {
        // readKey does not wait: with no key down it returns kKeyNone, which falls to the default
        // case, and the loop polls again.
        int key = readKey();
        if (scrollByKey(key, kHelpFrame)) continue;
        switch (key) {
        case kKeyLeft:
            contrastDown();
            drawContrastBar();
            break;
        case kKeyRight:
            contrastUp();
            drawContrastBar();
            break;
        case kKeySelect:
        case kKeyBack:
        // These three keys return the same screen, so helpExitKey is what tells them apart
        // afterwards.
        case kKeyHelp: helpExitKey = key; return leave(returnScreen);
        case kKeySet: helpExitKey = key; return leave(kScreenSettings);
        case kKeyStart: helpExitKey = key; return leave(kScreenClone);
        default: break;
        }
    }
}

}  // namespace quendral
