// NTFS volumes.
#pragma once

#include <cstdint>

#include "startup/records.h"

namespace quendral {

// Writes the volume name of partition index into drive->prop[index].label.
int32_t getNTFSVolName(DriveInfo* drive, int32_t index, uint64_t base);

// The load estimate of partition index: its sectors in use, plus 2 %, as
// data and the extent of its data. 0 or the NTFS code.
int32_t calcNTFSLoad(DriveInfo* drive, int32_t index);

// Copies NTFS partition mindex onto partition tindex of every active target.
int32_t partNTFS(DriveInfo* masterDrive, DriveArray* targets, int32_t mindex, uint32_t tindex);

}  // namespace quendral
