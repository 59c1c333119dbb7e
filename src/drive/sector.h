// Sector interface and per-drive sector sizes.
#pragma once

#include <cstdint>

#include "base/records.h"

namespace quendral {

extern uint64_t sectorSize[kMaxDrives];
void resetSectorState();

// Start-up constructor: every drive's sector size becomes 512.
void initSectorSizes();

// A read that fails may succeed when it is asked again (a drive that
// stumbles once over a sector): a failed read is tried again, up to
// kReadRetries more times, at once. The stream's blocks and every read
// through readSectors (tables, boot sectors, FATs, directories, NTFS
// metadata) are retried so.
inline constexpr int kReadRetries = 4;
// first is the first attempt's result; attempt() reads again and answers 0
// or a code. The last result.
template <typename Attempt>
int32_t retryFailedRead(int32_t first, Attempt&& attempt) {
    int32_t rc = first;
    for (int retry = 0; rc != 0 && retry < kReadRetries; ++retry) rc = attempt();
    return rc;
}

// 0, or the code of the last of its attempts.
[[nodiscard]] int32_t readSectors(uint32_t drive, uint64_t lba, uint32_t count, void* buffer);
[[nodiscard]] int32_t writeSectors(uint32_t drive, uint64_t lba, uint32_t count, const void* buffer);
// writeSectors to target position k + 1 of the set; a failed write takes that
// target out of the operation with 121 and the others go on. A target no
// longer in the operation is not written (121). Returns the write's code,
// which the caller needs only to stop writing to that target.
int32_t writeTargetSectors(DriveArray* targets, int k, uint64_t lba, uint32_t count, const void* buffer);

void setSectorSize(DriveInfo* drive, int32_t size);
uint64_t getSectorSize(const DriveInfo* drive);
uint64_t getDriveBytes(const DriveInfo* drive);
void formatDriveSize(const DriveInfo* drive, char* text);
uint64_t getTransferChunk(const DriveInfo* a, const DriveInfo* b);
uint64_t roundUpToSector(const DriveInfo* drive, uint64_t bytes);
int32_t bothSectors512();
// 1 when the master and every target taking part (in the set's mask) have
// 512-byte sectors: the copy may then take the descriptor path. A target
// that left the operation, or a bay not in it, does not count.
int32_t sectorsAll512(const DriveArray* targets);
// The sg_dd path's block in bytes: whole sectors of the master and of
// every target taking part, at most 8 MiB (the transfer chunk of the
// master and the first of them when that is whole sectors of all).
uint64_t getStreamChunk(const DriveInfo* masterDrive, const DriveArray* targets);

}  // namespace quendral
