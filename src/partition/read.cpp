// Reading a drive's MBR and the chain of EBRs behind it.
#include <cstdio>
#include <cstring>

#include "drive/sector.h"
#include "partition/partition.h"
#include "partition/table_format.h"
#include "base/debug.h"
#include "base/errors.h"

namespace quendral {

uint64_t AbsLBA;

void resetTableReadState() { AbsLBA = 0; }

namespace {

// The walk's own bookkeeping: the tables read so far (so that a chain that
// loops or points back at an earlier table is refused) and the start of the
// extended partition, from which every link counts.
struct Walk {
    uint64_t tableLba[kMaxTables];
    int tables;
    uint64_t extStart;
};
Walk walk;

bool seenTable(uint64_t lba) {
    for (int t = 0; t < walk.tables; ++t)
        if (walk.tableLba[t] == lba) return true;
    return false;
}

uint16_t cylinderOf(uint16_t cylSec) { return static_cast<uint16_t>(((cylSec & 0xC0) << 2) | (cylSec >> 8)); }

// Every partition of the table just read (from entry first) must lie on the
// drive: a table that reaches past its end is not this drive's (and could
// not be copied). The links of an EBR are checked when they are followed.
bool entriesOnDrive(const DriveInfo* drive, int first, bool inMbr) {
    for (int k = 0; k < kEntriesPerTable && drive->totalSectors; ++k) {
        const PartitionEntry& e = drive->allPartitions[first + k];
        if (e.type == kTypeEmpty || (!inMbr && isExtendedType(e.type))) continue;
        if (AbsLBA + e.startLBA + e.sizeLBA > drive->totalSectors) {
            DBG(dbgPartitions, "analyzePartitionsAux: entry %d ends beyond the drive\n", first + k);
            return false;
        }
    }
    return true;
}

// A drive of more than 1024 cylinders takes the heads its table was laid
// out with; an end head of 255 would mean 256 heads, which the field
// cannot hold: 255 then.
void adoptTableHeads(DriveInfo* drive) {
    DBG(dbgPartitions, "analyzePartitionsAux: Before CHS: C: %ld, H: %d, S: %d\n", static_cast<long>(drive->c),
        drive->h, drive->s);
    if (drive->c > 1024) {
        unsigned heads = drive->allPartitions[0].eHd + 1u;
        if (heads > 255) heads = 255;
        drive->c = drive->c * drive->h / heads;
        drive->h = static_cast<uint8_t>(heads);
    }
    DBG(dbgPartitions, "analyzePartitionsAux: After CHS: C: %ld, H: %d, S: %d\n", static_cast<long>(drive->c),
        drive->h, drive->s);
}

// The record index of the table's first extended entry, the link to the
// next table; -1 when the chain ends here.
int linkEntry(const DriveInfo* drive, int first) {
    for (int k = 0; k < kEntriesPerTable; ++k)
        if (isExtendedType(drive->allPartitions[first + k].type)) return first + k;
    return -1;
}

// Where the next table is. The MBR's link is the start of the extended
// partition, from which every later link counts. Most chains put the next
// EBR directly behind this table's logical partition (before), but
// partitioning tools may leave an alignment gap: the link is where the
// next table really is.
uint64_t nextTableLba(const PartitionEntry& link, const PartitionEntry* before, bool inMbr) {
    if (inMbr) {
        walk.extStart = link.startLBA;
        return link.startLBA;
    }
    const uint64_t next = walk.extStart + link.startLBA;
    if (before) {
        uint64_t behind = AbsLBA + before->startLBA + before->sizeLBA;
        if (behind != next)
            DBG(dbgPartitions, "analyzePartitionsAux: next EBR at %lu by its link, not at %lu\n",
                static_cast<unsigned long>(next), static_cast<unsigned long>(behind));
    }
    return next;
}

// A chain is refused when it runs past the tables a drive's records hold,
// loops back to a table already read or points beyond the drive.
bool nextTableAllowed(const DriveInfo* drive, uint64_t next) {
    if (walk.tables >= kMaxTables || drive->partitionIndex + kEntriesPerTable > kMaxPartitions) {
        DBG(dbgPartitions, "analyzePartitionsAux: more than %d extended tables\n", kMaxTables - 1);
        return false;
    }
    if (seenTable(next)) {
        DBG(dbgPartitions, "analyzePartitionsAux: chain points back at the table at %lu\n",
            static_cast<unsigned long>(next));
        return false;
    }
    if (drive->totalSectors && next >= drive->totalSectors) {
        DBG(dbgPartitions, "analyzePartitionsAux: EBR at %lu beyond the end of the drive\n",
            static_cast<unsigned long>(next));
        return false;
    }
    return true;
}

}  // namespace

void dumpPartitionTable(const uint8_t* buffer, int32_t tag) {
    if (!debugOn(dbgPartitions)) return;
    debugPrint(dbgPartitions, "\n================================= %d =============================================\n", tag);
    debugPrint(dbgPartitions, "Act  sHd  sCyl    sSec   type   eHd   eCyl    eSec    sLBA             sizeLBA\n");
    for (int k = 0; k < kEntriesPerTable; ++k) {
        PartitionEntry e{};
        decodeEntry(buffer, k, &e);
        std::snprintf(lineBuf, sizeof lineBuf, "%s %4d %6d %6d %6x %6d %6d %6d     %-10lu    %10lu\n",
                      e.active == kActiveFlag ? "YES" : "   ", e.sHd, cylinderOf(e.sCylSec), e.sCylSec & 0x3F, e.type,
                      e.eHd, cylinderOf(e.eCylSec), e.eCylSec & 0x3F, static_cast<unsigned long>(e.startLBA),
                      static_cast<unsigned long>(e.sizeLBA));
        debugPrint(dbgPartitions, "%s", lineBuf);
    }
}

int32_t analyzePartitions(DriveInfo* drive) {
    DBG(dbgPartitions, "analyzePartitions: In\n");
    // A short read (an image smaller than a sector) must not leave an
    // earlier table behind in the buffer.
    std::memset(sectorBuf, 0, kSectorBytes);
    int32_t rc = readSectors(static_cast<uint32_t>(drive->number), 0, 1, sectorBuf);
    if (rc) {
        DBG(dbgPartitions, "analyzePartitions: readSectors Failed!\n");
        return rc;
    }
    drive->partitionIndex = 0;
    AbsLBA = 0;
    walk = Walk{};
    walk.tableLba[walk.tables++] = 0;
    rc = analyzePartitionsAux(drive);
    if (rc == 0) {
        processPartitionProperties(drive);
        DBG(dbgPartitions, "analyzePartitions: Out\n");
    }
    return rc;
}

int32_t analyzePartitionsAux(DriveInfo* drive) {
    DBG(dbgPartitions, "analyzePartitionsAux: In\n");
    if (!hasTableSignature(sectorBuf)) {
        DBG(dbgPartitions, "This is not a valid MBR\n");
        return kErrInvalidMbr;
    }
    if (drive->partitionIndex < 0 || drive->partitionIndex + kEntriesPerTable > kMaxPartitions) return kErrInvalidMbr;
    dumpPartitionTable(sectorBuf, 2);

    const bool inMbr = walk.tables == 1;
    const int first = drive->partitionIndex;
    for (int k = 0; k < kEntriesPerTable; ++k) {
        PartitionEntry& e = drive->allPartitions[first + k];
        decodeEntry(sectorBuf, k, &e);
        // An entry of no sectors holds nothing, whatever its type says: it
        // is an empty slot (and an extended entry of none links to nothing).
        if (e.sizeLBA == 0 && e.type != kTypeEmpty) {
            DBG(dbgPartitions, "analyzePartitionsAux: entry %d of type %x has no sectors: empty\n", first + k, e.type);
            e = PartitionEntry{};
        }
    }
    drive->partitionIndex += kEntriesPerTable;
    if (!entriesOnDrive(drive, first, inMbr)) return kErrInvalidMbr;
    adoptTableHeads(drive);

    const int chosen = linkEntry(drive, first);
    if (chosen < 0) {
        DBG(dbgPartitions, "analyzePartitionsAux: Out\n");
        return 0;
    }
    const PartitionEntry* before = chosen > first ? &drive->allPartitions[chosen - 1] : nullptr;
    const uint64_t next = nextTableLba(drive->allPartitions[chosen], before, inMbr);
    if (!nextTableAllowed(drive, next)) return kErrInvalidMbr;
    AbsLBA = next;
    walk.tableLba[walk.tables++] = next;
    DBG(dbgPartitions, "AbsLBA is %ld, i = %d, startLBA %ld, sizeLBA %ld\n", static_cast<long>(AbsLBA), chosen,
        static_cast<long>(before ? before->startLBA : 0), static_cast<long>(before ? before->sizeLBA : 0));

    std::memset(sectorBuf, 0, kSectorBytes);
    if (readSectors(static_cast<uint32_t>(drive->number), AbsLBA, 1, sectorBuf)) {
        DBG(dbgPartitions, "analyzePartitionsAux: Reading MBR Failed\n");
        return kErrInvalidMbr;
    }
    int32_t rc = analyzePartitionsAux(drive);
    if (rc) {
        DBG(dbgPartitions, "analyzePartitionsAux: recursive call failed\n");
        return rc;
    }
    DBG(dbgPartitions, "analyzePartitionsAux: Out\n");
    return 0;
}

}  // namespace quendral
