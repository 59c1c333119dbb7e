// The partition selection lists and their row tables.
#pragma once

#include <cstdint>

#include "startup/records.h"

namespace quendral {

inline constexpr int kListRows = 24;
inline constexpr int kListRowBytes = 43;
// Row texts: bytes 0-2 the number, 3-22 size and type, 23-42 the label.
extern char listRows[kListRows][kListRowBytes];
extern uint8_t listRowCount;
extern uint8_t listRowPart[kListRows];

void formatPartitions(DriveInfo* drive, uint8_t addMode);
void drawListFrame(uint8_t visibleRows, uint8_t listId);
void drawListScrollArrows(uint8_t visibleRows, uint8_t listId);

}  // namespace quendral
