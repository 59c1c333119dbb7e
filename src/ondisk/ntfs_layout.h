// The NTFS on-disk structures: the boot sector, the FILE record header,
// the attribute header in its resident and non-resident forms, the
// attribute values the program reads and changes, and the numbers of the
// system records and attribute types it uses. Every multi-byte field is a
// little-endian byte array read and written explicitly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ondisk/byte_order.h"

namespace quendral {

// The array holds a terminating NUL too, so its sizeof is 5; a comparison with oemId has to be
// limited to four bytes.
inline constexpr char kNtfsOemPrefix[] = "NTFS";      // first four bytes of the OEM identifier
// Eight characters and a NUL: a copy into the 8-byte oemId field must stop at 8, or it runs into
// bytesPerSector.
inline constexpr char kNtfsOemId[] = "NTFS    ";      // the whole identifier mkntfs and Windows write
inline constexpr char kFileRecordMagic[] = "FILE";
// Stands in the type field where the next attribute would begin. No length need follow it, so a
// walk over the attributes tests the type before it reads the length.
inline constexpr uint32_t kAttrEnd = 0xFFFFFFFFu;

inline constexpr uint32_t kAttrFileName = 0x30;
inline constexpr uint32_t kAttrVolumeName = 0x60;
inline constexpr uint32_t kAttrVolumeInformation = 0x70;
inline constexpr uint32_t kAttrData = 0x80;

// Fixed record numbers, which are indexes into the MFT: with 1024-byte records, record 3 begins
// 3072 bytes into it.
inline constexpr uint32_t kMftRecordMft = 0;
inline constexpr uint32_t kMftRecordVolume = 3;
inline constexpr uint32_t kMftRecordBitmap = 6;
inline constexpr uint32_t kMftRecordBadClus = 8;

// Held here as 8-bit characters, while attribute names on disk are UTF-16LE: these 4 characters
// take 8 bytes there and must be widened to compare.
inline constexpr char kBadStreamName[] = "$Bad";
inline constexpr uint16_t kVolumeDirtyFlag = 0x0001;

// Byte arrays in a packed struct have alignment 1, so it can be laid over a sector buffer at any
// address. mftCluster and mftMirrCluster count clusters, totalSectors counts sectors: with
// 512-byte sectors and 8 sectors per cluster, cluster 786432 is byte 3221225472.
struct __attribute__((packed)) NtfsBootSector {
    uint8_t jump[3];
    uint8_t oemId[8];
    uint8_t bytesPerSector[2];
    uint8_t sectorsPerCluster;
    uint8_t reserved0e[7];
    uint8_t media;
    uint8_t reserved16[2];
    uint8_t sectorsPerTrack[2];
    uint8_t numHeads[2];
    uint8_t hiddenSectors[4];
    uint8_t reserved20[4];
    uint8_t reserved24[4];
    uint8_t totalSectors[8];
    uint8_t mftCluster[8];
    uint8_t mftMirrCluster[8];
    // Needs a cast to int8_t before use: 0xF6 is -10, hence 1024 bytes, but reads as 246 when
    // unsigned. Positive values count clusters.
    uint8_t clustersPerMftRecord;   // signed: negative n means 2^-n bytes
    uint8_t reserved41[3];
    uint8_t clustersPerIndexRecord;
    uint8_t reserved45[3];
    uint8_t serial[8];
};
static_assert(offsetof(NtfsBootSector, oemId) == 0x03);
static_assert(offsetof(NtfsBootSector, bytesPerSector) == 0x0B);
static_assert(offsetof(NtfsBootSector, sectorsPerCluster) == 0x0D);
static_assert(offsetof(NtfsBootSector, numHeads) == 0x1A);
static_assert(offsetof(NtfsBootSector, hiddenSectors) == 0x1C);
static_assert(offsetof(NtfsBootSector, reserved20) == 0x20);
static_assert(offsetof(NtfsBootSector, totalSectors) == 0x28);
static_assert(offsetof(NtfsBootSector, mftCluster) == 0x30);
static_assert(offsetof(NtfsBootSector, mftMirrCluster) == 0x38);
static_assert(offsetof(NtfsBootSector, clustersPerMftRecord) == 0x40);
static_assert(sizeof(NtfsBootSector) == 0x50);

// On disk the last two bytes of each sector of the record hold the update sequence number, and the
// array at usaOffset keeps the bytes they displaced. These must be put back before the record is
// parsed and swapped out again before it is written.
struct __attribute__((packed)) MftRecordHeader {
    uint8_t magic[4];
    uint8_t usaOffset[2];
    // A 1024-byte record on 512-byte sectors has 3: the sequence number and one saved word per
    // sector.
    uint8_t usaCount[2];     // 1 + the record's sectors
    uint8_t logSequence[8];
    uint8_t sequence[2];
    uint8_t linkCount[2];
    uint8_t attrsOffset[2];
    uint8_t flags[2];
    uint8_t bytesInUse[4];
    uint8_t bytesAllocated[4];
    uint8_t baseRecord[8];
    uint8_t nextAttrId[2];
};
static_assert(offsetof(MftRecordHeader, usaOffset) == 0x04);
static_assert(offsetof(MftRecordHeader, usaCount) == 0x06);
static_assert(offsetof(MftRecordHeader, attrsOffset) == 0x14);
static_assert(offsetof(MftRecordHeader, bytesInUse) == 0x18);
static_assert(offsetof(MftRecordHeader, bytesAllocated) == 0x1C);
static_assert(sizeof(MftRecordHeader) == 0x2A);

// Common start of both forms; nonResident selects which one follows. length spans the whole
// attribute, so adding it to the attribute's start gives the next one, and a zero length would
// stall a walk.
struct __attribute__((packed)) AttrHeader {
    uint8_t type[4];
    uint8_t length[4];
    uint8_t nonResident;
    uint8_t nameLength;      // UTF-16 units
    uint8_t nameOffset[2];
    uint8_t flags[2];
    uint8_t id[2];
};
static_assert(sizeof(AttrHeader) == 16);
static_assert(offsetof(AttrHeader, nonResident) == 0x08);
static_assert(offsetof(AttrHeader, nameOffset) == 0x0A);

// valueOffset counts from the start of the attribute: 0x18 without a name, 0x20 when a 4-unit name
// of 8 bytes comes first.
struct __attribute__((packed)) ResidentForm {
    AttrHeader header;
    uint8_t valueLength[4];
    uint8_t valueOffset[2];
    uint8_t indexedFlag;
    uint8_t padding;
};
static_assert(offsetof(ResidentForm, valueLength) == 0x10);
static_assert(offsetof(ResidentForm, valueOffset) == 0x14);
static_assert(sizeof(ResidentForm) == 0x18);

// lastVcn is inclusive, so 0 to 99 maps 100 clusters. runListOffset counts from the attribute's
// start.
struct __attribute__((packed)) NonResidentForm {
    AttrHeader header;
    uint8_t startVcn[8];
    uint8_t lastVcn[8];
    uint8_t runListOffset[2];
    uint8_t compressionUnit[2];
    uint8_t padding[4];
    uint8_t allocatedSize[8];
    uint8_t dataSize[8];
    uint8_t initializedSize[8];
};
static_assert(offsetof(NonResidentForm, startVcn) == 0x10);
static_assert(offsetof(NonResidentForm, lastVcn) == 0x18);
static_assert(offsetof(NonResidentForm, runListOffset) == 0x20);
static_assert(offsetof(NonResidentForm, allocatedSize) == 0x28);
static_assert(offsetof(NonResidentForm, dataSize) == 0x30);
static_assert(offsetof(NonResidentForm, initializedSize) == 0x38);
static_assert(sizeof(NonResidentForm) == 0x40);

// The UTF-16 name follows directly at 0x42 and nameLength counts units, so a 4-unit name makes the
// value 0x42 + 8 = 74 bytes.
struct __attribute__((packed)) FileNameValue {
    uint8_t parent[8];
    uint8_t times[4][8];
    uint8_t allocatedSize[8];
    uint8_t realSize[8];
    uint8_t flags[4];
    uint8_t reparse[4];
    uint8_t nameLength;
    uint8_t nameSpace;
};
static_assert(offsetof(FileNameValue, allocatedSize) == 0x28);
static_assert(offsetof(FileNameValue, realSize) == 0x30);
static_assert(offsetof(FileNameValue, nameLength) == 0x40);
static_assert(sizeof(FileNameValue) == 0x42);

struct __attribute__((packed)) VolumeInformationValue {
    uint8_t reserved[8];
    uint8_t majorVersion;
    uint8_t minorVersion;
    uint8_t flags[2];
};
static_assert(offsetof(VolumeInformationValue, flags) == 0x0A);
static_assert(sizeof(VolumeInformationValue) == 12);

}  // namespace quendral
