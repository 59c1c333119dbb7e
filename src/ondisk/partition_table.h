// The partition-table sector (the MBR and every EBR of the extended chain):
// boot code, four 16-byte entries from byte 446 on, and the 0x55 0xAA
// signature in its last two bytes, which boot sectors carry too. Every
// multi-byte field is a little-endian byte array read and written
// explicitly. Also the partition type codes the program tells apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ondisk/byte_order.h"

namespace quendral {

inline constexpr uint32_t kSectorBytes = 512;
inline constexpr uint32_t kSignatureOffset = 510;
inline constexpr uint8_t kSignature0 = 0x55;   // byte 510
inline constexpr uint8_t kSignature1 = 0xAA;   // byte 511
inline constexpr uint16_t kTableSignature = 0xAA55;   // the two bytes read as one little-endian word
inline constexpr uint8_t kActiveFlag = 0x80;
inline constexpr uint32_t kEntryAreaOffset = 446;
inline constexpr int kEntriesPerTable = 4;
inline constexpr uint64_t kMaxTableLba = 0xFFFFFFFFull;   // the widest start or size an entry holds

// Partition types the program tells apart.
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
inline bool isFat16Type(uint8_t type) {
    return type == kTypeFat16Small || type == kTypeFat16 || type == kTypeFat16Lba;
}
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
static_assert(offsetof(RawTableSector, signature) == kSignatureOffset);

// Entry k (0-3) of the table sector in buf.
inline const RawPartitionEntry* rawEntry(const uint8_t* buf, int k) {
    return reinterpret_cast<const RawTableSector*>(buf)->entry + k;
}
inline RawPartitionEntry* rawEntry(uint8_t* buf, int k) { return reinterpret_cast<RawTableSector*>(buf)->entry + k; }

// The 0x55 0xAA signature of a table or boot sector.
inline bool hasTableSignature(const uint8_t* buf) {
    return getLe16(reinterpret_cast<const RawTableSector*>(buf)->signature) == kTableSignature;
}
inline void setTableSignature(uint8_t* buf) {
    putLe16(reinterpret_cast<RawTableSector*>(buf)->signature, kTableSignature);
}

}  // namespace quendral
