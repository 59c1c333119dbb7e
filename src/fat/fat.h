// FAT16 and FAT32 volumes: the volume layout the copies locate, the master
// FAT entries read through the master read cache, the target FAT windows,
// the directory queues, and the three copies (cluster-keeping,
// defragmenting and the conversion to FAT32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ondisk/fat_layout.h"
#include "base/records.h"

namespace quendral {

// ------------------------------------------------------- the variant

// Everything that tells FAT16 from FAT32 for the copies, chosen once when a
// volume is read (FatVolume::variant): the copies read these instead of
// testing the kind.
struct FatVariant {
    uint8_t index;              // 0 FAT16, 1 FAT32: picks per-variant texts kept beside their users
    uint32_t kind;              // kCopyFat16 or kCopyFat32
    uint8_t defragKind;         // the copy kind that sends the partition to the defragmenting copy
    uint8_t bootType;           // the partition type expandBPB and condenseBPB lay its boot sector out by
    uint64_t perSector;         // FAT entries in a 512-byte sector
    uint32_t media0;            // FAT entry 0
    uint32_t entry1;            // FAT entry 1
    uint32_t endOfChain;        // the entry of a chain's last cluster
    uint64_t highestCluster;    // the highest cluster number an entry can name
    uint64_t minClusters;       // fewer make a volume of the smaller kind
    uint64_t maxClusters;       // more make a volume no reader takes for this kind
    uint64_t fatSizeMask;       // what the boot sector's FAT-size field holds
    bool rootInClusters;        // the root directory is a cluster chain (else an area behind the FATs)
    bool bootCopies;            // the reserved area holds FSInfo, boot code and backups of them
    bool savedDosBoot;          // a primary volume's root may hold BOOTSECT.DOS, which the copies adapt
    uint32_t (*clusterSize)(uint64_t partitionSectors);   // the cluster-size table
    bool (*isEnd)(uint32_t entry);
    uint32_t (*entryAt)(const uint8_t* fatSector, uint64_t index);   // the cluster bits of an entry
    void (*putEntry)(uint8_t* fat, uint64_t index, uint32_t value);   // an entry of a FAT buffer set
    uint64_t (*masterEntry)(DriveInfo* master, uint64_t cluster, uint64_t fatStart);   // through the cache
    void (*targetEntry)(DriveInfo* target, uint64_t fatStart, uint64_t fatSize, uint32_t op, uint64_t cluster,
                        uint32_t value);   // through the target's FAT window
    uint64_t (*firstCluster)(const DirEntry& e);
    void (*setFirstCluster)(DirEntry& e, uint64_t cluster);
    uint64_t (*bootFatSize)(const uint8_t* expanded);
    void (*setBootFatSize)(uint8_t* expanded, uint64_t sectors);
    uint32_t (*bootRootCluster)(const uint8_t* expanded);   // 0 where the root is not in clusters
    void (*setBootRootCluster)(uint8_t* expanded, uint32_t cluster);
};
extern const FatVariant kFat16Variant;
extern const FatVariant kFat32Variant;
// kCopyFat32 is FAT32, every other kind FAT16.
const FatVariant& fatVariant(uint32_t kind);

// A directory entry's name and extension as text, blanks kept.
struct EntryName {
    char name[9];
    char ext[4];
};
EntryName entryName(const DirEntry& e);

// The layout of a FAT volume as the copies locate it, read from its boot
// sector and checked against the partition that holds it.
struct FatVolume {
    const FatVariant* variant;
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

// The master FAT's chains, before a copy relies on them: every cluster of a
// chain names a cluster of the volume in use or ends the chain, no cluster
// is named by two others (chains that cross) and every chain ends (none
// loops). entries[c] is cluster c's entry as the variant reads it.
bool fatChainsSound(const FatVolume& v, const std::vector<uint32_t>& entries);

// ------------------------------------------------------ cluster sizes

uint32_t fat16ClusterSize(uint64_t sectors);
uint32_t fat32ClusterSize(uint64_t sectors);

// -------------------------------------------------- master FAT entries

// Through the master read cache (cache/master_cache.h).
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

// ------------------------------------------------- the copies' fit tests

// The tests each copy makes of a target partition of n sectors before it
// writes to it. The table build asks the same ones of every target before
// anything is written, so that no copy refuses a partition the build gave.
// Cluster-keeping copy: a volume with the master's cluster size.
bool keptVolumeHolds(const FatVolume& mv, uint64_t n);
// ... and onto a smaller partition: its FAT holds the master's FAT sectors
// up to the extent (else the copy rebuilds the volume file by file).
bool keptFatHoldsExtent(const FatVolume& mv, uint64_t extent, uint64_t n);
// Defragmenting copy: the data and its margin (a tenth when the cluster
// size changes, a hundredth otherwise) and a cluster size from the table.
bool defragDataFits(uint64_t data, uint64_t n, uint32_t masterCs, uint32_t targetCs);
// The FAT size it gives a partition of n sectors with tcs sectors a
// cluster, and the highest cluster of that volume behind a first track of
// front sectors (0 when its clusters make no volume of the master's kind).
uint64_t defragFatSize(const FatVariant& fv, uint64_t n, uint32_t tcs);
uint64_t defragHighestCluster(const FatVolume& mv, uint64_t n, uint64_t front, uint64_t F, uint32_t tcs);
// Both together: the rebuilt volume is one of its kind and its clusters
// take the data and the margin.
bool defragVolumeHolds(const FatVolume& mv, uint64_t data, uint64_t n, uint64_t front, uint32_t masterCs,
                       uint32_t targetCs);
// Conversion to FAT32 behind a first track of front sectors, spc sectors a
// cluster, the master's FAT used up to usedFatSectors and a root directory
// of rootClusters: 0, kErrTooFragmented (the widened FAT or the new root
// does not fit) or kErrDataDoesNotFit (too few clusters for FAT32).
int32_t convertedVolumeFits(uint64_t n, uint64_t front, uint64_t spc, uint64_t usedFatSectors, uint64_t rootClusters);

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

// The target positions a copy walks: below maxTgts and kMaxTargets.
int targetPositions(const DriveArray* targets);
// starts[k] = getBaseLBAaddr of partition tp on every active target (0 on
// the others); returns the master partition's.
uint64_t partitionStarts(DriveInfo* masterDrive, uint32_t mp, DriveArray* targets, uint32_t tp,
                         uint64_t starts[kMaxTargets]);

// What a copy gives a target's boot sector over the master's: sectors per
// cluster and the root cluster (0 keeps the master's), the FAT size and the
// 32-bit total sectors.
struct TargetBootValues {
    uint32_t spc;
    uint32_t rootCluster;
    uint64_t fatSize;
    uint64_t totalSectors;
};
// The target's boot sector, expanded in sectorBuf: masterBoot (as read,
// condensed) with values, the target's heads and hidden sectors and no
// 16-bit total.
void patchTargetBoot(const uint8_t* masterBoot, const FatVariant& variant, const DriveInfo* target, uint32_t hidden,
                     const TargetBootValues& values);
// Condenses sectorBuf into bootBuf and writes it as target k's boot sector
// at tb; where the variant keeps copies in the reserved area, its backup and
// the master's FSInfo (free count unknown) and boot code go with it. A
// failed target write drops that target; 0, or the code of a failed read of
// the master.
int32_t writeTargetBoot(DriveInfo* masterDrive, const FatVolume& mv, DriveArray* targets, int k, uint64_t tb,
                        int module);
// The sectors a FAT32 reserved area holds beside its boot sector.
struct BootCopies {
    uint8_t fsInfo[512];
    uint8_t third[512];
    uint8_t extra[512];
    bool withExtra;   // the further boot code (sector 12) is written too
};
// Writes boot and the copies to target k's reserved area from tb on, each
// at its place and its backup's.
void writeBootCopies(DriveArray* targets, int k, uint64_t tb, const uint8_t* boot, const BootCopies& copies);

// fixBootsectDos on every active target when the variant keeps a saved DOS
// boot sector and tp is a primary partition. A target whose sectors cannot
// be read or written leaves with that code; the result is the last other
// failure, else the code of the targets when none is left, else 0.
[[nodiscard]] int32_t fixBootsectDosAll(const FatVariant& variant, DriveArray* targets, uint32_t tp);

// Hidden-sectors value of a target volume: absolute start when the master
// volume counts absolutely, else the entry's own start (from its table).
uint32_t targetHiddenSectors(DriveInfo* masterDrive, uint32_t mp, uint32_t masterHidden, DriveInfo* target,
                             uint32_t tp);

}  // namespace quendral
