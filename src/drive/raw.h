// Raw sector transfers on a drive's block-device node, in 512-byte
// sectors, and through sg_dd for drives with other sector sizes.
#pragma once

#include <cstdint>

namespace quendral {

inline constexpr uint32_t kRawSectorBytes = 512;

int32_t scsiRead10(uint32_t adapter, uint32_t drive, uint64_t lba, uint32_t count, void* buffer);
int32_t scsiWrite10(uint32_t adapter, uint32_t drive, uint64_t lba, uint32_t count, const void* buffer);
int32_t scsiWrite10Fd(int32_t fd, uint64_t lba, uint32_t count, const void* buffer);

}  // namespace quendral
