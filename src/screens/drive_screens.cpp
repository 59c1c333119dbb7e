/*
 * Shows which drives are present, the details and partitions of a chosen one, and the unit's own
 * serial number and version. Each screen function draws itself, loops on keys and returns the
 * number of the screen to go to next. The map fills masterCopy and tgtDriveArray when
 * redetectDrives is set; SELECT there records the choice in partInfoDrive and builds infoText,
 * which the drive text screen shows and the partition screen follows up. Moving back to the map
 * keeps the drives powered and the records valid, while leaving through leaveDriveScreens powers
 * them down and asks for a new detection. Cursor positions live in activeItem, so they outlast a
 * single call.
 */
#include "screens/drive_screens.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "bays/power.h"
#include "clone/operation.h"
#include "drive/bringup.h"
#include "drive/sector.h"
#include "ondisk/byte_order.h"
#include "panel/bitmaps.h"
#include "panel/cpld.h"
#include "panel/font.h"
#include "panel/help.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "panel/msgbox.h"
#include "panel/text.h"
#include "panel/widgets.h"
#include "platform/platform.h"
#include "screens/main_screens.h"
#include "screens/screens.h"
#include "screens/selection_lists.h"
#include "base/debug.h"
#include "base/edition.h"
#include "base/records.h"

namespace quendral {

// Set by SELECT on the map and read by setPartInfoScreen, which runs as a separate screen and has
// no other way to learn which drive was chosen.
uint8_t partInfoDrive = 0;
constexpr int kStartArrowTop = 23;
int arrowTop = kStartArrowTop;
// Filled by buildDriveText before setDrivesScreen is entered. It outlives the call, so coming back
// from the help screen shows the same drive again.
char infoText[256];
const char* unitBuildDate = kBuildDate;
const char* unitBuildTime = kBuildTime;

// Puts the five variables above back to their starting values, including the two build strings,
// which other code may have pointed elsewhere.
void resetDriveScreenState() {
    partInfoDrive = 0;
    arrowTop = kStartArrowTop;
    std::memset(infoText, 0, sizeof infoText);
    unitBuildDate = kBuildDate;
    unitBuildTime = kBuildTime;
}
const char* const kDefaultContactText = "For service and support, please contact the supplier of this unit.";

namespace {

// One place on the map: the frame the cursor draws, and the top left corner of the three text
// lines inside it.
struct MapPosition {
    uint64_t box;
    int textX, textY;
};
// Position 0 is the master and position k is target k. Positions 0 to 2 run down the left column
// and 3 to 5 down the right, an order that writeMapLine and kMapMoves both rely on.
constexpr MapPosition kMap[6] = {
    {packRect(0, 15, 60, 47), 2, 17},   {packRect(0, 55, 60, 87), 2, 57},   {packRect(0, 95, 60, 127), 2, 97},
    {packRect(68, 15, 127, 47), 73, 17}, {packRect(68, 55, 127, 87), 73, 57}, {packRect(68, 95, 127, 127), 73, 97},
};
// Moves of the map's cursor: UP, DOWN, LEFT, RIGHT from each position.
constexpr uint8_t kMapMoves[6][4] = {
    {0, 1, 0, 3}, {0, 2, 1, 4}, {1, 2, 2, 5}, {3, 4, 0, 3}, {3, 5, 1, 4}, {4, 5, 2, 5},
};

// Ends at row 111 because the bar with the two choices starts at row 112.
constexpr uint64_t kInfoTextRect = packRect(2, 0, 128, 111);
// Frames around the two choices in the bar picture: this one belongs to choice 0, kSeeMoreBox to
// choice 1.
constexpr uint64_t kDoneBox = packRect(12, 115, 45, 127);
constexpr uint64_t kSeeMoreBox = packRect(61, 115, 118, 127);
constexpr uint64_t kUnitTextRect = packRect(2, 45, 128, 111);

// Row arrow of the partition information list, 13 x 14.
constexpr uint8_t kRowArrow[14 * 2] = {
    0x00, 0x00, 0x08, 0x00, 0x0C, 0x00, 0x0E, 0x00, 0x0F, 0x00, 0xFF, 0x80, 0xFF, 0xC0,
    0xFF, 0xC0, 0xFF, 0x80, 0x0F, 0x00, 0x0E, 0x00, 0x0C, 0x00, 0x08, 0x00, 0x00, 0x00,
};
// The arrow has three stops, 23, 56 and 89, one per visible row. Each lies 9 below the top of its
// row, as rows start at 14, 47 and 80; a change to the row step has to keep both in line.
constexpr int kArrowTop = 23;
constexpr int kArrowBottom = 89;
constexpr int kRowStep = 33;
// The drive information screen's way back for a `from` other than 1: a
// number no screen has, which the screen loop takes as the main screen.
constexpr uint8_t kNoScreen = 11;

// Follows the current arrowTop, so the old arrow must be cleared before arrowTop changes;
// afterwards this gives the new place.
uint64_t arrowRegion() { return packRect(2, arrowTop, 17, arrowTop + 16); }

void writeMapLine(int pos, int line, const char* text) {
    const MapPosition& p = kMap[pos];
    const int x1 = pos < 3 ? 59 : 126;
    writeLabel(text, packRect(p.textX, p.textY + 10 * line, x1, p.textY + 10 * line + 9), 0);
}

// The master and targets power down on leaving the drive screens for the
// settings or clone-now screen, or from the map for the main screen.
uint8_t leaveDriveScreens(uint8_t next) {
    // The flag goes with the power-down: without it the map would show the old records and let the
    // user pick drives that are switched off.
    turnAllDrivesOff(1);
    redetectDrives = 1;
    return next;
}

void drawDriveBar() { drawBitmap(0, 112, 16, 128, driveInfoBar, 1); }

void drawAboutPicture() {
    drawBitmap(0, 0, 128, 128, aboutPicture, 0);
    flushScreen();
}

// Copies a fixed-width field that may fill its width without a terminator, which is why the length
// is bounded by fieldBytes. Text too long for out is cut to size - 1 characters. The size must be
// at least 1, or size - 1 would wrap.
void copyField(char* out, size_t size, const char* field, size_t fieldBytes) {
    size_t n = strnlen(field, fieldBytes);
    if (n >= size) n = size - 1;
    std::memcpy(out, field, n);
    out[n] = 0;
}

}  // namespace

// Leaves the sentence in infoText for setDrivesScreen. The drive record must be filled already.
// Capacity is counted in units of 2^30 bytes, so a drive of 500107862016 bytes shows as 465.76.
void buildDriveText(const DriveInfo* drive) {
    const double gib = static_cast<double>(getDriveBytes(drive)) / static_cast<double>(1ull << 30);
    // The model as the drive reports it is padded with blanks to its
    // field; the comma follows its last character.
    char model[sizeof drive->model + 1] = {};
    // The copy has one byte more than the field and starts zeroed, so it ends in a terminator even
    // when the model fills the field completely.
    std::memcpy(model, drive->model, sizeof drive->model);
    for (size_t n = std::strlen(model); n > 0 && model[n - 1] == ' '; --n) model[n - 1] = 0;
    // The text is cut at 255 characters if the parts come out longer than infoText can hold.
    std::snprintf(infoText, sizeof infoText,
                  "Model: %s, Capacity: %4.2f GB, CHS: C:%lu, H:%u, S:%u, Total physical sectors: %lu.", model,
                  gib, static_cast<unsigned long>(drive->c), drive->h, drive->s,
                  static_cast<unsigned long>(drive->totalSectors));
    DBG(dbgDriveScreens, "setDriveInfoScreen: DriveInfo :\n%s\n", infoText);
}

// Draws the heading and the text of the master and target positions from the records as they
// stand; it touches neither power nor detection. The cursor frame is not part of it, so the caller
// adds that with moveDriveCursor.
void drawDrivesScreen() {
    char size[64];
    char line[16];
    writeLabel("\x0bGet more info on:\x0c", packRect(13, 0, 127, 10), 0);
    drawLine(0, 11, 127, 11, 1, 0);
    DBG(dbgDriveScreens, "\nDrawing drives screen, mask is 0x%02X\n", tgtDriveArray.tgtMask);

    if (masterCopy.errorCode == 0) {
        DBG(dbgDriveScreens, "Processing MASTER drive");
        // Seven characters of the model are kept, so the line stays short enough for the narrow
        // box and well within the 16 bytes of line.
        if (masterCopy.model[0])
            std::snprintf(line, sizeof line, "%.7s", masterCopy.model);
        else
            std::strcpy(line, "Unknown");
        formatDriveSize(&masterCopy, size);
        writeMapLine(0, 0, line);
        writeMapLine(0, 1, size);
        writeMapLine(0, 2, "\x0bMASTER\x0c");
        DBG(dbgDriveScreens, "Model=%s, Size=%s, Label=%s", line, size, "MASTER");
        updateMasterLed();
    } else {
        DBG(dbgDriveScreens, "MASTER drive NOT detected");
        writeMapLine(0, 0, "Not");
        writeMapLine(0, 1, "Detected");
        writeMapLine(0, 2, "\x0bMASTER\x0c");
    }

    // Here k is the target's number and its map position, while its record, activity bit and LED
    // use k - 1. Positions above numTargets stay blank.
    for (int k = 1; k <= numTargets && k <= kMaxTargets; ++k) {
        const DriveInfo& t = tgtDriveArray.tgtDrives[k - 1];
        char name[16];
        std::snprintf(name, sizeof name, "\x0bTARGET%d\x0c", k);
        DBG(dbgDriveScreens, "\nProcessing TARGET drive #%d\n", k);
        // Both tests are needed: a target can be missing from the active mask, or be in it with an
        // error recorded. Either way its box reads Not Detected.
        if (!targetActive(&tgtDriveArray, k - 1) || t.errorCode != 0) {
            writeMapLine(k, 0, "Not");
            writeMapLine(k, 1, "Detected");
            writeMapLine(k, 2, name);
            DBG(dbgDriveScreens, "TARGET drive #%d NOT detected", k);
            continue;
        }
        DBG(dbgGeneral, "TARGET drive #%d detected and exists in mask", k);
        if (t.model[0]) {
            std::snprintf(line, sizeof line, "%.7s", t.model);
            DBG(dbgGeneral, "truncated model is %s", line);
            setLEDs(drvBit[k - 1]);
        } else {
            std::strcpy(line, "Unknown");
        }
        formatDriveSize(&t, size);
        writeMapLine(k, 0, line);
        writeMapLine(k, 1, size);
        writeMapLine(k, 2, name);
        DBG(dbgDriveScreens, "Model=%s, Size=%s, Label=TARGET%d", line, size, k);
    }
    flushScreen();
}

// Moves the frame for the four arrow keys, whose codes 0 to 3 index the columns of kMapMoves. A
// larger code, such as the 9 used on arrival, just draws the frame at the current position. For
// example, RIGHT from position 1 gives 4, while LEFT from 0 gives 0 again.
void moveDriveCursor(uint8_t key) {
    // A reference into activeItem, so the move is remembered when the user comes back from another
    // screen.
    uint8_t& pos = activeItem[kScreenDrivesMap];
    if (pos > 5) pos = 0;
    if (key > kKeyRight) {
        drawRect(kMap[pos].box, 0, 0);
        return;
    }
    const uint8_t next = kMapMoves[pos][key];
    // Erased only on a real move; at the edge of the map the frame stays up and is simply drawn
    // again.
    if (next != pos) eraseRect(kMap[pos].box);
    pos = next;
    drawRect(kMap[pos].box, 0, 0);
}

// Runs the map. Detection happens only when redetectDrives is set, which lets the user go to a
// drive's details or to the help and back without powering the drives up again.
uint8_t setDriveInfoScreen() {
    DBG(dbgGeneral, "setDriveInfoScreen: In");
    if (redetectDrives) {
        // Cleared before the work starts and set again on both failure paths, so the next arrival
        // makes a fresh attempt instead of showing incomplete records.
        redetectDrives = 0;
        drawMainScreen();
        setLEDs(0);
        showBusyBox("Powering", "drives\x03");
        int32_t rc = turnAllDrivesOn();
        if (rc != 0) {
            DBG(dbgGeneral, "setDriveInfoScreen: Failed to turn on and initialize drives");
            redetectDrives = 1;
            return displayError(static_cast<uint8_t>(rc), "Failed to initialize drives!", 0, kScreenMain);
        }
        // The target array is set up before the enumeration that receives it, and again below
        // before initAllDrivesInfo, together with both master records.
        initTargetArray(&tgtDriveArray);
        rc = enumerateDrives(&masterCopy, &tgtDriveArray, 1);
        if (rc != 0) {
            DBG(dbgGeneral, "setDriveInfoScreen: enumerated Drives Failed !");
            redetectDrives = 1;
            return displayError(static_cast<uint8_t>(rc), "", 0, kScreenMain);
        }
        DBG(dbgGeneral, "setDriveInfoScreen: enumerated Drives ");
        initDriveInfo(&masterCopy);
        masterCopy.number = 0;
        initDriveInfo(&master);
        master.number = 0;
        initTargetArray(&tgtDriveArray);
        initAllDrivesInfo(&masterCopy, &tgtDriveArray);
        // The screens here read masterCopy, while the clone operation is handed master, so both
        // must describe the same drive after a detection.
        master = masterCopy;
        hideBusyBox();
    }
    reset_screen(1);
    drawDrivesScreen();
    // The value 9 is above the arrow key codes, so this draws the frame without moving it.
    moveDriveCursor(9);
    for (;;) {
        const int key = waitKey();
        switch (key) {
            case kKeyUp:
            case kKeyDown:
            case kKeyLeft:
            case kKeyRight: moveDriveCursor(static_cast<uint8_t>(key)); break;
            case kKeySelect: {
                const uint8_t pos = activeItem[kScreenDrivesMap];
                if (pos == 0) {
                    partInfoDrive = 0;
                    if (masterCopy.errorCode == 0) {
                        buildDriveText(&masterCopy);
                        return setDrivesScreen(1);
                    }
                } else if (pos <= numTargets) {
                    // The cursor can reach all six positions, so one above numTargets is ignored:
                    // with four targets, SELECT on position 5 does nothing. A target that is
                    // inactive or has an error leaves the user on the map too.
                    partInfoDrive = pos;
                    const DriveInfo& t = tgtDriveArray.tgtDrives[pos - 1];
                    if (targetActive(&tgtDriveArray, pos - 1) && t.errorCode == 0) {
                        buildDriveText(&t);
                        // Called directly instead of returning a screen number, as the argument 1
                        // is what makes Done and BACK lead to the map. infoText has to be built
                        // first.
                        return setDrivesScreen(1);
                    }
                }
                break;
            }
            // From the map even BACK powers the drives down, since the main screen does not use
            // them. HELP leaves them on because it returns here.
            case kKeyBack: return leaveDriveScreens(kScreenMain);
            case kKeyHelp:
                helpTopic = 3;
                helpReturn = kScreenDrivesMap;
                return kScreenHelp;
            case kKeySet: return leaveDriveScreens(kScreenSettings);
            case kKeyStart: return leaveDriveScreens(kScreenClone);
            default: break;
        }
    }
}

// Shows infoText with a choice underneath: 0 leaves, 1 opens the partition list. UP and DOWN
// scroll the text; LEFT and RIGHT both switch between the two choices.
uint8_t setDrivesScreen(uint8_t from) {
    DBG(dbgGeneral, "setDrivesScreen");
    reset_screen(0);
    lcdwrite(infoText, 1, kInfoTextRect);
    drawDriveBar();
    uint8_t& choice = activeItem[kScreenDriveInfo];
    if (choice > 1) choice = 0;
    drawRect(choice ? kSeeMoreBox : kDoneBox, 0, 0);
    const uint8_t back = from == 1 ? kScreenDrivesMap : kNoScreen;
    for (;;) {
        switch (readKey()) {
            case kKeyUp: scrollText(0, 1); break;
            case kKeyDown: scrollText(1, 1); break;
            case kKeyLeft:
            case kKeyRight:
                // The old frame must go before choice changes, because the same expression then
                // selects the other box.
                eraseRect(choice ? kSeeMoreBox : kDoneBox);
                choice = choice ? 0 : 1;
                drawRect(choice ? kSeeMoreBox : kDoneBox, 0, 0);
                break;
            case kKeySelect: return choice ? kScreenPartitionInfo : back;
            case kKeyBack: return back;
            case kKeyHelp:
                helpTopic = 4;
                helpReturn = kScreenDriveInfo;
                return kScreenHelp;
            case kKeySet: return leaveDriveScreens(kScreenSettings);
            case kKeyStart: return leaveDriveScreens(kScreenClone);
            default: break;
        }
    }
}

// Handles one key in the partition list; 9 draws it without moving. The arrow moves first, and
// rows are redrawn only when it is already at the end stop and the list must scroll. Invariant:
// the first row on screen is the cursor minus the arrow's stop number, so cursor and arrowTop have
// to change together.
void drawPartitionList(uint8_t key, uint8_t visibleRows) {
    uint8_t& cursor = activeItem[kScreenPartitionInfo];
    const int v = visibleRows;
    const int n = listRowCount;
    drawListScrollArrows(visibleRows, kListPartInfo);

    // The offset is how far the first drawn row lies above the cursor's old value; -1 means no
    // rows are redrawn. With 5 rows, 3 visible and the cursor at 2 on the bottom stop, DOWN draws
    // rows 1 to 3, then the cursor becomes 3 and the arrow again points at it.
    int offset = -1;
    if (key == 9) {
        offset = (arrowTop - kArrowTop) / kRowStep;
    } else if (key == kKeyUp && arrowTop == kArrowTop && cursor > 0) {
        offset = 1;
    } else if (key == kKeyDown && arrowTop == kArrowBottom) {
        offset = 1;
    }
    // Stops a redraw when DOWN is pressed on the last row. With 5 rows and 3 visible the limit is
    // 3, so at cursor 4 nothing scrolls, where an offset of 1 would have drawn from row 3 and left
    // the bottom row stale.
    if ((key == kKeyUp || key == kKeyDown) && cursor > n - v + 1) offset = -1;
    if (offset >= 0) {
        for (int i = 0; i < v; ++i) {
            const int r = cursor - offset + i;
            if (r < 0 || r >= n || r >= kListRows) continue;
            const int base = 14 + kRowStep * i;
            char text[kListRowBytes];
            // A list row is made of fixed fields: 3 bytes at 0 for the right edge, 20 bytes at 3
            // for the lower line and 9 bytes at 23 for the upper line.
            copyField(text, sizeof text, listRows[r], 3);
            clearRegion(packRect(106, base, 118, base + 9), 0);
            writeLabel(text, packRect(106, base, 118, base + 9), 0);
            // One byte less than the buffer is offered, which leaves room for the character
            // appended next.
            copyField(text, sizeof text - 1, listRows[r] + 23, 32 - 23);
            std::strcat(text, "\x0c");  // the cut may drop the label's bold end
            clearRegion(packRect(20, base + 4, 100, base + 16), 0);
            writeLabel(text, packRect(20, base + 4, 100, base + 16), 0);
            copyField(text, sizeof text, listRows[r] + 3, 20);
            clearRegion(packRect(20, base + 18, 100, base + 30), 0);
            writeLabel(text, packRect(20, base + 18, 100, base + 30), 0);
            flushRect(packRect(20, base, 118, base + 30));
        }
    }
    if (key == kKeyUp && cursor > 0) {
        --cursor;
        clearRegion(arrowRegion(), 1);
        // At the top stop the arrow stays put, since the rows have already been scrolled beneath
        // it.
        if (arrowTop > kArrowTop) arrowTop -= kRowStep;
    } else if (key == kKeyDown && cursor + 1 < n) {
        ++cursor;
        clearRegion(arrowRegion(), 1);
        if (arrowTop < kArrowBottom) arrowTop += kRowStep;
    }
    // Drawn for every key, so a press at either end of the list puts the arrow back in the same
    // place.
    drawBitmap(4, arrowTop + 1, 14, 13, kRowArrow, 0);
    flushRect(arrowRegion());
}

// Reads the partitions of the drive in partInfoDrive and lists them, at most three at a time. Each
// arrival reads the drive again and starts at the first row, also when coming back from help. Read
// errors and an empty list end in a message that leads to the map.
uint8_t setPartInfoScreen() {
    DBG(dbgGeneral, "setPartInfoScreen: In");
    activeItem[kScreenPartitionInfo] = 0;
    DriveInfo* drive;
    // A number outside the target records falls back to the master, which keeps the index below
    // within the array.
    if (partInfoDrive != 0 && partInfoDrive <= kMaxTargets) {
        drive = &tgtDriveArray.tgtDrives[partInfoDrive - 1];
        showBusyBox("Accessing", "target\x03");
    } else {
        drive = &masterCopy;
        showBusyBox("Accessing", "master\x03");
        DBG(dbgGeneral, "setPartInfoScreen: Accessing Master");
    }
    DBG(dbgGeneral, "setPartInfoScreen: get_Partitions from drive #%d", drive->number);
    if (get_Partitions(drive) != 0)
        return showMessage("There was an error reading the partition info from the drive. Check cables and/or drive "
                           "contents and try again.",
                           kScreenDrivesMap);
    // The master has two records, and the clone operation uses the other one, so its partitions
    // are read and formatted as well.
    if (drive == &masterCopy) {
        DBG(dbgGeneral, "setPartInfoScreen: get_Partitions from master drive #%d", master.number);
        get_Partitions(&master);
    }
    hideBusyBox();
    reset_screen(1);
    formatPartitions(drive, 0);
    if (drive == &masterCopy) formatPartitions(&master, 0);
    if (listRowCount == 0)
        return showMessage("No recognizable partitions were found. Check cables and/or drive contents and try again.",
                           kScreenDrivesMap);
    // With one or two partitions the frame shrinks to fit, and the arrow never reaches the bottom
    // stop, so the list does not scroll.
    const uint8_t visible = listRowCount < 3 ? listRowCount : 3;
    DBG(dbgGeneral, "%d Displayable partitions", visible);
    drawListFrame(visible, kListPartInfo);
    // Must match the cursor, which was set to 0 above: top stop and row 0 give an offset of 0, so
    // the first draw starts at row 0.
    arrowTop = kArrowTop;
    drawPartitionList(9, visible);
    for (;;) {
        switch (waitKey()) {
            case kKeyUp: drawPartitionList(kKeyUp, visible); break;
            case kKeyDown: drawPartitionList(kKeyDown, visible); break;
            case kKeySelect:
            case kKeyBack: return kScreenDrivesMap;
            case kKeyHelp:
                helpTopic = 6;
                helpReturn = kScreenPartitionInfo;
                return kScreenHelp;
            case kKeySet: return leaveDriveScreens(kScreenSettings);
            case kKeyStart: return leaveDriveScreens(kScreenClone);
            default: break;
        }
    }
}

// Reads up to eight bytes as a little-endian number. A shorter file counts as padded with zeros:
// the two bytes 0x39 0x30 give 0x3039, or 12345. A file that can't be opened or read, or is empty,
// gives 0.
uint64_t get_unit_sernum() {
    const int fd = plat::openRegular(kSerialNumberFile, O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "get_unit_sernum: open: %s\n", std::strerror(errno));
        return 0;
    }
    uint8_t bytes[8] = {};
    const ssize_t n = plat::read(fd, bytes, sizeof bytes);
    if (n <= 0) {
        // Printed before the close, which could change errno.
        std::fprintf(stderr, "get_unit_sernum: read: %s\n", n == 0 ? "end of file" : std::strerror(errno));
        plat::close(fd);
        return 0;
    }
    plat::close(fd);
    return getLe64(bytes);
}

// The default goes into out first, so every early return leaves a usable sentence there. Both it
// and the file's text are cut to fit size.
void readContactText(char* out, size_t size) {
    std::snprintf(out, size, "%s", kDefaultContactText);
    FILE* f = plat::fopenRegular(kContactFile, "r");
    if (!f) return;
    char buf[kContactTextBytes];
    // At most 199 bytes are read, which leaves room for the terminator set below. Zero bytes
    // inside the text become blanks too, so they don't cut it short.
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // One sentence on the panel: line ends and other control characters
    // become blanks (they would otherwise switch the text's attributes),
    // blanks at either end are dropped.
    for (size_t i = 0; i < n; ++i)
        if (static_cast<uint8_t>(buf[i]) < 0x20 || buf[i] == 0x7F) buf[i] = ' ';
    const char* start = buf;
    while (*start == ' ') ++start;
    size_t len = std::strlen(start);
    while (len > 0 && start[len - 1] == ' ') --len;
    // A file with nothing but blanks and line ends counts as no file, and the default stays.
    if (len == 0) return;
    // The precision drops the trailing blanks, which are still in buf: a file holding two blanks,
    // Call us and a line end gives just Call us.
    std::snprintf(out, size, "%.*s", static_cast<int>(len), start);
}

// Shows the serial number, version and contact sentence as one scrolling text. It returns plain
// screen numbers without leaveDriveScreens, as nothing here powers the drives.
uint8_t setUnitInfoScreen() {
    DBG(dbgGeneral, "setUnitInfoScreen");
    reset_screen(0);
    drawAboutPicture();
    const uint64_t serial = get_unit_sernum();
    const char* version = is1to1 ? kVersion1to1 : is1to4 ? kVersion1to4 : kVersionSas;
    char text[400];
    int len = std::snprintf(text, sizeof text, "Serial#: %lu.      Software V%s (%s %s). ",
                            static_cast<unsigned long>(serial), version, unitBuildDate, unitBuildTime);
    DBG(dbgGeneral, "UnitInfo = %s", text);
    char contact[kContactTextBytes];
    readContactText(contact, sizeof contact);
    // snprintf returns the length it wanted to write, which can exceed the buffer. The contact
    // text is added only if the first part fitted; otherwise the remaining size would wrap to a
    // huge value.
    if (len > 0 && static_cast<size_t>(len) < sizeof text)
        std::snprintf(text + len, sizeof text - static_cast<size_t>(len), "%s", contact);
    lcdwriteKeepingNumbers(text, 1, kUnitTextRect);
    for (;;) {
        switch (waitKey()) {
            case kKeyUp: scrollText(0, 1); break;
            case kKeyDown: scrollText(1, 1); break;
            case kKeySelect:
            case kKeyBack: return kScreenMain;
            case kKeyHelp:
                helpTopic = 5;
                helpReturn = kScreenUnitInfo;
                return kScreenHelp;
            case kKeySet: return kScreenSettings;
            case kKeyStart: return kScreenClone;
            default: break;
        }
    }
}

}  // namespace quendral
