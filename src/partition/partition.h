// Partition tables: the master's MBR and EBR chain, partition properties,
// proportional scaling, geometry translation and the target tables.
#pragma once

#include <cstdint>

#include "fat/fat.h"
#include "ondisk/partition_table.h"
#include "bootsect/bootsect.h"
#include "base/records.h"

namespace quendral {

// LBA of the table being read or written; 0 for the MBR.
extern uint64_t AbsLBA;
void resetTableReadState();

// An entry that holds a partition: neither empty nor a link of the
// extended chain.
inline bool isRealPartitionType(uint8_t type) { return type != kTypeEmpty && !isExtendedType(type); }

// ---- reading
int32_t analyzePartitions(DriveInfo* drive);
int32_t analyzePartitionsAux(DriveInfo* drive);
void dumpPartitionTable(const uint8_t* buffer, int32_t tag);

// ---- properties
void processPartitionProperties(DriveInfo* drive);

// ---- proportional scaling
int32_t computeRollingFactor(DriveInfo* masterDrive, DriveInfo* target);
int32_t computeRollingFactorVista(DriveInfo* masterDrive, DriveInfo* target);
int32_t markFat16Limits(DriveInfo* masterDrive, double factor);
uint64_t masterSelectedSize(const DriveInfo* masterDrive);
uint64_t masterNonScalableSize(const DriveInfo* masterDrive);
uint64_t nonScalableSizeTarget(const DriveInfo* masterDrive, const DriveInfo* target);
uint64_t masterNonScalableSizeVista(const DriveInfo* masterDrive);
uint64_t nonScalableSizeTargetVista(const DriveInfo* masterDrive, const DriveInfo* target);
// Sectors of a target that its table can address (the entries are 32 bits).
uint64_t tableSectors(const DriveInfo* target);

// ---- geometry translation
int32_t processPartitions(DriveInfo* masterDrive, DriveInfo* target, RixSetRecord* settings);
// Clever and Selective: processPartitions up to the write (the geometry,
// the scaling, the table in the record and the fit of the copy); 0, 32 or 35.
int32_t buildPartitions(DriveInfo* masterDrive, DriveInfo* target, RixSetRecord* settings);
void translateTargetLBA(DriveInfo* target);
void translateTargetLARGE(DriveInfo* target);
void translateTargetGeometry(DriveInfo* target, uint8_t lbaMode);

// ---- target tables
int32_t processPartitionsAllTgts(DriveInfo* masterDrive, DriveArray* targets, RixSetRecord* settings);
void buildTargetPartitions(DriveInfo* masterDrive, DriveInfo* target, int32_t count, RixSetRecord* settings);
void buildTargetPartitionsVista(DriveInfo* masterDrive, DriveInfo* target, int32_t count, RixSetRecord* settings);
void copyScale(DriveInfo* masterDrive, DriveInfo* target, int32_t i, int32_t j, uint64_t* baseCyl, int32_t active);
void copyScaleVista(DriveInfo* masterDrive, DriveInfo* target, int32_t i, int32_t j, uint64_t* baseMiB,
                    int32_t active);
void putExtendedPartition(DriveInfo* target, int32_t k, uint64_t bc);
void putExtendedPartitionVista(DriveInfo* target, int32_t k, uint64_t bMiB);
inline constexpr int32_t kChsWrap = 0;
inline constexpr int32_t kChsClamp = 1;
uint16_t makeCylSector(uint64_t cyls, uint8_t sector, const DriveInfo* target, int32_t mode);
int32_t writePartitions(DriveInfo* masterDrive, DriveInfo* target);

// ---- Master Manager tables
// The CloneMode 3 branch of processPartitions: 0, or 33 with nothing written.
int32_t processPartitionsMMGR(DriveInfo* masterDrive, DriveInfo* target, RixSetRecord* settings);
void buildMMGRTargetPartitions(DriveInfo* masterDrive, DriveInfo* target, int32_t add);
void copyScaleMMGR(DriveInfo* masterDrive, DriveInfo* target, int32_t i, int32_t j, uint64_t* baseCyl, int32_t active);
void putExtendedPartitionMMgr(DriveInfo* target, int32_t k, uint64_t bc);
int32_t writeMMGRPartitions(DriveInfo* masterDrive, DriveInfo* target, int32_t add);
// Puts back the table sectors the last Master Manager change wrote, as they
// were before it (nothing when it wrote none). Returns 0 or the write's code.
int32_t undoMMGRPartitions();

// Where a partition added to a target can go: behind every partition and
// table the target has, in space no entry claims.
struct MmgrRoom {
    int32_t slot;       // entry of the new partition: 0 on a blank target, else the next EBR group's first
    int32_t extSlot;    // the free MBR slot that gets a new extended entry; -1 when none is made
    uint64_t firstLba;  // first sector behind the target's partitions and tables
    uint64_t endLba;    // the addition ends before it: the extended end, the disk or the 32-bit limit
};
// False when nothing can be added without giving up or overlapping an entry.
bool mmgrAddRoom(const DriveInfo* target, MmgrRoom* room);
// Sectors the copy of master entry mslot needs in a target partition that
// keeps its size (raw copies the whole partition, a conversion a FAT32
// volume's worth, the file copies their data).
uint64_t mmgrReplaceNeed(const DriveInfo* masterDrive, int32_t mslot, const DriveInfo* target);
// Sectors a partition added to the target can hold in the geometry the
// build will lay it out in (the target's translated by lbaMode); 0 for none.
uint64_t mmgrFreeSectors(const DriveInfo* target, uint8_t lbaMode);
// The build's own test of adding master entry mslot to the target (in the
// geometry lbaMode gives it): room behind its partitions for the copy.
bool mmgrAddFits(const DriveInfo* masterDrive, int32_t mslot, const DriveInfo* target, uint8_t lbaMode);

// What the copy of one master partition asks of a target partition: read
// once (a FAT volume's layout from its boot sector) and then asked of any
// partition size.
struct CopyNeed {
    uint8_t copyKind;
    uint64_t size, data, extent;   // the master partition's sectors, data and extent
    bool measured;                 // the load was measured: data and extent count
    bool volumeRead;               // volume holds the master's FAT volume
    FatVolume volume;
    uint64_t front;                // the target's first track (a converted volume starts behind it)
    uint64_t usedFatSectors;       // conversion: master FAT sectors up to the last one in use
    uint64_t rootClusters;         // conversion: clusters of the new root directory
};
inline bool isFatCopyKind(uint8_t kind) {
    return kind == kCopyFat16 || kind == kCopyFat32 || kind == kCopyFat16Defrag || kind == kCopyFat32Defrag ||
           kind == kCopyFat16To32;
}
// Whether any selected partition of the master has a measured load.
bool loadMeasured(const DriveInfo* masterDrive);
CopyNeed copyNeedOf(const DriveInfo* masterDrive, int32_t index, const DriveInfo* target, bool measured);
// Whether a target partition of have sectors takes the copy.
bool copyNeedFits(const CopyNeed& need, uint64_t have);

// 1 when the target's table (built, not yet written) gives every pair of
// the copy plan room for its copy, by the copy kind and the master's
// measured data and extent; 0 otherwise.
int32_t copyFitsTarget(const DriveInfo* masterDrive, const DriveInfo* target);

// Number of selected partitions (type not empty and not extended).
int32_t countSelectedPartitions(const DriveInfo* drive);

}  // namespace quendral
