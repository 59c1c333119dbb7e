// The operation driver: runs one operation from power-up to its result.
#pragma once

#include <cstdint>

#include "startup/records.h"

namespace quendral {

// 1 when the partition selection or the settings may have changed since
// the master was last analysed.
extern uint8_t SetupChanged;

uint8_t CloneNow(RixSetRecord* settings, DriveInfo* masterDrive, DriveArray* targets);

// Reads the drive's partition tables and their properties.
int32_t get_Partitions(DriveInfo* drive);

}  // namespace quendral
