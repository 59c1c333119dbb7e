// The operation driver.
#pragma once

#include <cstdint>

#include "startup/records.h"

namespace quendral {

// Reads a drive's partition layout into its record.
int32_t get_Partitions(DriveInfo* drive);

}  // namespace quendral
