// The master FAT's chains, checked before a copy relies on them.
#include <algorithm>
#include <vector>

#include "fat/fat.h"
#include "base/debug.h"

namespace quendral {

namespace {

// The entry the variant writes for a cluster that is marked bad: the value
// after the highest cluster number.
bool isBad(const FatVariant& fv, uint32_t v) { return v == fv.highestCluster + 1; }

}  // namespace

bool fatChainsSound(const FatVolume& vol, const std::vector<uint32_t>& entries) {
    const FatVariant& fv = *vol.variant;
    const uint64_t last = std::min<uint64_t>(vol.maxCluster, entries.size() ? entries.size() - 1 : 0);
    auto inChain = [&](uint32_t v) { return v != 0 && !isBad(fv, v); };
    // Every cluster of a chain names the next one of the volume or ends the
    // chain, and no cluster is named by two others.
    std::vector<bool> named(last + 1, false);
    uint64_t chained = 0;
    for (uint64_t c = 2; c <= last; ++c) {
        const uint32_t v = entries[c];
        if (!inChain(v)) continue;
        ++chained;
        if (fv.isEnd(v)) continue;
        if (v < 2 || v > last) {
            DBG(dbgFatDefrag, "FAT: cluster %lu names cluster %lu, outside the volume\n",
                static_cast<unsigned long>(c), static_cast<unsigned long>(v));
            return false;
        }
        if (named[v]) {
            DBG(dbgFatDefrag, "FAT: chains cross at cluster %lu\n", static_cast<unsigned long>(v));
            return false;
        }
        named[v] = true;
    }
    // A chain runs on only through clusters in use.
    for (uint64_t c = 2; c <= last; ++c) {
        if (named[c] && !inChain(entries[c])) {
            DBG(dbgFatDefrag, "FAT: a chain runs into free or bad cluster %lu\n", static_cast<unsigned long>(c));
            return false;
        }
    }
    // Each chain from its first cluster to its end; with no cluster named
    // twice they cannot meet, so a cluster none of them reaches lies on a
    // chain without beginning or end: a loop.
    uint64_t reached = 0;
    for (uint64_t c = 2; c <= last; ++c) {
        if (!inChain(entries[c]) || named[c]) continue;
        for (uint64_t x = c;; x = entries[x]) {
            ++reached;
            if (fv.isEnd(entries[x])) break;
        }
    }
    if (reached != chained) {
        DBG(dbgFatDefrag, "FAT: %lu clusters lie on chains that loop\n",
            static_cast<unsigned long>(chained - reached));
        return false;
    }
    return true;
}

}  // namespace quendral
