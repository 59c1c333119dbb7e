// SCSI driver: transport, drive bring-up and the driver's last error.
#pragma once

#include <cstdint>

#include "startup/records.h"

namespace quendral {

extern uint32_t gScsiDrvrLastError;

uint32_t initScsiDrvr(uint64_t bufferSize);
int32_t resetDriveInfo(DriveInfo* drive);
void resetTargetArray(DriveArray* targets);
// Identifies the master and every target of tgtMask again.
int32_t initAllDrivesInfo(DriveInfo* masterDrive, DriveArray* targets);
int closeAspi();

}  // namespace quendral
