// Drive bring-up: driver initialisation, the bus scan, identification of
// one and of all drives, the caching page, record resets, the model and
// serial comparisons and the stop at power-down.
#pragma once

#include <cstdint>

#include "base/records.h"

namespace quendral {

extern uint32_t hostAdapterCount;
void resetBringupState();

uint32_t initScsiDrvr(uint64_t bufferSize);
int32_t enumerateDrives(DriveInfo* masterDrive, DriveArray* targets, uint32_t masterOnlyOk);
int32_t initOneDrive(DriveInfo* drive);
int32_t initAllDrives(DriveInfo* masterDrive, DriveArray* targets);
int32_t initAllDrivesInfo(DriveInfo* masterDrive, DriveArray* targets);
int32_t optimize_drive_transfers(int32_t drive);

// The identification steps initOneDrive runs through the retry dispatcher.
uint64_t readManufacturerProduct(DriveInfo* drive);
uint64_t readCapacity(DriveInfo* drive);
uint64_t readFormatModePage(DriveInfo* drive);
uint64_t readDiskGeometryModePage(DriveInfo* drive);
uint64_t serialNumberSupported(DriveInfo* drive);
uint64_t readSerialNumber(DriveInfo* drive);

int32_t modelNumMatch(DriveInfo* drive);
bool serialNumMatch(DriveInfo* drive);
void driveStop(int32_t drive);
int32_t getDriveHaId(int32_t drive);
int32_t getDriveTargetId(int32_t drive);

int32_t resetDriveInfo(DriveInfo* drive);
void resetTargetArray(DriveArray* targets);

int32_t aspiStubZeroAWrapper();
int32_t aspiStubZeroBWrapper();

}  // namespace quendral
