// Mirror mode: front and rear percentages of the master, sector by sector.
#pragma once

#include <cstdint>

#include "base/records.h"

namespace quendral {

[[nodiscard]] int32_t clonePercent(DriveInfo* masterDrive, DriveArray* targets, const RixSetRecord* settings);

}  // namespace quendral
