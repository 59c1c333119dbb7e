// The progress screen and the operation result.
#pragma once

#include <cstdint>

#include "startup/records.h"

namespace quendral {

uint8_t updateProgressScreen(ProgressInfo* info);

}  // namespace quendral
