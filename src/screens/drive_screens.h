// The drives map (screen 4), the drive text (5), the unit information
// (6) and the partition information (7) screens.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/records.h"

namespace quendral {

extern uint8_t partInfoDrive;   // 0 the master, k target k
extern char infoText[256];
// Top of the partition list's row arrow region (23, 56 or 89).
extern int arrowTop;

// Where the unit's serial number is kept.
inline constexpr const char* kSerialNumberFile = "/tervalon/serial.num";
// The installation's contact sentence for the About screen (its
// telephone number and web site), one line of text; without the file the
// screen shows kDefaultContactText.
inline constexpr const char* kContactFile = "/tervalon/contact.txt";
inline constexpr size_t kContactTextBytes = 200;
extern const char* const kDefaultContactText;
// The contact sentence from kContactFile, or the default.
void readContactText(char* out, size_t size);
// The build date and time the About screen shows: the start-up banner's
// (tests that compare pictures of the screen set fixed ones).
extern const char* unitBuildDate;
extern const char* unitBuildTime;
void resetDriveScreenState();

void drawDrivesScreen();
void moveDriveCursor(uint8_t key);
void drawPartitionList(uint8_t key, uint8_t visibleRows);
uint64_t get_unit_sernum();
// Builds infoText from a drive record.
void buildDriveText(const DriveInfo* drive);

}  // namespace quendral
