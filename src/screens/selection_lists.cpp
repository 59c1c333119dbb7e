#include "screens/selection_lists.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "clone/estimate.h"
#include "clone/operation.h"
#include "clone/progress.h"
#include "drive/bringup.h"
#include "drive/ready.h"
#include "panel/bitmaps.h"
#include "panel/font.h"
#include "panel/help.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "panel/msgbox.h"
#include "panel/power.h"
#include "panel/text.h"
#include "panel/widgets.h"
#include "partition/partition.h"
#include "screens/drive_screens.h"
#include "screens/progress_screen.h"
#include "screens/screens.h"
#include "startup/debug.h"

namespace quendral {

char listRows[kListRows][kListRowBytes];
uint8_t listRowCount;
uint8_t listRowPart[kListRows];
uint8_t listChoice[kListRows];
uint8_t chosenPart;
uint64_t chosenData;
uint64_t chosenExtent;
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

constexpr uint8_t kScreenMain = 1;
constexpr uint8_t kScreenClone = 9;
constexpr uint8_t kScreenSettings = 13;
constexpr uint8_t kScreenHelp = 17;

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
constexpr const char* kNotReady = "Drive is not available. Check connections and jumper settings and try again!";

// ---- 19x19 choice icons, drawn from pixel rows.
constexpr int kIconSize = 19;
constexpr int kIconStride = 3;
using Icon = std::array<uint8_t, kIconSize * kIconStride>;

constexpr Icon makeIcon(const char* const (&rows)[kIconSize]) {
    Icon icon{};
    for (int r = 0; r < kIconSize; ++r)
        for (int c = 0; c < kIconSize && rows[r][c]; ++c)
            if (rows[r][c] == '#') icon[r * kIconStride + c / 8] |= static_cast<uint8_t>(0x80 >> (c % 8));
    return icon;
}

constexpr const char* kEmptyRows[kIconSize] = {
    "###################", "#.................#", "#.................#", "#.................#",
    "#.................#", "#.................#", "#.................#", "#.................#",
    "#.................#", "#.................#", "#.................#", "#.................#",
    "#.................#", "#.................#", "#.................#", "#.................#",
    "#.................#", "#.................#", "###################"};
constexpr const char* kCapRows[kIconSize] = {
    "###################", "#.................#", "#.......###.......#", "#.....#######.....#",
    "#...###########...#", "#.#####.###.#####.#", "#...###########...#", "#.....#######...#.#",
    "#......#####....#.#", "#......#####....#.#", "#......#####...###.", "#......#####.....##",
    "#.....#######....##", "#.................#", "#.................#", "#.................#",
    "#.................#", "#.................#", "###################"};
constexpr const char* kCheckRows[kIconSize] = {
    "###################", "#.................#", "#.................#", "#..............##.#",
    "#.............###.#", "#............###..#", "#...........###...#", "#..........###....#",
    "#..##.....###.....#", "#..###...###......#", "#...###.###.......#", "#....#####........#",
    "#.....###.........#", "#......#..........#", "#.................#", "#.................#",
    "#.................#", "#.................#", "###################"};
constexpr const char* kMirrorRows[kIconSize] = {
    "###################", "#.................#", "#......#####......#", "#.....#.....#.....#",
    "#....#..#....#....#", "#....#.#.....#....#", "#....#.......#....#", "#....#.......#....#",
    "#.....#.....#.....#", "#......#####......#", "#........#........#", "#........#........#",
    "#........#........#", "#.......###.......#", "#.......###.......#", "#.......###.......#",
    "#........#........#", "#.................#", "###################"};
constexpr const char* kDefragRows[kIconSize] = {
    "###################", "#.................#", "#..###............#", "#..###............#",
    "#..###.....###....#", "#...........###...#", "#...........###...#", "#.................#",
    "#......###........#", "#......###........#", "#.................#", "#.................#",
    "#.###.###.###.###.#", "#.###.###.###.###.#", "#.###.###.###.###.#", "#.................#",
    "#.###.###.###.###.#", "#.###.###.###.###.#", "###################"};
constexpr const char* kConvertRows[kIconSize] = {
    "###################", "#.................#", "#.#..###..........#", "#.#..#............#",
    "#.#..###..........#", "#.#..#.#..........#", "#.#..###......#...#", "#.............##..#",
    "#....##########.#.#", "#.............##..#", "#.........###.#...#", "#...........#.###.#",
    "#.........###...#.#", "#...........#.###.#", "#.........###.#...#", "#.............###.#",
    "#.................#", "#.................#", "###################"};
constexpr const char* kKeepSizeRows[kIconSize] = {
    "###################", "##................#", "#.#...............#", "#..#..............#",
    "#...#.......#####.#", "#....#............#", "#.....#.....#####.#", "#......#..........#",
    "#.......#.........#", "#........#........#", "#.........#.......#", "#.#####....#......#",
    "#...........#.....#", "#.#####......#....#", "#.............#...#", "#..............#..#",
    "#...............#.#", "#................##", "###################"};

constexpr Icon kIconEmpty = makeIcon(kEmptyRows);
constexpr Icon kIconCap = makeIcon(kCapRows);
constexpr Icon kIconCheck = makeIcon(kCheckRows);
constexpr Icon kIconMirror = makeIcon(kMirrorRows);
constexpr Icon kIconDefrag = makeIcon(kDefragRows);
constexpr Icon kIconConvert = makeIcon(kConvertRows);
constexpr Icon kIconKeepSize = makeIcon(kKeepSizeRows);

const Icon& choiceIcon(uint8_t choice, uint8_t listId) {
    switch (choice) {
    case kChoiceAuto: return listId == kListMmgrDest ? kIconCheck : kIconCap;
    case kChoiceMirror: return kIconMirror;
    case kChoiceDefrag: return kIconDefrag;
    case kChoiceConvert: return kIconConvert;
    case kChoiceKeepSize: return kIconKeepSize;
    default: return kIconEmpty;
    }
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

uint8_t copyKindByType(uint8_t type) {
    switch (type) {
    case 0x0B: case 0x0C: return kCopyFat32;
    case 0x06: case 0x0E: return kCopyFat16;
    case 0x07: case 0x27: return kCopyNtfs;
    case 0x83: return kCopyLinuxRaw;
    default: return kCopyRawAsIs;
    }
}

bool isRealEntry(uint8_t type) { return type != 0 && type != 0x05 && type != 0x0F; }

// A bold field of a row: code 11, the text, code 12, at most 19
// characters in all so that the bold is always switched off again.
void putBoldField(char* field, const char* text) {
    std::snprintf(field, 20, "%c%.17s%c", kChBoldOn, text, kChBoldOff);
}

// Starts a new row; false when the table is full.
bool newRow() {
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
    if (entry < 0 || entry >= kMaxPartitions || !newRow()) return;
    char* row = listRows[listRowCount - 1];
    char text[40];
    std::snprintf(text, sizeof text, "%4.2f GB  FREE", static_cast<double>(freeSectors) / kOneGiBSectors);
    putBoldField(row + kRowSizeAt, text);
    putBoldField(row + kRowLabelAt, "Add partition");
    listRowPart[listRowCount - 1] = static_cast<uint8_t>(entry);
    drive->prop[entry].scalable = 0;
}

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

void writeChoice(DriveInfo* drive, uint8_t entry, uint8_t choice) {
    PartitionProp& p = drive->prop[entry];
    const uint8_t type = drive->allPartitions[entry].type;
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
    default: p.selected = 0; break;
    }
}

bool anySelected(const DriveInfo* drive) {
    const int last = drive->partitionIndex + 3;
    for (int k = 0; k <= last && k < kMaxPartitions; ++k)
        if (drive->prop[k].selected == 1) return true;
    return false;
}

void openList(uint8_t visible, uint8_t listId) {
    reset_screen(1);
    drawListFrame(visible, listId);
    placeHighlight(0);
    showHighlight();
    drawSelectiveList(4, visible, listId);
}

}  // namespace

uint8_t nextCloneMethod(uint8_t c, uint8_t mask) {
    const bool asIs = mask & 1, automatic = mask & 2, defrag = mask & 4, convert = mask & 8;
    switch (c) {
    case kChoiceNone:
    case kChoiceAuto:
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

void formatPartitions(DriveInfo* drive, uint8_t addMode) {
    DBG(dbgGeneral, "formatPartitions: In\n");
    listRowCount = 0;
    const uint64_t need = partitionSize();
    bool freeRowAdded = false;
    const int32_t count = drive->partitionIndex < kMaxPartitions ? drive->partitionIndex : kMaxPartitions;
    bool anyEntry = false;
    for (int32_t k = 0; k < count; ++k)
        if (drive->allPartitions[k].type != 0) anyEntry = true;
    // What an added partition can really hold: the space behind every
    // partition and table of the target, in the cylinders the table build
    // will lay it out in.
    const uint64_t freeSectors = addMode ? mmgrFreeSectors(drive, RixSet.LBAMode) : 0;
    const uint64_t replaceNeed = addMode ? mmgrReplaceNeed(&master, chosenPart, drive) : 0;

    for (int32_t k = 0; k < count; ++k) {
        const PartitionEntry& e = drive->allPartitions[k];
        if (!isRealEntry(e.type)) continue;
        // A replaced partition keeps its place and size: it must hold the
        // source's need itself, and what its copy needs.
        if (addMode && (e.sizeLBA < need || e.sizeLBA < replaceNeed)) continue;
        if (!newRow()) break;
        char* row = listRows[listRowCount - 1];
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
        listRowPart[listRowCount - 1] = static_cast<uint8_t>(k);
        if (addMode && k == drive->partitionIndex - 4) {
            DBG(dbgGeneral, "Master Mgr - processing last partition...\n");
            if (freeSectors >= kMinFreeSectors && freeSectors > chosenExtent + chosenExtent / 10) {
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
            if (need > freeSectors) {
                DBG(dbgGeneral, "No real partitions found and NOT enough free space available to add new partition\n");
            } else {
                DBG(dbgGeneral, "No real partitions found but enough free space available to add new partition\n");
                drive->partitionIndex = 0;
                addFreeRow(drive, freeSectors, 0);
            }
        } else if (!freeRowAdded) {
            if (freeSectors >= kMinFreeSectors && freeSectors > need + need / 10) {
                DBG(dbgGeneral, "%d partitions found AND enough free space available to add new partition\n",
                    listRowCount);
                addFreeRow(drive, freeSectors, drive->partitionIndex);
            } else {
                DBG(dbgGeneral, "%d partitions found but NOT enough free space available to add new partition\n",
                    listRowCount);
            }
        }
    }
    DBG(dbgGeneral, "formatPartitions: Out\n");
}

bool masterManagerChoiceMade() {
    const int mslot = master.partMapping[0][0] - 1;
    const int tslot = master.partMapping[1][0] - 1;
    const DriveInfo& target = tgtDriveArray.tgtDrives[0];
    if (mslot < 0 || mslot >= master.partitionIndex || mslot >= kMaxPartitions) return false;
    if (tslot < 0 || tslot > target.partitionIndex || tslot >= kMaxPartitions) return false;
    return master.prop[mslot].selected == 1 && target.prop[tslot].selected == 1;
}

void releaseListDrives() {
    if (!listDrivesOn) return;
    listDrivesOn = false;
    turnAllDrivesOff(1);
}

void drawListFrame(uint8_t visibleRows, uint8_t listId) {
    auto done = [] {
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
        drawRect(packRect(0, 13 + kRowPitch * i, 119, 46 + kRowPitch * i), 0, 0);
        drawRect(packRect(105, 13 + kRowPitch * i, 119, 24 + kRowPitch * i), 0, 0);
    }
    flushScreen();
}

void drawListScrollArrows(uint8_t visibleRows, uint8_t listId) {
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
        offset = 1;
    }
    if ((key == kKeyUp || key == kKeyDown) && cursor > listRowCount - visibleRows + 1) offset = -1;

    if (offset >= 0) {
        for (int i = 0; i < visibleRows; ++i) {
            const int r = cursor - offset + i;
            if (r < 0 || r >= listRowCount) continue;
            const int ry = 19 + kRowPitch * i;
            const Icon& icon = choiceIcon(listChoice[r], listId);
            drawBitmap(4, ry, kIconSize, kIconSize, icon.data(), 1);
            attr = 0;
            clearRegion(packRect(106, ry - 5, 118, ry + 4), 0);
            writeLabel(listRows[r] + kRowNumberAt, packRect(106, ry - 5, 118, ry + 4), 1);
            char label[kListRowBytes - kRowLabelAt + 1];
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
        eraseRect(listHighlight);
        if (y != kHighlightTop) moveHighlight(-kRowPitch);
    } else if (key == kKeyDown && cursor + 1 < listRowCount) {
        ++cursor;
        eraseRect(listHighlight);
        if (y != kHighlightBottom) moveHighlight(kRowPitch);
    }
    showHighlight();
}

void resetSelection() {
    std::memset(listRows, 0, sizeof listRows);
    std::memset(listRowPart, 0, sizeof listRowPart);
    std::memset(listChoice, kChoiceNone, sizeof listChoice);
    listRowCount = 0;
}

uint8_t setSelectiveScreen(uint8_t from) {
    const uint8_t listId = from == 13 ? kListSelective : from == 15 ? kListMmgrDest : kListMmgrSource;
    const bool destination = listId == kListMmgrDest;
    DriveInfo* drive = destination ? &tgtDriveArray.tgtDrives[0] : &master;
    const char* driveName = destination ? "Target" : "Master";

    DBG(dbgGeneral, "setSelectiveScreen: In\n");
    DBG(dbgGeneral, "%s\n", listId == kListSelective ? "setSelectiveScreen: SELECTIVE"
                            : destination            ? "setSelectiveScreen: MASTERMANAGER2"
                                                     : "setSelectiveScreen: MASTERMANAGER");
    activeItem[listId] = 0;
    std::memset(listRowPart, 0, sizeof listRowPart);
    std::memset(listChoice, kChoiceNone, sizeof listChoice);

    if (!destination) {
        DBG(dbgGeneral, "setSelectiveScreen: SELECTIVE || MASTERMANAGER\n");
        initDriveInfo(&master);
        master.number = 0;
        initTargetArray(&tgtDriveArray);
        char what[16];
        std::snprintf(what, sizeof what, "master%c", kChEllipsis);
        showBusyBox("Accessing", what);
        listDrivesOn = true;
        if (int rc = turnAllDrivesOn(); rc != 0) {
            DBG(dbgGeneral, "setSelectiveScreen: Failed to turn on and initialize drives\n");
            return errorBox(static_cast<uint8_t>(rc), "Failed to initialize drives!");
        }
        if (int32_t rc = enumerateDrives(&master, &tgtDriveArray, 1); rc != 0)
            return errorBox(static_cast<uint8_t>(rc), "");
        if (waitDriveReady(0, kReadyLimitSeconds) != 0) return errorBox(0, kNotReady);
    } else {
        char what[16];
        std::snprintf(what, sizeof what, "target%c", kChEllipsis);
        showBusyBox("Accessing", what);
        // Master Manager works on target 1 alone. The masks are set before
        // the wait, which waits only for targets in the working mask.
        tgtDriveArray.tgtMask = drvBit[0];
        localMask = drvBit[0];
        if (waitDriveReady(1, kReadyLimitSeconds) != 0) return errorBox(0, kNotReady);
    }

    initOneDrive(drive);
    const int32_t readResult = get_Partitions(drive);
    if (readResult == 0) {
        if (listId == kListSelective) {
            hideBusyBox();
            listDrivesOn = false;
            turnAllDrivesOff(1);
        }
    } else if (destination) {
        // A table that could not be read at all leaves a blank target; a
        // chain broken behind tables already read is no layout to add to.
        if (drive->partitionIndex > 0) return errorBox(0, kDestNoRows);
        std::memset(drive->allPartitions, 0, sizeof drive->allPartitions);
    } else {
        char text[200];
        std::snprintf(text, sizeof text,
                      "There was an error reading the partition info from the %s. Check cables and/or drive "
                      "contents and try again.",
                      driveName);
        return errorBox(0, text);
    }

    if (destination) {
        // A choice left from an earlier visit to this list is not one.
        for (auto& p : drive->prop) p.selected = 0;
        master.partMapping[1][0] = 0;
    }

    DBG(dbgGeneral, "setSelectiveScreen: reset_screen Called !!!\n");
    reset_screen(1);
    formatPartitions(drive, destination ? 1 : 0);
    if (listRowCount == 0) return errorBox(0, destination ? kDestNoRows : kSourceNoRows);

    const uint8_t visible = listRowCount < 3 ? listRowCount : 3;
    placeHighlight(0);
    drawListFrame(visible, listId);
    showHighlight();
    drawSelectiveList(4, visible, listId);
    uint8_t lastRow = 0;

    for (;;) {
        const int key = waitKey();
        switch (key) {
        case kKeyUp:
        case kKeyDown: drawSelectiveList(static_cast<uint8_t>(key), visible, listId); break;
        case kKeySelect: {
            const uint8_t r = activeItem[listId];
            chosenPart = listRowPart[r];
            const int d = drive->number == 1 ? 1 : 0;
            master.partMapping[d][0] = static_cast<uint8_t>(chosenPart + 1);
            DBG(dbgGeneral, "master.partMapping[%d][0] = %d\n", d, master.partMapping[d][0]);
            const uint8_t mask = destination ? 2 : drive->prop[chosenPart].choiceMask;
            listChoice[r] = nextCloneMethod(listChoice[r], mask);
            if (listId != kListSelective && r != lastRow) {
                listChoice[lastRow] = kChoiceNone;
                drive->prop[listRowPart[lastRow]].selected = 0;
                lastRow = r;
            }
            drawSelectiveList(4, visible, listId);
            writeChoice(drive, chosenPart, listChoice[r]);
            break;
        }
        case kKeyBack:
        case kKeySet:
            if (listId == kListMmgrSource) {
                listDrivesOn = false;
                turnAllDrivesOff(1);
                return kScreenMain;
            }
            if (destination) {
                restoreScreen();
                return kListMmgrSource;
            }
            return kScreenSettings;
        case kKeyHelp:
            helpTopic = listId == kListSelective ? 16 : listId == kListMmgrSource ? 17 : 18;
            helpReturn = destination ? kListMmgrSource : kListSelective;
            return kScreenHelp;
        case kKeyStart:
            if (!anySelected(drive)) {
                showMessage("You must select a partition to clone!", kListSelective);
                openList(visible, listId);
                break;
            }
            if (listId == kListSelective) return kScreenClone;
            restoreScreen();
            if (!destination) {
                resetProgress();
                std::snprintf(progressInfo.statusLine, sizeof progressInfo.statusLine, "Estimating load%c",
                              kChEllipsis);
                updateProgressScreen(&progressInfo);
                uint64_t load = 0;
                // A load that could not be measured, or whose measuring was
                // stopped with START, gives the destination list nothing to
                // size the partition by.
                if (int32_t rc = estimateLoad(&master, 0, &load); rc != 0) {
                    DBG(dbgGeneral, "setSelectiveScreen: estimateLoad failed (%d)\n", rc);
                    return errorBox(static_cast<uint8_t>(rc), "");
                }
                chosenData = master.prop[chosenPart].data;
                chosenExtent = master.prop[chosenPart].extent;
                return setSelectiveScreen(15);
            }
            RixSet.selectedCount = 1;
            return kScreenClone;
        default: break;
        }
    }
}

}  // namespace quendral
