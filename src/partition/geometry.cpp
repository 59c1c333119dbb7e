// Translation of a target's geometry to what its future host assumes, and
// the per-target build of its table.
#include "ondisk/partition_table.h"
#include "partition/partition.h"
#include "base/debug.h"
#include "base/errors.h"

namespace quendral {

namespace {

constexpr uint64_t kLbaLimitCyls = 8192;
constexpr uint64_t kBiosCyls = 1024;

// Halve the cylinders and double the heads until at most 1024 cylinders
// remain. Heads stop doubling where they would no longer fit their 8 bits;
// the cylinders then stay above 1024, which the CHS fields clamp or wrap.
void halveToBiosCyls(DriveInfo* t) {
    while (t->c > kBiosCyls && t->h > 0 && t->h <= 127) {
        t->c /= 2;
        t->h = static_cast<uint8_t>(t->h * 2);
    }
}

}  // namespace

void translateTargetLBA(DriveInfo* t) {
    DBG(dbgPartitions, "translateTargetLBA-In: c:%ld, h:%d, s:%d\n", static_cast<long>(t->c), t->h, t->s);
    if (t->c > kLbaLimitCyls) {
        if (t->h == 16) {
            t->h = 15;
            t->c = t->c * 16 / 15;
            translateTargetLBA(t);
        } else {
            t->c = t->h * t->c / 255;
            t->h = 255;
        }
    } else if (t->c > kBiosCyls) {
        halveToBiosCyls(t);
    }
    DBG(dbgPartitions, "translateTargetLBA-Out: c:%ld, h:%d, s:%d\n", static_cast<long>(t->c), t->h, t->s);
}

void translateTargetLARGE(DriveInfo* t) {
    DBG(dbgPartitions, "translateTargetLARGE-In: c:%ld, h:%d, s:%d\n", static_cast<long>(t->c), t->h, t->s);
    if (t->c > kLbaLimitCyls) {
        t->c = t->h * t->c / 240;
        t->h = 240;
    } else if (t->c > kBiosCyls) {
        halveToBiosCyls(t);
    }
    DBG(dbgPartitions, "translateTargetLARGE-Out: c:%ld, h:%d, s:%d\n", static_cast<long>(t->c), t->h, t->s);
}

void translateTargetGeometry(DriveInfo* t, uint8_t lbaMode) {
    if (lbaMode > 7) return;
    bool large = lbaMode == 1 || lbaMode == 3 || lbaMode == 6 || lbaMode == 7;
    if (large)
        translateTargetLARGE(t);
    else
        translateTargetLBA(t);
    switch (lbaMode) {
        case 2:
        case 3:
            if (t->c > kBiosCyls) t->c = kBiosCyls;
            break;
        case 4:
        case 6: t->c = t->c >= 1 ? t->c - 1 : 0; break;
        case 5:
        case 7: t->c = t->c >= 2 ? t->c - 2 : 0; break;
        default: break;
    }
    // A table addresses at most 2^32 - 1 sectors: the cylinders beyond
    // that cannot be given to any partition.
    uint64_t cyl = static_cast<uint64_t>(t->h) * t->s;
    if (cyl && t->c > kMaxTableLba / cyl) t->c = kMaxTableLba / cyl;
}

int32_t processPartitions(DriveInfo* m, DriveInfo* target, RixSetRecord* settings) {
    DBG(dbgPartitions, "processPartitions: In (LBAMode = %d)\n", settings->LBAMode);
    if (settings->CloneMode == cmMASTERMANAGER) {
        translateTargetGeometry(target, settings->LBAMode);
        DBG(dbgPartitions, "processPartitions: cmMASTERMANAGER\n");
        return processPartitionsMMGR(m, target, settings);
    }
    if (int32_t rc = buildPartitions(m, target, settings); rc != 0) return rc;
    if (writePartitions(m, target)) {
        DBG(dbgPartitions, "processPartitions: return WRITE_PARTITIONS_ERROR\n");
        return kErrTablesNotWritten;
    }
    return 0;
}

int32_t buildPartitions(DriveInfo* m, DriveInfo* target, RixSetRecord* settings) {
    translateTargetGeometry(target, settings->LBAMode);
    if (target->h == 0 || target->s == 0) return kErrScaling;   // no geometry to lay out in
    // The copy plan holds 24 pairs; a selection that needs more cannot be
    // laid out on any target.
    if (countSelectedPartitions(m) > kMaxCopyPairs) return kErrDataDoesNotFit;

    int32_t rc;
    if (m->allPartitions[0].startLBA % 2048 != 0) {
        DBG(dbgPartitions, "processPartitions: non-VISTA Partition\n");
        rc = computeRollingFactor(m, target);
        if (rc) {
            DBG(dbgPartitions, "processPartitions: computeRollingFactor Failed\n");
            return rc;
        }
        buildTargetPartitions(m, target, settings->selectedCount, settings);
    } else {
        settings->ntfsDirty = 0;
        DBG(dbgPartitions, "processPartitions: VISTA Partition\n");
        rc = computeRollingFactorVista(m, target);
        if (rc) return rc;
        buildTargetPartitionsVista(m, target, settings->selectedCount, settings);
    }
    // Nothing is written to a target that cannot take the copy.
    if (!copyFitsTarget(m, target)) return kErrDataDoesNotFit;
    return 0;
}

}  // namespace quendral
