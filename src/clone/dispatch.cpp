#include "clone/dispatch.h"

#include <algorithm>
#include <cstring>

#include "stream/progress.h"
#include "stream/stream.h"
#include "drive/sector.h"
#include "fat/fat.h"
#include "ntfs/ntfs.h"
#include "ondisk/fat_layout.h"
#include "ondisk/ntfs_layout.h"
#include "panel/cpld.h"
#include "panel/widgets.h"
#include "partition/partition.h"
#include "base/debug.h"
#include "base/errors.h"
#include "base/helpers.h"
#include "base/progress_sink.h"

namespace quendral {

namespace {

bool isContainer(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The sectors between a partition's table base and its first sector that
// belong to no other partition of the drive. A raw copy takes them along,
// but where the partition before ends right at this one's start (primaries
// laid out back to back) they are that partition's last sectors, and
// copying them would overwrite it on the target.
uint64_t freeLeadIn(const DriveInfo* d, int32_t e) {
    const uint64_t base = getBaseLBAaddr(d, static_cast<uint32_t>(e));
    const uint64_t start = base + d->s;
    // A partition closer to LBA 0 than one track leaves no lead-in behind
    // the table sector.
    uint64_t from = start > d->s ? base + 1 : 1;
    if (from > start) from = start;
    for (int32_t p = 0; p < d->partitionIndex && p < kMaxPartitions; ++p) {
        const PartitionEntry& q = d->allPartitions[p];
        if (p == e || q.type == 0 || isContainer(q.type) || (p >= 4 && p % 4 == 1)) continue;
        uint64_t a = getBaseLBAaddr(d, static_cast<uint32_t>(p)) + d->s;
        uint64_t b = a + q.sizeLBA;
        if (a < start && b > from) from = std::min(start, std::max(from, b));
    }
    return start - from;
}

// The COMPAQ diagnostics partition's boot sector carries its FAT size,
// heads and total sectors for the drive it sits on.
void adjustCompaqBootSector(DriveInfo* m, DriveArray* targets, int32_t j, uint64_t mStart, const uint64_t* tStart) {
    for (int k = 0; k < targets->maxTgts && k < kMaxTargets; ++k) {
        if (!targetActive(targets, k)) continue;
        DriveInfo* t = &targets->tgtDrives[k];
        DBG(dbgCopy, "Adjusting BPB of COMPAQ partition");
        // An unreadable master boot sector leaves the one the copy wrote.
        if (readSectors(static_cast<uint32_t>(m->number), mStart + m->s - 1, 1, bootBuf) != kOk) return;
        expandBPB(bootBuf, sectorBuf, kTypeDiagnostic);
        FatBootCommon* b = fatBoot(sectorBuf);
        char fsType[9];
        std::memcpy(fsType, fat16Tail(sectorBuf)->id.fsType, 8);
        fsType[8] = 0;
        DBG(dbgCopy, "fileSystemID is %s\n", fsType);
        if (std::strncmp(fsType, "FAT12", 5) == 0) {
            DBG(dbgCopy, "It is a FAT12");
            return;
        }
        if (b->sectorsPerCluster == 0) {
            // No cluster size: there is no FAT size to compute, and the
            // copied boot sector stays as the master has it.
            DBG(dbgCopy, "partstream: COMPAQ boot sector without a cluster size, left as copied\n");
            return;
        }
        uint64_t size = t->allPartitions[j].sizeLBA;
        putLe16(b->fatSize16, static_cast<uint16_t>(size / (static_cast<uint64_t>(b->sectorsPerCluster) * 256)));
        putLe16(b->numHeads, t->h);
        putLe32(b->totalSectors32, static_cast<uint32_t>(size - static_cast<uint64_t>(t->h) * t->s));
        condenseBPB(sectorBuf, bootBuf, kTypeDiagnostic);
        writeTargetSectors(targets, k, tStart[k] + t->s - 1, 1, bootBuf);
    }
}

// An NTFS volume copied as it is onto a partition at another place or of
// another size: its boot sector names the target partition's start, and
// the partition's last sector holds the backup boot sector, where the
// volume's tools look for it. The volume itself keeps the master's size.
void placeNtfsBootSectors(DriveInfo* m, DriveArray* targets, int32_t i, int32_t j) {
    const uint64_t mFirst = getBaseLBAaddr(m, static_cast<uint32_t>(i)) + m->s;
    const uint64_t mSize = m->allPartitions[i].sizeLBA;
    uint8_t boot[kSectorBytes];
    if (mSize < 2 || readSectors(static_cast<uint32_t>(m->number), mFirst, 1, boot) != kOk) return;
    auto* b = reinterpret_cast<NtfsBootSector*>(boot);
    if (std::memcmp(b->oemId, kNtfsOemPrefix, 4) != 0 || boot[510] != 0x55 || boot[511] != 0xAA) return;
    const bool absolute = getLe32(b->hiddenSectors) == mFirst;
    for (int k = 0; k < targets->maxTgts && k < kMaxTargets; ++k) {
        if (!targetActive(targets, k)) continue;
        const DriveInfo* t = &targets->tgtDrives[k];
        const uint64_t first = getBaseLBAaddr(t, static_cast<uint32_t>(j)) + t->s;
        const uint64_t size = t->allPartitions[j].sizeLBA;
        if (first == mFirst && size == mSize) continue;
        // Hidden sectors follow the master's rule, as in the NTFS copy.
        putLe32(b->hiddenSectors, static_cast<uint32_t>(absolute ? first : t->allPartitions[j].startLBA));
        DBG(dbgCopy, "partstream: NTFS boot sector of target %d at %lu, hidden sectors %u\n", k + 1,
            static_cast<unsigned long>(first), getLe32(b->hiddenSectors));
        if (writeTargetSectors(targets, k, first, 1, boot) != kOk) continue;
        if (size >= mSize) writeTargetSectors(targets, k, first + size - 1, 1, boot);
    }
}

}  // namespace

int32_t partstream(DriveInfo* m, DriveArray* targets, int32_t i, int32_t j) {
    DBG(dbgCopy, "in partstream i and j are %d %d\n", i, j);
    uint64_t mStart = getBaseLBAaddr(m, static_cast<uint32_t>(i)) + 1;
    uint64_t tStart[kMaxTargets] = {};
    for (int k = 0; k < targets->maxTgts && k < kMaxTargets; ++k)
        if (targetActive(targets, k)) tStart[k] = getBaseLBAaddr(&targets->tgtDrives[k], static_cast<uint32_t>(j)) + 1;
    // The range covers the sectors between the base and the partition and
    // the whole partition. A hibernation partition is copied the same way,
    // so that its content stays at the same place on every target. Only
    // the lead-in that is free on the master and on every target goes
    // along: never another partition's sectors.
    uint64_t lead = std::min<uint64_t>(62, freeLeadIn(m, i));
    for (int k = 0; k < targets->maxTgts && k < kMaxTargets; ++k)
        if (targetActive(targets, k)) lead = std::min(lead, freeLeadIn(&targets->tgtDrives[k], j));
    uint64_t count = m->allPartitions[i].sizeLBA + lead;
    uint64_t mFrom = getBaseLBAaddr(m, static_cast<uint32_t>(i)) + m->s - lead;
    uint64_t tFrom[kMaxTargets] = {};
    for (int k = 0; k < targets->maxTgts && k < kMaxTargets; ++k)
        if (targetActive(targets, k))
            tFrom[k] = getBaseLBAaddr(&targets->tgtDrives[k], static_cast<uint32_t>(j)) + targets->tgtDrives[k].s - lead;

    // Nothing may be written past a target partition's end, into the next
    // partition or table: a target partition that cannot take the whole
    // range refuses the copy before anything is written.
    for (int k = 0; k < targets->maxTgts && k < kMaxTargets; ++k) {
        if (!targetActive(targets, k)) continue;
        const DriveInfo* t = &targets->tgtDrives[k];
        uint64_t end = getBaseLBAaddr(t, static_cast<uint32_t>(j)) + t->s + t->allPartitions[j].sizeLBA;
        if (tFrom[k] + count > end) {
            DBG(dbgCopy, "partstream: target %d partition holds %lu sectors, the copy needs %lu\n", k + 1,
                static_cast<unsigned long>(end - std::min(end, tFrom[k])), static_cast<unsigned long>(count));
            dropTarget(targets, k, kErrDataDoesNotFit);   // the others are copied
        }
    }
    if (activeTargetCount(targets) == 0) return kErrDataDoesNotFit;

    DBG(dbgCopy, "\nSTREAMING...Mstart=%ld, Tstart[0]=%ld, Tstart[1]=%ld\n", static_cast<long>(mFrom),
        static_cast<long>(tFrom[0]), static_cast<long>(tFrom[1]));
    setStatus("Copying data");
    int32_t rc = streamItAllTgts(m->number, targets, mFrom, tFrom, count);
    if (m->allPartitions[i].type == kTypeDiagnostic) adjustCompaqBootSector(m, targets, j, mStart, tStart);
    if (rc == 0) placeNtfsBootSectors(m, targets, i, j);
    return rc;
}

int32_t CloneAll(DriveInfo* m, DriveArray* targets, RixSetRecord* /*settings*/) {
    cloneStartTime = getSeconds();
    reportProgress(&progressInfo);
    for (int k = 0; k < kMaxCopyPairs; ++k) {
        uint8_t mi = m->partMapping[0][k];
        DBG(dbgCopy, "in dispatch loop i = %d, mapping = %d\n", k, mi);
        if (!mi) continue;
        // Once every target has left with its own code the copy ends with
        // that code: nothing is left to copy to.
        if (int32_t gone = targetsGoneCode(targets)) return gone;
        uint8_t ti = m->partMapping[1][k];
        if (!ti) continue;   // a pair without a target entry has nowhere to go
        int32_t i = mi - 1, j = ti - 1;
        uint8_t kind = m->prop[i].copyKind;
        DBG(dbgCopy, "in dispatch loop i = %d, mode = %d\n", k, kind);
        cleverActive = (kind == kCopyFat16Defrag || kind == kCopyFat32Defrag) ? 1 : 0;
        int32_t rc;
        switch (kind) {
            case kCopyFat16:
            case kCopyFat32:
                rc = partFAT(m, targets, static_cast<uint32_t>(i), static_cast<uint32_t>(j), kind);
                break;
            case kCopyNtfs: rc = partNTFS(m, targets, i, static_cast<uint32_t>(j)); break;
            case kCopyFat16Defrag:
                drawDriveIcons();
                rc = cloneCleverFile(m, targets, static_cast<uint32_t>(i), static_cast<uint32_t>(j), kCopyFat16);
                break;
            case kCopyFat32Defrag:
                drawDriveIcons();
                rc = cloneCleverFile(m, targets, static_cast<uint32_t>(i), static_cast<uint32_t>(j), kCopyFat32);
                break;
            case kCopyFat16To32:
                rc = cloneFat16To32(m, targets, static_cast<uint32_t>(i), static_cast<uint32_t>(j));
                break;
            default: rc = partstream(m, targets, i, j); break;
        }
        dropFailedTargets(targets);
        // A step that found no target left reports that in its own terms
        // (no drive, no room); the targets' own codes say why.
        if (int32_t gone = targetsGoneCode(targets); rc && gone && rc != kErrAborted) rc = gone;
        if (rc) {
            DBG(dbgCopy, "CloneAll: errCode = %d\n", rc);
            return rc;
        }
    }
    return targetsGoneCode(targets);
}

}  // namespace quendral
