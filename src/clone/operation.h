// The operation driver: runs one operation from power-up to its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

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

// Selects every real entry of the master, as a Clever copy copies them
// all, and counts them in the settings.
void selectEveryPartition(DriveInfo* masterDrive, RixSetRecord* settings);

// The copy of a Clever or Selective operation once the master's partitions
// are read: the selection (every partition in Clever mode; in Selective
// mode the chosen ones counted, and a partition converted to FAT32 given
// that type for the target tables), the load estimated into *load, every
// target's tables built and written, then the copy. The load is measured
// before any table is written, so every target's fit is judged with it: a
// target that cannot take the copy is left out untouched, and a damaged
// master volume stops the copy before any write. tablesWritten, when
// given, runs between the tables and the copy. 0 or the failing code.
int32_t copyPartitions(RixSetRecord* settings, DriveInfo* masterDrive, DriveArray* targets, uint64_t* load,
                       const std::function<void()>& tablesWritten = {});

// After a Master Manager copy that failed with rc: a copy that refused
// before writing anything gives the target its own tables back, not an
// entry announcing a partition that was never copied.
void undoRefusedManagerCopy(int32_t rc);

// Called once the drives of an operation are identified; it has nothing
// to do on this unit.
void cloneNowHook(DriveInfo* masterDrive, DriveArray* targets, uint8_t transferSpeed);

// 1 when no target position is walked or every target in tgtMask still
// reports the model it was identified with; 0 at the first that does not.
int32_t modelNumMatchAll(DriveArray* targets);

// Reads the drive's partition tables and their properties.
int32_t get_Partitions(DriveInfo* drive);

}  // namespace quendral
