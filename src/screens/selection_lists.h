// The partition lists: the Selective list (screen 14) and the Master
// Manager source and destination lists (screens 15 and 16). The row
// tables and the list frame are shared with the partition information
// screen.
#pragma once

#include <cstdint>

#include "base/records.h"

namespace quendral {

inline constexpr int kListRows = 24;
inline constexpr int kListRowBytes = 43;
inline constexpr int kRowNumberAt = 0;
inline constexpr int kRowSizeAt = 3;
inline constexpr int kRowLabelAt = 23;

// List ids (screen numbers).
inline constexpr uint8_t kListPartInfo = kScreenPartitionInfo;
inline constexpr uint8_t kListSelective = kScreenSelective;
inline constexpr uint8_t kListMmgrSource = kScreenManagerSource;
inline constexpr uint8_t kListMmgrDest = kScreenManagerDestination;

// What setSelectiveScreen is given to show each list.
inline constexpr uint8_t kShowSelective = 13;
inline constexpr uint8_t kShowMmgrSource = 1;
inline constexpr uint8_t kShowMmgrDest = 15;

// Cloning choices of a row.
inline constexpr uint8_t kChoiceNone = 99;
inline constexpr uint8_t kChoiceAuto = 15;
inline constexpr uint8_t kChoiceMirror = 16;
inline constexpr uint8_t kChoiceDefrag = 17;
inline constexpr uint8_t kChoiceConvert = 18;
inline constexpr uint8_t kChoiceKeepSize = 19;

extern char listRows[kListRows][kListRowBytes];
extern uint8_t listRowCount;
extern uint8_t listRowPart[kListRows];
extern uint8_t listChoice[kListRows];
extern uint8_t chosenPart;
extern uint64_t chosenData;
extern uint64_t chosenExtent;
extern uint64_t listHighlight;
void resetSelectionState();

void formatPartitions(DriveInfo* drive, uint8_t addMode);
uint64_t partitionSize();
uint8_t nextCloneMethod(uint8_t current, uint8_t mask);
// Marks a partition with a row's cloning choice: selected or not, scaled or
// not, and its copy kind.
void writeListChoice(DriveInfo* drive, uint8_t entry, uint8_t choice);
void drawListFrame(uint8_t visibleRows, uint8_t listId);
void drawListScrollArrows(uint8_t visibleRows, uint8_t listId);
void drawSelectiveList(uint8_t key, uint8_t visibleRows, uint8_t listId);
void resetSelection();

// True when the Master Manager lists hold a complete choice: a selected
// master partition and a selected destination on target 1.
bool masterManagerChoiceMade();
// Powers the drives down when the Master Manager lists left them powered.
void releaseListDrives();

}  // namespace quendral
