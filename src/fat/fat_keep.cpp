// The cluster-keeping FAT copy: every target keeps the master's cluster
// size and cluster numbers, gets FATs sized for its own partition, and
// receives the data area in runs that follow the used FAT sectors.
#include <algorithm>
#include <cstring>
#include <vector>

#include "stream/progress.h"
#include "stream/stream.h"
#include "drive/sector.h"
#include "fat/fat.h"
#include "ondisk/fat_layout.h"
#include "panel/cpld.h"
#include "bootsect/bootsect.h"
#include "base/debug.h"
#include "base/errors.h"
#include "base/progress_sink.h"

namespace quendral {

namespace {

struct FatRun {
    uint64_t first;   // first FAT sector of the run
    uint64_t count;   // used FAT sectors in it
};

// What this copy does differently for the two variants, beyond the volume.
struct KeepStyle {
    bool logsGeometry;    // each target's partition size and the cluster size are logged
    bool logsReserved;    // "resSectors" shows the reserved count (else 0)
    bool streamsZeros;    // FAT tails are zeroed through the stream engine from a zero stretch of the master
};
constexpr KeepStyle kKeepStyles[2] = {{false, false, false}, {true, true, true}};

// What the copy works from: the master volume, each target's start and
// new FAT size, and the master's used FAT sectors in runs.
struct KeepPlan {
    FatVolume mv;
    const FatVariant* fv = nullptr;
    const KeepStyle* style = nullptr;
    int maxK = 0;
    uint64_t Tstart[kMaxTargets] = {};
    uint64_t newF[kMaxTargets] = {};
    uint64_t capacity = UINT64_MAX;   // the highest cluster every target volume holds
    uint64_t minTspf = 9999999, maxTspf = 0;
    uint64_t L = 0;                   // master FAT sectors up to the last one with data
    std::vector<FatRun> runs;
    uint64_t lastUsed = 0;            // the highest cluster in use
    uint8_t masterBoot[512] = {};
    uint32_t masterHidden = 0;
};

void status(const char* text) { setStatus(text); }

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The master volume is checked before anything is written: without a
// cluster size, or with FATs outside its partition, nothing can be copied
// by cluster numbers.
int32_t readMaster(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t kind, KeepPlan* P) {
    int32_t rc = readFatVolume(m, mp, kind, &P->mv);
    if (rc == kErrInvalidMbr && fatBoot(sectorBuf)->sectorsPerCluster == 0) DBG(dbgCopy, "Fatal error: mcs is 0 !\n");
    if (rc) return rc;
    if (activeTargetCount(T) == 0) {
        DBG(dbgCopy, "Fatal error: mcs is 0 !\n");
        return kErrInvalidMbr;
    }
    P->fv = P->mv.variant;
    P->style = &kKeepStyles[P->fv->index];
    std::memcpy(P->masterBoot, bootBuf, 512);
    P->masterHidden = getLe32(fatBoot(sectorBuf)->hiddenSectors);
    return kOk;
}

// The FAT size a target partition of n sectors gets with the master's
// cluster size (the standard estimate: data sectors over the sectors one
// FAT sector describes, its entries half as many on FAT32), and the
// sectors in front of its cluster 2.
uint64_t keptFatSize(const FatVolume& mv, uint64_t n, uint64_t* meta) {
    const uint64_t R = mv.reserved;
    const uint64_t RD = mv.variant->rootInClusters ? 0 : (static_cast<uint64_t>(mv.rootEntries) * 32 + 511) / 512;
    const uint64_t D = (kFat16PerSector * mv.spc + mv.numFats) * mv.variant->perSector / kFat16PerSector;
    const uint64_t F = n > R + RD ? ceilDiv(n - R - RD, D) & mv.variant->fatSizeMask : 0;
    *meta = R + RD + 2 * F;
    return F;
}

// The master FAT sectors the copy keeps: those up to the extent, counted
// in whole FAT sectors of clusters from cluster 0.
uint64_t keptFatSectors(const FatVolume& mv, uint64_t extent) {
    return std::clamp<uint64_t>(extent / (mv.variant->perSector * mv.spc), 1, mv.fatSize);
}

// The highest cluster a kept volume of n sectors with FAT size F and meta
// sectors in front of cluster 2 holds, inside its partition and its FAT.
uint64_t keptHighestCluster(const FatVolume& mv, uint64_t n, uint64_t F, uint64_t meta) {
    return std::min((n - meta) / mv.spc + 1, F * mv.variant->perSector - 1);
}

}  // namespace

bool keptVolumeHolds(const FatVolume& mv, uint64_t n) {
    uint64_t meta;
    const uint64_t F = keptFatSize(mv, n, &meta);
    if (F == 0 || meta >= n || mv.spc == 0) return false;
    const uint64_t clusters = (n - meta) / mv.spc;
    return clusters >= mv.variant->minClusters && clusters <= mv.variant->maxClusters;
}

bool keptFatHoldsExtent(const FatVolume& mv, uint64_t extent, uint64_t n) {
    if (mv.spc == 0) return false;
    uint64_t meta;
    const uint64_t F = keptFatSize(mv, n, &meta);
    // The FAT sectors the copy keeps and the highest cluster the extent
    // may reach, against the target volume's FAT and clusters.
    const uint64_t last = extent / mv.spc > 0 ? extent / mv.spc - 1 : 0;
    return keptFatSectors(mv, extent) <= F && meta < n && last <= keptHighestCluster(mv, n, F, meta);
}

namespace {

// Each target's FAT size and the highest cluster its volume holds; a target
// whose partition holds no volume leaves the copy.
int32_t sizeTargetFats(DriveArray* T, uint32_t tp, KeepPlan* P) {
    for (int k = 0; k < P->maxK; ++k) {
        if (!targetActive(T, k)) continue;
        uint64_t Tk = T->tgtDrives[k].allPartitions[tp].sizeLBA;
        uint64_t meta;
        uint64_t F = P->newF[k] = keptFatSize(P->mv, Tk, &meta);
        if (!keptVolumeHolds(P->mv, Tk)) {
            DBG(dbgCopy, "partFAT: target %d partition of %lu sectors holds no volume\n", k + 1,
                static_cast<unsigned long>(Tk));
            // That target leaves the copy; the others are copied.
            dropTarget(T, k, kErrDataDoesNotFit);
            if (activeTargetCount(T) == 0) return kErrDataDoesNotFit;
            continue;
        }
        P->capacity = std::min(P->capacity, keptHighestCluster(P->mv, Tk, F, meta));
        P->minTspf = std::min(P->minTspf, F);
        P->maxTspf = std::max(P->maxTspf, F);
    }
    DBG(dbgCopy, "minTspf %ld maxTspf %ld\n", static_cast<long>(P->minTspf), static_cast<long>(P->maxTspf));
    return kOk;
}

// The used master FAT sectors up to L, in runs, and the highest cluster in use.
int32_t findUsedRuns(DriveInfo* m, uint32_t mp, KeepPlan* P) {
    const uint64_t E = P->fv->perSector;
    P->L = keptFatSectors(P->mv, m->prop[mp].extent);
    DBG(dbgCopy, "Last FAT sector with data %ld master->prop[%d].extent %ld\n", static_cast<long>(P->L), mp,
        static_cast<long>(m->prop[mp].extent));
    uint8_t sec[512];
    for (uint64_t k = 0; k < P->L; ++k) {
        if (k % 10 == 0) blinkLeds(0);
        int32_t rc = readSectors(static_cast<uint32_t>(m->number), P->mv.fat1 + k, 1, sec);
        if (rc) return rc;
        bool used = false;
        for (uint64_t e = 0; e < E; ++e) {
            uint32_t v = P->fv->entryAt(sec, e);
            if (v && k * E + e >= 2) P->lastUsed = k * E + e;
            used = used || v;
        }
        if (!used) continue;
        if (!P->runs.empty() && P->runs.back().first + P->runs.back().count == k)
            ++P->runs.back().count;
        else
            P->runs.push_back({k, 1});
    }
    return kOk;
}

// New boot sectors (and the reserved sectors that go with them).
int32_t writeKeptBoots(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, const KeepPlan& P) {
    for (int k = 0; k < P.maxK; ++k) {
        if (!targetActive(T, k)) continue;
        DriveInfo* t = &T->tgtDrives[k];
        uint64_t Tk = t->allPartitions[tp].sizeLBA;
        if (P.style->logsGeometry) {
            DBG(dbgCopy, "\nslave->tgtDrives[%d].allParititons[%d].sizeLBA = %ld\n", k, tp, static_cast<long>(Tk));
            DBG(dbgCopy, "\nfat32BPB->clustersize %d\n", P.mv.spc);
        }
        patchTargetBoot(P.masterBoot, *P.fv, t, targetHiddenSectors(m, mp, P.masterHidden, t, tp),
                        {.spc = 0, .rootCluster = 0, .fatSize = P.newF[k], .totalSectors = Tk});
        DBG(dbgCopy, "\nMaster sectors per FAT %ld\n", static_cast<long>(P.mv.fatSize));
        DBG(dbgCopy, "Target %d sectors per FAT %ld\n", k, static_cast<long>(P.newF[k]));
        if (pollCopyKeys()) return kErrAborted;
        if (int32_t rc = writeTargetBoot(m, P.mv, T, k, P.Tstart[k] + t->s, dbgCopy); rc != kOk) return rc;
    }
    return kOk;
}

uint64_t fatStart(const DriveArray* T, const KeepPlan& P, int k, int fatNo) {
    return P.Tstart[k] + T->tgtDrives[k].s + P.mv.reserved + fatNo * P.newF[k];
}

// n zero sectors at `at` on target k: streamed from a stretch of the
// master's FAT1 behind the last used sector, which reads as zeros, or
// written directly where the master has no such stretch (the master is
// never written).
int32_t zeroFatTail(DriveInfo* m, DriveArray* T, const KeepPlan& P, int k, uint64_t at, uint64_t n) {
    const bool zeroInFat = P.style->streamsZeros && P.mv.fatSize >= P.L + 2 + 256;
    if (!zeroInFat) {
        blinkLeds(0);
        int32_t rc = writeZeroSectors(static_cast<uint32_t>(T->tgtDrives[k].number), at, n);
        if (rc > 0) {
            dropTarget(T, k, rc);
            if (activeTargetCount(T) == 0) return rc;
        }
        return kOk;
    }
    const uint64_t zeroSource = P.mv.fat1 + 2 + P.L;
    const uint8_t savedMask = T->tgtMask;
    for (uint64_t off = 0; off < n; off += 256) {
        uint64_t piece = std::min<uint64_t>(256, n - off);
        T->tgtMask = drvBit[k];
        uint64_t one[kMaxTargets] = {};
        one[k] = at + off;
        int32_t rc = streamItAllTgts(m->number, T, zeroSource, one, piece);
        // The set again, without a target that has left meanwhile.
        T->tgtMask = static_cast<uint8_t>(savedMask & ~droppedTargets);
        if (rc) return rc;
        if (!targetActive(T, k)) return kOk;
    }
    return kOk;
}

// Both FATs: the master's FAT1 up to the smallest target FAT, then zeros
// up to each target's own FAT size.
int32_t copyFats(DriveInfo* m, DriveArray* T, uint32_t kind, const KeepPlan& P) {
    status("Copying first FAT");
    const uint64_t nFat = std::min(P.mv.fatSize, P.minTspf);
    sectorsToCopy = totalData + 2 * nFat;
    uint64_t streamStart[kMaxTargets] = {};
    for (int k = 0; k < P.maxK; ++k) {
        streamStart[k] = fatStart(T, P, k, 0);
        DBG(dbgCopy, "Tstart[%d] = %lu\n", k, static_cast<unsigned long>(P.Tstart[k]));
        DBG(dbgCopy, "slave->tgtDrives[%d].s = %d\n", k, T->tgtDrives[k].s);
        DBG(dbgCopy, "parType = %d\n", kind);
        DBG(dbgCopy, "resSectors = %d\n", static_cast<int>(P.style->logsReserved ? P.mv.reserved : 0));
        DBG(dbgCopy, "streamStart[%d] = %lu\n", k, static_cast<unsigned long>(streamStart[k]));
    }
    for (int fatNo = 0; fatNo < 2; ++fatNo) {
        if (fatNo == 1) status("Copying second FAT");
        for (int k = 0; k < P.maxK; ++k) streamStart[k] = fatStart(T, P, k, fatNo);
        int32_t rc = streamItAllTgts(m->number, T, P.mv.fat1, streamStart, nFat);
        if (rc) return rc;
        DBG(dbgCopy, fatNo ? "\nappending FAT2 with zeros" : "\nappending FAT1 with zeros");
        for (int k = 0; k < P.maxK; ++k) {
            if (!targetActive(T, k) || P.newF[k] <= nFat) continue;
            uint64_t n = P.newF[k] - nFat;
            sectorsToCopy += n;
            rc = zeroFatTail(m, T, P, k, fatStart(T, P, k, fatNo) + nFat, n);
            if (rc) return rc;
        }
        DBG(dbgCopy, fatNo ? "------done appending FAT2 with zeros\n" : "------done appending FAT1 with zeros\n");
    }
    return kOk;
}

// The data area, run by run, to the same cluster positions; a root
// directory outside the clusters travels with the run at the FAT's start,
// or on its own when no run begins there.
int32_t copyDataRuns(DriveInfo* m, DriveArray* T, const KeepPlan& P) {
    status("Copying data");
    const FatVolume& mv = P.mv;
    const uint64_t E = P.fv->perSector;
    uint64_t streamStart[kMaxTargets] = {};
    for (const FatRun& run : P.runs) {
        uint64_t first = std::max<uint64_t>(2, run.first * E);
        uint64_t last = std::min({(run.first + run.count) * E - 1, mv.maxCluster, P.capacity});
        if (last < first) continue;
        uint64_t lead = run.first == 0 ? mv.rootSectors : 0;
        for (int k = 0; k < P.maxK; ++k)
            streamStart[k] = fatStart(T, P, k, 2) + mv.rootSectors + (first - 2) * mv.spc - lead;
        int32_t rc = streamItAllTgts(m->number, T, mv.cluster2 + (first - 2) * mv.spc - lead, streamStart,
                                     (last - first + 1) * mv.spc + lead);
        if (rc) return rc;
    }
    if (mv.rootSectors && (P.runs.empty() || P.runs.front().first != 0)) {
        for (int k = 0; k < P.maxK; ++k) streamStart[k] = fatStart(T, P, k, 2);
        int32_t rc = streamItAllTgts(m->number, T, mv.rootStart, streamStart, mv.rootSectors);
        if (rc) return rc;
    }
    return kOk;
}

int32_t keepClusters(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, uint32_t kind) {
    int32_t rc;
    KeepPlan P;
    P.maxK = targetPositions(T);
    uint64_t Mstart = partitionStarts(m, mp, T, tp, P.Tstart);
    DBG(dbgCopy, "\nMstart=%ld, T1start=%ld, T2start=%ld\n", static_cast<long>(Mstart),
        static_cast<long>(P.Tstart[0]), static_cast<long>(P.Tstart[1]));
    if (pollCopyKeys()) return kErrAborted;
    if ((rc = readMaster(m, T, mp, kind, &P)) != kOk) return rc;
    if ((rc = sizeTargetFats(T, tp, &P)) != kOk) return rc;
    if ((rc = findUsedRuns(m, mp, &P)) != kOk) return rc;
    if (P.L > P.minTspf || P.lastUsed > P.capacity) {
        DBG(dbgCopy, "Oops, not enough space to fit data, going to defrag\n");
        // For this copy only: the next copy of the master judges its own
        // targets again.
        const uint8_t kept = m->prop[mp].copyKind;
        m->prop[mp].copyKind = P.fv->defragKind;
        rc = cloneCleverFile(m, T, mp, tp, kind);
        m->prop[mp].copyKind = kept;
        return rc;
    }
    if ((rc = writeKeptBoots(m, T, mp, tp, P)) != kOk) return rc;
    if ((rc = copyFats(m, T, kind, P)) != kOk) return rc;
    if ((rc = copyDataRuns(m, T, P)) != kOk) return rc;
    return fixBootsectDosAll(*P.fv, T, tp);
}

// Runs one copy on the targets of mask alone; the others stay as they are.
// Returns the copy's code and leaves in *left the targets of mask still in.
int32_t copyOnly(DriveArray* T, uint8_t mask, uint8_t* left, int32_t (*copy)(DriveInfo*, DriveArray*, uint32_t, uint32_t,
                                                                           uint32_t),
                 DriveInfo* m, uint32_t mp, uint32_t tp, uint32_t kind) {
    const uint8_t all = T->tgtMask;
    T->tgtMask = mask;
    const int32_t rc = copy(m, T, mp, tp, kind);
    *left = T->tgtMask;
    T->tgtMask = static_cast<uint8_t>((all & ~mask) | *left);
    return rc;
}

// The defragmenting copy for targets whose partition cannot hold the
// master's volume with its cluster size.
int32_t rebuildVolume(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, uint32_t kind) {
    const uint8_t own = m->prop[mp].copyKind;
    m->prop[mp].copyKind = fatVariant(kind).defragKind;
    const int32_t rc = cloneCleverFile(m, T, mp, tp, kind);
    m->prop[mp].copyKind = own;
    return rc;
}

}  // namespace

int32_t partFAT(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, uint32_t kind) {
    // Each target gets the copy that suits it: where the table gives its
    // partition another cluster size than the master's (FAT16), or where
    // the partition cannot hold the master's volume with its cluster size,
    // the defragmenting copy; elsewhere the cluster-keeping copy. A
    // target's copy never depends on the others' sizes.
    const FatVariant& fv = fatVariant(kind);
    const uint32_t mcs = fv.clusterSize(m->allPartitions[mp].sizeLBA);
    FatVolume mv;
    const bool known = measureFatVolume(m, mp, kind, &mv) == kOk;
    uint8_t rebuilt = 0;
    if (m->prop[mp].copyKind != fv.defragKind)
        for (int k = 0; k < targetPositions(T); ++k) {
            if (!targetActive(T, k)) continue;
            const uint64_t Tk = T->tgtDrives[k].allPartitions[tp].sizeLBA;
            if ((fv.index == kFat16Variant.index && fv.clusterSize(Tk) != mcs) || (known && !keptVolumeHolds(mv, Tk)))
                rebuilt = static_cast<uint8_t>(rebuilt | drvBit[k]);
        }
    const uint8_t kept = static_cast<uint8_t>(T->tgtMask & ~rebuilt);
    if (rebuilt == 0 || kept == 0) {
        int32_t rc = rebuilt ? rebuildVolume(m, T, mp, tp, kind) : cloneCleverFile(m, T, mp, tp, kind);
        if (rc != kErrNoClusterChange) return rc;
        return keepClusters(m, T, mp, tp, kind);
    }
    uint8_t leftRebuilt = 0, leftKept = 0;
    int32_t rc = copyOnly(T, rebuilt, &leftRebuilt, rebuildVolume, m, mp, tp, kind);
    // A code with targets still in is the copy's own failure; one that
    // came from every target of the group leaving lets the others go on.
    if (rc != kOk && leftRebuilt != 0) return rc;
    const int32_t rcKept = copyOnly(T, kept, &leftKept, keepClusters, m, mp, tp, kind);
    if (rcKept != kOk && leftKept != 0) return rcKept;
    return T->tgtMask != 0 ? kOk : (rcKept != kOk ? rcKept : rc);
}

}  // namespace quendral
