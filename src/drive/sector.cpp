/*
 * Sends sector reads and writes to the slot a drive number maps to, and derives transfer sizes
 * from a shared table of per-drive sector sizes. Reads and writes look up driveSlot first, then
 * pass the slot's adapter and scsiId to the raw layer, which counts LBAs in 512-byte units
 * whatever the table says. The chunk functions combine the table's sizes so that one block is
 * whole sectors on the drives involved.
 */
#include "drive/sector.h"

#include <cstdio>
#include <numeric>

#include "drive/raw.h"
#include "drive/slots.h"
#include "base/debug.h"
#include "base/edition.h"
#include "base/errors.h"

namespace quendral {

uint64_t sectorSize[kMaxDrives];

// Unknown (0) until the start-up sets them.
void resetSectorState() {
    for (auto& s : sectorSize) s = 0;
}

namespace {

constexpr uint64_t kMaxChunkBytes = 8u * 1024u * 1024u;

// A drive number the bus scan gave no slot reaches no node at all, so it
// can never touch another drive.
bool slotOf(uint32_t drive, DriveSlot& slot) {
    // The range test must come first, as it guards the array index; on false, slot is left as it
    // was.
    if (drive >= kMaxDrives || driveSlot[drive].scsiId < 0) return false;
    slot = driveSlot[drive];
    return true;
}

uint64_t sizeOf(const DriveInfo* drive) {
    int32_t n = drive->number;
    // Only a number outside the table falls back to 512; a stored 0 is returned as 0, so callers
    // that divide must check for it.
    return n >= 0 && n < kMaxDrives ? sectorSize[n] : 512;
}

}  // namespace

// Must run before reads: when one comes up short, the raw layer divides by an entry to find the
// drive's end.
void initSectorSizes() {
    for (auto& s : sectorSize) s = 512;
}

int32_t readSectors(uint32_t drive, uint64_t lba, uint32_t count, void* buffer) {
    DBG(dbgScsi, "readSectors: In\n");
    DriveSlot slot{};
    // Captures slot by reference, because slotOf fills it only later, in the condition below.
    auto read = [&] {
        return scsiRead10(static_cast<uint32_t>(slot.adapter), static_cast<uint32_t>(slot.scsiId), lba,
                          count & 0xFFFF, buffer);
    };
    // A drive without a slot fails at once; otherwise read() runs once, then up to kReadRetries
    // more times.
    int32_t rc = !slotOf(drive, slot) ? kErrSeekFailed : retryFailedRead(read(), [&] {
        DBG(dbgScsi, "readSectors: read of Drive=%d at %lu failed, again\n", drive, static_cast<unsigned long>(lba));
        return read();
    });
    if (rc)
        DBG(dbgScsi, "readSectors Failed for Drive=%d\n", drive);
    else
        DBG(dbgScsi, "readSectors: read %d sectors from Drive=%d\n", count & 0xFFFF, drive);
    DBG(dbgScsi, "readSectors: Out\n");
    return rc;
}

int32_t writeSectors(uint32_t drive, uint64_t lba, uint32_t count, const void* buffer) {
    DriveSlot slot{};
    int32_t rc = slotOf(drive, slot)
                     ? scsiWrite10(static_cast<uint32_t>(slot.adapter), static_cast<uint32_t>(slot.scsiId), lba,
                                   count & 0xFFFF, buffer)
                     : kErrSeekFailed;
    if (rc)
        DBG(dbgScsi, "writeSectors: Failed for Drive=%d\n", drive);
    else
        DBG(dbgScsi, "writeSectors: Wrote %d sectors to Drive=%d\n", count & 0xFFFF, drive);
    return rc;
}

void setSectorSize(DriveInfo* drive, int32_t size) {
    if (drive->number >= 0 && drive->number < kMaxDrives)
        sectorSize[drive->number] = static_cast<uint64_t>(static_cast<int64_t>(size));
}

uint64_t getSectorSize(const DriveInfo* drive) { return sizeOf(drive); }

uint64_t getDriveBytes(const DriveInfo* drive) { return sizeOf(drive) * drive->totalSectors; }

void formatDriveSize(const DriveInfo* drive, char* text) {
    float f = static_cast<float>(getDriveBytes(drive));
    float gib = f * (1.0f / 1073741824.0f);
    // Exactly 1 GiB is not above 1.0 and so prints as "1024 MB".
    if (gib > 1.0f)
        std::sprintf(text, "%1.1f GB", static_cast<double>(gib));
    else
        std::sprintf(text, "%1d MB", static_cast<int>(f * (1.0f / 1048576.0f)));
}

uint64_t getTransferChunk(const DriveInfo* a, const DriveInfo* b) {
    uint64_t p = sizeOf(a) * sizeOf(b);
    if (p == 0) return kMaxChunkBytes;
    // Rounds 8 MiB down to a multiple of the product: sizes 512 and 520 give 266240, which fits 31
    // times, so 8253440.
    uint64_t chunk = (kMaxChunkBytes / p) * p;
    if (chunk == 0) {
        // Two large sector sizes whose product passes 8 MiB (4096 and
        // 4096): their least common multiple is still whole sectors of both.
        uint64_t m = std::lcm(sizeOf(a), sizeOf(b));
        chunk = kMaxChunkBytes / m * m;
        // A common multiple above 8 MiB is used whole, so the result may exceed the cap.
        if (chunk == 0) chunk = m;
    }
    return chunk;
}

uint64_t roundUpToSector(const DriveInfo* drive, uint64_t bytes) {
    uint64_t size = sizeOf(drive);
    if (size == 0) return bytes;   // no size reported: nothing to round to
    // With 512-byte sectors, 1000 becomes 1024, while 1024 stays as it is.
    return (bytes + size - 1) / size * size;
}

// Checks table positions up to numTargets without asking whether a target is still active, unlike
// sectorsAll512.
int32_t bothSectors512() {
    if (sectorSize[0] != 512) return 0;
    for (int k = 1; k <= numTargets && k < kMaxDrives; ++k)
        if (sectorSize[k] != 512) return 0;
    return 1;
}

int32_t sectorsAll512(const DriveArray* targets) {
    if (sectorSize[0] != 512) return 0;
    for (int k = 0; k < kMaxTargets && k + 1 < kMaxDrives; ++k)
        if (targetActive(targets, k) && sizeOf(&targets->tgtDrives[k]) != 512) return 0;
    return 1;
}

uint64_t getStreamChunk(const DriveInfo* masterDrive, const DriveArray* targets) {
    const DriveInfo* first = nullptr;
    uint64_t common = sizeOf(masterDrive);
    for (int k = 0; k < kMaxTargets; ++k) {
        if (!targetActive(targets, k)) continue;
        if (!first) first = &targets->tgtDrives[k];
        const uint64_t size = sizeOf(&targets->tgtDrives[k]);
        // Unknown sizes (0) are skipped, since they would turn the common multiple into 0.
        if (size) common = common ? std::lcm(common, size) : size;
    }
    if (!first) first = &targets->tgtDrives[0];
    const uint64_t chunk = getTransferChunk(masterDrive, first);
    if (common == 0 || chunk % common == 0) return chunk;
    if (common > kMaxChunkBytes) return common;
    // Master 512 with targets 512 and 520: common is 33280, which does not divide the 8 MiB chunk,
    // so 252 * 33280 = 8386560 is returned.
    return kMaxChunkBytes / common * common;
}

int32_t writeTargetSectors(DriveArray* targets, int k, uint64_t lba, uint32_t count, const void* buffer) {
    // A target that has left the operation is written no more: the writes
    // after its first failure go nowhere.
    dropFailedTargets(targets);
    if (!targetActive(targets, k)) return kErrWriteFailed;
    const int32_t rc = writeSectors(static_cast<uint32_t>(targets->tgtDrives[k].number), lba, count, buffer);
    // The target is dropped with kErrWriteFailed whatever went wrong, while the caller still gets
    // the actual code, such as kErrSeekFailed.
    if (rc != kOk) dropTarget(targets, k, kErrWriteFailed);
    return rc;
}

}  // namespace quendral
