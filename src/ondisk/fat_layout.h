// The FAT16 and FAT32 on-disk structures: the boot sector as one common
// block (bytes 0 to 35, the same in both) followed by a FAT16 or a FAT32
// tail, the FSInfo sector, the directory entry, and the format's facts
// (FAT entry widths, end-of-chain values, cluster-count limits). Every
// multi-byte field is a little-endian byte array read and written
// explicitly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ondisk/byte_order.h"
#include "ondisk/partition_table.h"

namespace quendral {

// ------------------------------------------------------- boot sector

// Bytes 0 to 35, up to the hidden and total sector counts.
struct __attribute__((packed)) FatBootCommon {
    uint8_t jump[3];
    uint8_t oemName[8];
    uint8_t bytesPerSector[2];
    uint8_t sectorsPerCluster;
    uint8_t reservedSectors[2];
    uint8_t numFats;
    uint8_t rootEntries[2];
    uint8_t totalSectors16[2];
    uint8_t media;
    uint8_t fatSize16[2];
    uint8_t sectorsPerTrack[2];
    uint8_t numHeads[2];
    uint8_t hiddenSectors[4];
    uint8_t totalSectors32[4];
};
static_assert(offsetof(FatBootCommon, oemName) == 3);
static_assert(offsetof(FatBootCommon, bytesPerSector) == 11);
static_assert(offsetof(FatBootCommon, sectorsPerCluster) == 13);
static_assert(offsetof(FatBootCommon, reservedSectors) == 14);
static_assert(offsetof(FatBootCommon, numFats) == 16);
static_assert(offsetof(FatBootCommon, rootEntries) == 17);
static_assert(offsetof(FatBootCommon, totalSectors16) == 19);
static_assert(offsetof(FatBootCommon, media) == 21);
static_assert(offsetof(FatBootCommon, fatSize16) == 22);
static_assert(offsetof(FatBootCommon, sectorsPerTrack) == 24);
static_assert(offsetof(FatBootCommon, numHeads) == 26);
static_assert(offsetof(FatBootCommon, hiddenSectors) == 28);
static_assert(offsetof(FatBootCommon, totalSectors32) == 32);
inline constexpr size_t kFatTailOffset = 36;
static_assert(sizeof(FatBootCommon) == kFatTailOffset);

// The drive number, serial and label block both tails end with.
struct __attribute__((packed)) FatVolumeIdBlock {
    uint8_t driveNumber;
    uint8_t reserved1;
    uint8_t bootSignature;
    uint8_t volumeId[4];
    uint8_t volumeLabel[11];
    uint8_t fsType[8];
};
static_assert(offsetof(FatVolumeIdBlock, bootSignature) == 2);
static_assert(offsetof(FatVolumeIdBlock, volumeId) == 3);
static_assert(offsetof(FatVolumeIdBlock, volumeLabel) == 7);
static_assert(offsetof(FatVolumeIdBlock, fsType) == 18);
static_assert(sizeof(FatVolumeIdBlock) == 26);

// FAT16: bytes 36 to 61.
struct __attribute__((packed)) Fat16BootTail {
    FatVolumeIdBlock id;
};
static_assert(kFatTailOffset + offsetof(Fat16BootTail, id) + offsetof(FatVolumeIdBlock, volumeLabel) == 43);
static_assert(kFatTailOffset + sizeof(Fat16BootTail) == 62);

// FAT32: bytes 36 to 89.
struct __attribute__((packed)) Fat32BootTail {
    uint8_t fatSize32[4];
    uint8_t extFlags[2];
    uint8_t fsVersion[2];
    uint8_t rootCluster[4];
    uint8_t fsInfoSector[2];
    uint8_t backupBootSector[2];
    uint8_t reserved[12];
    FatVolumeIdBlock id;
};
static_assert(kFatTailOffset + offsetof(Fat32BootTail, extFlags) == 40);
static_assert(kFatTailOffset + offsetof(Fat32BootTail, rootCluster) == 44);
static_assert(kFatTailOffset + offsetof(Fat32BootTail, fsInfoSector) == 48);
static_assert(kFatTailOffset + offsetof(Fat32BootTail, backupBootSector) == 50);
static_assert(kFatTailOffset + offsetof(Fat32BootTail, id) == 64);
static_assert(kFatTailOffset + offsetof(Fat32BootTail, id) + offsetof(FatVolumeIdBlock, volumeLabel) == 71);
static_assert(kFatTailOffset + sizeof(Fat32BootTail) == 90);

// The blocks of the boot sector in `sector`.
inline FatBootCommon* fatBoot(uint8_t* sector) { return reinterpret_cast<FatBootCommon*>(sector); }
inline const FatBootCommon* fatBoot(const uint8_t* sector) { return reinterpret_cast<const FatBootCommon*>(sector); }
inline Fat16BootTail* fat16Tail(uint8_t* sector) { return reinterpret_cast<Fat16BootTail*>(sector + kFatTailOffset); }
inline const Fat16BootTail* fat16Tail(const uint8_t* sector) {
    return reinterpret_cast<const Fat16BootTail*>(sector + kFatTailOffset);
}
inline Fat32BootTail* fat32Tail(uint8_t* sector) { return reinterpret_cast<Fat32BootTail*>(sector + kFatTailOffset); }
inline const Fat32BootTail* fat32Tail(const uint8_t* sector) {
    return reinterpret_cast<const Fat32BootTail*>(sector + kFatTailOffset);
}

// FAT32 reserved-area sectors, counted from the boot sector.
inline constexpr uint32_t kFsInfoSector = 1;
inline constexpr uint32_t kThirdBootSector = 2;
inline constexpr uint32_t kBackupBootSector = 6;
inline constexpr uint32_t kBackupFsInfo = 7;
inline constexpr uint32_t kBackupThirdBoot = 8;
inline constexpr uint32_t kExtraBootCode = 12;

// ------------------------------------------------------------ FSInfo

inline constexpr uint32_t kFsInfoLeadSig = 0x41615252;     // "RRaA"
inline constexpr uint32_t kFsInfoStructSig = 0x61417272;   // "rrAa"
inline constexpr uint32_t kFsInfoTrailSig = 0xAA550000;    // 00 00 55 AA
inline constexpr uint32_t kFreeCountUnknown = 0xFFFFFFFF;

struct __attribute__((packed)) FsInfoSector {
    uint8_t leadSig[4];
    uint8_t reserved1[480];
    uint8_t structSig[4];
    uint8_t freeCount[4];
    uint8_t nextFree[4];
    uint8_t reserved2[12];
    uint8_t trailSig[4];
};
static_assert(sizeof(FsInfoSector) == kSectorBytes);
static_assert(offsetof(FsInfoSector, structSig) == 484);
static_assert(offsetof(FsInfoSector, freeCount) == 488);
static_assert(offsetof(FsInfoSector, nextFree) == 492);
static_assert(offsetof(FsInfoSector, trailSig) == 508);

// ------------------------------------------------------ FAT entries

inline constexpr uint32_t kFat16PerSector = 256;   // 16-bit entries per FAT sector
inline constexpr uint32_t kFat32PerSector = 128;   // 32-bit entries per FAT sector

inline constexpr uint16_t kFat16Media0 = 0xFFF8;
inline constexpr uint16_t kFat16Entry1 = 0xFFFF;
inline constexpr uint16_t kFat16EndOfChain = 0xFFFF;
inline constexpr uint32_t kFat32Media0 = 0xFFFFFFF8;
inline constexpr uint32_t kFat32Entry1 = 0xFFFFFFFF;
inline constexpr uint32_t kFat32EndOfChain = 0x0FFFFFFF;
inline constexpr uint32_t kFat32EntryMask = 0x0FFFFFFF;
inline bool isFat16End(uint32_t v) { return (v & 0xFFF8) == 0xFFF8; }
inline bool isFat32End(uint32_t v) { return (v & 0xFFFFFFF8) == 0x0FFFFFF8; }

// The fewest clusters a volume of each kind may have: below them a volume
// is read as the smaller kind (FAT12, FAT16) by whoever counts clusters.
inline constexpr uint64_t kMinFat16Clusters = 4085;
inline constexpr uint64_t kMinFat32Clusters = 65525;
inline uint64_t minClusters(bool fat32) { return fat32 ? kMinFat32Clusters : kMinFat16Clusters; }
// The most a FAT16 volume may have: one more is read as FAT32.
inline constexpr uint64_t kMaxFat16Clusters = kMinFat32Clusters - 1;
inline constexpr uint64_t kMaxFat32Clusters = 0x0FFFFFF5;

// -------------------------------------------------- directory entries

inline constexpr int kDirEntriesPerSector = 16;
inline constexpr uint8_t kAttrLongName = 0x0F;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kDirEndMark = 0x00;
inline constexpr uint8_t kDirDeletedMark = 0xE5;

struct __attribute__((packed)) DirEntry {
    uint8_t name[8];
    uint8_t ext[3];
    uint8_t attr;
    uint8_t ntReserved;
    uint8_t createTenth;
    uint8_t createTime[2];
    uint8_t createDate[2];
    uint8_t accessDate[2];
    uint8_t clusterHigh[2];
    uint8_t writeTime[2];
    uint8_t writeDate[2];
    uint8_t clusterLow[2];
    uint8_t fileSize[4];
};
static_assert(sizeof(DirEntry) == 32);
static_assert(offsetof(DirEntry, attr) == 11);
static_assert(offsetof(DirEntry, clusterHigh) == 20);
static_assert(offsetof(DirEntry, clusterLow) == 26);
static_assert(offsetof(DirEntry, fileSize) == 28);
static_assert(kDirEntriesPerSector * sizeof(DirEntry) == kSectorBytes);

inline DirEntry* dirEntries(uint8_t* sector) { return reinterpret_cast<DirEntry*>(sector); }
inline uint32_t entryCluster32(const DirEntry& e) {
    return (static_cast<uint32_t>(getLe16(e.clusterHigh)) << 16) | getLe16(e.clusterLow);
}
inline void setEntryCluster32(DirEntry& e, uint32_t c) {
    putLe16(e.clusterHigh, static_cast<uint16_t>(c >> 16));
    putLe16(e.clusterLow, static_cast<uint16_t>(c));
}

}  // namespace quendral
