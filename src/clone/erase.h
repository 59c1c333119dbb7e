// Multi-target writes and the erase mode.
#pragma once

#include <cstdint>

#include "base/records.h"

namespace quendral {

inline constexpr uint32_t kErasePatternBytes = 1024 * 1024;
// The 1 MiB pattern is laid out four times over in the transfer buffer
// and written in chunks of 4 MiB: what lands on a target is the same as
// with 1 MiB chunks, in a quarter of the handovers, and the chunk every
// writer reads stays in the processor's cache.
inline constexpr uint64_t kEraseChunkSectors = 8192;
inline constexpr uint64_t kEraseChunkBytes = kEraseChunkSectors * 512;
static_assert(kEraseChunkBytes % kErasePatternBytes == 0);

// Writes count sectors of buffer to every target of targets->tgtMask,
// target k+1 at tStart[k], one writer thread each; a target whose write
// fails gets errorCode 121 and leaves tgtMask. 0 while a target remains,
// 123 when none does, 126 when a writer was not created.
[[nodiscard]] int32_t writeSectorsFast(DriveArray* targets, const uint64_t* tStart, int32_t count, const uint8_t* buffer);

// Erases every target of tgtMask from tStart[k] to its end in 2N+1 passes
// (N = settings->passes). 0, 1 aborted, 123, 126, or the first failed
// target's errorCode.
[[nodiscard]] int32_t cloneErase(DriveInfo* masterDrive, DriveArray* targets, const uint64_t* tStart, uint32_t unused1,
                   uint32_t unused2, const RixSetRecord* settings);

// The 1 MiB pattern of pass p of passes (the last pass takes fillValue).
void fillErasePattern(uint8_t* pattern, int pass, int passes, uint8_t fillValue);

}  // namespace quendral
