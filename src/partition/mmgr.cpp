// Master Manager tables: one master partition copied onto target 1, whose
// other partitions stay where they are. A replacement changes only the
// type of the chosen target entry; an addition puts one new partition
// into the free space behind every partition of the target (a new logical
// partition with its EBR, or a primary on a blank target) and changes only
// the entry that points to it.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "drive/sector.h"
#include "ondisk/fat_layout.h"
#include "ntfs/ntfs.h"
#include "partition/partition.h"
#include "partition/table_format.h"
#include "base/debug.h"
#include "base/errors.h"

namespace quendral {

namespace {

constexpr uint64_t kSmallNeed = 65536;       // below it a partition gets at least 72088 sectors
constexpr uint64_t kSmallSectors = 72088;
constexpr uint64_t kFat16Need = 4194304;     // a FAT16 partition holds at most 4194303 sectors
constexpr uint64_t kFat16Max = 4194303;
constexpr uint64_t kDefaultTrack = 63;

// The placement checked by the branch and carried out by the build.
struct Placement {
    MmgrRoom room;
    uint64_t baseCyl;
};
Placement placement;

uint64_t cylOf(const DriveInfo* t) {
    uint64_t cyl = static_cast<uint64_t>(t->h) * t->s;
    return cyl ? cyl : 1;
}

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

int entries(const DriveInfo* d) {
    int n = d->partitionIndex < kMaxPartitions ? d->partitionIndex : kMaxPartitions;
    return n > 0 ? n / kEntriesPerTable * kEntriesPerTable : 0;
}

// The lowest MBR slot of an extended type: the one the chain is read from.
int extendedSlotOf(const DriveInfo* t) {
    for (int k = 0; k < kEntriesPerTable; ++k)
        if (isExtendedType(t->allPartitions[k].type)) return k;
    return -1;
}

// LBA of table g (0 the MBR, g the EBR of entries 4g to 4g + 3), found as
// the chain is read: EBR 1 at the extended start, each further one where
// the first link of the table before it points.
bool tableLba(const DriveInfo* t, int g, uint64_t* lba) {
    if (g == 0) {
        *lba = 0;
        return true;
    }
    int ext = extendedSlotOf(t);
    if (ext < 0) return false;
    uint64_t at = t->allPartitions[ext].startLBA;
    if (g > 1) {
        int link = -1;
        for (int k = 0; k < kEntriesPerTable; ++k)
            if (isExtendedType(t->allPartitions[(g - 1) * kEntriesPerTable + k].type)) {
                link = (g - 1) * kEntriesPerTable + k;
                break;
            }
        if (link < 0) return false;
        at += t->allPartitions[link].startLBA;
    }
    *lba = at;
    return true;
}

// Whether the copy kind moves the partition's sectors unchanged: it then
// needs a target partition at least as large as the master's.
bool rawCopy(uint8_t kind) {
    return kind != kCopyFat16 && kind != kCopyFat32 && kind != kCopyNtfs && kind != kCopyFat16Defrag &&
           kind != kCopyFat32Defrag && kind != kCopyFat16To32;
}

// The smallest partition that the copy of a FAT volume keeping the master's
// cluster size can fill: the cluster-keeping copies need as many clusters
// as their FAT type asks for, and so does the conversion to FAT32 (which
// also leaves the partition's first cylinder in front). The sums are those
// the copies make; 0 when the master's boot sector has no cluster size or
// the copy kind keeps no cluster size.
uint64_t volumeMinimum(const DriveInfo* m, int mslot, const DriveInfo* t) {
    const uint8_t kind = m->prop[mslot].copyKind;
    if (kind != kCopyFat16 && kind != kCopyFat32 && kind != kCopyFat16To32) return 0;
    std::memset(bootBuf, 0, kSectorBytes);
    if (readSectors(static_cast<uint32_t>(m->number), getBaseLBAaddr(m, static_cast<uint32_t>(mslot)) + m->s, 1,
                    bootBuf) != 0)
        return 0;
    const FatBootCommon* bpb = fatBoot(bootBuf);
    const uint64_t spc = bpb->sectorsPerCluster;
    if (spc == 0) return 0;
    const uint64_t reserved = getLe16(bpb->reservedSectors), fats = bpb->numFats;
    const uint64_t rootDir = (getLe16(bpb->rootEntries) * 32ull + 511) / 512;
    const uint64_t front = static_cast<uint64_t>(t->h) * t->s;
    constexpr uint64_t kConvertedReserved = 33;
    auto fits = [&](uint64_t sectors) {
        if (kind == kCopyFat16To32) {
            const uint64_t fat = ceilDiv(sectors, spc * kFat32PerSector);
            const uint64_t volume = sectors > front ? sectors - front : 0, meta = kConvertedReserved + 2 * fat;
            return volume > meta && (volume - meta) / spc + 1 >= kMinFat32Clusters + 1;
        }
        const bool fat32 = kind == kCopyFat32;
        const uint64_t lead = reserved + (fat32 ? 0 : rootDir);
        const uint64_t perFat = fat32 ? (kFat16PerSector * spc + fats) / 2 : kFat16PerSector * spc + fats;
        if (sectors <= lead || perFat == 0) return false;
        const uint64_t meta = lead + 2 * ceilDiv(sectors - lead, perFat);
        return meta < sectors && (sectors - meta) / spc >= minClusters(fat32);
    };
    const uint64_t clusters = kind == kCopyFat16 ? kMinFat16Clusters : kMinFat32Clusters;
    uint64_t sectors = clusters * spc;
    while (!fits(sectors)) sectors += spc;
    return sectors;
}

uint64_t leadOf(const DriveInfo* m) { return m->s ? m->s : kDefaultTrack; }

// The NTFS copy keeps every cluster at its offset: the partition holds
// them up to the last one in use, which the extent estimate may fall short
// of. 0 for another copy kind or a volume that cannot be read.
uint64_t ntfsMinimum(const DriveInfo* m, int mslot) {
    uint64_t least = 0;
    if (m->prop[mslot].copyKind != kCopyNtfs ||
        ntfsPartitionMinimum(const_cast<DriveInfo*>(m), getBaseLBAaddr(m, static_cast<uint32_t>(mslot)), &least) != 0)
        return 0;
    return least;
}

// The smallest partition of need sectors or more that the copy takes, by
// the tests the copies make of their targets (a FAT volume kept with its
// cluster size, or rebuilt file by file behind the first track, or
// converted); before the load is measured or the volume is read, the
// cluster-keeping minimum.
uint64_t copyMinimum(const DriveInfo* m, int mslot, const DriveInfo* t, uint64_t need) {
    const PartitionProp& p = m->prop[mslot];
    const CopyNeed cn = copyNeedOf(m, mslot, t, p.data || p.extent);
    if (rawCopy(p.copyKind) || !cn.measured || (isFatCopyKind(p.copyKind) && !cn.volumeRead)) {
        const uint64_t least = volumeMinimum(m, mslot, t);
        return need > least ? need : least;
    }
    const uint64_t limit = tableSectors(t) > need ? tableSectors(t) : need;
    constexpr uint64_t kStep = 2048;
    uint64_t n = need ? need : 1;
    while (n < limit && !copyNeedFits(cn, n)) n += kStep;
    if (n >= limit) return copyNeedFits(cn, limit) ? limit : limit + 1;
    // The first size that fits within the last step.
    for (uint64_t k = n > need + kStep ? n - kStep + 1 : need; k < n; ++k)
        if (copyNeedFits(cn, k)) return k;
    return n;
}

// The sectors of the master partition that must fit on the target.
uint64_t neededSectors(const DriveInfo* m, int mslot, const DriveInfo* t) {
    const uint8_t type = m->allPartitions[mslot].type;
    const PartitionProp& p = m->prop[mslot];
    uint64_t need;
    if (rawCopy(p.copyKind)) {
        DBG(dbgPartitions, "Using size : %ld\n", static_cast<long>(m->allPartitions[mslot].sizeLBA));
        need = m->allPartitions[mslot].sizeLBA;
    } else if ((isFat16Type(type) || isFat32Type(type)) && p.copyKind != kCopyFat16To32) {
        DBG(dbgPartitions, "Using data : %ld\n", static_cast<long>(p.data));
        need = p.data + p.data / 10;
    } else {
        DBG(dbgPartitions, "Using extent : %ld\n", static_cast<long>(p.extent));
        need = std::max(p.extent, ntfsMinimum(m, mslot));
    }
    return copyMinimum(m, mslot, t, need);
}

// Cylinders the new partition gets by the size rules.
uint64_t ruleCylinders(const DriveInfo* m, int mslot, uint64_t need, uint64_t cyl) {
    const uint8_t kind = m->prop[mslot].copyKind;
    if (need < kSmallNeed && kind != kCopyRawAsIs) return kSmallSectors / cyl + 1;
    // A FAT16 volume stays below its limit; one converted to FAT32 does not.
    if (isFat16Type(m->allPartitions[mslot].type) && need > kFat16Need && kind != kCopyRawAsIs && kind != kCopyFat16To32)
        return kFat16Max / cyl;
    return ceilDiv(need, cyl);
}

// The cylinders [first, end) the addition may use in the target's current
// geometry; false when it has none.
bool roomCylinders(const DriveInfo* t, const MmgrRoom& r, uint64_t* first, uint64_t* end) {
    const uint64_t cyl = cylOf(t);
    uint64_t last = r.endLba / cyl;
    // A new extended entry reaches to the last cylinder the geometry has
    // (a record without a geometry counts in sectors).
    if (r.extSlot >= 0 && t->h && t->s && t->c < last) last = t->c;
    *first = r.slot == 0 ? 0 : ceilDiv(r.firstLba, cyl);
    *end = last;
    return *end > *first;
}

}  // namespace

namespace {

// Where and how large the build places an addition: the room behind the
// target's partitions, its cylinders [first, end) and the partition's size.
struct AddPlan {
    MmgrRoom room;
    uint64_t first, end, size;
};

// The build's one test of an addition, asked by the destination list too:
// false when the target has no room for the copy's need. The target is in
// the geometry the build lays it out in.
bool planAddition(const DriveInfo* m, int mslot, const DriveInfo* t, AddPlan* plan) {
    if (!mmgrAddRoom(t, &plan->room)) return false;
    if (!roomCylinders(t, plan->room, &plan->first, &plan->end)) return false;
    const uint64_t cyl = cylOf(t);
    const uint64_t need = neededSectors(m, mslot, t);
    uint64_t size = ruleCylinders(m, mslot, need, cyl);
    // The rules may ask for more than the data needs; the space may give
    // less than they ask, but never less than the data needs.
    uint64_t least = ceilDiv(need + leadOf(m), cyl);
    // The partition starts a track behind its EBR: whole cylinders of the
    // need alone would leave it that track short of it. A FAT16 volume held
    // below its limit stays there.
    const bool heldBelowFat16Limit = isFat16Type(m->allPartitions[mslot].type) && need > kFat16Need &&
                                     m->prop[mslot].copyKind != kCopyRawAsIs &&
                                     m->prop[mslot].copyKind != kCopyFat16To32;
    if (!heldBelowFat16Limit && size < least) size = least;
    if (least > size) least = size;
    if (least == 0) least = 1;
    const uint64_t free = plan->end - plan->first;
    if (free < least || least * cyl <= leadOf(m)) {
        DBG(dbgPartitions, "processPartitions: %lu cylinders free, %lu needed\n", static_cast<unsigned long>(free),
            static_cast<unsigned long>(least));
        return false;
    }
    plan->size = size > free ? free : size;
    return true;
}

}  // namespace

bool mmgrAddFits(const DriveInfo* m, int32_t mslot, const DriveInfo* target, uint8_t lbaMode) {
    static DriveInfo translated;
    translated = *target;
    translateTargetGeometry(&translated, lbaMode);
    AddPlan plan;
    return mslot >= 0 && mslot < kMaxPartitions && planAddition(m, mslot, &translated, &plan);
}

bool mmgrAddRoom(const DriveInfo* t, MmgrRoom* room) {
    *room = MmgrRoom{};
    room->extSlot = -1;
    const int n = entries(t);
    const uint64_t limit = tableSectors(t);
    bool anyEntry = false;
    for (int k = 0; k < n && k < kEntriesPerTable; ++k)
        if (t->allPartitions[k].type != kTypeEmpty) anyEntry = true;
    if (!anyEntry) {
        // A blank target: one primary in slot 0 over the whole disk.
        if (n > kEntriesPerTable) return false;
        room->slot = 0;
        room->firstLba = 0;
        room->endLba = limit;
        return limit > 0;
    }

    // Behind every partition and every table of the target.
    uint64_t behind = 1;
    for (int g = 0; g * kEntriesPerTable < n; ++g) {
        uint64_t at;
        if (!tableLba(t, g, &at)) return false;
        if (at + 1 > behind) behind = at + 1;
        for (int k = 0; k < kEntriesPerTable; ++k) {
            const PartitionEntry& e = t->allPartitions[g * kEntriesPerTable + k];
            if (!isRealPartitionType(e.type)) continue;
            uint64_t endLba = (g == 0 ? 0 : at) + e.startLBA + e.sizeLBA;
            if (endLba > behind) behind = endLba;
        }
    }
    room->firstLba = behind;
    const int ext = extendedSlotOf(t);
    if (ext >= 0) {
        // Into the existing extended partition, behind its last logical
        // partition: that EBR must hold one, and its link slot is needed.
        const int lastGroup = n / kEntriesPerTable - 1;
        if (lastGroup < 1 || n + kEntriesPerTable > kMaxPartitions) return false;
        if (!isRealPartitionType(t->allPartitions[lastGroup * kEntriesPerTable].type)) return false;
        if (t->allPartitions[lastGroup * kEntriesPerTable + 1].type != kTypeEmpty) return false;
        const PartitionEntry& e = t->allPartitions[ext];
        uint64_t extEnd = e.startLBA + e.sizeLBA;
        room->slot = n;
        room->endLba = extEnd < limit ? extEnd : limit;
    } else {
        // A new extended partition in a free MBR slot: no entry is given up.
        for (int k = 0; k < kEntriesPerTable && room->extSlot < 0; ++k)
            if (t->allPartitions[k].type == kTypeEmpty) room->extSlot = k;
        if (room->extSlot < 0) return false;
        room->slot = kEntriesPerTable;
        room->endLba = limit;
    }
    return room->endLba > room->firstLba;
}

uint64_t mmgrReplaceNeed(const DriveInfo* m, int32_t mslot, const DriveInfo* target) {
    const PartitionProp& p = m->prop[mslot];
    if (rawCopy(p.copyKind)) return m->allPartitions[mslot].sizeLBA;
    const uint64_t need = std::max(p.copyKind == kCopyFat16To32 || p.copyKind == kCopyNtfs ? p.extent : p.data,
                                   ntfsMinimum(m, mslot));
    return copyMinimum(m, mslot, target, need);
}

uint64_t mmgrFreeSectors(const DriveInfo* target, uint8_t lbaMode) {
    static DriveInfo translated;
    translated = *target;
    translateTargetGeometry(&translated, lbaMode);
    MmgrRoom room;
    if (!mmgrAddRoom(&translated, &room)) return 0;
    uint64_t first, end;
    if (!roomCylinders(&translated, room, &first, &end)) return 0;
    const uint64_t sectors = (end - first) * cylOf(&translated);
    return sectors > kDefaultTrack ? sectors - kDefaultTrack : 0;
}

void copyScaleMMGR(DriveInfo* m, DriveInfo* t, int32_t i, int32_t j, uint64_t* baseCyl, int32_t active) {
    DBG(dbgPartitions, "copyScaleMMGR: In\n");
    const uint64_t size = t->prop[j].size;
    const uint64_t cyl = cylOf(t);
    const uint64_t lead = leadOf(m);
    PartitionEntry& e = t->allPartitions[j];
    const bool behindTrack = j >= kEntriesPerTable || *baseCyl == 0;
    e.active = active ? kActiveFlag : 0;
    e.sHd = behindTrack ? 1 : 0;
    e.sCylSec = makeCylSector(*baseCyl, 1, t, kChsWrap);
    const uint8_t type = m->allPartitions[i].type;
    if (isFat32Type(type) || m->prop[i].copyKind == kCopyFat16To32)
        e.type = (t->c > 1024 && j < kEntriesPerTable) ? kTypeFat32Lba : kTypeFat32;
    else
        e.type = type;
    e.eHd = static_cast<uint8_t>(t->h ? t->h - 1 : 0);
    e.eCylSec = makeCylSector(*baseCyl + size - 1, t->s, t, kChsWrap);
    e.startLBA = behindTrack ? lead : *baseCyl * cyl;
    e.sizeLBA = size * cyl - (behindTrack ? lead : 0);
    *baseCyl += size;
}

void putExtendedPartitionMMgr(DriveInfo* t, int32_t k, uint64_t bc) {
    DBG(dbgPartitions, "putExtendedPartitionMMgr: baseCyl = %lu, j = %d\n", static_cast<unsigned long>(bc), k);
    // The MBR's extended entry and an EBR's link are made as for any target.
    putExtendedPartition(t, k, bc);
    const int j = k < kEntriesPerTable ? k : k / kEntriesPerTable * kEntriesPerTable + 1;
    DBG(dbgPartitions, "putExtendedPartition -> j = %d  baseCyl = %ld, target->prop[0].size = %ld\n", j,
        static_cast<long>(bc), static_cast<long>(t->prop[0].size));
    DBG(dbgPartitions, "target->allPartitions[0].startLBA = %ld \n", static_cast<long>(t->allPartitions[0].startLBA));
    DBG(dbgPartitions, "target->allPartitions[0].sizeLBA = %ld \n", static_cast<long>(t->allPartitions[0].sizeLBA));
    DBG(dbgPartitions, "target->allPartitions[j].startLBA = %ld \n", static_cast<long>(t->allPartitions[j].startLBA));
}

void buildMMGRTargetPartitions(DriveInfo* m, DriveInfo* t, int32_t /*add*/) {
    DBG(dbgPartitions, "buildMMGRTargetPartitions: target = %d, target->partitionIndex = %d\n", t->number,
        t->partitionIndex);
    for (int k = 0; k < entries(t); ++k)
        if (isExtendedType(t->allPartitions[k].type)) DBG(dbgPartitions, "buildMMGRTargetPartitions: Extended Partition\n");
    const int mslot = m->partMapping[0][0] - 1;
    const int tslot = placement.room.slot;
    uint64_t base = placement.baseCyl;
    const uint64_t oldBase = base;
    DBG(dbgPartitions, "oldCurPart = %ld curPart = %ld\n", static_cast<long>(placement.room.firstLba),
        static_cast<long>(base * cylOf(t)));
    // A new table holds the new partition alone; on a blank target the
    // other MBR slots are empty (or were never read).
    for (int k = 1; k < kEntriesPerTable; ++k) t->allPartitions[tslot + k] = PartitionEntry{};
    copyScaleMMGR(m, t, mslot, tslot, &base, tslot == 0);
    DBG(dbgPartitions, "after copyscale oldCurPart = %ld curPart = %ld\n", static_cast<long>(oldBase),
        static_cast<long>(base));
    if (tslot >= kEntriesPerTable)
        putExtendedPartitionMMgr(t, tslot == kEntriesPerTable ? placement.room.extSlot : tslot - 3, oldBase);
    DBG(dbgPartitions, "buildMMGRTargetPartitions: Out\n");
}

namespace {

// The table sectors the last change replaced, as they were before it: a
// copy refused after the tables were written gives the target its own
// tables back.
struct TableUndo {
    uint32_t drive = 0;
    int count = 0;               // 0: nothing to give back
    uint64_t lba[2] = {};        // the changed table, then the one linking to it
    uint8_t sector[2][kSectorBytes] = {};
} tableUndo;

}  // namespace

int32_t writeMMGRPartitions(DriveInfo* m, DriveInfo* t, int32_t add) {
    DBG(dbgPartitions, "writeMMGRPartitions: In\n");
    const int tslot = m->partMapping[1][0] - 1;
    const int group = tslot / kEntriesPerTable;
    const uint32_t target = static_cast<uint32_t>(t->number);
    uint64_t lba, prevLba = 0;
    if (!tableLba(t, group, &lba)) return kErrTablesNotWritten;
    const bool linkTable = add && group > 0;
    if (linkTable && !tableLba(t, group - 1, &prevLba)) return kErrTablesNotWritten;
    if (lba >= tableSectors(t) || (group > 0 && lba == 0)) return kErrTablesNotWritten;

    // Every sector is made before anything is written: an entry that does
    // not fit its 32 bits, or an unreadable table, leaves the disk alone.
    uint8_t table[kSectorBytes], previous[kSectorBytes];
    std::memset(sectorBuf, 0, kSectorBytes);
    int32_t rc = readSectors(static_cast<uint32_t>(m->number), 0, 1, sectorBuf);
    if (rc) return rc;
    std::memcpy(table, sectorBuf, kSectorBytes);
    for (int k = 0; k < kEntriesPerTable; ++k)
        if (!encodeEntry(table, k, t->allPartitions[group * kEntriesPerTable + k])) return kErrTablesNotWritten;
    setTableSignature(table);
    if (linkTable) {
        std::memset(sectorBuf, 0, kSectorBytes);
        if ((rc = readSectors(target, prevLba, 1, sectorBuf))) return rc;
        std::memcpy(previous, sectorBuf, kSectorBytes);
        std::memcpy(tableUndo.sector[1], sectorBuf, kSectorBytes);
        for (int k = 0; k < kEntriesPerTable; ++k)
            if (!encodeEntry(previous, k, t->allPartitions[(group - 1) * kEntriesPerTable + k]))
                return kErrTablesNotWritten;
        setTableSignature(previous);
    }

    std::memset(sectorBuf, 0, kSectorBytes);
    if ((rc = readSectors(target, lba, 1, sectorBuf))) return rc;
    std::memcpy(tableUndo.sector[0], sectorBuf, kSectorBytes);
    tableUndo.drive = target;
    tableUndo.lba[0] = lba;
    tableUndo.lba[1] = prevLba;
    tableUndo.count = linkTable ? 2 : 1;

    // The new or changed table first; the entry pointing to a new table
    // last, so that a failure leaves the chain as it was.
    std::memcpy(sectorBuf, table, kSectorBytes);
    dumpPartitionTable(sectorBuf, 5);
    if ((rc = writeSectors(target, lba, 1, sectorBuf))) return rc;
    if (linkTable) {
        std::memcpy(sectorBuf, previous, kSectorBytes);
        dumpPartitionTable(sectorBuf, 6);
        if ((rc = writeSectors(target, prevLba, 1, sectorBuf))) return rc;
    }
    DBG(dbgPartitions, "writeMMGRPartitions: Out\n");
    return 0;
}

int32_t undoMMGRPartitions() {
    int32_t rc = 0;
    // The link to a new table goes back first, so that the chain never
    // points at a table that is being put back.
    for (int k = tableUndo.count - 1; k >= 0; --k) {
        std::memcpy(sectorBuf, tableUndo.sector[k], kSectorBytes);
        if (int32_t r = writeSectors(tableUndo.drive, tableUndo.lba[k], 1, sectorBuf)) rc = r;
    }
    DBG(dbgPartitions, "undoMMGRPartitions: %d table sector(s) given back, result %d\n", tableUndo.count, rc);
    tableUndo.count = 0;
    return rc;
}

int32_t processPartitionsMMGR(DriveInfo* m, DriveInfo* t, RixSetRecord* /*settings*/) {
    tableUndo.count = 0;
    const int mslot = m->partMapping[0][0] - 1;
    const int tslot = m->partMapping[1][0] - 1;
    if (mslot < 0 || mslot >= entries(m) || !isRealPartitionType(m->allPartitions[mslot].type) || tslot < 0 ||
        tslot > t->partitionIndex || tslot >= kMaxPartitions || t->totalSectors == 0) {
        DBG(dbgPartitions, "processPartitions: no source or destination chosen (%d, %d)\n", mslot, tslot);
        return kErrTablesNotWritten;
    }
    const uint8_t mtype = m->allPartitions[mslot].type;
    const bool toFat32 = isFat32Type(mtype) || m->prop[mslot].copyKind == kCopyFat16To32;
    int32_t rc;
    if (tslot < t->partitionIndex) {
        DBG(dbgPartitions, "processPartitions: Replace existing Partition\n");
        PartitionEntry& e = t->allPartitions[tslot];
        if (!isRealPartitionType(e.type)) {
            DBG(dbgPartitions, "processPartitions: target entry %d holds no partition to replace\n", tslot);
            return kErrTablesNotWritten;
        }
        // The partition keeps its place and size: one the copy could not
        // fill keeps its type and contents instead.
        if (e.sizeLBA < mmgrReplaceNeed(m, mslot, t)) {
            DBG(dbgPartitions, "processPartitions: target entry %d holds %lu sectors, too few\n", tslot,
                static_cast<unsigned long>(e.sizeLBA));
            return kErrDataDoesNotFit;
        }
        e.type = toFat32 ? (t->c <= 1024 ? kTypeFat32 : kTypeFat32Lba) : mtype;
        rc = writeMMGRPartitions(m, t, 0);
    } else {
        DBG(dbgPartitions, "processPartitions: Add new Partition\n");
        AddPlan plan;
        if (!planAddition(m, mslot, t, &plan) || plan.room.slot != tslot) {
            DBG(dbgPartitions, "processPartitions: no room for entry %d\n", tslot);
            return kErrDataDoesNotFit;
        }
        const uint64_t size = plan.size;
        placement = {plan.room, plan.first};
        t->partitionIndex += kEntriesPerTable;
        if (t->partitionIndex < tslot + kEntriesPerTable) t->partitionIndex = tslot + kEntriesPerTable;
        t->prop[tslot].size = size;
        buildMMGRTargetPartitions(m, t, 1);
        rc = writeMMGRPartitions(m, t, 1);
    }
    if (rc) {
        DBG(dbgPartitions, "processPartitions: return WRITE_PARTITIONS_ERROR\n");
        return kErrTablesNotWritten;
    }
    return 0;
}

}  // namespace quendral
