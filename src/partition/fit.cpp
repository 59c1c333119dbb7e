// Whether a target's new table gives every partition of the copy plan room
// for its copy, decided before anything is written to that target.
#include "fat/fat.h"
#include "partition/partition.h"
#include "startup/debug.h"

namespace quendral {

namespace {

// The defragmenting FAT copy's own test: the data plus a margin (a tenth
// when the cluster size changes, a hundredth otherwise) inside the target
// partition, and a cluster size the table gives for it.
bool defragFits(uint64_t data, uint64_t have, uint32_t masterCs, uint32_t targetCs) {
    uint64_t need = data + (targetCs != masterCs ? data / 10 : data / 100);
    return targetCs != 0 && need <= have;
}

bool fatFits(const DriveInfo* m, int i, uint64_t have) {
    const PartitionProp& p = m->prop[i];
    const uint64_t size = m->allPartitions[i].sizeLBA;
    const bool toFat32 = p.copyKind == kCopyFat16To32;
    const bool fat32 = toFat32 || p.copyKind == kCopyFat32 || p.copyKind == kCopyFat32Defrag;
    auto table = fat32 ? fat32ClusterSize : fat16ClusterSize;
    const uint32_t masterCs = table(size), targetCs = table(have);
    // The file copies rebuild the volume around its data.
    if (toFat32 || p.copyKind == kCopyFat16Defrag || p.copyKind == kCopyFat32Defrag ||
        (!fat32 && masterCs != targetCs))
        return defragFits(p.data, have, masterCs, targetCs);
    // The cluster-keeping copy takes the volume at least as large; onto a
    // smaller partition it keeps the clusters up to the last one in use,
    // or rebuilds the volume when they do not fit.
    return have >= size || p.extent < have || defragFits(p.data, have, masterCs, targetCs);
}

}  // namespace

int32_t copyFitsTarget(const DriveInfo* m, const DriveInfo* target) {
    // The fit is judged with the measured load (every partition the load
    // estimate counted has data or extent); before the estimate ran, the
    // copies judge it themselves.
    bool measured = false;
    for (int k = 0; k < kMaxCopyPairs && !measured; ++k)
        if (int mi = m->partMapping[0][k]) measured = m->prop[mi - 1].data || m->prop[mi - 1].extent;
    if (!measured) return 1;
    for (int k = 0; k < kMaxCopyPairs; ++k) {
        int mi = m->partMapping[0][k], ti = m->partMapping[1][k];
        if (!mi || !ti) continue;
        const int i = mi - 1, j = ti - 1;
        const PartitionProp& p = m->prop[i];
        const uint64_t size = m->allPartitions[i].sizeLBA;
        const uint64_t have = target->allPartitions[j].sizeLBA;
        bool fits;
        switch (p.copyKind) {
            case kCopyNtfs: fits = have >= 2 && p.extent <= have; break;   // the data stays at its offsets
            case kCopyFat16:
            case kCopyFat32:
            case kCopyFat16Defrag:
            case kCopyFat32Defrag:
            case kCopyFat16To32: fits = fatFits(m, i, have); break;
            default: fits = size <= have; break;   // sector by sector
        }
        if (!fits) {
            DBG(dbgPartitions, "copyFitsTarget: partition %d (%lu sectors, data %lu, extent %lu) does not fit the "
                               "%lu sectors of target %d\n",
                i + 1, static_cast<unsigned long>(size), static_cast<unsigned long>(p.data),
                static_cast<unsigned long>(p.extent), static_cast<unsigned long>(have), target->number);
            return 0;
        }
    }
    return 1;
}

}  // namespace quendral
