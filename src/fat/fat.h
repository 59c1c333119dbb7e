// FAT16 and FAT32 volumes: the volume layout the copies locate, the master
// read cache, the target FAT windows, the directory queues, and the three
// copies (cluster-keeping, defragmenting and the conversion to FAT32).
#pragma once

#include <cstddef>
#include <cstdint>

#include "startup/records.h"

namespace quendral {

// The layout of a FAT volume as the copies locate it, read from its boot
// sector and checked against the partition that holds it.
struct FatVolume {
    uint8_t kind;             // 6 FAT16, 11 FAT32
    uint32_t spc;             // sectors per cluster
    uint32_t reserved;        // reserved sectors (FAT1 = boot + reserved)
    uint32_t numFats;
    uint32_t rootEntries;     // FAT16
    uint64_t rootSectors;     // FAT16: root entries / 16
    uint64_t fatSize;         // sectors per FAT
    uint64_t boot;            // LBA of the boot sector
    uint64_t fat1;
    uint64_t rootStart;       // FAT16: LBA of the root directory
    uint64_t cluster2;        // LBA of cluster 2
    uint32_t rootCluster;     // FAT32
    uint64_t maxCluster;      // highest cluster number inside both the FAT and the partition
    uint64_t partSectors;     // the partition's sizeLBA
};

// Reads partition index's boot sector into bootBuf, expands it into
// sectorBuf and fills v. 0, the read's code, or 30 when the boot sector
// cannot describe a volume inside the partition (no cluster size, FATs or
// root outside it, sectors other than 512 bytes, a FAT count other than two).
int32_t readFatVolume(DriveInfo* drive, uint32_t index, uint32_t kind, FatVolume* v);
// The same for measuring: a volume with one FAT is valid too (the copies
// lay out two and refuse it).
int32_t measureFatVolume(DriveInfo* drive, uint32_t index, uint32_t kind, FatVolume* v);
inline bool clusterInVolume(const FatVolume& v, uint64_t c) { return c >= 2 && c <= v.maxCluster; }

// ------------------------------------------------------ cluster sizes

uint32_t fat16ClusterSize(uint64_t sectors);
uint32_t fat32ClusterSize(uint64_t sectors);

// ------------------------------------------------------ master cache

inline constexpr int kMasterCacheSectors = 32;
inline constexpr size_t kMasterCacheBytes = 16384;
extern uint8_t masterCacheBuf[kMasterCacheBytes];
extern uint64_t masterCacheStart;
extern uint64_t masterCacheHits;
extern uint64_t masterCacheMisses;

uint8_t* masterDiskCache(DriveInfo* drive, uint64_t lba, int32_t init);
uint16_t getFat16Entry(DriveInfo* drive, uint32_t cluster, uint64_t fatStart);
uint32_t getFat32Entry(DriveInfo* drive, uint64_t cluster, uint64_t fatStart);

// ------------------------------------------------- target FAT windows

inline constexpr int kTargetFatWindowSectors = 16;
inline constexpr uint32_t kFatOpInit = 1;
inline constexpr uint32_t kFatOpFlush = 2;
inline constexpr uint32_t kFatOpSet = 0;
extern uint8_t tgtFatCacheBuf[kMaxTargets][kTargetFatWindowSectors * 512];
extern uint64_t tgtFat16WindowStart[kMaxTargets];
extern uint64_t tgtFat32WindowStart[kMaxTargets];
extern uint64_t tgtFatCacheHits;
extern uint64_t tgtFatCacheMisses;

void targetFatCache(DriveInfo* target, uint64_t fatStart, uint64_t fatSize, uint32_t op, uint64_t cluster,
                    uint16_t value);
void targetFAt32cache(DriveInfo* target, uint64_t fatStart, uint64_t fatSize, uint32_t op, uint64_t cluster,
                      uint32_t value);

// --------------------------------------------------- directory walk

inline constexpr int dirStackSize = 3200;
inline constexpr int kParentStackSize = dirStackSize * 5 - 1;
struct DirRecord {
    uint64_t startCluster;
    uint64_t clusters;
};
extern uint64_t dirStack[dirStackSize];
extern int32_t dirStackRead;
extern int32_t dirStackWrite;
extern DirRecord dirTable[dirStackSize];
extern uint16_t dirCount;
extern uint64_t dirSectors;
extern uint64_t parentStack[kParentStackSize];
extern uint16_t parentRead;
extern uint16_t parentWrite;
extern uint8_t dirSectorCopies[kMaxTargets][512];

int32_t pushDirStack(uint64_t cluster);
int32_t popDirStack(uint64_t* out);
void pushParent(uint64_t cluster);
uint64_t popParent();

[[nodiscard]] int32_t fixBootsectDos(DriveInfo* target, int32_t tp, const char* name);

// ------------------------------------------------------------ copies

[[nodiscard]] int32_t partFAT(DriveInfo* masterDrive, DriveArray* targets, uint32_t mp, uint32_t tp, uint32_t kind);

[[nodiscard]] int32_t cloneCleverFile(DriveInfo* masterDrive, DriveArray* targets, uint32_t mp, uint32_t tp, uint32_t kind);
int32_t traverseFat16(DriveInfo* masterDrive, uint32_t mp);
int32_t traverseFat32(DriveInfo* masterDrive, uint32_t mp);
int32_t scanDirectories(DriveInfo* masterDrive, uint64_t cluster2, int32_t spc, uint64_t fatStart, uint32_t kind);
int32_t writetargetdir16(DriveInfo* masterDrive, DriveArray* targets, uint32_t mp, uint32_t tp, uint32_t kind,
                         const uint64_t fatSizes[kMaxTargets], const int32_t clusterSizes[kMaxTargets]);
int32_t writetargetdir32(DriveInfo* masterDrive, DriveArray* targets, uint32_t mp, uint32_t tp, uint32_t kind,
                         const uint64_t fatSizes[kMaxTargets], const int32_t clusterSizes[kMaxTargets]);

[[nodiscard]] int32_t cloneFat16To32(DriveInfo* masterDrive, DriveArray* targets, uint32_t mp, uint32_t tp);

// Shared by the copies: the volume geometry checks of a directory walk
// (set by the traversal from the master volume it walks).
extern FatVolume walkVolume;
// Every global of the copies above back at its start value.
void resetFatState();

// Poll of the keypad inside the copy loops: UP and DOWN turn statusPage,
// START answers 1.
int32_t pollCopyKeys();

// Writes count zero sectors to drive from lba on; 0 or the first write's code.
[[nodiscard]] int32_t writeZeroSectors(uint32_t drive, uint64_t lba, uint64_t count);

// Hidden-sectors value of a target volume: absolute start when the master
// volume counts absolutely, else the entry's own start (from its table).
uint32_t targetHiddenSectors(DriveInfo* masterDrive, uint32_t mp, uint32_t masterHidden, DriveInfo* target,
                             uint32_t tp);

}  // namespace quendral
