// The on-disk partition-table sector (MBR and EBR) and the boot-sector
// fields this subsystem reads. Every multi-byte field is a little-endian
// byte array read and written explicitly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "startup/records.h"

namespace quendral {

inline constexpr uint32_t kSectorBytes = 512;
inline constexpr uint8_t kSignature0 = 0x55;   // byte 510
inline constexpr uint8_t kSignature1 = 0xAA;   // byte 511
inline constexpr uint16_t kTableSignature = 0xAA55;   // the two bytes read as one little-endian word
inline constexpr uint8_t kActiveFlag = 0x80;
inline constexpr uint32_t kEntryAreaOffset = 446;
inline constexpr int kEntriesPerTable = 4;
inline constexpr int kMaxTables = kMaxPartitions / kEntriesPerTable;   // the MBR and 23 EBRs
inline constexpr uint64_t kMaxTableLba = 0xFFFFFFFFull;   // the widest start or size an entry holds

// Partition types this subsystem tells apart.
inline constexpr uint8_t kTypeEmpty = 0x00;
inline constexpr uint8_t kTypeFat12 = 0x01;
inline constexpr uint8_t kTypeFat16Small = 0x04;
inline constexpr uint8_t kTypeExtended = 0x05;
inline constexpr uint8_t kTypeFat16 = 0x06;
inline constexpr uint8_t kTypeNtfs = 0x07;
inline constexpr uint8_t kTypeFat32 = 0x0B;
inline constexpr uint8_t kTypeFat32Lba = 0x0C;
inline constexpr uint8_t kTypeFat16Lba = 0x0E;
inline constexpr uint8_t kTypeExtendedLba = 0x0F;
inline constexpr uint8_t kTypeDiagnostic = 0x12;
inline constexpr uint8_t kTypeNtfsRecovery = 0x27;
inline constexpr uint8_t kTypeLinuxSwap = 0x82;
inline constexpr uint8_t kTypeLinux = 0x83;
inline constexpr uint8_t kTypeHibernation = 0xA0;
inline constexpr uint8_t kTypeUtility = 0xDE;

inline bool isExtendedType(uint8_t type) { return type == kTypeExtended || type == kTypeExtendedLba; }
inline bool isFat32Type(uint8_t type) { return type == kTypeFat32 || type == kTypeFat32Lba; }

struct __attribute__((packed)) RawPartitionEntry {
    uint8_t active;
    uint8_t sHd;
    uint8_t sCylSec[2];
    uint8_t type;
    uint8_t eHd;
    uint8_t eCylSec[2];
    uint8_t startLBA[4];
    uint8_t sizeLBA[4];
};
static_assert(sizeof(RawPartitionEntry) == 16);
static_assert(offsetof(RawPartitionEntry, sCylSec) == 2);
static_assert(offsetof(RawPartitionEntry, type) == 4);
static_assert(offsetof(RawPartitionEntry, eHd) == 5);
static_assert(offsetof(RawPartitionEntry, eCylSec) == 6);
static_assert(offsetof(RawPartitionEntry, startLBA) == 8);
static_assert(offsetof(RawPartitionEntry, sizeLBA) == 12);

struct __attribute__((packed)) RawTableSector {
    uint8_t bootCode[kEntryAreaOffset];
    RawPartitionEntry entry[kEntriesPerTable];
    uint8_t signature[2];
};
static_assert(sizeof(RawTableSector) == kSectorBytes);
static_assert(offsetof(RawTableSector, entry) == 446);
static_assert(offsetof(RawTableSector, entry) + 16 == 462);
static_assert(offsetof(RawTableSector, signature) == 510);

// FAT16 boot sector up to its volume label (offset 43, 11 bytes).
struct __attribute__((packed)) Fat16BootFields {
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
    uint8_t driveNumber;
    uint8_t reserved1;
    uint8_t bootSignature;
    uint8_t volumeId[4];
    uint8_t volumeLabel[11];
    uint8_t fsType[8];
};
static_assert(offsetof(Fat16BootFields, hiddenSectors) == 28);
static_assert(offsetof(Fat16BootFields, volumeLabel) == 43);
static_assert(sizeof(Fat16BootFields) == 62);

// FAT32 boot sector up to its volume label (offset 71, 11 bytes).
struct __attribute__((packed)) Fat32BootFields {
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
    uint8_t fatSize32[4];
    uint8_t extFlags[2];
    uint8_t fsVersion[2];
    uint8_t rootCluster[4];
    uint8_t fsInfoSector[2];
    uint8_t backupBootSector[2];
    uint8_t reserved[12];
    uint8_t driveNumber;
    uint8_t reserved1;
    uint8_t bootSignature;
    uint8_t volumeId[4];
    uint8_t volumeLabel[11];
    uint8_t fsType[8];
};
static_assert(offsetof(Fat32BootFields, fatSize32) == 36);
static_assert(offsetof(Fat32BootFields, rootCluster) == 44);
static_assert(offsetof(Fat32BootFields, volumeLabel) == 71);
static_assert(sizeof(Fat32BootFields) == 90);

inline uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t getLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Entry k (0-3) of the table sector in buf.
void decodeEntry(const uint8_t* buf, int k, PartitionEntry* out);
// Writes entry k; false (and nothing written) when start or size do not fit
// the entry's 32 bits.
bool encodeEntry(uint8_t* buf, int k, const PartitionEntry& in);
bool hasTableSignature(const uint8_t* buf);
void setTableSignature(uint8_t* buf);

}  // namespace quendral
