/*
 * Builds the partition lists for selective copies and the Master Manager and runs the screen on
 * which a row and its copy method are chosen. setSelectiveScreen powers up or reaches the drive,
 * reads its partitions, makes rows of them and handles keys until a step names the next screen.
 * The steps share the row arrays: listRowPart leads from a row to its partition entry, listChoice
 * holds its method. The source list must run before the destination list, which relies on its
 * powered drives, chosenPart and measured sizes. Choices leave through the drive's prop entries
 * and master.partMapping.
 */
#include "screens/selection_lists.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "bays/power.h"
#include "clone/estimate.h"
#include "clone/operation.h"
#include "stream/progress.h"
#include "drive/bringup.h"
#include "drive/ready.h"
#include "panel/bitmaps.h"
#include "panel/font.h"
#include "panel/help.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "panel/msgbox.h"
#include "panel/text.h"
#include "panel/widgets.h"
#include "partition/partition.h"
#include "screens/drive_screens.h"
#include "screens/progress_screen.h"
#include "screens/screens.h"
#include "base/debug.h"

namespace quendral {

// Each row holds three zero-terminated texts at fixed offsets: number, size with type, and label.
// listRowPart and listChoice use the same row index and have to be kept in step with it.
char listRows[kListRows][kListRowBytes];
uint8_t listRowCount;
uint8_t listRowPart[kListRows];
uint8_t listChoice[kListRows];
uint8_t chosenPart;
// This and chosenExtent are set by measureSource when a source is confirmed, and are then read by
// partitionSize and formatPartitions for the destination list.
uint64_t chosenData;
uint64_t chosenExtent;
// The same rectangle as placeHighlight(0) gives: round the icon of the first visible row.
const uint64_t kStartListHighlight = packRect(2, 17, 25, 39);
uint64_t listHighlight = kStartListHighlight;

// The lists as the program starts (resetSelection below empties them for
// a new list).
void resetSelectionState() {
    std::memset(listRows, 0, sizeof listRows);
    listRowCount = 0;
    std::memset(listRowPart, 0, sizeof listRowPart);
    std::memset(listChoice, 0, sizeof listChoice);
    chosenPart = 0;
    chosenData = chosenExtent = 0;
    listHighlight = kStartListHighlight;
}

namespace {


// Three rows of 33 pixels are on the screen at once, so the highlight's top is at 17, 50 or 83.
// drawSelectiveList works back from that number to the visible row.
constexpr int kRowPitch = 33;
constexpr int kHighlightTop = 17;
constexpr int kHighlightBottom = kHighlightTop + 2 * kRowPitch;
constexpr int kInfoArrowTop = 23;
constexpr int kInfoArrowBottom = kInfoArrowTop + 2 * kRowPitch;
constexpr int32_t kReadyLimitSeconds = 320;

constexpr uint64_t kOneGiBSectors = 1ull << 21;
constexpr uint64_t kMinFreeSectors = 0x10800;   // 33 MiB
constexpr uint64_t kScrollColumn = packRect(119, 13, 128, 112);
constexpr uint64_t kDoneBox = packRect(50, 114, 82, 127);
constexpr uint64_t kDoneText = packRect(48, 116, 80, 126);

constexpr const char* kSourceNoRows =
    "No recognizable partitions were found. Check cables and/or drive contents and try again.";
constexpr const char* kDestNoRows =
    "No recognizable partitions were found or the partitions are too small to hold the contents of the "
    "selected Master partition. Check cables and/or drive contents and try again.";
constexpr const char* kMasterUnreadable =
    "There was an error reading the partition info from the Master. Check cables and/or drive contents and try "
    "again.";
constexpr const char* kNotReady = "Drive is not available. Check connections and jumper settings and try again!";

// ---- 19x19 choice icons (panel/bitmaps.h), in the order they are stored.
constexpr int kIconSize = 19;
// A row of 19 pixels takes 3 bytes, so each icon is 57 bytes long and the fourth starts at byte
// 171.
constexpr int kIconBytes = kIconSize * 3;
enum class IconIndex { Empty, Cap, Check, Mirror, Defrag, Convert, KeepSize };

// The automatic choice is drawn as a check mark in the destination list, where it only means that
// the row is chosen.
const uint8_t* choiceIcon(uint8_t choice, uint8_t listId) {
    IconIndex icon = IconIndex::Empty;
    switch (choice) {
    case kChoiceAuto: icon = listId == kListMmgrDest ? IconIndex::Check : IconIndex::Cap; break;
    case kChoiceMirror: icon = IconIndex::Mirror; break;
    case kChoiceDefrag: icon = IconIndex::Defrag; break;
    case kChoiceConvert: icon = IconIndex::Convert; break;
    case kChoiceKeepSize: icon = IconIndex::KeepSize; break;
    default: break;
    }
    return choiceIcons + static_cast<int>(icon) * kIconBytes;
}

const char* choiceName(uint8_t choice) {
    switch (choice) {
    case kChoiceAuto: return "Selected";
    case kChoiceMirror: return "Mirror";
    case kChoiceDefrag: return "Defrag";
    case kChoiceConvert: return "Convert";
    case kChoiceKeepSize: return "KeepSize";
    default: return "NOT Selected";
    }
}

const char* typeName(uint8_t type) {
    switch (type) {
    case 0x06: case 0x0E: return "FAT16";
    case 0x0B: case 0x0C: return "FAT32";
    case 0x07: return "NTFS";
    case 0x27: return "Hidden NTFS";
    case 0x82: return "SWAP";
    case 0x83: return "LINUX";
    case 0x84: return "HIBER";
    case 0xA0: return "PH";
    case 0x12: return "CQ";
    default: return "???";
    }
}

// The copy for a partition whose choice names no method of its own. A type not listed is copied
// raw, so it needs no knowledge of the file system.
uint8_t copyKindByType(uint8_t type) {
    switch (type) {
    case 0x0B: case 0x0C: return kCopyFat32;
    case 0x06: case 0x0E: return kCopyFat16;
    case 0x07: case 0x27: return kCopyNtfs;
    case 0x83: return kCopyLinuxRaw;
    default: return kCopyRawAsIs;
    }
}

// A bold field of a row: code 11, the text, code 12, at most 19
// characters in all so that the bold is always switched off again.
void putBoldField(char* field, const char* text) {
    std::snprintf(field, 20, "%c%.17s%c", kChBoldOn, text, kChBoldOff);
}

// Starts a new row; false when the table is full.
bool newRow() {
    // The count goes up before the number is written, so rows are numbered from 1 and the caller
    // finds the new row at listRowCount - 1.
    if (listRowCount >= kListRows) return false;
    char* row = listRows[listRowCount];
    std::memset(row, 0, kListRowBytes);
    ++listRowCount;
    // At most 24 rows: two digits and the terminating zero.
    if (listRowCount >= 10) {
        row[kRowNumberAt] = static_cast<char>('0' + listRowCount / 10);
        row[kRowNumberAt + 1] = static_cast<char>('0' + listRowCount % 10);
    } else {
        row[kRowNumberAt] = static_cast<char>('0' + listRowCount);
    }
    return true;
}

// The free-space row behind the current rows, for the entry index given.
void addFreeRow(DriveInfo* drive, uint64_t freeSectors, int32_t entry) {
    // The entry is tested before newRow is called, so a bad entry does not leave an empty row
    // behind.
    if (entry < 0 || entry >= kMaxPartitions || !newRow()) return;
    char* row = listRows[listRowCount - 1];
    char text[40];
    // 3145728 free sectors give 3145728 / 2097152, shown as 1.50 GB.
    std::snprintf(text, sizeof text, "%4.2f GB  FREE", static_cast<double>(freeSectors) / kOneGiBSectors);
    putBoldField(row + kRowSizeAt, text);
    putBoldField(row + kRowLabelAt, "Add partition");
    listRowPart[listRowCount - 1] = static_cast<uint8_t>(entry);
    drive->prop[entry].scalable = 0;
}

// The highlight's position is kept nowhere else: this top row tells which of the three visible
// rows the cursor is on.
int highlightY() { return unpackRect(listHighlight).y0; }

void moveHighlight(int dy) {
    Rect r = unpackRect(listHighlight);
    listHighlight = packRect(r.x0, r.y0 + dy, r.x1, r.y1 + dy);
}

void showHighlight() {
    drawRect(listHighlight, 0, 0);
}

void placeHighlight(int position) {
    listHighlight = packRect(2, kHighlightTop + kRowPitch * position, 25, 39 + kRowPitch * position);
}

// Set while the lists keep the drives powered for the operation.
bool listDrivesOn = false;

// The error box powers the drives down itself.
uint8_t errorBox(uint8_t code, const char* text) {
    listDrivesOn = false;
    return displayError(code, text, 0, kScreenMain);
}

bool anySelected(const DriveInfo* drive) {
    // Goes past partitionIndex because the row for an added partition uses the entry just behind
    // the existing ones. With partitionIndex 2, entries 0 to 5 are looked at.
    const int last = drive->partitionIndex + 3;
    for (int k = 0; k <= last && k < kMaxPartitions; ++k)
        if (drive->prop[k].selected == 1) return true;
    return false;
}

// ---- the list screen's steps

// A list on the screen: which one, whose partitions, how many rows show.
struct ShownList {
    uint8_t listId;
    bool destination;   // the Master Manager destination list, on target 1
    DriveInfo* drive;
    uint8_t visible = 0;
    uint8_t lastRow = 0;   // the Master Manager lists hold one choice: the row chosen last
};

// The screen to go to when the list is left; none while it stays.
using Leave = std::optional<uint8_t>;

// A value other than the two tested opens the Master Manager source list. The drive follows from
// the list: target 1 for the destination, the master for the others.
ShownList listFor(uint8_t from) {
    const uint8_t listId = from == kShowSelective  ? kListSelective
                           : from == kShowMmgrDest ? kListMmgrDest
                                                   : kListMmgrSource;
    const bool destination = listId == kListMmgrDest;
    return ShownList{listId, destination, destination ? &tgtDriveArray.tgtDrives[0] : &master};
}

void showAccessing(const char* who) {
    char what[16];
    std::snprintf(what, sizeof what, "%s%c", who, kChEllipsis);
    showBusyBox("Accessing", what);
}

// The Selective and Master Manager source lists power the drives up and
// find them, then wait for the master.
Leave powerUpMaster() {
    DBG(dbgGeneral, "setSelectiveScreen: SELECTIVE || MASTERMANAGER\n");
    // The records of both sides are set up anew before the drives are searched for, so that the
    // search does not add to what an earlier visit found.
    initDriveInfo(&master);
    master.number = 0;
    initTargetArray(&tgtDriveArray);
    showAccessing("master");
    // Set before the power call, so the flag already stands while the drives come up.
    listDrivesOn = true;
    if (int rc = turnAllDrivesOn(); rc != 0) {
        DBG(dbgGeneral, "setSelectiveScreen: Failed to turn on and initialize drives\n");
        return errorBox(static_cast<uint8_t>(rc), "Failed to initialize drives!");
    }
    if (int32_t rc = enumerateDrives(&master, &tgtDriveArray, 1); rc != 0)
        return errorBox(static_cast<uint8_t>(rc), "");
    // Drive 0 is the master here and 1 the first target, while tgtDrives counts from 0.
    if (waitDriveReady(0, kReadyLimitSeconds) != 0) return errorBox(0, kNotReady);
    return std::nullopt;
}

// Master Manager works on target 1 alone, powered since the source list.
// The masks are set before the wait, which waits only for targets in the
// working mask.
Leave accessTarget() {
    showAccessing("target");
    tgtDriveArray.tgtMask = drvBit[0];
    localMask = drvBit[0];
    if (waitDriveReady(1, kReadyLimitSeconds) != 0) return errorBox(0, kNotReady);
    return std::nullopt;
}

Leave readListPartitions(const ShownList& list) {
    DriveInfo* drive = list.drive;
    initOneDrive(drive);
    // The Master Manager lists skip the power-down because the destination list and the copy go on
    // with the same powered drives.
    if (get_Partitions(drive) == 0) {
        // The Selective list needs the drives no more: its copy powers them again.
        if (list.listId == kListSelective) {
            hideBusyBox();
            listDrivesOn = false;
            turnAllDrivesOff(1);
        }
        return std::nullopt;
    }
    // An unreadable master is an error at once, as there is nothing to copy from. An unreadable
    // target may just be empty and can still take an added partition.
    if (!list.destination) return errorBox(0, kMasterUnreadable);
    // A table that could not be read at all leaves a blank target; a chain
    // broken behind tables already read is no layout to add to.
    if (drive->partitionIndex > 0) return errorBox(0, kDestNoRows);
    // With the entries zeroed, formatPartitions finds the target empty and can offer its free
    // space as entry 0.
    std::memset(drive->allPartitions, 0, sizeof drive->allPartitions);
    return std::nullopt;
}

// The frame, the highlight on the first row and the rows.
void drawList(uint8_t visible, uint8_t listId) {
    drawListFrame(visible, listId);
    // The highlight has to be placed first, because drawSelectiveList takes the position of the
    // cursor row from it. Key 4 asks for a redraw without a move.
    placeHighlight(0);
    showHighlight();
    drawSelectiveList(4, visible, listId);
}

void openList(uint8_t visible, uint8_t listId) {
    reset_screen(1);
    drawList(visible, listId);
}

// The rows made from the drive's partitions and shown; a list without
// rows says so instead.
Leave showRows(ShownList& list) {
    if (list.destination) {
        // A choice left from an earlier visit to this list is not one.
        for (auto& p : list.drive->prop) p.selected = 0;
        // The mapping holds entry numbers plus one, so 0 means no target partition and
        // masterManagerChoiceMade returns false.
        master.partMapping[1][0] = 0;
    }
    DBG(dbgGeneral, "setSelectiveScreen: reset_screen Called !!!\n");
    reset_screen(1);
    // Here chosenPart still names the master's entry taken in the source list. chooseRow
    // overwrites it with a target entry, so the rows must be made before the first key is handled.
    formatPartitions(list.drive, list.destination ? 1 : 0);
    if (listRowCount == 0) return errorBox(0, list.destination ? kDestNoRows : kSourceNoRows);
    list.visible = listRowCount < 3 ? listRowCount : 3;
    drawList(list.visible, list.listId);
    return std::nullopt;
}

// SELECT: the row's choice moves on to the next copy the partition offers;
// the Master Manager lists drop the choice of the row chosen before.
void chooseRow(ShownList& list) {
    DriveInfo* drive = list.drive;
    const uint8_t r = activeItem[list.listId];
    chosenPart = listRowPart[r];
    // The first index of partMapping is the side: 0 for the master, 1 for target 1. Entry 2 is
    // stored as 3, since 0 is kept for no choice.
    const int d = drive->number == 1 ? 1 : 0;
    master.partMapping[d][0] = static_cast<uint8_t>(chosenPart + 1);
    DBG(dbgGeneral, "master.partMapping[%d][0] = %d\n", d, master.partMapping[d][0]);
    // Mask 2 offers the automatic choice alone, so SELECT on a destination row just switches it on
    // and off.
    const uint8_t mask = list.destination ? 2 : drive->prop[chosenPart].choiceMask;
    listChoice[r] = nextCloneMethod(listChoice[r], mask);
    // Both the icon and the selected field of the old row are cleared; with only one of them the
    // screen and the copy would disagree.
    if (list.listId != kListSelective && r != list.lastRow) {
        listChoice[list.lastRow] = kChoiceNone;
        drive->prop[listRowPart[list.lastRow]].selected = 0;
        list.lastRow = r;
    }
    drawSelectiveList(4, list.visible, list.listId);
    writeListChoice(drive, chosenPart, listChoice[r]);
}

// BACK or SET: each list goes back to the screen before it.
uint8_t leaveList(const ShownList& list) {
    if (list.listId == kListMmgrSource) {
        listDrivesOn = false;
        turnAllDrivesOff(1);
        return kScreenMain;
    }
    if (list.destination) {
        restoreScreen();
        return kListMmgrSource;
    }
    return kScreenSettings;
}

uint8_t showListHelp(const ShownList& list) {
    helpTopic = list.listId == kListSelective ? 16 : list.listId == kListMmgrSource ? 17 : 18;
    helpReturn = list.destination ? kListMmgrSource : kListSelective;
    return kScreenHelp;
}

// The Master Manager source chosen: its load is measured and the
// destination list sized by it. A load that could not be measured, or whose
// measuring was stopped with START, gives that list nothing to size the
// partition by.
uint8_t measureSource() {
    resetProgress();
    std::snprintf(progressInfo.statusLine, sizeof progressInfo.statusLine, "Estimating load%c", kChEllipsis);
    updateProgressScreen(&progressInfo);
    uint64_t load = 0;
    // Only the return code counts here: the total in load is not used, and the sizes come from the
    // chosen partition's own prop entry.
    if (int32_t rc = estimateLoad(&master, 0, &load); rc != 0) {
        DBG(dbgGeneral, "setSelectiveScreen: estimateLoad failed (%d)\n", rc);
        return errorBox(static_cast<uint8_t>(rc), "");
    }
    chosenData = master.prop[chosenPart].data;
    chosenExtent = master.prop[chosenPart].extent;
    // The destination list runs inside this call with the drives still on, and its next screen
    // becomes the result of the source list too.
    return setSelectiveScreen(kShowMmgrDest);
}

// START: the copy goes on with the choice made; without one the list says
// so and stays.
Leave startWithChoice(const ShownList& list) {
    if (!anySelected(list.drive)) {
        // The message covers the list, so the list is opened again with the number of rows shown
        // before.
        showMessage("You must select a partition to clone!", kListSelective);
        openList(list.visible, list.listId);
        return std::nullopt;
    }
    // The Selective list ends here with any number of partitions chosen. In the Master Manager a
    // source leads on to measuring and the destination list, and only a destination starts the
    // copy.
    if (list.listId == kListSelective) return kScreenClone;
    restoreScreen();
    if (!list.destination) return measureSource();
    RixSet.selectedCount = 1;
    return kScreenClone;
}

Leave onListKey(ShownList& list, int key) {
    switch (key) {
    case kKeyUp:
    // UP and DOWN go on as they are, so their codes must stay different from 4, which
    // drawSelectiveList takes as a plain redraw.
    case kKeyDown: drawSelectiveList(static_cast<uint8_t>(key), list.visible, list.listId); return std::nullopt;
    case kKeySelect: chooseRow(list); return std::nullopt;
    case kKeyBack:
    case kKeySet: return leaveList(list);
    case kKeyHelp: return showListHelp(list);
    case kKeyStart: return startWithChoice(list);
    default: return std::nullopt;
    }
}

}  // namespace

// Walks through the methods allowed by the mask and ends at no choice. Mask 2 gives none,
// automatic, none. Mask 3 gives none, automatic, mirror, keep size, none. Mask 15 gives none,
// automatic, mirror, defrag, convert, none: keep size is reached only where convert is not
// offered.
uint8_t nextCloneMethod(uint8_t c, uint8_t mask) {
    const bool asIs = mask & 1, automatic = mask & 2, defrag = mask & 4, convert = mask & 8;
    switch (c) {
    case kChoiceNone:
    case kChoiceAuto:
        // Automatic is offered only from no choice; coming from automatic itself, the search goes
        // on with the next method, or SELECT would never get past it.
        if (c == kChoiceNone && automatic) return kChoiceAuto;
        if (asIs) return kChoiceMirror;
        if (defrag) return kChoiceDefrag;
        if (convert) return kChoiceConvert;
        return kChoiceNone;
    case kChoiceMirror:
        if (defrag) return kChoiceDefrag;
        if (convert) return kChoiceConvert;
        return kChoiceKeepSize;
    case kChoiceDefrag: return convert ? kChoiceConvert : kChoiceKeepSize;
    default: return kChoiceNone;
    }
}

// Turns the choice into the three fields of the prop entry: whether to copy, whether the size may
// change, and by which method. Mirror and keep size both fix the size, but mirror copies raw while
// keep size uses the method for the partition's type.
void writeListChoice(DriveInfo* drive, uint8_t entry, uint8_t choice) {
    PartitionProp& p = drive->prop[entry];
    const uint8_t type = drive->allPartitions[entry].type;
    // A mask of 0 or 1 offers at most the as-is copy, and such a partition is not scaled even with
    // the automatic choice.
    const uint16_t scalable = p.choiceMask > 1 ? 1 : 0;
    switch (choice) {
    case kChoiceAuto:
        p.selected = 1;
        p.scalable = scalable;
        p.copyKind = copyKindByType(type);
        break;
    case kChoiceMirror:
        p.selected = 1;
        p.scalable = 0;
        p.copyKind = kCopyRawAsIs;
        break;
    case kChoiceDefrag:
        p.selected = 1;
        p.scalable = scalable;
        p.copyKind = (type == 0x0B || type == 0x0C) ? kCopyFat32Defrag : kCopyFat16Defrag;
        break;
    case kChoiceConvert:
        p.selected = 1;
        p.scalable = scalable;
        p.copyKind = kCopyFat16To32;
        break;
    case kChoiceKeepSize:
        p.selected = 1;
        p.scalable = 0;
        p.copyKind = copyKindByType(type);
        break;
    // Only selected is cleared; scalable and copyKind keep their old values until the next choice
    // writes them.
    default: p.selected = 0; break;
    }
}

// The sectors a target needs for the chosen master partition. FAT partitions are counted by their
// data; other types, and FAT16 converted to FAT32, by their extent plus 100 sectors, so an extent
// of 5000000 gives 5000100. Valid for the destination list only after measureSource has set both
// sizes.
uint64_t partitionSize() {
    DBG(dbgGeneral, "partitionSize: In\n");
    const uint8_t type = master.allPartitions[chosenPart].type;
    const bool fat = type == 0x04 || type == 0x06 || type == 0x0E || type == 0x0B || type == 0x0C;
    if (master.prop[chosenPart].copyKind == kCopyFat16To32 || !fat) {
        DBG(dbgGeneral, "Using extent : %ld\n", static_cast<long>(chosenExtent));
        return chosenExtent + 100;
    }
    DBG(dbgGeneral, "Using data : %ld\n", static_cast<long>(chosenData));
    return chosenData;
}

// Makes one row for each real partition; with addMode set it leaves out those too small for the
// source and may add a row for free space. No row at all is a valid result, which showRows turns
// into an error box.
void formatPartitions(DriveInfo* drive, uint8_t addMode) {
    DBG(dbgGeneral, "formatPartitions: In\n");
    // Only the count is reset: newRow clears the text of each row it hands out, and
    // setSelectiveScreen has cleared the choices.
    listRowCount = 0;
    const uint64_t need = partitionSize();
    bool freeRowAdded = false;
    const int32_t count = drive->partitionIndex < kMaxPartitions ? drive->partitionIndex : kMaxPartitions;
    // Counts entries of any non-zero type, even those that get no row below. A target is empty
    // only when there are none of these, not when no row fits.
    bool anyEntry = false;
    for (int32_t k = 0; k < count; ++k)
        if (drive->allPartitions[k].type != 0) anyEntry = true;
    // What an added partition can really hold: the space behind every
    // partition and table of the target, in the cylinders the table build
    // will lay it out in.
    const uint64_t freeSectors = addMode ? mmgrFreeSectors(drive, RixSet.LBAMode) : 0;
    const uint64_t replaceNeed = addMode ? mmgrReplaceNeed(&master, chosenPart, drive) : 0;
    // The free space is offered only where the build will take the copy.
    const bool addFits = addMode && mmgrAddFits(&master, chosenPart, drive, RixSet.LBAMode);

    for (int32_t k = 0; k < count; ++k) {
        const PartitionEntry& e = drive->allPartitions[k];
        if (!isRealPartitionType(e.type)) continue;
        // A replaced partition keeps its place and size: it must hold the
        // source's need itself, and what its copy needs.
        if (addMode && (e.sizeLBA < need || e.sizeLBA < replaceNeed)) continue;
        // The row table is full; the remaining partitions are left out.
        if (!newRow()) break;
        char* row = listRows[listRowCount - 1];
        // 204737 sectors become 204800 and show as 100 MB, 4194241 become 4194304 and show as 2.0
        // GB. A sum of exactly 1 GiB still shows as 1024 MB.
        const uint64_t sectors = e.sizeLBA + 63;
        char text[40];
        if (sectors > kOneGiBSectors)
            std::snprintf(text, sizeof text, "%1.1f GB %s", static_cast<double>(sectors) / kOneGiBSectors,
                          typeName(e.type));
        else
            std::snprintf(text, sizeof text, "%1d MB %s", static_cast<int>(sectors / 2048), typeName(e.type));
        putBoldField(row + kRowSizeAt, text);
        DBG(dbgGeneral, "%s\n", row + kRowSizeAt);
        if (drive->prop[k].label[0]) {
            char label[12];
            std::snprintf(label, sizeof label, "%.11s", drive->prop[k].label);
            putBoldField(row + kRowLabelAt, label);
            DBG(dbgGeneral, "%s\n", row + kRowLabelAt);
        }
        // Row and entry numbers drift apart as soon as an entry is left out, so the cursor row
        // must go through this array to find its partition.
        listRowPart[listRowCount - 1] = static_cast<uint8_t>(k);
        if (addMode && k == drive->partitionIndex - 4) {
            DBG(dbgGeneral, "Master Mgr - processing last partition...\n");
            if (addFits && freeSectors >= kMinFreeSectors && freeSectors > chosenExtent + chosenExtent / 10) {
                DBG(dbgGeneral, "Master Mgr - enough free space detected to add partition!\n");
                addFreeRow(drive, freeSectors, drive->partitionIndex);
                freeRowAdded = true;
            } else {
                DBG(dbgGeneral, "Master Mgr - NOT enough free space detected to add partition!\n");
            }
        }
    }

    if (addMode) {
        if (!anyEntry) {
            // On an empty target the need itself is enough, without the extra tenth and the 33 MiB
            // asked for below. If it does not fit, the list stays empty.
            if (need > freeSectors || !addFits) {
                DBG(dbgGeneral, "No real partitions found and NOT enough free space available to add new partition\n");
            } else {
                DBG(dbgGeneral, "No real partitions found but enough free space available to add new partition\n");
                // Nothing readable lies on the target, so the count starts from 0 and the added
                // partition becomes the first entry.
                drive->partitionIndex = 0;
                addFreeRow(drive, freeSectors, 0);
            }
        } else if (!freeRowAdded) {
            // Asks for a tenth more than the need: 1000000 sectors take more than 1100000 free
            // ones. For a small source the fixed minimum decides: a need of 50000 would pass with
            // 55001, but at least 67584 are required.
            if (addFits && freeSectors >= kMinFreeSectors && freeSectors > need + need / 10) {
                DBG(dbgGeneral, "%d partitions found AND enough free space available to add new partition\n",
                    listRowCount);
                // The new partition takes the entry just behind the existing ones; if the table
                // has no such entry, addFreeRow adds nothing.
                addFreeRow(drive, freeSectors, drive->partitionIndex);
            } else {
                DBG(dbgGeneral, "%d partitions found but NOT enough free space available to add new partition\n",
                    listRowCount);
            }
        }
    }
    DBG(dbgGeneral, "formatPartitions: Out\n");
}

// Checks both ends of the copy. The mapping counts from 1, so no choice becomes -1 here and fails.
// The target slot may equal partitionIndex, which is the added partition, while the master slot
// must be an existing one.
bool masterManagerChoiceMade() {
    const int mslot = master.partMapping[0][0] - 1;
    const int tslot = master.partMapping[1][0] - 1;
    const DriveInfo& target = tgtDriveArray.tgtDrives[0];
    if (mslot < 0 || mslot >= master.partitionIndex || mslot >= kMaxPartitions) return false;
    if (tslot < 0 || tslot > target.partitionIndex || tslot >= kMaxPartitions) return false;
    return master.prop[mslot].selected == 1 && target.prop[tslot].selected == 1;
}

// Does nothing when the lists have already let the drives go, so it does not switch off drives
// that are on for another reason.
void releaseListDrives() {
    if (!listDrivesOn) return;
    listDrivesOn = false;
    turnAllDrivesOff(1);
}

void drawListFrame(uint8_t visibleRows, uint8_t listId) {
    auto done = [] {
        // attr is shared by the text calls, so it is set back before each label that must not take
        // over the style of the text before.
        attr = 0;
        writeLabel("\x0b Done\x0c", kDoneText, 0);
        drawRect(kDoneBox, 0, 0);
    };
    attr = 0;
    switch (listId) {
    case kListPartInfo:
        writeLabel("\x0bView Partition(s)\x0c", packRect(14, 0, 127, 12), 0);
        done();
        break;
    case kListSelective:
        drawBitmap(0, 1, 10, 127, selectiveTitle, 0);
        drawBitmap(0, 115, 11, 127, selectiveBottom, 0);
        break;
    case kListMmgrSource:
        writeLabel("\x0bSelect SRC Partition\x0c", packRect(0, 0, 127, 12), 0);
        done();
        break;
    case kListMmgrDest:
        writeLabel("\x0bSelect DEST Partition\x0c", packRect(0, 0, 127, 12), 0);
        done();
        break;
    default: break;
    }
    drawLine(0, 13, 127, 13, 1, 0);
    drawLine(0, 13, 0, 112, 1, 0);
    drawLine(0, 112, 127, 112, 1, 0);
    for (int i = 0; i < visibleRows && i < 3; ++i) {
        // Neighbouring boxes share a line: the rows span 13 to 46, 46 to 79 and 79 to 112. The
        // small box at the right holds the row number.
        drawRect(packRect(0, 13 + kRowPitch * i, 119, 46 + kRowPitch * i), 0, 0);
        drawRect(packRect(105, 13 + kRowPitch * i, 119, 24 + kRowPitch * i), 0, 0);
    }
    flushScreen();
}

void drawListScrollArrows(uint8_t visibleRows, uint8_t listId) {
    // Works from the highlight's place and the cursor before the key moves it. With 10 rows, 3
    // visible and the highlight at the top, cursor 0 gives the down arrow, 5 gives both and 8 only
    // the up arrow. On the middle row nothing is drawn and the arrows on the screen stay.
    const int n = listRowCount, c = activeItem[listId], v = visibleRows;
    const int top = listId == kListPartInfo ? kInfoArrowTop : kHighlightTop;
    const int bottom = listId == kListPartInfo ? kInfoArrowBottom : kHighlightBottom;
    // The partition information list marks its row with its own arrow,
    // not with the highlight of the other lists.
    const int y = listId == kListPartInfo ? arrowTop : highlightY();
    constexpr uint8_t kUp = 0, kDown = 1, kBoth = 2;
    if (y == bottom) {
        if (c + v <= n)
            drawScrollArrows(kScrollColumn, kBoth, 1);
        else if (c <= n - v + 1)
            drawScrollArrows(kScrollColumn, kUp, 1);
    } else if (y == top) {
        if (c <= 1) {
            if (c <= n - v) drawScrollArrows(kScrollColumn, kDown, 1);
        } else {
            drawScrollArrows(kScrollColumn, n < c + v ? kUp : kBoth, 1);
        }
    }
}

// The rows are drawn again only when they have to scroll or key 4 asks for it; otherwise just the
// highlight moves. The rows are drawn before the cursor changes, so offset counts from the old
// cursor row.
void drawSelectiveList(uint8_t key, uint8_t visibleRows, uint8_t listId) {
    drawListScrollArrows(visibleRows, listId);
    uint8_t& cursor = activeItem[listId];
    const int y = highlightY();
    int offset = -1;
    if (key == 4) {
        offset = (y - kHighlightTop) / kRowPitch;
    } else if (key == kKeyUp && y == kHighlightTop && cursor > 0) {
        offset = 1;
    } else if (key == kKeyDown && y == kHighlightBottom) {
        // Brings in one new row at the bottom. With the cursor on row 4, rows 3, 4 and 5 are
        // drawn; the cursor then becomes 5 and the highlight stays at the bottom.
        offset = 1;
    }
    // Stops a scroll at the end of the list: with 10 rows and 3 visible, DOWN on row 9 is above
    // the limit of 8, so nothing is drawn again and the cursor stays.
    if ((key == kKeyUp || key == kKeyDown) && cursor > listRowCount - visibleRows + 1) offset = -1;

    if (offset >= 0) {
        for (int i = 0; i < visibleRows; ++i) {
            const int r = cursor - offset + i;
            // Near either end the window can reach past the table; such a position is left as it
            // is.
            if (r < 0 || r >= listRowCount) continue;
            const int ry = 19 + kRowPitch * i;
            drawBitmap(4, ry, kIconSize, kIconSize, choiceIcon(listChoice[r], listId), 1);
            attr = 0;
            clearRegion(packRect(106, ry - 5, 118, ry + 4), 0);
            writeLabel(listRows[r] + kRowNumberAt, packRect(106, ry - 5, 118, ry + 4), 1);
            char label[kListRowBytes - kRowLabelAt + 1];
            // Cuts the label to its bold code and 8 characters to fit the narrow field. The cut
            // can drop the closing code, so one is added, or the bold would run on.
            std::snprintf(label, sizeof label, "%.9s%c", listRows[r] + kRowLabelAt, kChBoldOff);
            clearRegion(packRect(27, ry - 1, 100, ry + 11), 0);
            attr = 0;
            writeLabel(label, packRect(27, ry - 1, 100, ry + 11), 1);
            clearRegion(packRect(27, ry + 13, 110, ry + 25), 0);
            attr = 0;
            writeLabel(listRows[r] + kRowSizeAt, packRect(27, ry + 13, 110, ry + 25), 1);
            attr = 0;
            DBG(dbgGeneral, "%s) %s - %s - %s\n", listRows[r] + kRowNumberAt, listRows[r] + kRowSizeAt,
                listRows[r] + kRowLabelAt, choiceName(listChoice[r]));
        }
        DBG(dbgGeneral, "\n");
    }

    if (key == kKeyUp && cursor > 0) {
        --cursor;
        // The old outline is erased before listHighlight moves, as its position is then lost. At
        // the top or bottom row the highlight stays and the list scrolls under it.
        eraseRect(listHighlight);
        if (y != kHighlightTop) moveHighlight(-kRowPitch);
    } else if (key == kKeyDown && cursor + 1 < listRowCount) {
        ++cursor;
        eraseRect(listHighlight);
        if (y != kHighlightBottom) moveHighlight(kRowPitch);
    }
    // Drawn last and on each call, so that it lies on top of icons just painted.
    showHighlight();
}

// Clears the rows and choices but leaves chosenPart, the measured sizes and the highlight, which
// resetSelectionState sets back as well.
void resetSelection() {
    std::memset(listRows, 0, sizeof listRows);
    std::memset(listRowPart, 0, sizeof listRowPart);
    std::memset(listChoice, kChoiceNone, sizeof listChoice);
    listRowCount = 0;
}

// A step that returns a screen number ends the visit, and the later steps are skipped; an empty
// result lets the next one run. The sizes and the part chosen in the source list are left alone
// here, since the destination list depends on them.
uint8_t setSelectiveScreen(uint8_t from) {
    ShownList list = listFor(from);
    DBG(dbgGeneral, "setSelectiveScreen: In\n");
    DBG(dbgGeneral, "%s\n", list.listId == kListSelective ? "setSelectiveScreen: SELECTIVE"
                            : list.destination            ? "setSelectiveScreen: MASTERMANAGER2"
                                                          : "setSelectiveScreen: MASTERMANAGER");
    activeItem[list.listId] = 0;
    std::memset(listRowPart, 0, sizeof listRowPart);
    // Choices are kept by row number, so those of the list shown before would otherwise appear on
    // the new list's rows.
    std::memset(listChoice, kChoiceNone, sizeof listChoice);

    Leave left = list.destination ? accessTarget() : powerUpMaster();
    if (!left) left = readListPartitions(list);
    if (!left) left = showRows(list);
    while (!left) left = onListKey(list, waitKey());
    return *left;
}

}  // namespace quendral
