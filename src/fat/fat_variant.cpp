// The two FAT variants: entry width and values, where the root directory
// lies, and the boot-sector fields that differ, each in one table.
#include "fat/fat.h"

namespace quendral {

namespace {

// Lets the FAT copy treat FAT16 and FAT32 through one interface: callers ask fatVariant for a
// table by copy kind, then read its constants and call its function pointers. The small functions
// here are adapters that give both entry widths the same signature, widening values on reading and
// narrowing them on writing. They work on a sector buffer, a directory entry or a drive handed in
// by the caller, and the tables themselves are constant.
bool fat16End(uint32_t v) { return isFat16End(v); }
bool fat32End(uint32_t v) { return isFat32End(v); }

uint32_t fat16EntryAt(const uint8_t* s, uint64_t i) { return getLe16(s + i * 2); }
// The mask drops the upper bits that FAT32 reserves, so an entry with only those bits set reads as
// 0, which findUsedRuns takes as free.
uint32_t fat32EntryAt(const uint8_t* s, uint64_t i) { return getLe32(s + i * 4) & kFat32EntryMask; }
void fat16PutEntry(uint8_t* s, uint64_t i, uint32_t v) { putLe16(s + i * 2, static_cast<uint16_t>(v)); }
void fat32PutEntry(uint8_t* s, uint64_t i, uint32_t v) { putLe32(s + i * 4, v); }

// The cluster number is cut to 32 bits for getFat16Entry; FAT16 cluster numbers fit easily.
uint64_t fat16MasterEntry(DriveInfo* m, uint64_t c, uint64_t fat) {
    return getFat16Entry(m, static_cast<uint32_t>(c), fat);
}
uint64_t fat32MasterEntry(DriveInfo* m, uint64_t c, uint64_t fat) { return getFat32Entry(m, c, fat) & kFat32EntryMask; }

void fat16TargetEntry(DriveInfo* t, uint64_t fat, uint64_t size, uint32_t op, uint64_t c, uint32_t v) {
    targetFatCache(t, fat, size, op, c, static_cast<uint16_t>(v));
}
void fat32TargetEntry(DriveInfo* t, uint64_t fat, uint64_t size, uint32_t op, uint64_t c, uint32_t v) {
    targetFAt32cache(t, fat, size, op, c, v);
}

uint64_t fat16FirstCluster(const DirEntry& e) { return getLe16(e.clusterLow); }
uint64_t fat32FirstCluster(const DirEntry& e) { return entryCluster32(e); }
void fat16SetFirstCluster(DirEntry& e, uint64_t c) { putLe16(e.clusterLow, static_cast<uint16_t>(c)); }
void fat32SetFirstCluster(DirEntry& e, uint64_t c) { setEntryCluster32(e, static_cast<uint32_t>(c)); }

uint64_t fat16BootFatSize(const uint8_t* b) { return getLe16(fatBoot(b)->fatSize16); }
uint64_t fat32BootFatSize(const uint8_t* b) { return getLe32(fat32Tail(b)->fatSize32); }
// Stores only the low 16 bits of n. keptFatSize applies fatSizeMask first, so the sizes it yields
// fit this field.
void fat16SetBootFatSize(uint8_t* b, uint64_t n) {
    putLe16(fatBoot(b)->fatSize16, static_cast<uint16_t>(n));
}
void fat32SetBootFatSize(uint8_t* b, uint64_t n) {
    putLe32(fat32Tail(b)->fatSize32, static_cast<uint32_t>(n));
}
// A FAT16 root directory lies outside the clusters, so reading gives 0 and the matching setter
// does nothing. Shared code can thus call both without asking for the variant.
uint32_t fat16BootRootCluster(const uint8_t*) { return 0; }
uint32_t fat32BootRootCluster(const uint8_t* b) { return getLe32(fat32Tail(b)->rootCluster); }
void fat16SetBootRootCluster(uint8_t*, uint32_t) {}
void fat32SetBootRootCluster(uint8_t* b, uint32_t c) { putLe32(fat32Tail(b)->rootCluster, c); }

}  // namespace

// The index also selects the row of kKeepStyles, so it has to match the order there. The highest
// cluster stops at 0xFFF6 because 0xFFF7 marks a bad cluster.
const FatVariant kFat16Variant = {
    .index = 0,
    .kind = kCopyFat16,
    .defragKind = kCopyFat16Defrag,
    .bootType = kTypeFat16,
    .perSector = kFat16PerSector,
    .media0 = kFat16Media0,
    .entry1 = kFat16Entry1,
    .endOfChain = kFat16EndOfChain,
    .highestCluster = 0xFFF6,
    .minClusters = kMinFat16Clusters,
    .maxClusters = kMaxFat16Clusters,
    .fatSizeMask = 0xFFFF,
    .rootInClusters = false,
    .bootCopies = false,
    .savedDosBoot = true,
    .clusterSize = fat16ClusterSize,
    .isEnd = fat16End,
    .entryAt = fat16EntryAt,
    .putEntry = fat16PutEntry,
    .masterEntry = fat16MasterEntry,
    .targetEntry = fat16TargetEntry,
    .firstCluster = fat16FirstCluster,
    .setFirstCluster = fat16SetFirstCluster,
    .bootFatSize = fat16BootFatSize,
    .setBootFatSize = fat16SetBootFatSize,
    .bootRootCluster = fat16BootRootCluster,
    .setBootRootCluster = fat16SetBootRootCluster,
};

// With rootInClusters set, keptFatSize reserves no separate root sectors, and the all-ones
// fatSizeMask leaves its FAT size unchanged.
const FatVariant kFat32Variant = {
    .index = 1,
    .kind = kCopyFat32,
    .defragKind = kCopyFat32Defrag,
    .bootType = kTypeFat32,
    .perSector = kFat32PerSector,
    .media0 = kFat32Media0,
    .entry1 = kFat32Entry1,
    .endOfChain = kFat32EndOfChain,
    .highestCluster = 0x0FFFFFF6,
    .minClusters = kMinFat32Clusters,
    .maxClusters = kMaxFat32Clusters,
    .fatSizeMask = UINT64_MAX,
    .rootInClusters = true,
    .bootCopies = true,
    .savedDosBoot = false,
    .clusterSize = fat32ClusterSize,
    .isEnd = fat32End,
    .entryAt = fat32EntryAt,
    .putEntry = fat32PutEntry,
    .masterEntry = fat32MasterEntry,
    .targetEntry = fat32TargetEntry,
    .firstCluster = fat32FirstCluster,
    .setFirstCluster = fat32SetFirstCluster,
    .bootFatSize = fat32BootFatSize,
    .setBootFatSize = fat32SetBootFatSize,
    .bootRootCluster = fat32BootRootCluster,
    .setBootRootCluster = fat32SetBootRootCluster,
};

// Only kCopyFat32 itself selects the FAT32 table; every other value gives FAT16, and no error is
// reported for an unknown kind.
const FatVariant& fatVariant(uint32_t kind) { return kind == kCopyFat32 ? kFat32Variant : kFat16Variant; }

}  // namespace quendral
