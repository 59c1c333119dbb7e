// The drive-ready wait built on TEST UNIT READY.
#pragma once

#include <cstdint>

namespace quendral {

int32_t scsiDriveIsReady(uint32_t drive);
int32_t waitDriveReady(uint32_t drive, int32_t limitSeconds);

}  // namespace quendral
