// The clone-mode screen: a card index of three tabs from which the clone
// mode is chosen; and the settings screen: the current mode with the
// options that belong to it.
#include "screens/mode_screens.h"

#include <cstdio>
#include <cstring>

#include "clone/operation.h"
#include "panel/bitmaps.h"
#include "panel/font.h"
#include "panel/help.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "panel/text.h"
#include "panel/widgets.h"
#include "screens/screens.h"
#include "base/debug.h"
#include "base/records.h"
#include "base/settings.h"

namespace quendral {

// Outlives a visit to the screen, so coming back shows the tab last used. modeBox compares it with
// an item's tab, so it also decides which items have a box.
uint8_t CloneTab = CLONE_TAB;

void resetModeScreenState() { CloneTab = CLONE_TAB; }

namespace {


// Means that there is nothing to outline: modeBox and settingsBox return it for an item that is
// not on the screen now.
constexpr uint64_t kNoBox = 0;
constexpr uint64_t kFullPicture = packRect(0, 0, 127, 127);

// ------------------------------------------------------------ drawing

void label(const char* text, int x0, int y0, int x1, int y1) {
    writeLabel(text, packRect(x0, y0, x1, y1), 0);
}

// Passes over kNoBox, so callers can hand in the result of modeBox or settingsBox without a check
// of their own.
void outlineBox(uint64_t box, bool on) {
    if (box == kNoBox) return;
    if (on)
        drawRect(box, 0, 0);
    else
        eraseRect(box);
}

}  // namespace

// A one-row text centred between x0 and x1.
void centredLabel(const char* text, int x0, int y0, int x1, int y1) {
    const int room = x1 - x0 + 1;
    const int width = labelWidth(text);
    // Text wider than its room starts at x0 instead of left of it. With x0 = 10, x1 = 46 and a
    // text 30 wide, room is 37 and the text starts at 10 + 7 / 2 = 13.
    const int left = width < room ? x0 + (room - width) / 2 : x0;
    label(text, left, y0, x1, y1);
}

// The bottom 12 rows hold the caption and the frame takes the rest, drawn two columns in from each
// side. For x 8, y 21, 40 rows and width 42 the caption fills rows 49 to 60 and the frame runs
// from column 10 to 47 and row 21 to 48.
void drawCaptionedIcon(int x, int y, int rows, int width, const char* symbol, const char* caption) {
    const int captionTop = y + rows - 12;
    clearArea(packRect(x, y, x + width - 1, y + rows - 1));
    // Without a caption (null or empty) the frame reaches down to the last row of the icon.
    const int frameBottom = caption && *caption ? captionTop - 1 : y + rows - 1;
    Rect frame{x + 2, y, x + width - 3, frameBottom};
    drawLine(frame.x0, frame.y0, frame.x1, frame.y0, 1, 0);
    drawLine(frame.x0, frame.y1, frame.x1, frame.y1, 1, 0);
    drawLine(frame.x0, frame.y0, frame.x0, frame.y1, 1, 0);
    drawLine(frame.x1, frame.y0, frame.x1, frame.y1, 1, 0);
    if (symbol && *symbol) {
        // The symbol gets a 12-row strip around the middle of the frame: for frame rows 21 to 48,
        // mid is 34 and the strip covers rows 29 to 40.
        const int mid = (frame.y0 + frame.y1) / 2;
        centredLabel(symbol, frame.x0 + 1, mid - 5, frame.x1 - 1, mid + 6);
    }
    if (caption && *caption) centredLabel(caption, x, captionTop, x + width - 1, y + rows - 1);
}

// ================================================================ screen 12

namespace {

struct ModeItem {
    uint8_t tab;
    uint64_t box;
};

// The index is the item number kept in activeItem and used by the kItem constants, by modeMove and
// by the help topics, so the order must not change. Entries 5 and 8 belong to no tab and only hold
// their places.
constexpr ModeItem kModeItems[] = {
    {CLONE_TAB, packRect(6, 3, 39, 15)},    {CLONE_TAB, packRect(7, 20, 50, 61)},
    {CLONE_TAB, packRect(82, 20, 119, 61)}, {CLONE_TAB, packRect(36, 62, 90, 109)},
    {TOOLS_TAB, packRect(48, 3, 81, 15)},   {0xFF, kNoBox},
    {TOOLS_TAB, packRect(21, 22, 105, 75)}, {DIAGS_TAB, packRect(92, 3, 119, 15)},
    {0xFF, kNoBox},                         {DIAGS_TAB, packRect(12, 58, 61, 103)},
    {DIAGS_TAB, packRect(71, 22, 118, 61)},
};
constexpr uint8_t kModeItemCount = sizeof kModeItems / sizeof kModeItems[0];

constexpr uint8_t kItemCloneHeader = 0, kItemClever = 1, kItemMirror = 2, kItemSelective = 3;
constexpr uint8_t kItemToolsHeader = 4, kItemMasterManager = 6;
constexpr uint8_t kItemDiagHeader = 7, kItemErase = 9, kItemOnError = 10;

// SELECT on the icon steps between the first two words only; the other two appear when RixSet
// already holds 2 or 3.
constexpr const char* kOnErrorWords[4] = {"Abort", "Skip", "Retry", "Recover"};

// The box of an item on the tab shown; none for an item of another tab.
uint64_t modeBox(uint8_t item) {
    // The answer depends on CloneTab, so the same item has a box before a tab switch and none
    // after it. The count is tested first, which keeps a bad item number out of the table.
    if (item >= kModeItemCount || kModeItems[item].tab != CloneTab) return kNoBox;
    return kModeItems[item].box;
}

void drawOnErrorIcon() {
    const char* word = RixSet.OnError < 4 ? kOnErrorWords[RixSet.OnError] : "";
    drawCaptionedIcon(72, 23, 37, 46, word, "On Error");
}

// Draws the headers and the tab's icons, but neither the outline nor the On Error icon: callers
// add that icon on the diagnostics tab, then flush, then draw the outline.
void drawTabPicture(uint8_t tab) {
    clearArea(kFullPicture);
    label("Clone", 9, 4, 38, 14);
    label("Tools", 51, 4, 80, 14);
    label("Diag", 95, 4, 118, 14);
    drawLine(0, 17, 127, 17, 1, 0);
    switch (tab) {
    case CLONE_TAB:
        DBG(dbgGeneral, "setCloneModeScreen: CLONE_TAB\n");
        drawCaptionedIcon(8, 21, 40, 42, "C", "Clever");
        drawCaptionedIcon(83, 21, 40, 36, "M", "Mirror");
        drawCaptionedIcon(37, 63, 46, 53, "S", "Selective");
        label("Select a mode", 30, 114, 127, 125);
        break;
    case TOOLS_TAB:
        DBG(dbgGeneral, "setCloneModeScreen: TOOLS_TAB\n");
        drawCaptionedIcon(22, 23, 52, 83, "MM", "Master Manager");
        break;
    default:
        DBG(dbgGeneral, "setCloneModeScreen: DIAGS_TAB\n");
        drawCaptionedIcon(13, 59, 44, 48, "E", "Erase");
        label("Select a mode", 30, 114, 127, 125);
        break;
    }
}

// Draws the new tab, then moves the outline from the old header to the new item. The tab number
// and the cursor change together, since a cursor on a hidden tab has no box and no moves.
void switchTab(uint8_t tab, uint8_t item) {
    // Read before CloneTab changes: afterwards modeBox would return kNoBox for the old header and
    // the erase below would do nothing.
    const uint64_t oldHeader = modeBox(activeItem[kScreenCloneMode]);
    if (tab == DIAGS_TAB) reset_screen(0);
    drawTabPicture(tab);
    if (tab == DIAGS_TAB) {
        clearArea(packRect(65, 64, 124, 111));
        drawOnErrorIcon();
    }
    flushScreen();
    CloneTab = tab;
    activeItem[kScreenCloneMode] = item;
    outlineBox(oldHeader, false);
    outlineBox(modeBox(item), true);
}

void logDiagMove(uint8_t item, uint8_t key) {
    if (item == kItemErase)
        DBG(dbgGeneral, key == kKeyUp ? "setCloneNowScreen: Erase: Dir = UP\n" : "setCloneNowScreen: Erase: Dir = default\n");
    else if (item == kItemOnError)
        DBG(dbgGeneral, key == kKeyUp     ? "setCloneNowScreen: On Error: Dir = UP\n"
                        : key == kKeyDown ? "setCloneNowScreen: On Error: Dir = DOWN\n"
                                          : "setCloneNowScreen: On Error: Dir = default\n");
}

// Where a key leads from an item of the tab shown: the new item, or the
// same one when the key leads nowhere.
uint8_t modeMove(uint8_t item, uint8_t key) {
    struct Move {
        uint8_t from, key, to;
    };
    // The moves inside a tab; moves between tabs start from the headers and are handled in
    // moveCloneModeCursor. The table is not symmetric: DOWN leads from Mirror to Selective, but UP
    // from Selective goes to Clever. A pair not listed leaves the cursor where it is.
    static constexpr Move kMoves[] = {
        {kItemCloneHeader, kKeyDown, kItemClever}, {kItemClever, kKeyUp, kItemCloneHeader},
        {kItemClever, kKeyRight, kItemMirror},     {kItemClever, kKeyDown, kItemSelective},
        {kItemMirror, kKeyUp, kItemCloneHeader},   {kItemMirror, kKeyLeft, kItemClever},
        {kItemMirror, kKeyDown, kItemSelective},   {kItemSelective, kKeyUp, kItemClever},
        {kItemToolsHeader, kKeyDown, kItemMasterManager}, {kItemMasterManager, kKeyUp, kItemToolsHeader},
        {kItemDiagHeader, kKeyDown, kItemOnError}, {kItemOnError, kKeyUp, kItemDiagHeader},
        {kItemOnError, kKeyDown, kItemErase},      {kItemErase, kKeyUp, kItemOnError},
    };
    // An item of a hidden tab must not move, or the cursor would wander where nothing is drawn.
    if (modeBox(item) == kNoBox) return item;
    for (const Move& m : kMoves)
        if (m.from == item && m.key == key) return m.to;
    return item;
}

// Asks for the front share first because it limits the rear share, so that the two do not add up
// to more than 100. With front 30 and an old rear value of 90, room is 70, rear is cut to 70 and
// its range becomes 0 to 70. What the value screens return is not used: the settings screen
// follows in either case.
uint8_t mirrorPercentages() {
    // The range holds a pointer to the setting itself, which is why frontPercent is read again
    // once the value screen is done.
    valueRange.value = &RixSet.frontPercent;
    valueRange.min = 0;
    valueRange.max = 100;
    valueRange.step = 5;
    std::snprintf(valueRange.unit, sizeof valueRange.unit, "%%");
    setValueScreen(kPickFront, kScreenSettings);
    // Nothing is left for the rear, so its value is set to 0 and its screen is skipped.
    if (RixSet.frontPercent >= 100) {
        RixSet.rearPercent = 0;
        return kScreenSettings;
    }
    const uint8_t room = static_cast<uint8_t>(100 - RixSet.frontPercent);
    if (RixSet.rearPercent > room) RixSet.rearPercent = room;
    valueRange.value = &RixSet.rearPercent;
    // With 0 at the front the rear range starts at 5, so that it does not offer 0 for both.
    valueRange.min = RixSet.frontPercent == 0 ? 5 : 0;
    valueRange.max = RixSet.frontPercent == 0 ? 100 : room;
    setValueScreen(kPickRear, kScreenSettings);
    return kScreenSettings;
}

}  // namespace

void moveCloneModeCursor(uint8_t key) {
    const uint8_t item = activeItem[kScreenCloneMode];
    if (CloneTab == DIAGS_TAB) logDiagMove(item, key);
    // The tabs lie in the order Clone, Tools, Diag and do not wrap round: LEFT on the first header
    // and RIGHT on the last find no entry in modeMove and change nothing.
    if (CloneTab == CLONE_TAB && item == kItemCloneHeader && key == kKeyRight) return switchTab(TOOLS_TAB, kItemToolsHeader);
    if (CloneTab == TOOLS_TAB && item == kItemToolsHeader && key == kKeyLeft) return switchTab(CLONE_TAB, kItemCloneHeader);
    if (CloneTab == TOOLS_TAB && item == kItemToolsHeader && key == kKeyRight) return switchTab(DIAGS_TAB, kItemDiagHeader);
    if (CloneTab == DIAGS_TAB && item == kItemDiagHeader && key == kKeyLeft) return switchTab(TOOLS_TAB, kItemToolsHeader);
    // The arrow keys are numbered 0 to 3, so a higher number such as kKeyNone keeps the item and
    // only has its outline drawn again.
    const uint8_t next = key <= kKeyRight ? modeMove(item, key) : item;
    if (next != item) outlineBox(modeBox(item), false);
    activeItem[kScreenCloneMode] = next;
    // Drawn even when the cursor did not move, because drawTabPicture wipes the outline and
    // setCloneModeScreen relies on this call to bring it back.
    outlineBox(modeBox(next), true);
}

// Runs until a key leads to another screen and returns that screen's number. SELECT on a mode
// stores it and opens its options, START stores it and goes straight to the copy. START on a
// header or on the On Error icon copies with the mode already in RixSet.
uint8_t setCloneModeScreen() {
    DBG(dbgGeneral, "setCloneModeScreen: CloneTab = %d\n", CloneTab);
    // A number beyond the last tab would match no item in modeBox and leave the screen without a
    // cursor.
    if (CloneTab > DIAGS_TAB) CloneTab = CLONE_TAB;
    reset_screen(0);
    drawTabPicture(CloneTab);
    if (CloneTab == DIAGS_TAB) drawOnErrorIcon();
    flushScreen();
    moveCloneModeCursor(kKeyNone);
    for (;;) {
        const int key = waitKey();
        const uint8_t item = activeItem[kScreenCloneMode];
        switch (key) {
        case kKeyUp:
        case kKeyDown:
        case kKeyLeft:
        case kKeyRight: moveCloneModeCursor(static_cast<uint8_t>(key)); break;
        case kKeySelect:
        case kKeyStart: {
            const bool start = key == kKeyStart;
            switch (item) {
            case kItemClever: RixSet.CloneMode = cmCLEVER; return start ? kScreenClone : kScreenSettings;
            case kItemMirror:
                RixSet.CloneMode = cmMIRROR;
                // START skips the two value screens and copies with the percentages already
                // stored.
                return start ? kScreenClone : mirrorPercentages();
            case kItemSelective: RixSet.CloneMode = cmSELECTIVE; return start ? kScreenClone : kScreenSelective;
            case kItemMasterManager: RixSet.CloneMode = cmMASTERMANAGER; return start ? kScreenClone : kScreenSettings;
            case kItemErase: RixSet.CloneMode = cmERASE; return start ? kScreenClone : kScreenSettings;
            case kItemOnError:
                if (start) return kScreenClone;
                // Steps between 0 and 1; a stored 2 becomes 1 and a stored 3 becomes 0.
                RixSet.OnError = static_cast<uint8_t>((RixSet.OnError + 1) % 2);
                drawOnErrorIcon();
                // Exactly the area of the icon: columns 72 to 72 + 46 - 1 = 117 and rows 23 to 23
                // + 37 - 1 = 59.
                flushRect(packRect(72, 23, 117, 59));
                break;
            default:
                if (start) return kScreenClone;
                break;
            }
            break;
        }
        case kKeyHelp: {
            // One help topic for each entry of kModeItems, in the same order, placeholders
            // included.
            static constexpr uint8_t kTopics[kModeItemCount] = {27, 11, 12, 13, 28, 27, 17, 29, 29, 14, 32};
            helpTopic = kTopics[item < kModeItemCount ? item : 0];
            helpReturn = kScreenCloneMode;
            return kScreenHelp;
        }
        case kKeyBack:
        case kKeySet: return kScreenSettings;
        default: break;
        }
    }
}

// ================================================================ screen 13

namespace {

struct ModePicture {
    const uint8_t* bits;
    int x, rows, width;
    uint64_t box;
};
// Indexed by RixSet.CloneMode, so the order must follow the mode numbers; users check for a mode
// below 7 first. The box goes round the mode's name below the picture and so differs in width.
constexpr ModePicture kModePictures[] = {
    {modePictureClever, 47, 43, 32, packRect(45, 50, 81, 64)},
    {modePictureMirror, 47, 43, 32, packRect(45, 50, 81, 64)},
    {modePictureSelective, 37, 43, 51, packRect(39, 50, 85, 64)},
    {modePictureMasterMgr, 37, 48, 60, packRect(34, 50, 90, 64)},
    {modePictureErase, 47, 43, 32, packRect(45, 50, 81, 64)},
    {modePictureScan, 39, 43, 47, packRect(48, 50, 76, 64)},
    {modePictureRepair, 39, 44, 39, packRect(41, 50, 76, 64)},
};
constexpr uint64_t kDefaultModeBox = packRect(45, 50, 81, 64);
constexpr int kIconY = 78;
constexpr int kIconRows = 32;

// Indexed by RixSet.LBAMode. Modes 4 to 7 repeat the first two words and are told apart by the
// caption drawModeOptions writes: 5 shows LBA with CHS-2, 6 shows Large with CHS-1.
constexpr const char* kTranslationWords[8] = {"LBA", "Large", "LBA 8.5", "LRG 8.5", "LBA", "LBA", "Large", "Large"};
constexpr const char* kFillWords[4] = {"00", "FF", "F6", "Rand"};

// Item 0 is the mode itself, 1 its first option, 2 the translation and 3 the fill value. Where an
// option sits, and whether it exists, depends on the mode, so the same item can have different
// boxes.
uint64_t settingsBox(uint8_t item) {
    const uint8_t mode = RixSet.CloneMode;
    switch (item) {
    case 0: return mode < 7 ? kModePictures[mode].box : kDefaultModeBox;
    case 1:
        switch (mode) {
        case cmCLEVER:
        case cmSELECTIVE: return packRect(18, 110, 51, 124);
        case cmMIRROR:
        case cmMASTERMANAGER: return packRect(46, 110, 81, 124);
        case cmERASE: return packRect(4, 110, 39, 124);
        case cmSCAN: return packRect(47, 110, 81, 124);
        default: return kNoBox;
        }
    case 2: return mode == cmCLEVER || mode == cmSELECTIVE ? packRect(75, 110, 108, 124) : kNoBox;
    case 3: return mode == cmERASE ? packRect(87, 110, 121, 124) : kNoBox;
    default: return kNoBox;
    }
}

// A row of 45 pixels takes 6 bytes, so the second picture starts 32 * 6 = 192 bytes in. It stands
// for verify 2; other values show the first.
void drawVerifyIcon(int x) { drawBitmap(x, kIconY, kIconRows, 45, verifyIcons + (RixSet.verify == 2 ? 32 * 6 : 0), 0); }

void drawModeOptions(uint8_t mode) {
    switch (mode) {
    case cmCLEVER:
    case cmSELECTIVE: {
        drawVerifyIcon(19);
        const uint8_t lba = RixSet.LBAMode;
        drawCaptionedIcon(76, kIconY, kIconRows, 43, lba < 8 ? kTranslationWords[lba] : "", "CHS");
        // The CHS caption just drawn has to go before a longer one is written in its place.
        clearArea(packRect(77, 112, 107, 123));
        if (lba == 4 || lba == 6) label("CHS-1", 77, 112, 107, 123);
        if (lba == 5 || lba == 7) label("CHS-2", 77, 112, 107, 123);
        break;
    }
    case cmMIRROR:
    case cmMASTERMANAGER: drawVerifyIcon(48); break;
    case cmERASE: {
        DBG(dbgGeneral, "refreshSettingsScreen: cmErase (2)\n");
        drawCaptionedIcon(6, kIconY, kIconRows, 45, "", "Passes");
        const uint8_t passes = RixSet.passes;
        // One digit stands in the middle of the icon, two stand side by side: 37 is drawn as 3 at
        // column 10 and 7 at column 23.
        if (passes < 10) {
            drawSmallDigit(17, 87, passes);
        } else {
            drawSmallDigit(10, 87, static_cast<uint8_t>(passes / 10 % 10));
            drawSmallDigit(23, 87, static_cast<uint8_t>(passes % 10));
        }
        drawCaptionedIcon(89, kIconY, kIconRows, 35, RixSet.fillValue < 4 ? kFillWords[RixSet.fillValue] : "", "Value");
        break;
    }
    case cmSCAN: drawCaptionedIcon(48, kIconY, kIconRows, 45, RixSet.scanSpeed == 1 ? "SLOW" : "FAST", "Speed"); break;
    default: break;
    }
}

// UP leads from each option straight back to the mode, and an item above 3 is put back to 0 even
// on a plain redraw. Between the options of Erase the cursor goes from 1 to 3 and back, since item
// 2 has no box there.
uint8_t settingsMove(uint8_t item, uint8_t key, uint8_t mode) {
    if (item > 3) return 0;
    if (key > kKeyRight) return item;
    if (key == kKeyUp) return 0;
    if (item == 0 && key == kKeyDown) return 1;
    if (item == 1 && key == kKeyRight) return mode == cmERASE ? 3 : mode == cmMIRROR || mode == cmMASTERMANAGER ? 1 : 2;
    if (item == 2 && key == kKeyLeft) return 1;
    if (item == 3 && key == kKeyLeft) return mode == cmERASE ? 1 : 2;
    return item;
}

uint8_t settingsHelpTopic(uint8_t item, uint8_t mode) {
    // This comparison, like the one in setSettingsScreen, relies on the modes that have a verify
    // option being numbered up to cmMASTERMANAGER.
    if (item == 1 && mode <= cmMASTERMANAGER) return 19;
    if (item == 1 && mode == cmERASE) return 21;
    if (item == 1 && mode == cmSCAN) return 22;
    if (item == 2 && (mode == cmCLEVER || mode == cmSELECTIVE)) return 20;
    if (item == 3 && mode == cmERASE) return 34;
    return 10;
}

uint8_t passesPicker() {
    valueRange.value = &RixSet.passes;
    valueRange.min = 0;
    valueRange.max = 99;
    valueRange.step = 1;
    std::snprintf(valueRange.unit, sizeof valueRange.unit, " ");
    return setValueScreen(kPickPasses, kScreenSettings);
}

}  // namespace

// Draws the screen for the present settings first and moves the outline last. The old box is
// looked up with the same mode as the new one, so the mode must not change in between.
void refreshSettingsScreen(uint8_t key) {
    const uint8_t mode = RixSet.CloneMode;
    // Writes to RixSet, not just to the screen: from cmMASTERMANAGER upwards a transfer speed of 0
    // becomes 1 and is saved with the other settings.
    if (mode >= cmMASTERMANAGER && RixSet.transferSpeed == 0) RixSet.transferSpeed = 1;
    clearArea(packRect(21, 3, 127, 12));
    // Codes 11 and 12 switch bold on and off. The first stands in a string of its own because the
    // C of Current is a hex digit and would be read as part of the escape.
    label("\x0B" "Current Mode:" "\x0C", 21, 3, 127, 12);
    if (mode < 7) {
        // The pictures differ in size: clear the room of the largest.
        clearArea(packRect(34, 18, 96, 65));
        const ModePicture& p = kModePictures[mode];
        drawBitmap(p.x, 18, p.rows, p.width, p.bits, 0);
    }
    drawModeOptions(mode);
    flushScreen();

    const uint8_t item = activeItem[kScreenSettings];
    const uint8_t next = settingsMove(item, key, mode);
    if (next != item) outlineBox(settingsBox(item), false);
    activeItem[kScreenSettings] = next;
    outlineBox(settingsBox(next), true);
}

// Changes go into RixSet at once, but only BACK and START save them. Leaving for help or for the
// clone-mode screen keeps them in memory alone.
uint8_t setSettingsScreen() {
    DBG(dbgGeneral, "setSettingsScreen: In\n");
    SetupChanged = 1;
    reset_screen(1);
    refreshSettingsScreen(kKeyNone);
    for (;;) {
        const int key = waitKey();
        const uint8_t item = activeItem[kScreenSettings];
        const uint8_t mode = RixSet.CloneMode;
        switch (key) {
        case kKeyUp:
        case kKeyDown:
        case kKeyLeft:
        case kKeyRight: refreshSettingsScreen(static_cast<uint8_t>(key)); break;
        case kKeySelect:
            // The clone-mode screen runs inside this call, and the screen number it returns is
            // passed on to the caller.
            if (item == 0) return setCloneModeScreen();
            if (item == 1 && mode <= cmMASTERMANAGER) {
                // Steps between 0 and 2; a stored 1 becomes 2.
                RixSet.verify = RixSet.verify != 2 ? 2 : 0;
            } else if (item == 1 && mode == cmERASE) {
                return passesPicker();
            } else if (item == 1 && mode == cmSCAN) {
                RixSet.scanSpeed = RixSet.scanSpeed != 1 ? 1 : 0;
            } else if (item == 2 && (mode == cmCLEVER || mode == cmSELECTIVE)) {
                RixSet.LBAMode = static_cast<uint8_t>((RixSet.LBAMode + 1) % 8);
            } else if (item == 3 && mode == cmERASE) {
                RixSet.fillValue = static_cast<uint8_t>((RixSet.fillValue + 1) % 4);
            } else {
                // The item has no option in this mode, so nothing changed and no redraw is needed.
                break;
            }
            refreshSettingsScreen(kKeyNone);
            break;
        case kKeyBack: save_user_settings(); return kScreenMain;
        case kKeyStart: save_user_settings(); return kScreenClone;
        case kKeyHelp:
            DBG(dbgGeneral, "setSettingsScreen: HELP: activeItem[%d] = %d\n", kScreenSettings, item);
            helpTopic = settingsHelpTopic(item, mode);
            helpReturn = kScreenSettings;
            return kScreenHelp;
        case kKeySet: DBG(dbgGeneral, "setSettingsScreen: SET: activeItem[%d] = %d\n", kScreenSettings, item); break;
        default: break;
        }
    }
}

}  // namespace quendral
