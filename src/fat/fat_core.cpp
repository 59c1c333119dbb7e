// What the three FAT copies share: the volume layout, the cluster-size
// tables, the master FAT entries, the target FAT windows, the directory
// queues and the BOOTSECT.DOS fix.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fat/fat.h"
#include "cache/master_cache.h"
#include "ondisk/fat_layout.h"
#include "stream/stream.h"
#include "panel/keypad.h"
#include "drive/sector.h"
#include "bootsect/bootsect.h"
#include "base/debug.h"
#include "base/errors.h"

namespace quendral {

// One buffer per target serves both the FAT16 and the FAT32 windows, while the window starts are
// kept apart. A change of variant therefore needs kFatOpInit first, or a start would describe the
// other variant's sectors.
uint8_t tgtFatCacheBuf[kMaxTargets][kTargetFatWindowSectors * 512];
uint64_t tgtFat16WindowStart[kMaxTargets];
uint64_t tgtFat32WindowStart[kMaxTargets];
uint64_t tgtFatCacheHits;
uint64_t tgtFatCacheMisses;

// Works as a queue despite its name: both indexes only move up during a walk, which makes the walk
// breadth first. dirTable is filled in the order the clusters are popped, and the writer relies on
// that same order.
uint64_t dirStack[dirStackSize];
int32_t dirStackRead;
int32_t dirStackWrite;
DirRecord dirTable[dirStackSize];
uint16_t dirCount;
uint64_t dirSectors;
// Also first in, first out. Each subdirectory queues one parent cluster per active target, in
// target order, and the ".." entries take them back in that order.
uint64_t parentStack[kParentStackSize];
uint16_t parentRead;
uint16_t parentWrite;
uint8_t dirSectorCopies[kMaxTargets][512];

// Filled when a walk starts and still needed after it, when the targets are checked against the
// master's layout.
FatVolume walkVolume;

// Empty caches, windows and queues, as the program starts.
void resetFatState() {
    std::memset(tgtFatCacheBuf, 0, sizeof tgtFatCacheBuf);
    std::memset(tgtFat16WindowStart, 0, sizeof tgtFat16WindowStart);
    std::memset(tgtFat32WindowStart, 0, sizeof tgtFat32WindowStart);
    tgtFatCacheHits = tgtFatCacheMisses = 0;
    std::memset(dirStack, 0, sizeof dirStack);
    dirStackRead = dirStackWrite = 0;
    std::memset(dirTable, 0, sizeof dirTable);
    dirCount = 0;
    dirSectors = 0;
    std::memset(parentStack, 0, sizeof parentStack);
    parentRead = parentWrite = 0;
    std::memset(dirSectorCopies, 0, sizeof dirSectorCopies);
    walkVolume = FatVolume{};
}

namespace {

constexpr uint32_t kMaxZeroRun = 256;
const uint8_t kZeroSectors[kMaxZeroRun * 512] = {};

}  // namespace

// ------------------------------------------------------------ layout

static int32_t parseFatVolume(DriveInfo* drive, uint32_t index, uint32_t kind, FatVolume* v, uint32_t minFats) {
    *v = FatVolume{};
    const FatVariant& fv = fatVariant(kind);
    v->variant = &fv;
    v->kind = static_cast<uint8_t>(kind);
    v->boot = getBaseLBAaddr(drive, index) + drive->s;
    int32_t rc = readSectors(static_cast<uint32_t>(drive->number), v->boot, 1, bootBuf);
    if (rc > 0) return rc;
    expandBPB(bootBuf, sectorBuf, fv.bootType);
    const FatBootCommon* b16 = fatBoot(sectorBuf);
    v->spc = b16->sectorsPerCluster;
    v->reserved = getLe16(b16->reservedSectors);
    v->numFats = b16->numFats;
    v->rootEntries = getLe16(b16->rootEntries);
    v->rootSectors = fv.rootInClusters ? 0 : v->rootEntries / 16;
    v->fatSize = fv.bootFatSize(sectorBuf);
    v->rootCluster = fv.bootRootCluster(sectorBuf);
    v->partSectors = index < static_cast<uint32_t>(kMaxPartitions) ? drive->allPartitions[index].sizeLBA : 0;
    uint64_t total = getLe16(b16->totalSectors16);
    if (total == 0) total = getLe32(b16->totalSectors32);
    v->fat1 = v->boot + v->reserved;
    v->rootStart = v->fat1 + static_cast<uint64_t>(v->numFats) * v->fatSize;
    v->cluster2 = v->rootStart + v->rootSectors;

    // Every field the copies lay the volume out by, checked before any of
    // them is used: a volume that does not lie inside its partition is
    // damaged, whatever else it holds.
    // A FAT32 boot sector names its FAT size and root only in its own
    // fields: a 16-bit FAT size or root entry count beside them makes it a
    // volume that readers lay out in two different ways.
    const bool mixedLayout = fv.rootInClusters && (getLe16(b16->fatSize16) != 0 || v->rootEntries != 0);
    if (v->spc == 0 || v->reserved == 0 || v->numFats < minFats || v->numFats > 2 || v->fatSize == 0 ||
        getLe16(b16->bytesPerSector) != kSectorBytes || total == 0 || total > v->partSectors || mixedLayout) {
        DBG(dbgFatDefrag, "readFatVolume: boot sector of partition %u does not describe a volume\n", index);
        return kErrDamagedVolume;
    }
    uint64_t meta = v->cluster2 - v->boot;
    if (meta >= total) return kErrDamagedVolume;
    uint64_t byArea = (total - meta) / v->spc + 1;
    uint64_t byFat = v->fatSize * fv.perSector - 1;
    v->maxCluster = std::min({byArea, byFat, fv.highestCluster});
    if (v->maxCluster < 2) return kErrDamagedVolume;
    const bool rootInside = fv.rootInClusters ? clusterInVolume(*v, v->rootCluster) : v->rootSectors != 0;
    return rootInside ? kOk : kErrDamagedVolume;
}

// Together with the upper limit in the parser this accepts exactly two FATs, the number the copies
// lay out on the targets.
int32_t readFatVolume(DriveInfo* drive, uint32_t index, uint32_t kind, FatVolume* v) {
    return parseFatVolume(drive, index, kind, v, 2);
}

// Accepts a volume with a single FAT too; every other check is the same.
int32_t measureFatVolume(DriveInfo* drive, uint32_t index, uint32_t kind, FatVolume* v) {
    return parseFatVolume(drive, index, kind, v, 1);
}

// Takes a partition size in sectors and returns sectors per cluster, with 0 for a partition that
// is too small. The limits are exclusive: 0x100000 sectors still get 16, which is 65536 clusters
// before the FATs and root are taken off, and one sector more gets 32.
uint32_t fat16ClusterSize(uint64_t n) {
    if (n > 0x200000) return 64;
    if (n > 0x100000) return 32;
    if (n > 0x80000) return 16;
    if (n > 0x40000) return 8;
    if (n > 0x20000) return 4;
    if (n > 0x10000) return 2;
    if (n > 0x8000) return 1;
    return 0;
}

// Same convention as the FAT16 table, but the size jumps from 1 straight to 8 above 0x80000
// sectors. checkDataFits drops a target whose result is 0.
uint32_t fat32ClusterSize(uint64_t n) {
    if (n > 0x4000000) return 64;
    if (n > 0x2000000) return 32;
    if (n > 0x1000000) return 16;
    if (n > 0x80000) return 8;
    if (n > 0x10000) return 1;
    return 0;
}

int32_t pollCopyKeys() { return readCopyKeys() ? kErrAborted : kOk; }

// Writes in runs of at most kMaxZeroRun: 600 sectors go out as 256, 256 and 88. A count of 0
// writes nothing and succeeds. The count is unsigned, so callers that pass a difference must make
// sure it cannot go below zero.
int32_t writeZeroSectors(uint32_t drive, uint64_t lba, uint64_t count) {
    while (count) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, kMaxZeroRun));
        int32_t rc = writeSectors(drive, lba, n, kZeroSectors);
        if (rc > 0) return rc;
        lba += n;
        count -= n;
    }
    return kOk;
}

uint32_t targetHiddenSectors(DriveInfo* masterDrive, uint32_t mp, uint32_t masterHidden, DriveInfo* target,
                             uint32_t tp) {
    uint64_t masterAbs = getBaseLBAaddr(masterDrive, mp) + masterDrive->s;
    // If the master's field holds the absolute sector of its boot sector, the target gets its own
    // absolute sector. Otherwise it gets the start recorded in the target's partition entry.
    if (masterHidden == masterAbs) return static_cast<uint32_t>(getBaseLBAaddr(target, tp) + target->s);
    return static_cast<uint32_t>(target->allPartitions[tp].startLBA);
}

// ------------------------------------------------- master FAT entries

uint16_t getFat16Entry(DriveInfo* drive, uint32_t c, uint64_t fatStart) {
    const uint8_t* s = masterDiskCache(drive, fatStart + c / kFat16PerSector, 0);
    return getLe16(s + (c % kFat16PerSector) * 2);
}

uint32_t getFat32Entry(DriveInfo* drive, uint64_t c, uint64_t fatStart) {
    const uint8_t* s = masterDiskCache(drive, fatStart + c / kFat32PerSector, 0);
    return getLe32(s + (c % kFat32PerSector) * 4);
}

// ------------------------------------------------- target FAT windows

namespace {

// One window of one target over its FAT1, entries of the variant's width.
void fatWindow(DriveInfo* target, uint64_t F, uint64_t size, uint32_t op, uint64_t c, uint32_t v,
               const FatVariant& fv, uint64_t* starts, const char* name) {
    int slot = target->number - 1;
    if (slot < 0 || slot >= kMaxTargets) return;
    // A target whose window failed is read and written no more; the copy
    // takes it out at its next write.
    if (target->errorCode != 0) return;
    uint32_t d = static_cast<uint32_t>(target->number);
    uint8_t* buf = tgtFatCacheBuf[slot];
    uint64_t& W = starts[slot];
    const uint64_t perSector = fv.perSector;
    // The window is written back into FAT1 and FAT2 only as far as each
    // reaches, so that no sector outside the two FATs is written.
    auto flush = [&]() {
        uint64_t n = W < F + size ? std::min<uint64_t>(F + size - W, kTargetFatWindowSectors) : 0;
        if (!n) return;
        // A target whose FAT cannot be written back is named as failed.
        if (writeSectors(d, W, static_cast<uint32_t>(n), buf) != kOk ||
            writeSectors(d, W + size, static_cast<uint32_t>(n), buf) != kOk) {
            DBG(dbgFatDefrag, "Error writing sectors in %s\n", name);
            target->errorCode = kErrWriteFailed;
        }
    };
    auto store = [&](uint64_t index) { fv.putEntry(buf, index, v); };
    if (op == kFatOpInit) {
        tgtFatCacheHits = tgtFatCacheMisses = 0;
        W = F;
        if (readSectors(d, F, kTargetFatWindowSectors, buf)) DBG(dbgFatDefrag, "Error reading sectors in %s\n", name);
        return;
    }
    if (op == kFatOpFlush) {
        flush();
        return;
    }
    uint64_t i = c / perSector;
    if (i >= size) return;   // no entry of this FAT
    uint64_t w = W - F;
    if (i >= w && i <= w + kTargetFatWindowSectors - 1) {
        ++tgtFatCacheHits;
        store(c - w * perSector);
        return;
    }
    flush();
    ++tgtFatCacheMisses;
    W = F + i;
    if (readSectors(d, W, kTargetFatWindowSectors, buf) != kOk) {
        DBG(dbgFatDefrag, "Error reading sectors in %s\n", name);
        target->errorCode = kErrReadFailed;
    }
    store(c % perSector);
}

}  // namespace

void targetFatCache(DriveInfo* target, uint64_t F, uint64_t size, uint32_t op, uint64_t c, uint16_t v) {
    fatWindow(target, F, size, op, c, v, kFat16Variant, tgtFat16WindowStart, "targetFatCache");
}

void targetFAt32cache(DriveInfo* target, uint64_t F, uint64_t size, uint32_t op, uint64_t c, uint32_t v) {
    fatWindow(target, F, size, op, c, v, kFat32Variant, tgtFat32WindowStart, "targetFAt32cache");
}

// ------------------------------------------------------------ queues

int32_t pushDirStack(uint64_t c) {
    // Filling the last slot already counts as overflow: the write index steps back, which leaves
    // that cluster out of the queue, and 1 is returned.
    dirStack[dirStackWrite++] = c;
    if (dirStackWrite < dirStackSize) return 0;
    DBG(dbgFatDefrag, "\nWarning - directory stack overflow\n");
    dirStackWrite = dirStackSize - 1;
    return 1;
}

// An empty queue is also how scanDirectories learns that the walk is complete, so the underflow
// warning is logged at the end of a normal walk too.
int32_t popDirStack(uint64_t* out) {
    if (dirStackRead < dirStackWrite) {
        *out = dirStack[dirStackRead++];
        return 0;
    }
    DBG(dbgFatDefrag, "\nWarning - directory stack underflow\n");
    return 1;
}

// Slots are not reused until the writer resets both indexes, so the limit applies to all pushes of
// one writer call. Children of the root queue 0, as the root has no "." entry to set a current
// cluster.
void pushParent(uint64_t c) {
    if (parentWrite < kParentStackSize) {
        parentStack[parentWrite++] = c;
        return;
    }
    DBG(dbgFatDefrag, "\nparentStack overflow\n");
}

uint64_t popParent() {
    if (parentRead < parentWrite) return parentStack[parentRead++];
    DBG(dbgFatDefrag, "\nparentStack underflow\n");
    return 0;
}

// ------------------------------------------------------ BOOTSECT.DOS

EntryName entryName(const DirEntry& e) {
    // The blank padding of both fields stays in the strings, so a name shorter than eight
    // characters keeps its spaces before the dot when joined.
    EntryName n;
    std::memcpy(n.name, e.name, 8);
    n.name[8] = 0;
    std::memcpy(n.ext, e.ext, 3);
    n.ext[3] = 0;
    return n;
}

// Searches the root directory of a FAT16 target for name and treats the first sector of that file
// as a boot sector: its parameter block is expanded, given the new volume's values, condensed and
// written back. The file holds its own copy of these values, which would otherwise still describe
// the master's layout.
int32_t fixBootsectDos(DriveInfo* target, int32_t tp, const char* name) {
    FatVolume v;
    int32_t rc = readFatVolume(target, static_cast<uint32_t>(tp), kCopyFat16, &v);
    if (rc == kErrInvalidMbr) return kOk;   // nothing there to adapt
    if (rc > 0) return rc;
    uint32_t C = v.spc;
    uint16_t F = static_cast<uint16_t>(v.fatSize);
    uint64_t RS = v.rootSectors;
    uint8_t root[512];
    for (uint64_t r = 0; r < RS; ++r) {
        rc = readSectors(static_cast<uint32_t>(target->number), v.rootStart + r, 1, root);
        if (rc > 0) return rc;
        DirEntry* e = dirEntries(root);
        for (int k = 0; k < kDirEntriesPerSector; ++k) {
            // No entry in use follows the end mark, so the whole search ends here and not just
            // this sector.
            if (e[k].name[0] == kDirEndMark) return kOk;
            if (e[k].attr == kAttrLongName) continue;
            const EntryName n = entryName(e[k]);
            char joined[13];
            uint32_t first = getLe16(e[k].clusterLow);
            std::printf("%s.%s   %lu  start cluster: %d  attr:%x\n", n.name, n.ext,
                        static_cast<unsigned long>(getLe32(e[k].fileSize)), static_cast<int>(first), e[k].attr);
            std::snprintf(joined, sizeof joined, "%s.%s", n.name, n.ext);
            // The range check also rejects cluster 0 of an empty file, which would make first - 2
            // wrap around below.
            if (std::strncmp(joined, name, 12) != 0 || !clusterInVolume(v, first)) continue;
            uint8_t file[512];
            // With 4 sectors per cluster and a 32-sector root, cluster 5 starts 44 sectors behind
            // rootStart.
            uint64_t lba = v.rootStart + RS + (first - 2) * C;
            rc = readSectors(static_cast<uint32_t>(target->number), lba, 1, file);
            if (rc > 0) return rc;
            // This overwrites the volume's boot sector in bootBuf; the layout is already held in
            // v, so the search can go on afterwards.
            expandBPB(file, bootBuf, kTypeFat16);
            FatBootCommon* b = fatBoot(bootBuf);
            b->sectorsPerCluster = static_cast<uint8_t>(C);
            putLe16(b->fatSize16, F);
            putLe16(b->numHeads, target->h);
            putLe32(b->totalSectors32, static_cast<uint32_t>(target->allPartitions[tp].sizeLBA -
                                                             static_cast<uint64_t>(target->s) * target->h));
            condenseBPB(bootBuf, file, kTypeFat16);
            rc = writeSectors(static_cast<uint32_t>(target->number), lba, 1, file);
            if (rc > 0) return rc;
        }
    }
    return kOk;
}

}  // namespace quendral
