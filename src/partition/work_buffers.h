// The two sector buffers shared on the main thread: sectorBuf holds one
// use at a time (a table sector, a boot-sector working copy, directory and
// FSInfo sectors, mode-page data), bootBuf a partition's boot sector raw.
#pragma once

#include <cstdint>

namespace quendral {

inline constexpr int kSectorBufBytes = 1040;
extern uint8_t sectorBuf[kSectorBufBytes];
extern uint8_t bootBuf[kSectorBufBytes];

}  // namespace quendral
