// The drives map (screen 4), the drive text (5), the unit information
// (6) and the partition information (7) screens.
#pragma once

#include <cstdint>

#include "startup/records.h"

namespace quendral {

extern uint8_t partInfoDrive;   // 0 the master, k target k
extern char infoText[256];
// Top of the partition list's row arrow region (23, 56 or 89).
extern int arrowTop;

// Where the unit's serial number is kept.
inline constexpr const char* kSerialNumberFile = "/tervalon/serial.num";
// The contact sentence of the About screen.
extern const char* unitContactText;

void drawDrivesScreen();
void moveDriveCursor(uint8_t key);
void drawPartitionList(uint8_t key, uint8_t visibleRows);
uint64_t get_unit_sernum();
// Builds infoText from a drive record.
void buildDriveText(const DriveInfo* drive);

}  // namespace quendral
