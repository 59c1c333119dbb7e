// Whether a target partition gives a master partition's copy room, decided
// before anything is written: by the very tests the copies make of their
// targets, so that a copy never refuses what the table build gave it.
#include <algorithm>

#include "fat/fat.h"
#include "partition/partition.h"
#include "base/debug.h"
#include "base/errors.h"

namespace quendral {

namespace {

bool fatFits(const CopyNeed& n, uint64_t have) {
    const uint8_t kind = n.copyKind;
    const bool toFat32 = kind == kCopyFat16To32;
    const bool fat32 = kind == kCopyFat32 || kind == kCopyFat32Defrag;
    auto table = fat32 ? fat32ClusterSize : fat16ClusterSize;
    const uint32_t masterCs = table(n.size), targetCs = table(have);
    if (toFat32) {
        // The conversion keeps the master's clusters where they are.
        if (!n.volumeRead) return have >= n.size;
        return convertedVolumeFits(have, n.front, n.volume.spc, n.usedFatSectors, n.rootClusters) == kOk;
    }
    // The file copies rebuild the volume around its data: behind the
    // target's first track, with the table's cluster size.
    const bool rebuilt = defragDataFits(n.data, have, masterCs, targetCs) &&
                         (!n.volumeRead || defragVolumeHolds(n.volume, n.data, have, n.front, masterCs, targetCs));
    if (kind == kCopyFat16Defrag || kind == kCopyFat32Defrag || (!fat32 && masterCs != targetCs)) return rebuilt;
    // The cluster-keeping copy takes the volume at least as large; onto a
    // smaller partition it keeps the clusters up to the last one in use,
    // or rebuilds the volume when they do not fit.
    const bool holds = !n.volumeRead || keptVolumeHolds(n.volume, have);
    const bool keepsUsedFat = !n.volumeRead || keptFatHoldsExtent(n.volume, n.extent, have);
    return (holds && (have >= n.size || (n.extent < have && keepsUsedFat))) || rebuilt;
}

}  // namespace

bool loadMeasured(const DriveInfo* m) {
    const int n = m->partitionIndex < kMaxPartitions ? m->partitionIndex : kMaxPartitions;
    for (int i = 0; i < n; ++i)
        if (m->prop[i].selected && isRealPartitionType(m->allPartitions[i].type) && (m->prop[i].data || m->prop[i].extent))
            return true;
    return false;
}

CopyNeed copyNeedOf(const DriveInfo* m, int32_t i, const DriveInfo* target, bool measured) {
    CopyNeed n{};
    const PartitionProp& p = m->prop[i];
    n.copyKind = p.copyKind;
    n.size = m->allPartitions[i].sizeLBA;
    n.data = p.data;
    n.extent = p.extent;
    n.measured = measured;
    n.front = static_cast<uint64_t>(target->h) * target->s;
    if (!measured || !isFatCopyKind(p.copyKind)) return n;
    const uint32_t kind = p.copyKind == kCopyFat32 || p.copyKind == kCopyFat32Defrag ? kCopyFat32 : kCopyFat16;
    // Only read: the boot sector of a master partition.
    if (measureFatVolume(const_cast<DriveInfo*>(m), static_cast<uint32_t>(i), kind, &n.volume) != kOk) return n;
    n.volumeRead = true;
    if (p.copyKind == kCopyFat16To32 && n.volume.spc) {
        // The master's FAT up to the entry of its last cluster in use, as
        // far as the measured extent tells.
        const uint64_t lead = n.volume.cluster2 - n.volume.boot;
        const uint64_t lastCluster = (n.extent > lead ? (n.extent - lead + n.volume.spc - 1) / n.volume.spc : 0) + 1;
        n.usedFatSectors = lastCluster * 2 / kSectorBytes + 1;
        n.rootClusters = (n.volume.rootSectors + n.volume.spc - 1) / n.volume.spc;
    }
    return n;
}

bool copyNeedFits(const CopyNeed& n, uint64_t have) {
    switch (n.copyKind) {
        case kCopyNtfs: return !n.measured || (have >= 2 && n.extent <= have);   // the data stays at its offsets
        case kCopyFat16:
        case kCopyFat32:
        case kCopyFat16Defrag:
        case kCopyFat32Defrag:
        case kCopyFat16To32: return !n.measured || fatFits(n, have);
        default: return n.size <= have;   // sector by sector
    }
}

int32_t copyFitsTarget(const DriveInfo* m, const DriveInfo* target) {
    // The fit is judged with the measured load; before the estimate ran,
    // only the partitions copied sector by sector are judged here, and the
    // copies judge the others themselves.
    const bool measured = loadMeasured(m);
    for (int k = 0; k < kMaxCopyPairs; ++k) {
        int mi = m->partMapping[0][k], ti = m->partMapping[1][k];
        if (!mi || !ti) continue;
        const int i = mi - 1, j = ti - 1;
        const uint64_t have = target->allPartitions[j].sizeLBA;
        const CopyNeed need = copyNeedOf(m, i, target, measured);
        if (!copyNeedFits(need, have)) {
            DBG(dbgPartitions, "copyFitsTarget: partition %d (%lu sectors, data %lu, extent %lu) does not fit the "
                               "%lu sectors of target %d\n",
                i + 1, static_cast<unsigned long>(need.size), static_cast<unsigned long>(need.data),
                static_cast<unsigned long>(need.extent), static_cast<unsigned long>(have), target->number);
            return 0;
        }
    }
    return 1;
}

}  // namespace quendral
