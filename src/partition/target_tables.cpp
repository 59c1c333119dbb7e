// The target's table: the selected master partitions placed in whole
// cylinders or whole MiB, the copy plan, and the MBR and EBR chain written.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "drive/sector.h"
#include "partition/partition.h"
#include "partition/table_format.h"
#include "base/debug.h"
#include "base/errors.h"

namespace quendral {

namespace {

// Lays the selected master partitions out on a target and writes the result as an MBR and a chain
// of EBRs. The table is one flat array, allPartitions: slots 0-3 are the MBR and every later group
// of four is one EBR, with its logical partition in entry 0 and the link to the next EBR in entry
// 1. The layout walk fills a slot first and then the extended entry leading to it, because the
// link's size is read from the filled slot. Writing follows the extended entries in array order,
// so array order and chain order must agree. sectorBuf, AbsLBA, lineBuf and masterCopy are shared
// state, so none of this may run twice at once.
constexpr uint64_t kMiB = 2048;
constexpr uint64_t kTrack = 63;
constexpr uint8_t kChsSectors = 63;

// Stops at zero, since an unsigned difference below zero would wrap to a huge sector count:
// minus(5, 9) is 0.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// unit must not be zero. With 2048, 2049 becomes 4096 while 2048 stays as it is.
uint64_t roundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Sectors per cylinder, for instance 255 * 63 = 16065; zero while the geometry is not set, which
// callers that divide by it must check.
uint64_t cylOf(const DriveInfo* t) { return static_cast<uint64_t>(t->h) * t->s; }

bool isBootType(uint8_t t) {
    return t == kTypeFat16 || t == kTypeNtfs || t == kTypeFat16Lba || isFat32Type(t) || t == kTypeLinux;
}

int entries(const DriveInfo* d) { return d->partitionIndex < kMaxPartitions ? d->partitionIndex : kMaxPartitions; }

// The MBR slot of the master's extended partition: the highest one.
int masterExtendedSlot(const DriveInfo* m) {
    // Slot 0 is also the answer when the master has no extended entry, so the result alone does
    // not prove there is one.
    int loc = 0;
    for (int k = 0; k < kEntriesPerTable; ++k)
        if (isExtendedType(m->allPartitions[k].type)) loc = k;
    return loc;
}

// The target's extended entry, the one its chain hangs from.
const PartitionEntry* targetExtended(const DriveInfo* t) {
    for (int k = 0; k < kEntriesPerTable; ++k)
        if (isExtendedType(t->allPartitions[k].type)) return &t->allPartitions[k];
    return nullptr;
}

// The master's extended slot, unless a partition of the chain was promoted
// into it as a primary: then the first free MBR slot.
int extendedSlotFor(const DriveInfo* t, int extLoc) {
    // Asked only for the first logical partition (slots 4-7), when the MBR entry that starts the
    // chain is still to be filled.
    if (t->allPartitions[extLoc].type == kTypeEmpty) return extLoc;
    for (int k = 0; k < kEntriesPerTable; ++k)
        if (t->allPartitions[k].type == kTypeEmpty) return k;
    return extLoc;
}

// Only FAT32 types are ever changed. The target's cylinder count decides first; the LBA type is
// then forced only for an MBR slot copied from a master of at most 1023 cylinders.
uint8_t targetType(const DriveInfo* m, const DriveInfo* t, int i, int j) {
    uint8_t type = m->allPartitions[i].type;
    if (!isFat32Type(type)) return type;
    if (t->c <= 1024) return kTypeFat32;
    if (j < kEntriesPerTable && m->c <= 1023) return kTypeFat32Lba;
    return type;
}

// The high byte holds cylinder bits 0-7, the low byte cylinder bits 8-9 above the six sector bits.
// Cylinder 300, sector 1 gives 0x2C41. Higher cylinder bits are lost, so callers clamp or wrap
// first.
uint16_t chsWord(uint64_t cyl, uint8_t sector) {
    return static_cast<uint16_t>(((cyl & 0xFF) << 8) | (((cyl >> 8) & 3) << 6) | (sector & 0x3F));
}

// CHS of an absolute sector with the target's heads and 63 sectors a track.
struct Chs {
    uint64_t cyl;
    uint8_t head;
    uint8_t sector;
};
Chs chsOf(const DriveInfo* t, uint64_t lba) {
    // Zero heads count as one to avoid dividing by zero. With 255 heads, sector 2048 is cylinder
    // 0, head 32, sector 33, as CHS sectors count from 1.
    uint64_t heads = t->h ? t->h : 1;
    return {lba / (heads * kChsSectors), static_cast<uint8_t>((lba / kChsSectors) % heads),
            static_cast<uint8_t>(lba % kChsSectors + 1)};
}

// Start CHS; cylinders past 1023 are clamped (1023/h-1/63) or wrapped.
void vistaStart(const DriveInfo* t, uint64_t lba, bool clamp, uint8_t* head, uint16_t* word) {
    Chs c = chsOf(t, lba);
    // Without clamp the cylinder wraps below: 1500 is stored as 1500 % 1024 = 476.
    if (c.cyl > 1023 && clamp) {
        *head = static_cast<uint8_t>(t->h ? t->h - 1 : 0);
        *word = chsWord(1023, kChsSectors);
        return;
    }
    *head = c.head;
    *word = chsWord(c.cyl % 1024, c.sector);
}

// The clamped word 0xFFFF is cylinder 1023, sector 63. Partitions and the MBR's extended entry ask
// for the clamp; links between EBRs wrap instead.
void vistaEnd(const DriveInfo* t, uint64_t lba, bool clampWord, uint8_t* head, uint16_t* word) {
    Chs c = chsOf(t, lba);
    if (c.cyl > 1023 && clampWord) {
        *head = static_cast<uint8_t>(t->h ? t->h - 1 : 0);
        *word = 0xFFFF;
        return;
    }
    *head = c.head;
    *word = chsWord(c.cyl % 1024, c.sector);
}

// Row 0 takes the master index and row 1 the target slot, both counted from 1, so the zeros left
// by the initial memset mark unused pairs.
void addPair(DriveInfo* m, int& pair, int masterIndex, int targetSlot) {
    if (pair >= kMaxCopyPairs) return;
    m->partMapping[0][pair] = static_cast<uint8_t>(masterIndex + 1);
    m->partMapping[1][pair] = static_cast<uint8_t>(targetSlot + 1);
    ++pair;
}

// Both layouts share the walk; they differ in the unit, the entry
// builders and the partitions placed ahead of the walk.
void buildTargets(DriveInfo* m, DriveInfo* t, int32_t count, RixSetRecord* settings, bool vista) {
    std::memset(m->partMapping, 0, sizeof m->partMapping);
    int extLoc = masterExtendedSlot(m);
    int activeLoc = -1;
    if (vista) DBG(dbgPartitions, "buildTargetPartitionsVista: In\n");
    for (int k = 0; k < kEntriesPerTable; ++k) {
        const PartitionEntry& e = m->allPartitions[k];
        if (!vista)
            DBG(dbgPartitions, "buildTargetPartitions: %d: active = %d, selected = %d, type = %d\n", k, e.active,
                m->prop[k].selected, e.type);
        // When several entries qualify the last one wins. In selective mode an active partition of
        // a non-boot type does not count, which lets the walk choose another.
        if (e.active == kActiveFlag && m->prop[k].selected &&
            (isBootType(e.type) || settings->CloneMode != cmSELECTIVE))
            activeLoc = k;
    }
    std::snprintf(lineBuf, sizeof lineBuf, "Active loc %d, extended loc %d\n", activeLoc, extLoc);
    DBG(dbgPartitions, "%s", lineBuf);

    uint64_t base = 0;   // cylinders or MiB
    int pair = 0;
    int counter = 0;
    bool placed12 = false;
    if (!vista) {
        // Diagnostic partitions go first and utility ones second, whatever their slot order. They
        // keep their slot numbers but take the lowest cylinders, and base moves on past them.
        for (uint8_t kind : {kTypeDiagnostic, kTypeUtility})
            for (int k = 0; k < kEntriesPerTable; ++k) {
                if (!m->prop[k].selected || m->allPartitions[k].type != kind) continue;
                copyScale(m, t, k, k, &base, 0);
                addPair(m, pair, k, k);
                // count now covers only what the walk has to place, matching placed, which starts
                // from zero after this.
                --count;
                if (kind == kTypeDiagnostic)
                    placed12 = true;
                else
                    ++counter;
            }
    }
    if (count < 1) return;

    int placed = 0;
    for (int j = 0; j < entries(m) && placed < count && pair < kMaxCopyPairs; ++j) {
        uint8_t type = m->allPartitions[j].type;
        // Extended entries are not copied; the target's own are rebuilt around the logical
        // partitions as those are placed.
        if (!m->prop[j].selected || type == kTypeEmpty || isExtendedType(type)) continue;
        // Placed ahead of the walk: diagnostic and utility partitions of
        // the MBR in the cylinder layout. Any other one is placed in the
        // walk like every partition, so that no selected partition is lost.
        bool placedAhead = !vista && j < kEntriesPerTable && (type == kTypeDiagnostic || type == kTypeUtility);
        if (placedAhead) continue;
        // Taken before the builder advances base: the EBR of a logical partition sits at the start
        // of the space given to that partition.
        uint64_t bc = base;
        // partMapping counts slots from 1, so this tests whether counter is the slot of the first
        // pair, which is a diagnostic partition when placed12 is set. With that one in slot 0,
        // counter moves from 0 to 1.
        if (placed12 && counter + 1 == m->partMapping[1][0]) ++counter;
        // An MBR partition keeps its slot. One from the chain takes counter, and while that is
        // below 4 it becomes a primary on the target.
        int slot = j < kEntriesPerTable ? j : counter;
        // A whole group of four must fit from slot on, because the EBR is written as four entries.
        if (slot + kEntriesPerTable > kMaxPartitions) break;
        int active;
        // In selective mode with no active partition found, the first boot-type partition placed
        // becomes the active one. Setting activeLoc keeps later ones from being marked too.
        if (settings->CloneMode == cmSELECTIVE && isBootType(type) && activeLoc < 0) {
            activeLoc = j;
            active = 1;
        } else {
            active = j == activeLoc;
        }
        DBG(dbgPartitions, "MasterLoc %d,  TargetLoc%d\n", j, slot);
        if (vista)
            copyScaleVista(m, t, j, slot, &base, active);
        else
            copyScale(m, t, j, slot, &base, active);
        addPair(m, pair, j, slot);
        if (slot >= kEntriesPerTable) {
            // The link to an EBR lives in entry 1 of the group before it: slot 8 is reached
            // through entry 5, slot 12 through entry 9. Slots 4-7 are reached from the MBR.
            int k = slot < 2 * kEntriesPerTable ? extendedSlotFor(t, extLoc) : slot - 3;
            if (vista)
                putExtendedPartitionVista(t, k, bc);
            else
                putExtendedPartition(t, k, bc);
        }
        // Adds a group per placed partition so that scans bounded by entries() reach the groups
        // filled here; the cap keeps them inside the array.
        t->partitionIndex += kEntriesPerTable;
        if (t->partitionIndex > kMaxPartitions) t->partitionIndex = kMaxPartitions;
        // After an MBR slot the next chain partition starts the first EBR group at 4; after that
        // the slots run 8, 12, 16, one logical partition to a group.
        counter = slot < kEntriesPerTable ? kEntriesPerTable : slot + kEntriesPerTable;
        ++placed;
    }
}

}  // namespace

uint16_t makeCylSector(uint64_t cyls, uint8_t sector, const DriveInfo* t, int32_t mode) {
    DBG(dbgPartitions, "makeCylSector: cyls = %lu, sectors = %d\n", static_cast<unsigned long>(cyls), sector);
    // Cylinder 1500 becomes 1023 when clamped and 476 when wrapped. This comes before the
    // comparison with the drive's size, which therefore sees the reduced number.
    if (cyls > 1023) cyls = mode == kChsClamp ? 1023 : cyls % 1024;
    DBG(dbgPartitions, "makeCylSector: slave->h = %lu, slave->s = %lu\n", static_cast<unsigned long>(t->h),
        static_cast<unsigned long>(t->s));
    DBG(dbgPartitions, "makeCylSector: cyls = %lu, slave->totalSectors = %ld\n", static_cast<unsigned long>(cyls),
        static_cast<long>(t->totalSectors));
    // The drive limit needs a geometry to divide by; without one the cylinder is used as reduced
    // above.
    if (t->h && t->s) {
        uint64_t driveCyls = t->totalSectors / (static_cast<uint64_t>(t->h) * t->s);
        if (cyls > driveCyls) {
            DBG(dbgPartitions, "makeCylSector: slave->totalSectors = %ld, s=%d, h=%d\n", static_cast<long>(t->totalSectors),
                t->s, t->h);
            cyls = minus(driveCyls, 1);
        }
    }
    uint16_t word = chsWord(cyls, sector);
    DBG(dbgPartitions, "makeCylSector: cyl = 0x%lx, sectors = 0x%x\n", static_cast<unsigned long>(cyls), sector);
    DBG(dbgPartitions, "makeCylSector: cyls = 0x%lx (%ld)\n", static_cast<unsigned long>(word), static_cast<long>(cyls));
    return word;
}

void copyScale(DriveInfo* m, DriveInfo* t, int32_t i, int32_t j, uint64_t* baseCyl, int32_t active) {
    DBG(dbgPartitions, "copyScale: args: i=%d, j=%d, baseCyl=%ld, active=x%x \n", i, j, static_cast<long>(*baseCyl), active);
    DBG(dbgPartitions, "copyScale: master->totalSectors = %ld, s=%d, h=%d\n", static_cast<long>(m->totalSectors), m->s, m->h);
    // In whole target cylinders. The size is looked up by the master's index i, while the entry is
    // written to slot j; the two differ for moved partitions.
    const uint64_t size = t->prop[i].size;
    const uint64_t cyl = cylOf(t);
    PartitionEntry& e = t->allPartitions[j];
    e.active = active ? kActiveFlag : 0;
    // Starts on head 1 where the first track is left to a table sector: the EBR before a logical
    // partition, or the MBR at cylinder 0.
    e.sHd = (j >= kEntriesPerTable || *baseCyl == 0) ? 1 : 0;
    int32_t mode = j == 1 ? kChsClamp : kChsWrap;
    e.sCylSec = makeCylSector(*baseCyl, 1, t, mode);
    e.type = targetType(m, t, i, j);
    e.eHd = static_cast<uint8_t>(t->h - 1);
    // The end is inclusive: base 10 with size 5 ends in cylinder 14.
    e.eCylSec = makeCylSector(*baseCyl + size - 1, t->s, t, mode);
    if (j == 1 && m->allPartitions[i].startLBA % kMiB == 0) {
        // A 1 MiB aligned partition stays aligned, inside its cylinders.
        uint64_t from = *baseCyl * cyl;
        // At cylinder 0 the rounding starts from 1, giving 2048; rounding 0 would give 0 and put
        // the partition over the MBR.
        uint64_t first = roundUp(from != 0 ? from : 1, kMiB);
        uint64_t end = (*baseCyl + size) * cyl;
        e.startLBA = first;
        // Whole MiB between the aligned start and the end of the cylinders. Ten cylinders of 16065
        // from cylinder 0 leave 160650 - 2048 = 158602 sectors, cut to 77 * 2048 = 157696.
        e.sizeLBA = minus(end, first) / kMiB * kMiB;
        *baseCyl += size;
        return;
    }
    // A logical partition's start is counted from its own EBR, so it is just the gap of one track
    // and not a position on the disk.
    if (j >= kEntriesPerTable || *baseCyl == 0)
        e.startLBA = m->s;
    else
        e.startLBA = *baseCyl * cyl;
    // The track kept for the table sector comes off the size: ten cylinders of 16065 give 160650 -
    // 63 = 160587.
    e.sizeLBA = minus(size * cyl, e.sHd ? kTrack : 0);
    *baseCyl += size;
}

void putExtendedPartition(DriveInfo* t, int32_t k, uint64_t bc) {
    DBG(dbgPartitions, "putExtendedPartition: baseCyl = %lu, j = %d\n", static_cast<unsigned long>(bc), k);
    const uint64_t cyl = cylOf(t);
    // The MBR's extended entry runs from bc to the end of the drive, so it already covers logical
    // partitions placed later and is written only once.
    if (k < kEntriesPerTable) {
        PartitionEntry& e = t->allPartitions[k];
        e.active = 0;
        e.sHd = 0;
        e.sCylSec = makeCylSector(bc, 1, t, kChsClamp);
        e.type = t->c > 1024 ? kTypeExtendedLba : kTypeExtended;
        e.eHd = static_cast<uint8_t>(t->h - 1);
        e.eCylSec = makeCylSector(minus(t->c, 1), t->s, t, kChsClamp);
        e.startLBA = bc * cyl;
        e.sizeLBA = minus(t->c, bc) * cyl;
        return;
    }
    // For k = 5 this is slot 8, the partition of the EBR being linked. It must already be filled,
    // as the link's size comes from it.
    const PartitionEntry& logical = t->allPartitions[k + 3];
    const PartitionEntry* ext = targetExtended(t);
    // Start plus length counts from the EBR, rounded up to cylinders: 63 + 160587 = 160650 is
    // exactly 10 of 16065.
    uint64_t size = cyl ? (logical.startLBA + logical.sizeLBA + cyl - 1) / cyl : 0;
    PartitionEntry& e = t->allPartitions[k / kEntriesPerTable * kEntriesPerTable + 1];
    e.active = 0;
    e.sHd = 0;
    e.sCylSec = makeCylSector(bc, 1, t, kChsWrap);
    e.type = kTypeExtended;
    e.eHd = static_cast<uint8_t>(t->h - 1);
    e.eCylSec = makeCylSector(bc + size - 1, t->s, t, kChsWrap);
    // Links count from the start of the extended partition, not from the previous EBR: an EBR at
    // cylinder 30 with the extended partition at 10 is stored as 20 cylinders.
    e.startLBA = minus(bc * cyl, ext ? ext->startLBA : 0);
    e.sizeLBA = size * cyl;
}

void copyScaleVista(DriveInfo* m, DriveInfo* t, int32_t i, int32_t j, uint64_t* baseMiB, int32_t active) {
    DBG(dbgPartitions, "copyScaleVista: In\n");
    const uint64_t size = t->prop[i].size;
    PartitionEntry& e = t->allPartitions[j];
    e.active = active ? kActiveFlag : 0;
    e.type = targetType(m, t, i, j);
    // Keeps the first MiB for the MBR. The change goes back to the caller, so everything placed
    // later shifts by that MiB as well.
    if (*baseMiB == 0) *baseMiB = 1;
    const bool logical = j >= kEntriesPerTable;
    // A logical partition gives its first MiB to the EBR and counts its start from there. At base
    // 100 with size 50 it stores start 2048 and size 102400 - 2048 = 100352.
    e.startLBA = logical ? kMiB : *baseMiB * kMiB;
    e.sizeLBA = minus(size * kMiB, logical ? kMiB : 0);
    // CHS needs absolute sectors, unlike startLBA of a logical partition. In the same example
    // first is 206848 and last is 307199.
    uint64_t first = *baseMiB * kMiB + (logical ? kMiB : 0);
    uint64_t last = minus((*baseMiB + size) * kMiB, 1);
    vistaStart(t, first, j == 1, &e.sHd, &e.sCylSec);
    vistaEnd(t, last, true, &e.eHd, &e.eCylSec);
    *baseMiB += size;
}

void putExtendedPartitionVista(DriveInfo* t, int32_t k, uint64_t bMiB) {
    PartitionEntry* e;
    if (k < kEntriesPerTable) {
        e = &t->allPartitions[k];
        e->startLBA = bMiB * kMiB;
        // Runs to the last whole MiB of the target; a remainder below 2048 sectors stays outside.
        e->sizeLBA = minus(tableSectors(t) / kMiB, bMiB) * kMiB;
        e->type = t->c > 1024 ? kTypeExtendedLba : kTypeExtended;
        vistaStart(t, e->startLBA, true, &e->sHd, &e->sCylSec);
        vistaEnd(t, minus(e->startLBA + e->sizeLBA, 1), true, &e->eHd, &e->eCylSec);
    } else {
        const PartitionEntry& logical = t->allPartitions[k + 3];
        const PartitionEntry* ext = targetExtended(t);
        e = &t->allPartitions[k / kEntriesPerTable * kEntriesPerTable + 1];
        e->type = kTypeExtended;
        e->startLBA = minus(bMiB * kMiB, ext ? ext->startLBA : 0);
        // Covers the EBR's gap and the partition. No rounding is needed, since both parts are
        // whole MiB.
        e->sizeLBA = logical.startLBA + logical.sizeLBA;
        vistaStart(t, bMiB * kMiB, false, &e->sHd, &e->sCylSec);
        vistaEnd(t, minus(bMiB * kMiB + e->sizeLBA, 1), false, &e->eHd, &e->eCylSec);
    }
    e->active = 0;
    std::snprintf(lineBuf, sizeof lineBuf, "putExtendedPartitionVista -> j = %d  baseCyl = %ld, target->totalSectors = %ld\n",
                  k, static_cast<long>(bMiB), static_cast<long>(t->totalSectors));
    DBG(dbgPartitions, "%s", lineBuf);
}

void buildTargetPartitions(DriveInfo* m, DriveInfo* t, int32_t count, RixSetRecord* settings) {
    buildTargets(m, t, count, settings, false);
}

void buildTargetPartitionsVista(DriveInfo* m, DriveInfo* t, int32_t count, RixSetRecord* settings) {
    buildTargets(m, t, count, settings, true);
}

int32_t writePartitions(DriveInfo* m, DriveInfo* t) {
    DBG(dbgPartitions, "writePartitions: master number %d, target number %d\n", m->number, t->number);
    // A target without a size is refused before its sector 0 is touched.
    if (t->totalSectors == 0) return kErrTablesNotWritten;
    const uint32_t target = static_cast<uint32_t>(t->number);
    std::memset(sectorBuf, 0, kSectorBytes);
    // The master's sector 0 is the starting point, so whatever lies outside the entries and the
    // signature carries over to the target's MBR.
    int32_t rc = readSectors(static_cast<uint32_t>(m->number), 0, 1, sectorBuf);
    if (rc) return rc;
    // All four entries are encoded before the write, so one that does not fit 32 bits leaves the
    // target's MBR as it was.
    for (int k = 0; k < kEntriesPerTable; ++k)
        if (!encodeEntry(sectorBuf, k, t->allPartitions[k])) return kErrTablesNotWritten;
    dumpPartitionTable(sectorBuf, 3);
    setTableSignature(sectorBuf);
    DBG(dbgPartitions, "write partition table #1 to lba 0\n");
    if ((rc = writeSectors(target, 0, 1, sectorBuf))) return rc;

    // Clears the master's boot area and the MBR entries, so neither turns up in the EBRs built in
    // the same buffer.
    std::memset(sectorBuf, 0, kEntryAreaOffset + kEntriesPerTable * sizeof(RawPartitionEntry));
    AbsLBA = 0;
    const PartitionEntry* ext = targetExtended(t);
    int n = 0;
    // The n-th extended entry found leads to group n: the one in the MBR to slots 4-7, the one in
    // slot 5 to slots 8-11.
    for (int i = 0; i < entries(t); ++i) {
        const PartitionEntry& e = t->allPartitions[i];
        if (!isExtendedType(e.type)) continue;
        ++n;
        // Group n ends at slot 4n + 3, which must lie inside the array before its entries are
        // read.
        if ((n + 1) * kEntriesPerTable > kMaxPartitions) return kErrTablesNotWritten;
        for (int k = 0; k < kEntriesPerTable; ++k)
            if (!encodeEntry(sectorBuf, k, t->allPartitions[kEntriesPerTable * n + k])) return kErrTablesNotWritten;
        dumpPartitionTable(sectorBuf, 4);
        uint64_t lba;
        if (i < kEntriesPerTable) {
            lba = AbsLBA + e.startLBA;
        } else {
            // The EBR goes where its link points, which is where the chain
            // is read from; the two agree for every table built here.
            const PartitionEntry& before = t->allPartitions[i - 1];
            lba = (ext ? ext->startLBA : 0) + e.startLBA;
            if (lba != AbsLBA + before.startLBA + before.sizeLBA)
                DBG(dbgPartitions, "writePartitions: link of entry %d points at %lu\n", i, static_cast<unsigned long>(lba));
        }
        // Each table lies behind the one before it and on the target.
        if (lba <= AbsLBA || lba >= tableSectors(t) || lba >= t->totalSectors) return kErrTablesNotWritten;
        AbsLBA = lba;
        DBG(dbgPartitions, "Writing partition table #%d to lba %ld\n", n + 1, static_cast<long>(lba));
        setTableSignature(sectorBuf);
        // Tables go out one by one, so an error here returns with the MBR and the earlier EBRs
        // already on the target.
        if ((rc = writeSectors(target, lba, 1, sectorBuf))) return rc;
    }
    return 0;
}

// Each target is built on its own: one that cannot take the copy, or whose
// table cannot be written, leaves the operation with its code in its record
// and the others go on. Every target's table and fit are worked out before
// any table is written. Only when no target is left does the build fail,
// with the first target's code.
int32_t processPartitionsAllTgts(DriveInfo* m, DriveArray* targets, RixSetRecord* settings) {
    DBG(dbgPartitions, "processPartitionsAllTgts: In\n");
    static DriveInfo built;   // the working copy of the last target built
    // In manager mode processPartitions handles the target completely as far as this function
    // goes: the write loop is skipped and the first error ends the call.
    const bool manager = settings->CloneMode == cmMASTERMANAGER;
    bool processed = false;
    int32_t firstFailure = 0;
    // Takes the target number counted from 1. Only the first code is kept, for the case that no
    // target remains.
    auto fails = [&](int t, int32_t rc) {
        DBG(dbgPartitions, "processPartitionsAllTgts: processPartitions Failed\n");
        dropTarget(targets, t - 1, rc);
        if (!firstFailure) firstFailure = rc;
    };
    for (int t = 1; t <= targets->maxTgts && t <= kMaxTargets; ++t) {
        if (!targetActive(targets, t - 1)) continue;
        // Every target starts from the untouched master, so a plan or change left by the previous
        // build does not carry over.
        masterCopy = *m;
        DBG(dbgPartitions, "Processing partitions for target %d\n", t);
        DriveInfo* target = &targets->tgtDrives[t - 1];
        int32_t rc = manager ? processPartitions(&masterCopy, target, settings)
                             : buildPartitions(&masterCopy, target, settings);
        if (rc) {
            if (manager) return rc;
            fails(t, rc);
            continue;
        }
        built = masterCopy;
        processed = true;
    }
    // The copy plan is the same for every target.
    for (int t = 1; !manager && t <= targets->maxTgts && t <= kMaxTargets; ++t) {
        if (!targetActive(targets, t - 1)) continue;
        // Whatever the write returned, the target is recorded with the one code
        // kErrTablesNotWritten.
        if (writePartitions(&built, &targets->tgtDrives[t - 1])) {
            DBG(dbgPartitions, "processPartitions: return WRITE_PARTITIONS_ERROR\n");
            fails(t, kErrTablesNotWritten);
            if (activeTargetCount(targets) == 0) processed = false;
        }
    }
    // With no active target to begin with, this returns 0 and leaves *m unchanged.
    if (!processed) return firstFailure;
    *m = built;
    // masterCopy may still hold the attempt of a later target whose build failed, so it is set
    // back to the last good one.
    masterCopy = built;
    DBG(dbgPartitions, "Master serial after second memcopy %s\n", m->serial);
    return 0;
}

}  // namespace quendral
