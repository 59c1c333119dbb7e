// Raw sector transfers on a drive's block-device node, in 512-byte
// sectors, and through sg_dd for drives with other sector sizes.
#pragma once

#include <cstdint>

namespace quendral {

inline constexpr uint32_t kRawSectorBytes = 512;
inline constexpr int kDdCommandBytes = 1024;

// Results: 0, 128 seek failed, 120 read failed / 121 write failed. A
// transfer cut short by the kernel is carried on until it is complete. A
// read that meets the end of the drive's recorded sector count succeeds
// with what was there and leaves zeros in the rest of the buffer; a read
// that gets no more bytes before that end fails (120), as does a write
// that cannot be completed.
[[nodiscard]] int32_t scsiRead10(uint32_t adapter, uint32_t drive, uint64_t lba, uint32_t count, void* buffer);
[[nodiscard]] int32_t scsiWrite10(uint32_t adapter, uint32_t drive, uint64_t lba, uint32_t count, const void* buffer);
[[nodiscard]] int32_t scsiWrite10Fd(int32_t fd, uint64_t lba, uint32_t count, const void* buffer);

// scsiRead10 that also tells how many bytes the drive delivered (fewer
// than asked only at its end).
[[nodiscard]] int32_t scsiRead10Counted(uint32_t adapter, uint32_t drive, uint64_t lba, uint32_t count, void* buffer,
                          uint64_t* gotBytes);

// sg_dd between the drive's SCSI generic node and a file, in the drive's
// own sectors of bs bytes. The result is the shell's status (0 success).
[[nodiscard]] int32_t scsiRead10_bytes(uint32_t adapter, uint32_t drive, int64_t skip, int64_t count, const char* outFile,
                         int32_t bs);
[[nodiscard]] int32_t scsiWrite_dd(uint32_t adapter, uint32_t drive, uint64_t seek, uint64_t count, const char* inFile,
                     int32_t bs);

}  // namespace quendral
