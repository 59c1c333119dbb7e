// The per-partition dispatch of the copy plan and the raw partition copy.
#pragma once

#include <cstdint>

#include "base/records.h"

namespace quendral {

// Copies the partitions of the master's copy plan one after the other. A
// target that fails leaves and the others go on; 0 when the copy reached
// its end with a target left, the code of the first target that left when
// none is, or the code that ended the copy (the master's, START's).
[[nodiscard]] int32_t CloneAll(DriveInfo* masterDrive, DriveArray* targets, RixSetRecord* settings);
// Sector-by-sector copy of master partition i onto target partition j.
[[nodiscard]] int32_t partstream(DriveInfo* masterDrive, DriveArray* targets, int32_t i, int32_t j);

inline constexpr uint8_t kTypeHibernationSave = 0x84;

}  // namespace quendral
