// Proportional scaling of the selected master partitions onto a target:
// whole cylinders of the target's geometry, or whole MiB.
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <initializer_list>

#include "ondisk/partition_table.h"
#include "partition/partition.h"
#include "base/debug.h"
#include "base/errors.h"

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

// Units of the target the partitions may take: cylinders, or MiB behind
// the MBR's first MiB.
uint64_t targetUnits(const DriveInfo* target, bool mibLayout) {
    if (!mibLayout) return target->c;
    uint64_t mib = tableSectors(target) / kMiB;
    return mib > 0 ? mib - 1 : 0;
}

// Sectors the table builders give partition i for u units: the inverse of
// unitsForMasterSize.
uint64_t sectorsForUnits(const DriveInfo* m, int i, uint64_t u, uint64_t cyl, bool mibLayout, int first) {
    if (mibLayout) return minus(u * kMiB, i >= kEntriesPerTable ? kMiB : 0);
    const PartitionEntry& e = m->allPartitions[i];
    if (i >= kEntriesPerTable || i == first || e.type == kTypeDiagnostic) return minus(u * cyl, 63);
    if (i == 1 && e.startLBA % kMiB == 0) return minus(u * cyl, kMiB) / kMiB * kMiB;
    return u * cyl;
}

// The fewest units partition i can be given for its copy to succeed, by
// the test the fit check and the copies make, searched up to upTo units
// (upTo when none passes below it).
uint64_t leastNeedUnits(const DriveInfo* m, int i, const DriveInfo* target, bool mibLayout, int first, bool measured,
                        uint64_t upTo) {
    const uint64_t cyl = cylOf(target);
    const uint64_t unit = mibLayout ? kMiB : cyl;
    const CopyNeed need = copyNeedOf(m, i, target, measured);
    uint64_t u = mibLayout ? leastMiB(i) : leastCylinders(cyl);
    // No copy fits in fewer sectors than its data or its extent.
    const bool bySector = need.copyKind != kCopyNtfs && !isFatCopyKind(need.copyKind);
    const uint64_t bound = bySector ? need.size : measured ? std::min(need.data, need.extent) : 0;
    u = std::max(u, bound / unit);
    for (; u < upTo; ++u)
        if (copyNeedFits(need, sectorsForUnits(m, i, u, cyl, mibLayout, first))) return u;
    return upTo;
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

namespace {

// One rule for every target size. Each selected partition first gets its
// floor: a partition that keeps its size (copied sector by sector) its
// master size; any other its master size when the target holds every
// partition at its master size, else the least its copy needs. The target
// is refused only when the floors together exceed it. The scalable
// partitions then share what the others leave by the rolling factor, in
// index order, each taking the larger of its floor and its share: one held
// to its floor leaves the shares, which are worked out again without it.
// A scalable FAT16 partition stays within the FAT16 limits: in the
// cylinder layout within both, in the 1 MiB layout below the upper one (a
// FAT16 volume holds no more; a partition below the lower one is left to
// its floor). The FAT16 flags are worked out afresh for every target.
int32_t scaleTarget(DriveInfo* m, DriveInfo* target, bool mibLayout) {
    DBG(dbgPartitions, mibLayout ? "computeRollingFactorVista: In\n" : "computeRollingFactor: In\n");
    const uint64_t cyl = cylOf(target);
    uint64_t total = targetUnits(target, mibLayout);
    const uint64_t slaveSize = mibLayout ? tableSectors(target) : target->c * target->h * target->s;
    const int first = mibLayout ? -1 : firstPlaced(m);
    const bool measured = loadMeasured(m);
    const int n = entries(m);

    uint64_t floorUnits[kMaxPartitions] = {}, size[kMaxPartitions] = {};
    bool pool[kMaxPartitions] = {}, noRaise[kMaxPartitions] = {};
    uint64_t masterUnits[kMaxPartitions] = {};
    uint64_t sumMaster = 0;
    for (int i = 0; i < n; ++i) {
        if (!isSelectedPartition(m, i)) continue;
        m->prop[i].tooBig = m->prop[i].tooSmall = 0;
        masterUnits[i] = unitsForMasterSize(m, i, cyl, mibLayout, first);
        // A volume converted to FAT32 may need more than its master size:
        // that counts as its size.
        if (m->prop[i].copyKind == kCopyFat16To32 && m->prop[i].scalable)
            masterUnits[i] = std::max(masterUnits[i], leastNeedUnits(m, i, target, mibLayout, first, measured,
                                                                     std::max(total + 1, masterUnits[i])));
        sumMaster += masterUnits[i];
    }
    const bool roomy = sumMaster <= total;
    uint64_t sumFloors = 0, keptFloors = 0, keptOwn = 0;
    for (int i = 0; i < n; ++i) {
        if (!isSelectedPartition(m, i)) continue;
        pool[i] = m->prop[i].scalable != 0;
        // The master size is no floor for a copy that cannot take it (a
        // FAT16 volume rebuilt beyond what its kind holds).
        const bool masterSizeTaken =
            !measured || copyNeedFits(copyNeedOf(m, i, target, measured),
                                      sectorsForUnits(m, i, masterUnits[i], cyl, mibLayout, first));
        floorUnits[i] = pool[i] && (!roomy || !masterSizeTaken)
                            ? leastNeedUnits(m, i, target, mibLayout, first, measured, masterUnits[i])
                            : masterUnits[i];
        sumFloors += floorUnits[i];
        DBG(dbgPartitions, "#%d-\tfloor %lu units, master size %lu units\n", i,
            static_cast<unsigned long>(floorUnits[i]), static_cast<unsigned long>(masterUnits[i]));
        if (pool[i]) continue;
        keptFloors += floorUnits[i];
        // What the rules give a kept partition; at least its master size.
        size[i] = std::max(mibLayout ? fixedMiB(m, i) : fixedCylinders(m, i, cyl), floorUnits[i]);
        keptOwn += size[i];
    }
    if (sumFloors > total) {
        std::snprintf(lineBuf, sizeof lineBuf, "\nCannot fit selection on target!!! nonscale = %ld  slavesize=%ld\n",
                      static_cast<long>(sumFloors * (mibLayout ? kMiB : cyl)), static_cast<long>(slaveSize));
        DBG(dbgPartitions, "%s", lineBuf);
        return kErrDataDoesNotFit;
    }
    // Kept partitions take the rules' size where the target has room for
    // it beside the others' floors, else their master size.
    if (sumFloors - keptFloors + keptOwn > total)
        for (int i = 0; i < n; ++i)
            if (isSelectedPartition(m, i) && !pool[i]) size[i] = floorUnits[i];

    const uint64_t selectedSize = masterSelectedSize(m);
    // Sectors of the master outside the shares: the kept partitions by the
    // layout's sum, each partition held later with its own track.
    auto outside = [&](int i) {
        const uint64_t own = m->allPartitions[i].sizeLBA;
        return mibLayout && !m->prop[i].scalable ? own : m->s + own;
    };
    {
        uint64_t held = 0, out = 0;
        bool shared = false;
        for (int i = 0; i < n; ++i)
            if (isSelectedPartition(m, i)) {
                if (!pool[i]) held += size[i], out += outside(i);
                shared = shared || pool[i];
            }
        // No factor is formed when nothing is scaled: the gap in front of
        // a first or logical partition of the 1 MiB layout, which the
        // selected size counts and the kept sizes do not, is not a share.
        if (shared && out < selectedSize) {
            double factor = static_cast<double>(minus(slaveSize, held * (mibLayout ? kMiB : cyl))) /
                            static_cast<double>(selectedSize - out);
            if (factor < 0.0) {
                DBG(dbgPartitions, "computeRollingFactor: Bad scaleFactor\n");
                return kErrScaling;
            }
            // A selection tiny beside its target grows at most a thousand
            // times: the shares are worked out on that much of the target
            // and the rest of it is left free.
            if (factor > kMaxFactor) {
                const double grown = kMaxFactor * static_cast<double>(selectedSize - out);
                const uint64_t cap = held + static_cast<uint64_t>(grown) / (mibLayout ? kMiB : cyl);
                total = std::min(total, std::max(cap, sumFloors));
                DBG(dbgPartitions, "computeRollingFactor: scaleFactor %f held at %.0f: %lu units shared\n", factor,
                    kMaxFactor, static_cast<unsigned long>(total));
            }
        }
    }

    const uint64_t unit = mibLayout ? kMiB : cyl;
    const uint64_t maxUnits = (kFat16MaxSectors - 1) / unit;
    const uint64_t minUnits = ceilDiv(kFat16MinSectors, cyl);
    auto limited = [&](int i) { return isFat16Type(m->allPartitions[i].type); };
    // Which limit a FAT16 partition of the given sectors is beyond: 1 the
    // upper, -1 the lower (cylinder layout only), 0 none.
    auto beyond = [&](double sectors) {
        if (sectors > static_cast<double>(kFat16MaxSectors)) return 1;
        return !mibLayout && sectors < static_cast<double>(kFat16MinSectors) ? -1 : 0;
    };
    // Holds partition i at units u; false when that leaves the others'
    // floors no room (the size is then not taken).
    auto hold = [&](int i, uint64_t u) {
        uint64_t need = u;
        for (int k = 0; k < n; ++k)
            if (k != i && isSelectedPartition(m, k)) need += pool[k] ? floorUnits[k] : size[k];
        if (need > total) return false;
        pool[i] = false;
        size[i] = u;
        return true;
    };
    // A FAT16 partition beyond a limit: one copied as is keeps its own
    // size, any other is held at the limit (never below its floor).
    auto holdAtLimit = [&](int i, bool big) {
        PartitionProp& p = m->prop[i];
        const uint64_t own = mibLayout ? fixedMiB(m, i) : fixedCylinders(m, i, cyl);
        uint64_t u = p.copyKind == kCopyRawAsIs ? std::max(own, floorUnits[i])
                                                : std::max(big ? maxUnits : minUnits, floorUnits[i]);
        if (!hold(i, u)) {
            noRaise[i] = true;
            return;
        }
        (big ? p.tooBig : p.tooSmall) = 1;
    };

    for (int round = 0; round <= 2 * kMaxPartitions + 1; ++round) {
        uint64_t held = 0, out = 0, poolFloors = 0;
        for (int i = 0; i < n; ++i) {
            if (!isSelectedPartition(m, i)) continue;
            if (pool[i])
                poolFloors += floorUnits[i];
            else
                held += size[i], out += outside(i);
        }
        uint64_t unitsLeft = minus(total, held);
        uint64_t sectorsToScale = minus(selectedSize, out);
        {
            // The FAT16 limit pass with the initial factor of the shares.
            const double f = out >= selectedSize
                                 ? 0.0
                                 : static_cast<double>(unitsLeft * unit) / static_cast<double>(sectorsToScale);
            int marked = -1;
            for (int i = 0; i < n && marked < 0 && f != 0.0; ++i) {
                if (!isSelectedPartition(m, i) || !pool[i] || !limited(i) || noRaise[i]) continue;
                const int side = beyond(static_cast<double>(m->allPartitions[i].sizeLBA) * f);
                if (side != 0) marked = i, holdAtLimit(i, side > 0);
            }
            if (marked >= 0) continue;
        }
        {
            // A partition whose share by the factor of the whole pool falls
            // below its floor is held to it; the others share the rest.
            const double f = sectorsToScale ? static_cast<double>(unitsLeft) / static_cast<double>(sectorsToScale) : 0.0;
            int below = -1;
            for (int i = 0; i < n && below < 0; ++i)
                if (isSelectedPartition(m, i) && pool[i] &&
                    static_cast<double>(m->allPartitions[i].sizeLBA) * f < static_cast<double>(floorUnits[i]))
                    below = i;
            if (below >= 0) {
                hold(below, floorUnits[below]);
                continue;
            }
        }
        DBG(dbgPartitions, "masterSelectedSize = %ld\n", static_cast<long>(selectedSize));
        DBG(dbgPartitions, "nonScalableSizeTarget = %ld\n", static_cast<long>(held * (mibLayout ? kMiB : cyl)));
        DBG(dbgPartitions, "cylLeft %lu, sectorsToScale %ld\n", static_cast<unsigned long>(unitsLeft),
            static_cast<long>(sectorsToScale));
        bool again = false;
        for (int i = 0; i < n && !again; ++i) {
            if (!isSelectedPartition(m, i) || !pool[i]) continue;
            const PartitionEntry& e = m->allPartitions[i];
            poolFloors -= floorUnits[i];
            double f;
            uint64_t share;
            if (mibLayout) {
                const uint64_t mibToScale = sectorsToScale / kMiB;
                f = mibToScale ? static_cast<double>(unitsLeft) / static_cast<double>(mibToScale) : 0.0;
                // Less than a MiB of the master left to scale: this
                // partition takes what remains of the target.
                share = mibToScale ? static_cast<uint64_t>(static_cast<double>(e.sizeLBA) * f * kPerMiB)
                                   : minus(unitsLeft, poolFloors);
            } else {
                uint64_t cylsToScale = ceilDiv(sectorsToScale, cyl);
                if (cylsToScale == 0) cylsToScale = 1;
                f = static_cast<double>(unitsLeft) / static_cast<double>(cylsToScale);
                share = ceilDiv(static_cast<uint64_t>(static_cast<double>(e.sizeLBA) * f), cyl);
            }
            if (share < floorUnits[i]) {
                DBG(dbgPartitions, "#%d-\theld to its floor of %lu units (share %lu)\n", i,
                    static_cast<unsigned long>(floorUnits[i]), static_cast<unsigned long>(share));
                hold(i, floorUnits[i]);
                again = true;
                break;
            }
            if (limited(i) && !noRaise[i] && (share > maxUnits || (!mibLayout && share * cyl < kFat16MinSectors))) {
                holdAtLimit(i, share > maxUnits);
                again = true;
                break;
            }
            // Never so much that a later partition falls below its floor.
            share = std::min(share, minus(unitsLeft, poolFloors));
            size[i] = share;
            unitsLeft -= share;
            sectorsToScale = minus(sectorsToScale, m->s + e.sizeLBA);
            DBG(dbgPartitions, "scaleFactor %4.20f\n", f);
            DBG(dbgPartitions, "master->s %d, master->sizeLBA %ld\n", m->s, static_cast<long>(e.sizeLBA));
            DBG(dbgPartitions, "Part #%d: \n\tscale=%lf\n\tsize=%ld\n\tcyl=%lu\n\tcylLeft=%lu\n\t\tcyl=%lu\n",
                (i / 4) + 1 + (i % 4), f, static_cast<long>(e.sizeLBA), static_cast<unsigned long>(share),
                static_cast<unsigned long>(unitsLeft), static_cast<unsigned long>(cyl));
        }
        if (again) continue;
        for (int i = 0; i < n; ++i)
            if (isSelectedPartition(m, i)) target->prop[i].size = size[i];
        return 0;
    }
    return kErrScaling;   // not reached: every round holds a partition or marks one
}

}  // namespace

int32_t computeRollingFactor(DriveInfo* m, DriveInfo* target) { return scaleTarget(m, target, false); }

int32_t computeRollingFactorVista(DriveInfo* m, DriveInfo* target) { return scaleTarget(m, target, true); }

}  // namespace quendral
