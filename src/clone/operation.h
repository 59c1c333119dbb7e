// The operation driver.
#pragma once

#include <cstdint>

#include "startup/records.h"

namespace quendral {

// Reads the drive's partition tables and their properties.
int32_t get_Partitions(DriveInfo* drive);

}  // namespace quendral
