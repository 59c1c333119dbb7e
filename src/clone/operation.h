// The operation driver: runs one operation from power-up to its result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/records.h"

namespace quendral {

// 1 when the partition selection or the settings may have changed since
// the master was last analysed.
extern uint8_t SetupChanged;

// The summary text handed to the result box.
inline constexpr size_t kResultMsgBytes = 200;
extern char resultMsg[kResultMsgBytes];
void resetOperationState();

// Runs the operation of settings->CloneMode and shows its result box or
// error box; returns the next screen number.
uint8_t CloneNow(RixSetRecord* settings, DriveInfo* masterDrive, DriveArray* targets);

// Called once the drives of an operation are identified; it has nothing
// to do on this unit.
void cloneNowHook(DriveInfo* masterDrive, DriveArray* targets, uint8_t transferSpeed);

// 1 when no target position is walked or every target in tgtMask still
// reports the model it was identified with; 0 at the first that does not.
int32_t modelNumMatchAll(DriveArray* targets);

// Reads the drive's partition tables and their properties.
int32_t get_Partitions(DriveInfo* drive);

}  // namespace quendral
