// Proportional scaling of the selected master partitions onto a target:
// whole cylinders of the target's geometry, or whole MiB.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "ondisk/partition_table.h"
#include "partition/partition.h"
#include "startup/debug.h"
#include "startup/errors.h"

namespace quendral {

namespace {

constexpr uint64_t kMiB = 2048;                 // sectors
constexpr uint64_t kFat16MaxSectors = 4194304;
constexpr uint64_t kFat16MinSectors = 65536;
constexpr double kMaxFactor = 1000.0;
constexpr double kPerMiB = 0.00048828125;       // 1 / 2048

uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t cylOf(const DriveInfo* target) {
    uint64_t cyl = static_cast<uint64_t>(target->h) * target->s;
    return cyl ? cyl : 1;
}

bool isSelectedPartition(const DriveInfo* d, int i) {
    uint8_t t = d->allPartitions[i].type;
    return d->prop[i].selected && t != kTypeEmpty && !isExtendedType(t);
}

bool keepsSize(const PartitionProp& p) { return !p.scalable || p.tooBig || p.tooSmall; }

int entries(const DriveInfo* d) { return d->partitionIndex < kMaxPartitions ? d->partitionIndex : kMaxPartitions; }

// Cylinders a partition that keeps its size (or is held to a FAT16 limit)
// takes on the target.
uint64_t fixedCylinders(const DriveInfo* m, int i, uint64_t cyl) {
    const PartitionProp& p = m->prop[i];
    const PartitionEntry& e = m->allPartitions[i];
    if (e.type != kTypeDiagnostic && p.copyKind != kCopyRawAsIs) {
        if (p.tooBig) return (kFat16MaxSectors - 1) / cyl;
        if (p.tooSmall) return ceilDiv(kFat16MinSectors, cyl);
    }
    return ceilDiv(m->s + e.sizeLBA, cyl);
}

// A partition of the extended chain becomes a logical partition whose own
// MiB holds its EBR: one that keeps its size needs that MiB on top.
// The least share that still leaves the partition a sector of its own:
// one unit, behind the first track or the EBR's MiB where it has one.
uint64_t leastCylinders(uint64_t cyl) { return cyl > 63 ? 1 : 2; }
uint64_t leastMiB(int i) { return i >= kEntriesPerTable ? 2 : 1; }

uint64_t fixedMiB(const DriveInfo* m, int i) {
    uint64_t mib = ceilDiv(m->allPartitions[i].sizeLBA, kMiB) + (i >= kEntriesPerTable ? 1 : 0);
    return mib > leastMiB(i) ? mib : leastMiB(i);
}


// ---- a target with room for every partition at its master size

// The partition placed first at cylinder 0 in the cylinder layout: it
// leaves the MBR's track, as logical partitions leave their EBR's.
int firstPlaced(const DriveInfo* m) {
    for (uint8_t kind : {kTypeDiagnostic, kTypeUtility})
        for (int k = 0; k < kEntriesPerTable && k < entries(m); ++k)
            if (m->prop[k].selected && m->allPartitions[k].type == kind) return k;
    for (int i = 0; i < entries(m); ++i)
        if (isSelectedPartition(m, i)) return i;
    return -1;
}

// Units (cylinders or MiB) partition i needs on the target so that its
// target partition holds at least its master's sectors, as the table
// builders place it.
uint64_t unitsForMasterSize(const DriveInfo* m, int i, uint64_t cyl, bool mibLayout, int first) {
    if (mibLayout) return fixedMiB(m, i);
    const PartitionEntry& e = m->allPartitions[i];
    uint64_t need;
    if (e.type == kTypeDiagnostic)
        need = e.sizeLBA + m->s;
    else if (i >= kEntriesPerTable || i == first)
        need = e.sizeLBA + 63;   // behind the first track or the EBR's track
    else if (i == 1 && e.startLBA % kMiB == 0)
        need = (e.sizeLBA + kMiB - 1) / kMiB * kMiB + kMiB;   // kept aligned inside its cylinders
    else
        need = e.sizeLBA;
    uint64_t units = ceilDiv(need, cyl);
    return units > leastCylinders(cyl) ? units : leastCylinders(cyl);
}

// When the target holds every selected partition at its master size, each
// gets at least that; only the surplus is shared, among the scalable
// partitions in proportion to their master sizes, and the last of them
// takes what rounding leaves. Kept-size partitions keep their size. In the
// cylinder layout a scalable FAT16 partition stays within the FAT16 limits:
// it is held at the largest size, and raised to the smallest one when the
// surplus can pay for it. Returns false, with nothing written, when the
// target cannot hold the partitions at their master sizes.
// Units of the target the partitions may take: cylinders, or MiB behind
// the MBR's first MiB.
uint64_t targetUnits(const DriveInfo* target, bool mibLayout) {
    if (!mibLayout) return target->c;
    uint64_t mib = tableSectors(target) / kMiB;
    return mib > 0 ? mib - 1 : 0;
}

// least[i] for every selected partition; true when their sum fits the target.
bool leastUnits(const DriveInfo* m, const DriveInfo* target, bool mibLayout, uint64_t* least, uint64_t* sum) {
    const uint64_t cyl = cylOf(target);
    const int first = mibLayout ? -1 : firstPlaced(m);
    *sum = 0;
    for (int i = 0; i < entries(m); ++i) {
        if (!isSelectedPartition(m, i)) continue;
        least[i] = unitsForMasterSize(m, i, cyl, mibLayout, first);
        *sum += least[i];
    }
    return *sum <= targetUnits(target, mibLayout);
}

bool scaleWithRoom(DriveInfo* m, DriveInfo* target, bool mibLayout) {
    const uint64_t cyl = cylOf(target);
    uint64_t least[kMaxPartitions] = {};
    uint64_t sum = 0;
    if (!leastUnits(m, target, mibLayout, least, &sum)) return false;
    const uint64_t surplus = targetUnits(target, mibLayout) - sum;

    auto limited = [&](int i) {
        return !mibLayout && m->prop[i].scalable && isFat16Type(m->allPartitions[i].type) &&
               m->prop[i].copyKind != kCopyRawAsIs;
    };
    const uint64_t maxUnits = (kFat16MaxSectors - 1) / cyl;
    const uint64_t minUnits = ceilDiv(kFat16MinSectors, cyl);
    bool pinned[kMaxPartitions] = {};
    bool triedSmall[kMaxPartitions] = {};
    uint64_t extra[kMaxPartitions] = {};
    for (;;) {
        uint64_t left = surplus, poolSectors = 0;
        for (int i = 0; i < entries(m); ++i) {
            if (!isSelectedPartition(m, i) || !m->prop[i].scalable) continue;
            if (pinned[i])
                left -= extra[i];
            else
                poolSectors += m->allPartitions[i].sizeLBA;
        }
        for (int i = 0; i < entries(m); ++i) {
            if (!isSelectedPartition(m, i) || !m->prop[i].scalable || pinned[i]) continue;
            uint64_t size = m->allPartitions[i].sizeLBA;
            extra[i] = poolSectors <= size ? left
                                           : static_cast<uint64_t>(static_cast<double>(left) * static_cast<double>(size) /
                                                                   static_cast<double>(poolSectors));
            if (extra[i] > left) extra[i] = left;
            left -= extra[i];
            poolSectors -= size;
        }
        int again = -1;
        for (int i = 0; i < entries(m) && again < 0; ++i) {
            if (!isSelectedPartition(m, i) || !limited(i) || pinned[i]) continue;
            uint64_t units = least[i] + extra[i];
            uint64_t cap = maxUnits > least[i] ? maxUnits : least[i];
            if (units > cap) {
                extra[i] = cap - least[i];
                m->prop[i].tooBig = 1;
                pinned[i] = true;
                again = i;
            } else if (units * cyl < kFat16MinSectors && !triedSmall[i]) {
                triedSmall[i] = true;
                uint64_t raise = minUnits > least[i] ? minUnits - least[i] : 0;
                uint64_t free = surplus;
                for (int k = 0; k < entries(m); ++k)
                    if (pinned[k]) free -= extra[k];
                if (raise <= free) {
                    extra[i] = raise;
                    m->prop[i].tooSmall = 1;
                    pinned[i] = true;
                }
                again = i;
            }
        }
        if (again < 0) break;
    }
    for (int i = 0; i < entries(m); ++i) {
        if (!isSelectedPartition(m, i)) continue;
        target->prop[i].size = least[i] + extra[i];
        DBG(dbgPartitions, "#%d-\tmaster %lu sectors, %lu units (at least %lu)\n", i,
            static_cast<unsigned long>(m->allPartitions[i].sizeLBA), static_cast<unsigned long>(target->prop[i].size),
            static_cast<unsigned long>(least[i]));
    }
    return true;
}

}  // namespace

uint64_t tableSectors(const DriveInfo* target) {
    return target->totalSectors < kMaxTableLba ? target->totalSectors : kMaxTableLba;
}

int32_t countSelectedPartitions(const DriveInfo* drive) {
    int32_t n = 0;
    for (int i = 0; i < entries(drive); ++i) n += isSelectedPartition(drive, i);
    return n;
}

int32_t markFat16Limits(DriveInfo* m, double f) {
    if (f == 0.0) return 0;
    int32_t marked = 0;
    for (int i = 0; i < entries(m); ++i) {
        PartitionProp& p = m->prop[i];
        if (!p.selected || !isFat16Type(m->allPartitions[i].type)) continue;
        double scaled = static_cast<double>(m->allPartitions[i].sizeLBA) * f;
        if (scaled > static_cast<double>(kFat16MaxSectors) && !p.tooBig) {
            p.tooBig = 1;
            marked = 1;
        } else if (scaled < static_cast<double>(kFat16MinSectors) && !p.tooSmall) {
            p.tooSmall = 1;
            marked = 1;
        }
    }
    return marked;
}

uint64_t masterSelectedSize(const DriveInfo* m) {
    uint64_t sum = 0;
    for (int i = 0; i < entries(m); ++i) {
        if (!m->prop[i].selected) continue;
        const PartitionEntry& e = m->allPartitions[i];
        sum += e.sizeLBA + (e.startLBA <= kMiB ? e.startLBA : 0);
    }
    return sum;
}

uint64_t masterNonScalableSize(const DriveInfo* m) {
    uint64_t sum = 0;
    for (int i = 0; i < entries(m); ++i)
        if (isSelectedPartition(m, i) && keepsSize(m->prop[i])) sum += m->s + m->allPartitions[i].sizeLBA;
    return sum;
}

// Sectors the kept-size partitions take on a target: whole cylinders, or
// whole MiB in the 1 MiB layout; FAT16 partitions beyond its limits are
// held at the limit.
static uint64_t keptSizeOnTarget(const DriveInfo* m, const DriveInfo* target, bool mibLayout) {
    uint64_t cyl = cylOf(target), sum = 0;
    for (int i = 0; i < entries(m); ++i) {
        if (!isSelectedPartition(m, i) || !keepsSize(m->prop[i])) continue;
        const PartitionProp& p = m->prop[i];
        if (p.tooBig && p.copyKind != kCopyRawAsIs)
            sum += (kFat16MaxSectors - 1) / cyl * cyl;
        else if (p.tooSmall && p.copyKind != kCopyRawAsIs)
            sum += ceilDiv(kFat16MinSectors, cyl) * cyl;
        else if (mibLayout)
            sum += fixedMiB(m, i) * kMiB;
        else
            sum += ceilDiv(m->s + m->allPartitions[i].sizeLBA, cyl) * cyl;
    }
    return sum;
}

uint64_t nonScalableSizeTarget(const DriveInfo* m, const DriveInfo* target) {
    return keptSizeOnTarget(m, target, false);
}

uint64_t masterNonScalableSizeVista(const DriveInfo* m) {
    uint64_t sum = 0;
    for (int i = 0; i < entries(m); ++i) {
        if (!isSelectedPartition(m, i)) continue;
        DBG(dbgPartitions, "in ProcessPartitionProperties (partition  %d scalable) %s\n", i,
            m->prop[i].scalable ? "True" : "False");
        if (!m->prop[i].scalable) sum += m->allPartitions[i].sizeLBA;
    }
    return sum;
}

uint64_t nonScalableSizeTargetVista(const DriveInfo* m, const DriveInfo* target) {
    return keptSizeOnTarget(m, target, true);
}

// The proportional scaling of the cylinder layout.
static int32_t rollingFactor(DriveInfo* m, DriveInfo* target) {
    DBG(dbgPartitions, "computeRollingFactor: In\n");
    const uint64_t cyl = cylOf(target);
    const uint64_t slaveSize = target->c * target->h * target->s;
    uint64_t selectedSize, nonScalable, nonScalableTarget;
    double factor;
    do {
        selectedSize = masterSelectedSize(m);
        nonScalable = masterNonScalableSize(m);
        nonScalableTarget = nonScalableSizeTarget(m, target);
        DBG(dbgPartitions, "masterSelectedSize = %ld\n", static_cast<long>(selectedSize));
        DBG(dbgPartitions, "nonScalableSizeTarget = %ld\n", static_cast<long>(nonScalableTarget));
        // Partitions beyond the first MiB count their own sector in front
        // of them as kept space but not as selected space: never wrap.
        factor = nonScalable >= selectedSize
                     ? 0.0
                     : static_cast<double>(slaveSize - nonScalableTarget) / static_cast<double>(selectedSize - nonScalable);
    } while (markFat16Limits(m, factor));

    if (slaveSize < nonScalableTarget) {
        DBG(dbgPartitions, "\nCannot fit selection on target!!! nonscale = %ld  slavesize=%ld\n",
            static_cast<long>(nonScalableTarget), static_cast<long>(slaveSize));
        return kErrDataDoesNotFit;
    }
    if (factor < 0.0 || factor > kMaxFactor) {
        DBG(dbgPartitions, "computeRollingFactor: Bad scaleFactor\n");
        return kErrScaling;
    }
    uint64_t cylLeft = minus(target->c, ceilDiv(nonScalableTarget, cyl));
    uint64_t sectorsToScale = minus(selectedSize, nonScalable);
    DBG(dbgPartitions, "cylLeft %lu, sectorsToScale %ld, initial scaleFactor %4.20f\n",
        static_cast<unsigned long>(cylLeft), static_cast<long>(sectorsToScale), factor);
    DBG(dbgPartitions, "\t\t\tTotalTgtCyls  : %ld, MstrSelectCyls  : %lu\n", static_cast<long>(target->c),
        static_cast<unsigned long>(ceilDiv(selectedSize, cyl)));
    DBG(dbgPartitions, "\t\t\tTgtNonScaleCyls : %lu, MstrNonScaleCyls : %lu\n",
        static_cast<unsigned long>(ceilDiv(nonScalableTarget, cyl)), static_cast<unsigned long>(ceilDiv(nonScalable, cyl)));
    DBG(dbgPartitions, "Num\tFactor\t\tTsize\tMsize\tTCylLeft\tMCyl2Scale\n");

    for (int i = 0; i < entries(m); ++i) {
        if (!isSelectedPartition(m, i)) continue;
        const PartitionEntry& e = m->allPartitions[i];
        const PartitionProp& p = m->prop[i];
        uint64_t& size = target->prop[i].size;
        int shown = (i / 4) + 1 + (i % 4);
        if (p.scalable && !p.tooBig && !p.tooSmall) {
            uint64_t cylsToScale = ceilDiv(sectorsToScale, cyl);
            if (cylsToScale == 0) cylsToScale = 1;
            double f = static_cast<double>(cylLeft) / static_cast<double>(cylsToScale);
            double scaled = static_cast<double>(e.sizeLBA) * f;
            uint64_t newSectors = static_cast<uint64_t>(scaled);
            size = ceilDiv(newSectors, cyl);
            if (size < leastCylinders(cyl)) size = leastCylinders(cyl);
            if (size > cylLeft) size = cylLeft;   // never past the target's end
            cylLeft -= size;
            sectorsToScale = minus(sectorsToScale, m->s + e.sizeLBA);
            DBG(dbgPartitions, "scaleFactor %4.20f\n", f);
            DBG(dbgPartitions, "master->s %d, master->sizeLBA %ld\n", m->s, static_cast<long>(e.sizeLBA));
            DBG(dbgPartitions, "before floor %4.20f; after floor %4.20f\n", static_cast<double>(m->s + e.sizeLBA) * f,
                static_cast<double>(newSectors));
            DBG(dbgPartitions, "Part #%d: \n\tscale=%lf\n\tsize=%ld\n\tcyl=%lu\n\tcylLeft=%lu\n\t\tcyl=%lu\n", shown, f,
                static_cast<long>(e.sizeLBA), static_cast<unsigned long>(size), static_cast<unsigned long>(cylLeft),
                static_cast<unsigned long>(cyl));
        } else {
            size = fixedCylinders(m, i, cyl);
            DBG(dbgPartitions, "Part #%d-\t1.0\t\tslave->head=%ld\tslave->s=%lu\n", shown, static_cast<long>(target->h),
                static_cast<unsigned long>(target->s));
        }
        if (size < leastCylinders(cyl)) return kErrDataDoesNotFit;   // squeezed to nothing
    }
    return 0;
}

// The proportional scaling of the 1 MiB layout.
static int32_t rollingFactorVista(DriveInfo* m, DriveInfo* target) {
    DBG(dbgPartitions, "computeRollingFactorVista: In\n");
    const uint64_t slaveSize = tableSectors(target);
    const uint64_t selectedSize = masterSelectedSize(m);
    const uint64_t nonScalable = masterNonScalableSizeVista(m);
    const uint64_t nonScalableTarget = nonScalableSizeTargetVista(m, target);
    uint64_t sectorsToScale = 0;
    auto cannotFit = [&] {
        std::snprintf(lineBuf, sizeof lineBuf, "\nCannot fit selection on target!!! nonscale = %ld  slavesize=%ld\n",
                      static_cast<long>(nonScalableTarget), static_cast<long>(slaveSize));
        DBG(dbgPartitions, "%s", lineBuf);
        return kErrDataDoesNotFit;
    };
    if (slaveSize < nonScalableTarget) return cannotFit();
    if (nonScalable < selectedSize) {
        sectorsToScale = selectedSize - nonScalable;
        double factor = static_cast<double>(slaveSize - nonScalableTarget) / static_cast<double>(sectorsToScale);
        if (factor < 0.0 || factor > kMaxFactor) return kErrScaling;
    }
    // The first MiB holds the MBR. A target whose kept partitions leave no
    // MiB over although their sectors fit cannot take the selection.
    uint64_t reserved = 1 + ceilDiv(nonScalableTarget, kMiB);
    if (slaveSize / kMiB < reserved) return cannotFit();
    uint64_t mibLeft = slaveSize / kMiB - reserved;

    for (int i = 0; i < entries(m); ++i) {
        if (!isSelectedPartition(m, i)) continue;
        const PartitionEntry& e = m->allPartitions[i];
        uint64_t& size = target->prop[i].size;
        if (!m->prop[i].scalable) {
            size = fixedMiB(m, i);
            DBG(dbgPartitions, "#%d-\t1.0\t\t%ld\t%lu\n", i, static_cast<long>(size), static_cast<unsigned long>(e.sizeLBA));
            continue;
        }
        uint64_t mibToScale = sectorsToScale / kMiB;
        double f = 0.0;
        if (mibToScale == 0) {
            // Less than a MiB of the master left to scale: this partition
            // takes what remains of the target.
            size = mibLeft;
        } else {
            f = static_cast<double>(mibLeft) / static_cast<double>(mibToScale);
            size = static_cast<uint64_t>(static_cast<double>(e.sizeLBA) * f * kPerMiB);
            if (size < leastMiB(i)) size = leastMiB(i);
            if (size > mibLeft) size = mibLeft;
        }
        if (size < leastMiB(i)) return kErrDataDoesNotFit;   // squeezed to nothing
        mibLeft -= size;
        sectorsToScale = minus(sectorsToScale, m->s + e.sizeLBA);
        if (debugOn(dbgPartitions)) {
            std::snprintf(lineBuf, sizeof lineBuf, "scaleFactor %4.20f\n", f);
            debugPrint(dbgPartitions, "%s", lineBuf);
            std::snprintf(lineBuf, sizeof lineBuf, "master->s %d, master->sizeLBA %ld\n", m->s, static_cast<long>(e.sizeLBA));
            debugPrint(dbgPartitions, "%s", lineBuf);
            std::snprintf(lineBuf, sizeof lineBuf, "slave cyl size after fit2target %ld i  = %d\n", static_cast<long>(size), i);
            debugPrint(dbgPartitions, "%s", lineBuf);
            std::snprintf(lineBuf, sizeof lineBuf, "#%d-\t%lf\t%ld\t%lu\t%lu\t\t\t%lu\n", i, f, static_cast<long>(size),
                          static_cast<unsigned long>(e.sizeLBA), static_cast<unsigned long>(mibLeft),
                          static_cast<unsigned long>(sectorsToScale));
            debugPrint(dbgPartitions, "%s", lineBuf);
        }
    }
    return 0;
}

// A target that holds every selected partition at its master size must get
// a layout in which none is smaller: on a target no larger than the master's
// disk the master's own layout; on a larger one the proportional scaling
// where it gives that, and otherwise only the surplus is shared. A target
// too small for the partitions gets the proportional scaling alone.
static int32_t scaleOntoTarget(DriveInfo* m, DriveInfo* target, bool mibLayout) {
    uint64_t least[kMaxPartitions] = {};
    uint64_t sum = 0;
    if (!leastUnits(m, target, mibLayout, least, &sum))
        return mibLayout ? rollingFactorVista(m, target) : rollingFactor(m, target);
    // A target no larger than the master's disk gets the master's layout:
    // every partition its own size, what the master left free stays free.
    const uint64_t masterUnits =
        mibLayout ? (tableSectors(m) / kMiB > 0 ? tableSectors(m) / kMiB - 1 : 0) : tableSectors(m) / cylOf(target);
    if (targetUnits(target, mibLayout) <= masterUnits) {
        for (int i = 0; i < entries(m); ++i)
            if (isSelectedPartition(m, i)) target->prop[i].size = least[i];
        DBG(dbgPartitions, "scaling: the master's own layout\n");
        return 0;
    }
    PartitionProp flags[kMaxPartitions];
    std::memcpy(flags, m->prop, sizeof flags);
    int32_t rc = mibLayout ? rollingFactorVista(m, target) : rollingFactor(m, target);
    if (rc == kErrScaling) return rc;   // a target beyond a thousand times the selection
    bool roomy = rc == 0;
    uint64_t used = 0;
    for (int i = 0; i < entries(m) && roomy; ++i) {
        if (!isSelectedPartition(m, i)) continue;
        roomy = target->prop[i].size >= least[i];
        used += target->prop[i].size;
    }
    if (roomy && used <= targetUnits(target, mibLayout)) return 0;
    DBG(dbgPartitions, "scaling: every partition keeps at least its master size\n");
    std::memcpy(m->prop, flags, sizeof flags);
    scaleWithRoom(m, target, mibLayout);
    return 0;
}

int32_t computeRollingFactor(DriveInfo* m, DriveInfo* target) { return scaleOntoTarget(m, target, false); }

int32_t computeRollingFactorVista(DriveInfo* m, DriveInfo* target) { return scaleOntoTarget(m, target, true); }

}  // namespace quendral
