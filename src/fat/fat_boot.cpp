// What the three FAT copies do alike for every target: find its partition,
// give it a boot sector of its own and write the reserved sectors that go
// with that boot sector.
#include <algorithm>
#include <cstring>

#include "drive/sector.h"
#include "fat/fat.h"
#include "bootsect/bootsect.h"
#include "base/debug.h"
#include "base/errors.h"

namespace quendral {

int targetPositions(const DriveArray* targets) { return std::min<int>(targets->maxTgts, kMaxTargets); }

uint64_t partitionStarts(DriveInfo* m, uint32_t mp, DriveArray* T, uint32_t tp, uint64_t starts[kMaxTargets]) {
    for (int k = 0; k < kMaxTargets; ++k) starts[k] = 0;
    for (int k = 0; k < targetPositions(T); ++k)
        if (targetActive(T, k)) starts[k] = getBaseLBAaddr(&T->tgtDrives[k], tp);
    return getBaseLBAaddr(m, mp);
}

void patchTargetBoot(const uint8_t* masterBoot, const FatVariant& fv, const DriveInfo* t, uint32_t hidden,
                     const TargetBootValues& values) {
    std::memcpy(bootBuf, masterBoot, kSectorBytes);
    expandBPB(bootBuf, sectorBuf, fv.bootType);
    FatBootCommon* b = fatBoot(sectorBuf);
    if (values.spc) b->sectorsPerCluster = static_cast<uint8_t>(values.spc);
    if (values.rootCluster) fv.setBootRootCluster(sectorBuf, values.rootCluster);
    fv.setBootFatSize(sectorBuf, values.fatSize);
    // The volume fills the partition: the 16-bit count gives way to the
    // 32-bit one, which would otherwise be ignored.
    putLe16(b->totalSectors16, 0);
    putLe32(b->totalSectors32, static_cast<uint32_t>(values.totalSectors));
    putLe16(b->numHeads, t->h);
    putLe32(b->hiddenSectors, hidden);
}

// The FSInfo and boot-code sectors at their places and their backups'.
static void writeReservedCopies(DriveArray* T, int k, uint64_t tb, const BootCopies& c) {
    writeTargetSectors(T, k, tb + kFsInfoSector, 1, c.fsInfo);
    writeTargetSectors(T, k, tb + kBackupFsInfo, 1, c.fsInfo);
    writeTargetSectors(T, k, tb + kThirdBootSector, 1, c.third);
    writeTargetSectors(T, k, tb + kBackupThirdBoot, 1, c.third);
    if (c.withExtra) writeTargetSectors(T, k, tb + kExtraBootCode, 1, c.extra);
}

void writeBootCopies(DriveArray* T, int k, uint64_t tb, const uint8_t* boot, const BootCopies& c) {
    writeTargetSectors(T, k, tb, 1, boot);
    writeTargetSectors(T, k, tb + kBackupBootSector, 1, boot);
    writeReservedCopies(T, k, tb, c);
}

// The master's FSInfo (its free count made unknown: the copy does not
// count), boot code and further boot code, as a target takes them over.
static int32_t readMasterBootCopies(DriveInfo* m, const FatVolume& mv, int module, BootCopies* c) {
    const uint32_t md = static_cast<uint32_t>(m->number);
    if (int32_t rc = readSectors(md, mv.boot + kFsInfoSector, 1, c->fsInfo); rc != kOk) return rc;
    auto* fs = reinterpret_cast<FsInfoSector*>(c->fsInfo);
    DBG(module, "\nread free clusters on master: %ld", static_cast<long>(getLe32(fs->freeCount)));
    putLe32(fs->freeCount, kFreeCountUnknown);
    DBG(module, "\nComputed free clusters on target: %ld", static_cast<long>(getLe32(fs->freeCount)));
    if (int32_t rc = readSectors(md, mv.boot + kThirdBootSector, 1, c->third); rc != kOk) return rc;
    if (int32_t rc = readSectors(md, mv.boot + kExtraBootCode, 1, c->extra); rc != kOk) return rc;
    c->withExtra = mv.reserved > kExtraBootCode;
    return kOk;
}

int32_t writeTargetBoot(DriveInfo* m, const FatVolume& mv, DriveArray* T, int k, uint64_t tb, int module) {
    condenseBPB(sectorBuf, bootBuf, mv.variant->bootType);
    writeTargetSectors(T, k, tb, 1, bootBuf);
    if (!mv.variant->bootCopies) return kOk;
    writeTargetSectors(T, k, tb + kBackupBootSector, 1, bootBuf);
    BootCopies copies;
    if (int32_t rc = readMasterBootCopies(m, mv, module, &copies); rc != kOk) return rc;
    writeReservedCopies(T, k, tb, copies);
    return kOk;
}

int32_t fixBootsectDosAll(const FatVariant& fv, DriveArray* T, uint32_t tp) {
    if (!fv.savedDosBoot || tp >= 4) return kOk;
    // A target whose sectors fail here leaves with its own code; the others
    // go on.
    int32_t rc = kOk;
    for (int k = 0; k < targetPositions(T); ++k) {
        if (!targetActive(T, k)) continue;
        const int32_t r = fixBootsectDos(&T->tgtDrives[k], static_cast<int32_t>(tp), "BOOTSECT.DOS");
        if (isTransferFailure(r)) dropTarget(T, k, r);
        else rc = r;
    }
    return rc ? rc : targetsGoneCode(T);
}

}  // namespace quendral
