// Label, resizability, copy method and the offered copy methods of every
// partition read from a drive's table.
#include <cstdio>
#include <cstring>

#include "drive/sector.h"
#include "ntfs/ntfs.h"
#include "ondisk/fat_layout.h"
#include "partition/partition.h"
#include "base/debug.h"
#include "base/helpers.h"

namespace quendral {

namespace {

// Depends on the type byte alone. A scalable of 0 makes the scaling code keep the partition at its
// master size.
struct TypeProps {
    uint16_t scalable;
    uint8_t copyKind;
    uint8_t choiceMask;
};

// A type not listed falls to the default: fixed size and a raw copy, so an unknown partition is
// never scaled.
TypeProps propsOf(uint8_t type) {
    switch (type) {
        case kTypeFat16:
        case kTypeFat16Lba: return {1, kCopyFat16, 15};
        case kTypeDiagnostic: return {0, kCopyRawAsIs, 1};
        case kTypeFat32:
        case kTypeFat32Lba: return {1, kCopyFat32, 7};
        case kTypeNtfs: return {1, kCopyNtfs, 3};
        // Copied like any NTFS partition, but not scaled.
        case kTypeNtfsRecovery: return {0, kCopyNtfs, 3};
        case kTypeLinux: return {1, kCopyLinuxRaw, 3};
        case kTypeLinuxSwap: return {0, kCopyRawAsIs, 1};
        default: return {0, kCopyRawAsIs, 1};
    }
}

// The on-disk field is 11 bytes with no terminator, so the label needs 12. Only the first byte
// decides whether there is a label; padding spaces are kept.
void setLabel(PartitionProp& prop, const uint8_t* field) {
    if (field[0] != 0) {
        std::memcpy(prop.label, field, 11);
        prop.label[11] = 0;
    } else {
        std::strcpy(prop.label, "NO LABEL");
    }
}

}  // namespace

// Runs after the whole chain is read, since it counts on partitionIndex being final and hands
// sectorBuf, which held the tables, to expandBPB.
void processPartitionProperties(DriveInfo* drive) {
    DBG(dbgPartitions, "processPartitionProperties: In\n");
    int32_t count = drive->partitionIndex;
    if (count > kMaxPartitions) count = kMaxPartitions;
    for (int32_t i = 0; i < count; ++i) {
        const PartitionEntry& e = drive->allPartitions[i];
        PartitionProp& prop = drive->prop[i];
        // Skipped slots keep whatever their prop record already held.
        if (e.type == kTypeEmpty || isExtendedType(e.type)) continue;

        uint64_t base = getBaseLBAaddr(drive, static_cast<uint32_t>(i));
        // An unreadable boot sector reads as zeros: no label.
        std::memset(bootBuf, 0, kSectorBytes);
        // The boot sector lies drive->s sectors past base: with s = 63 and base 0, sector 63 is
        // read.
        dropResult(readSectors(static_cast<uint32_t>(drive->number), base + drive->s, 1, bootBuf),
                   "an unreadable boot sector reads as zeros: no label");
        expandBPB(bootBuf, sectorBuf, e.type);

        switch (e.type) {
            case kTypeFat16:
            case kTypeFat16Lba:
            case kTypeDiagnostic:
                DBG(dbgPartitions, "ProcessPartitionProperties: FAT16\n");
                setLabel(prop, fat16Tail(bootBuf)->id.volumeLabel);
                break;
            case kTypeFat32:
            case kTypeFat32Lba:
                DBG(dbgPartitions, "ProcessPartitionProperties: FAT32\n");
                setLabel(prop, fat32Tail(bootBuf)->id.volumeLabel);
                break;
            case kTypeNtfs:
            case kTypeNtfsRecovery:
                DBG(dbgPartitions, "ProcessPartitionProperties: NTFS\n");
                getNTFSVolName(drive, i, base);
                break;
            case kTypeLinuxSwap:
            case kTypeLinux:
                DBG(dbgPartitions, "ProcessPartitionProperties: LINUX\n");
                // Numbered by record index, empty slots included: record 0 gives HDA1, and record
                // 4, the first entry of the first EBR, gives HDA5.
                std::snprintf(prop.label, sizeof prop.label, "HDA%d", (i + 1) & 0xFF);
                break;
            default:
                DBG(dbgPartitions, "ProcessPartitionProperties: NO_LABEL\n");
                std::strcpy(prop.label, "NO LABEL");
                break;
        }
        // Set even when the boot sector could not be read, because only the type counts here.
        TypeProps t = propsOf(e.type);
        prop.scalable = t.scalable;
        prop.copyKind = t.copyKind;
        prop.choiceMask = t.choiceMask;
    }
    DBG(dbgPartitions, "processPartitionProperties: Out\n");
}

}  // namespace quendral
