// NTFS volumes.
#pragma once

#include <cstdint>

#include "startup/records.h"

namespace quendral {

// Writes the volume name of partition index into drive->prop[index].label.
int32_t getNTFSVolName(DriveInfo* drive, int32_t index, uint64_t base);

}  // namespace quendral
