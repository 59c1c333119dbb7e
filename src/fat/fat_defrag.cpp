// The defragmenting FAT copy: each target volume is rebuilt with its own
// cluster size, directories first in breadth-first order from cluster 2,
// then every file in consecutive clusters.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clone/progress.h"
#include "clone/stream.h"
#include "drive/sector.h"
#include "fat/fat.h"
#include "ondisk/fat_layout.h"
#include "panel/cpld.h"
#include "partition/bootsect.h"
#include "startup/debug.h"
#include "startup/helpers.h"
#include "startup/errors.h"
#include "startup/progress_sink.h"

namespace quendral {

namespace {

// What the walk learns for the target check: for each target position the
// clusters its files need at its own cluster size.
struct WalkNeed {
    uint32_t tcs[kMaxTargets];
    uint64_t fileClusters[kMaxTargets];
};
WalkNeed walkNeed;
// Master clusters already seen as directory clusters: a directory met a
// second time contains itself or shares clusters with another one.
std::vector<uint8_t> dirSeen;

void status(const char* text, bool ellipsis = true) {
    std::snprintf(progressInfo.statusLine, sizeof progressInfo.statusLine, ellipsis ? "%s\x03" : "%s", text);
    reportProgress(&progressInfo);
}


// Target k leaves the copy with code (its record keeps it); the copy goes on
// while any target is left.
bool leaves(DriveArray* t, int k, int32_t code) {
    DBG(dbgFatDefrag, "target %d leaves the copy with code %d\n", k + 1, code);
    dropTarget(t, k, code);
    return activeTargetCount(t) > 0;
}

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

bool isEnd(uint32_t kind, uint64_t c) {
    return kind == kCopyFat32 ? isFat32End(static_cast<uint32_t>(c)) : isFat16End(static_cast<uint32_t>(c));
}

uint64_t nextCluster(DriveInfo* m, uint32_t kind, uint64_t c, uint64_t fat) {
    if (kind == kCopyFat32) return getFat32Entry(m, c, fat) & kFat32EntryMask;
    return getFat16Entry(m, static_cast<uint32_t>(c), fat);
}

uint64_t entryFirstCluster(uint32_t kind, const DirEntry& e) {
    return kind == kCopyFat32 ? entryCluster32(e) : getLe16(e.clusterLow);
}

bool isSubdirectory(const DirEntry& e) {
    return e.name[0] != kDirDeletedMark && e.attr != kAttrLongName && (e.attr & kAttrDirectory) &&
           e.name[0] != '.';
}

void noteEntry(const DirEntry& e) {
    if (e.name[0] == kDirDeletedMark || e.attr == kAttrLongName) return;
    if ((e.attr & kAttrDirectory) && e.name[0] != '.') return;
    uint64_t size = getLe32(e.fileSize);
    if (!size) return;
    for (int k = 0; k < kMaxTargets; ++k)
        if (walkNeed.tcs[k]) walkNeed.fileClusters[k] += ceilDiv(size, walkNeed.tcs[k] * 512ull);
}

// Marks master cluster c as a directory cluster; false when it is out of
// the volume or was seen before.
bool claimDirCluster(uint64_t c) {
    if (!clusterInVolume(walkVolume, c)) return false;
    if (dirSeen[c / 8] & (1u << (c % 8))) return false;
    dirSeen[c / 8] |= static_cast<uint8_t>(1u << (c % 8));
    return true;
}

void resetWalk() {
    dirCount = 0;
    dirSectors = 0;
    dirStackRead = dirStackWrite = 0;
    dirSeen.assign(walkVolume.maxCluster / 8 + 1, 0);
}

void printEntryLine(const DirEntry& e, uint64_t first) {
    char n8[9], x3[4];
    std::memcpy(n8, e.name, 8);
    n8[8] = 0;
    std::memcpy(x3, e.ext, 3);
    x3[3] = 0;
    DBG(dbgFatDefrag, "%s.%s   %lu  start cluster: %d  attr:%x\n", n8, x3,
        static_cast<unsigned long>(getLe32(e.fileSize)), static_cast<int>(first), e.attr);
}

}  // namespace

// ------------------------------------------------------------ the walk

int32_t scanDirectories(DriveInfo* m, uint64_t base, int32_t spc, uint64_t fat, uint32_t kind) {
    const uint32_t k32 = (kind == 11 || kind == 12) ? kCopyFat32 : kCopyFat16;
    if (spc <= 0) return kErrInvalidMbr;
    uint8_t sec[512];
    for (;;) {
        uint64_t c;
        if (popDirStack(&c)) return kOk;
        dirTable[dirCount].startCluster = c;
        uint64_t before = dirSectors;
        if (isEnd(k32, c)) return kErrOperationFailed;   // a directory without a cluster
        while (!isEnd(k32, c)) {
            if (!claimDirCluster(c)) {
                DBG(dbgFatDefrag, "scanDirectories: directory cluster %lu out of the volume or met twice\n",
                    static_cast<unsigned long>(c));
                return kErrOperationFailed;
            }
            dirSectors += static_cast<uint64_t>(spc);
            for (int s = 0; s < spc; ++s) {
                int32_t rc = readSectors(static_cast<uint32_t>(m->number), base + (c - 2) * spc + s, 1, sec);
                if (rc > 0) return rc;
                blinkLeds(0);
                DirEntry* e = dirEntries(sec);
                for (int j = 0; j < kDirEntriesPerSector && e[j].name[0] != kDirEndMark; ++j) {
                    noteEntry(e[j]);
                    if (isSubdirectory(e[j])) pushDirStack(entryFirstCluster(k32, e[j]));
                }
            }
            c = nextCluster(m, k32, c, fat);
        }
        dirTable[dirCount].clusters = ceilDiv(dirSectors - before, static_cast<uint64_t>(spc));
        ++dirCount;
        if (dirCount >= dirStackSize) {
            DBG(dbgFatDefrag, "\nError - more than dirStackSize subdirectories - Abort!!!\n");
            dirCount = dirStackSize - 1;
            return kErrTooManyDirectories;
        }
    }
}

int32_t traverseFat16(DriveInfo* m, uint32_t mp) {
    masterDiskCache(m, 0, 1);
    int32_t rc = readFatVolume(m, mp, kCopyFat16, &walkVolume);
    if (rc) return rc;
    resetWalk();
    const FatVolume& v = walkVolume;
    uint8_t sec[512];
    for (uint64_t r = 0; r < v.rootSectors; ++r) {
        rc = readSectors(static_cast<uint32_t>(m->number), v.rootStart + r, 1, sec);
        if (rc > 0) return rc;
        DirEntry* e = dirEntries(sec);
        for (int j = 0; j < kDirEntriesPerSector && e[j].name[0] != kDirEndMark; ++j) {
            noteEntry(e[j]);
            if (isSubdirectory(e[j])) pushDirStack(getLe16(e[j].clusterLow));
            if (e[j].attr != kAttrLongName) printEntryLine(e[j], getLe16(e[j].clusterLow));
        }
    }
    dirTable[0] = {0, 1};
    dirSectors = v.rootSectors;
    dirCount = 1;
    return scanDirectories(m, v.cluster2, static_cast<int32_t>(v.spc), v.fat1, kCopyFat16);
}

int32_t traverseFat32(DriveInfo* m, uint32_t mp) {
    masterDiskCache(m, 0, 1);
    int32_t rc = readFatVolume(m, mp, kCopyFat32, &walkVolume);
    if (rc) return rc;
    resetWalk();
    const FatVolume& v = walkVolume;
    dirTable[0].startCluster = v.rootCluster;
    uint64_t c = v.rootCluster, clusters = 0;
    std::vector<uint8_t> sec(static_cast<size_t>(v.spc) * 512);
    while (!isFat32End(static_cast<uint32_t>(c))) {
        if (!claimDirCluster(c)) return kErrOperationFailed;
        rc = readSectors(static_cast<uint32_t>(m->number), v.cluster2 + (c - 2) * v.spc, v.spc, sec.data());
        if (rc) return rc;
        for (uint32_t s = 0; s < v.spc; ++s) {
            DirEntry* e = dirEntries(sec.data() + s * 512);
            for (int j = 0; j < kDirEntriesPerSector && e[j].name[0] != kDirEndMark; ++j) {
                noteEntry(e[j]);
                if (isSubdirectory(e[j])) pushDirStack(entryCluster32(e[j]));
            }
        }
        ++clusters;
        c = getFat32Entry(m, c, v.fat1) & kFat32EntryMask;
    }
    dirTable[0].clusters = clusters;
    dirSectors = clusters * v.spc;
    dirCount = 1;
    return scanDirectories(m, v.cluster2, static_cast<int32_t>(v.spc), v.fat1, kCopyFat32);
}

// ---------------------------------------------------------- the writer

namespace {

struct TargetLayout {
    uint64_t Tstart, TFat1, F, base, cluster2, maxCluster;
    uint64_t writePos, nextFile, lastDir, current;
    uint32_t tcs;
};

uint64_t directoryClusters(uint64_t clusters, uint32_t mspc, uint32_t tcs) {
    return std::max<uint64_t>(1, ceilDiv(clusters * mspc, tcs));
}

// The layout of target k's new volume, from its boot-sector values.
bool layoutTarget(DriveInfo* t, uint32_t tp, uint32_t kind, const FatVolume& mv, uint64_t F, uint32_t tcs,
                  TargetLayout* L) {
    *L = TargetLayout{};
    bool fat32 = kind == kCopyFat32;
    uint64_t volume = t->allPartitions[tp].sizeLBA - std::min<uint64_t>(t->allPartitions[tp].sizeLBA,
                                                                          static_cast<uint64_t>(t->s) * t->h);
    L->Tstart = getBaseLBAaddr(t, tp);
    L->TFat1 = L->Tstart + t->s + mv.reserved;
    L->F = F;
    L->tcs = tcs;
    L->base = L->TFat1 + 2 * F;
    L->cluster2 = L->base + mv.rootSectors;
    uint64_t meta = mv.reserved + 2 * F + mv.rootSectors;
    if (!tcs || !F || volume <= meta || (volume - meta) / tcs < minClusters(fat32)) return false;
    uint64_t perSector = fat32 ? kFat32PerSector : kFat16PerSector;
    L->maxCluster = std::min({(volume - meta) / tcs + 1, F * perSector - 1,
                              static_cast<uint64_t>(fat32 ? 0x0FFFFFF6 : 0xFFF6)});
    return L->maxCluster >= 2;
}

uint64_t allDirectoryClusters(uint32_t mspc, uint32_t tcs) {
    uint64_t A = 0;
    for (int m = 0; m < dirCount; ++m) A += directoryClusters(dirTable[m].clusters, mspc, tcs);
    return A;
}

void setTargetEntry(DriveInfo* t, const TargetLayout& L, bool fat32, uint64_t c, uint32_t v) {
    if (fat32)
        targetFAt32cache(t, L.TFat1, L.F, kFatOpSet, c, v);
    else
        targetFatCache(t, L.TFat1, L.F, kFatOpSet, c, static_cast<uint16_t>(v));
}

void chain(DriveInfo* t, const TargetLayout& L, bool fat32, uint64_t first, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        setTargetEntry(t, L, fat32, first + i,
                       i + 1 < n ? static_cast<uint32_t>(first + i + 1) : (fat32 ? kFat32EndOfChain : kFat16EndOfChain));
}

void setFirstCluster(DirEntry& e, bool fat32, uint64_t c) {
    if (fat32)
        setEntryCluster32(e, static_cast<uint32_t>(c));
    else
        putLe16(e.clusterLow, static_cast<uint16_t>(c));
}

int32_t writeTargetDirs(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, uint32_t kind,
                        const uint64_t F[kMaxTargets], const int32_t tcs[kMaxTargets]) {
    const bool fat32 = kind == kCopyFat32;
    const int maxK = std::min<int>(T->maxTgts, kMaxTargets);
    if (fat32) DBG(dbgFatDefrag, "in writetargetdir32\n");
    masterDiskCache(m, 0, 1);
    FatVolume mv;
    int32_t rc = readFatVolume(m, mp, kind, &mv);
    if (rc) return rc;
    const uint32_t mspc = mv.spc;

    TargetLayout L[kMaxTargets];
    for (int k = 0; k < maxK; ++k) {
        if (!targetActive(T, k)) continue;
        DriveInfo* t = &T->tgtDrives[k];
        if (!layoutTarget(t, tp, kind, mv, F[k], static_cast<uint32_t>(tcs[k]), &L[k])) {
            if (!leaves(T, k, kErrDataDoesNotFit)) return kErrDataDoesNotFit;
            continue;
        }
        if (fat32)
            std::printf("TFat1[%d] = %ld = Tstart[%d] = %ld + slave->tgtDrives[%d].s = %d +   reserved = %d\n", k,
                        static_cast<long>(L[k].TFat1), k, static_cast<long>(L[k].Tstart), k, t->s,
                        static_cast<int>(mv.reserved));
        if (fat32) {
            targetFAt32cache(t, L[k].TFat1, L[k].F, kFatOpInit, 0, 0);
            targetFAt32cache(t, L[k].TFat1, L[k].F, kFatOpSet, 0, kFat32Media0);
            targetFAt32cache(t, L[k].TFat1, L[k].F, kFatOpSet, 1, kFat32Entry1);
        } else {
            targetFatCache(t, L[k].TFat1, L[k].F, kFatOpInit, 0, 0);
            targetFatCache(t, L[k].TFat1, L[k].F, kFatOpSet, 0, kFat16Media0);
            targetFatCache(t, L[k].TFat1, L[k].F, kFatOpSet, 1, kFat16Entry1);
        }
    }
    uint64_t A[kMaxTargets] = {};
    for (int k = 0; k < maxK; ++k) {
        if (!targetActive(T, k)) continue;
        DriveInfo* t = &T->tgtDrives[k];
        L[k].lastDir = 1;
        A[k] = allDirectoryClusters(mspc, L[k].tcs);
        uint64_t clear = fat32 ? A[k] * L[k].tcs : mv.rootSectors + (A[k] - 1) * L[k].tcs;
        if (fat32) {
            DBG(dbgFatDefrag, "\nClearing directory area with zeros");
        } else {
            status("Clearing Dir. area");
            DBG(dbgFatDefrag, "\nClearing directory area of target %d with zeros dirExtent: %ld rdSectors %d mcs %d\n",
                k, static_cast<long>(clear), static_cast<int>(mv.rootSectors), mspc);
        }
        blinkLeds(0);
        rc = writeZeroSectors(static_cast<uint32_t>(t->number), L[k].base, clear);
        if (rc > 0) {
            if (!leaves(T, k, rc)) return rc;
            continue;
        }
        L[k].nextFile = A[k] + 2;
        if (fat32) {
            uint64_t nr = directoryClusters(dirTable[0].clusters, mspc, L[k].tcs);
            chain(t, L[k], true, 2, nr);
            L[k].lastDir = nr + 1;
        }
    }
    parentRead = parentWrite = 0;
    if (fat32) {
        DBG(dbgFatDefrag, "entering tri -loop zone\n");
    } else {
        status("Cloning files");
        DBG(dbgFatDefrag, "Going into tri-loop dirCount : %d\n", dirCount);
    }

    const uint64_t offset = fat32 ? 0 : mv.rootSectors;
    uint16_t d = 0;
    uint8_t sec[512];
    for (int mi = 0; mi < dirCount; ++mi) {
        for (int k = 0; k < maxK; ++k) {
            if (!targetActive(T, k)) continue;
            if (mi > 0) L[k].writePos = offset + ceilDiv(L[k].writePos - offset, L[k].tcs) * L[k].tcs;
            L[k].current = 0;
        }
        if (!fat32) DBG(dbgFatDefrag, "m= %d  currentCluster %ld ", mi, static_cast<long>(dirTable[mi].startCluster));
        // The directory's sectors on the master, as the walk found them.
        std::vector<uint64_t> lbas;
        if (!fat32 && mi == 0) {
            for (uint64_t r = 0; r < mv.rootSectors; ++r) lbas.push_back(mv.rootStart + r);
        } else {
            uint64_t c = dirTable[mi].startCluster;
            for (uint64_t n = 0; n < dirTable[mi].clusters; ++n) {
                if (!clusterInVolume(mv, c)) return kErrOperationFailed;
                for (uint32_t s = 0; s < mspc; ++s) lbas.push_back(mv.cluster2 + (c - 2) * mspc + s);
                c = nextCluster(m, kind, c, mv.fat1);
            }
        }
        for (uint64_t lba : lbas) {
            updateProgress(1);
            rc = readSectors(static_cast<uint32_t>(m->number), lba, 1, sec);
            if (rc > 0) return rc;
            for (int k = 0; k < maxK; ++k)
                if (targetActive(T, k)) std::memcpy(dirSectorCopies[k], sec, 512);
            const DirEntry* e = dirEntries(sec);
            for (int j = 0; j < kDirEntriesPerSector && e[j].name[0] != kDirEndMark; ++j) {
                const DirEntry& me = e[j];
                if (me.attr == kAttrLongName || me.name[0] == kDirDeletedMark) continue;
                bool dir = (me.attr & kAttrDirectory) != 0;
                if (dir && me.name[0] == '.' && me.name[1] == ' ') {
                    for (int k = 0; k < maxK; ++k) {
                        if (!targetActive(T, k)) continue;
                        L[k].current = (L[k].writePos - offset) / L[k].tcs + 2;
                        setFirstCluster(dirEntries(dirSectorCopies[k])[j], fat32, L[k].current);
                    }
                    continue;
                }
                if (dir && me.name[0] == '.' && me.name[1] == '.') {
                    for (int k = 0; k < maxK; ++k) {
                        if (!targetActive(T, k)) continue;
                        uint64_t p = popParent();
                        if (fat32 && p > 0xFFFF) std::printf("ahaa!!!!!  %ld\n", static_cast<long>(p));
                        setFirstCluster(dirEntries(dirSectorCopies[k])[j], fat32, p);
                    }
                    continue;
                }
                if (dir && me.name[0] != '.') {
                    ++d;
                    if (d >= dirCount) return kErrOperationFailed;   // the tree changed under the copy
                    for (int k = 0; k < maxK; ++k) {
                        if (!targetActive(T, k)) continue;
                        DriveInfo* t = &T->tgtDrives[k];
                        pushParent(L[k].current);
                        uint64_t n = directoryClusters(dirTable[d].clusters, mspc, L[k].tcs);
                        if (L[k].lastDir + n > A[k] + 1) return kErrOperationFailed;
                        chain(t, L[k], fat32, L[k].lastDir + 1, n);
                        setFirstCluster(dirEntries(dirSectorCopies[k])[j], fat32, L[k].lastDir + 1);
                        L[k].lastDir += n;
                    }
                    continue;
                }
                // A file (or an entry treated as one).
                uint64_t size = getLe32(me.fileSize);
                if (size == 0) {
                    for (int k = 0; k < maxK; ++k)
                        if (targetActive(T, k)) setFirstCluster(dirEntries(dirSectorCopies[k])[j], fat32, 0);
                    continue;
                }
                for (int k = 0; k < maxK; ++k) {
                    if (!targetActive(T, k)) continue;
                    uint64_t n = ceilDiv(size, L[k].tcs * 512ull);
                    if (L[k].nextFile + n - 1 > L[k].maxCluster) {
                        DBG(dbgFatDefrag, "writetargetdir: target %d is full\n", k + 1);
                        if (!leaves(T, k, kErrDataDoesNotFit)) return kErrDataDoesNotFit;
                    }
                }
                if (!fat32 || std::rand() % 50 == 0) {
                    char name[13];
                    std::memcpy(name, me.name, 8);
                    name[8] = '.';
                    std::memcpy(name + 9, me.ext, 3);
                    name[12] = 0;
                    std::snprintf(progressInfo.statusLine, sizeof progressInfo.statusLine, "%s", name);
                    reportProgress(&progressInfo);
                }
                // The file's data: one stream per run of consecutive master
                // clusters, never more than the file's own sectors.
                const uint64_t want = ceilDiv(size, 512);
                uint64_t done = 0, c = entryFirstCluster(kind, me), steps = 0;
                while (done < want) {
                    if (c == 0) DBG(dbgFatDefrag, fat32 ? "Booboo..." : "Booboo");
                    if (isEnd(kind, c) || !clusterInVolume(mv, c)) return kErrOperationFailed;
                    uint64_t last = c;
                    uint64_t next = nextCluster(m, kind, last, mv.fat1);
                    while (next == last + 1 && (last - c + 1) * mspc < want - done) {
                        last = next;
                        next = nextCluster(m, kind, last, mv.fat1);
                    }
                    steps += last - c + 1;
                    if (steps > mv.maxCluster) return kErrOperationFailed;   // a chain that loops
                    uint64_t count = std::min((last - c + 1) * mspc, want - done);
                    uint64_t tStart[kMaxTargets] = {};
                    for (int k = 0; k < maxK; ++k)
                        if (targetActive(T, k)) tStart[k] = L[k].cluster2 + (L[k].nextFile - 2) * L[k].tcs + done;
                    rc = streamItAllTgts(m->number, T, mv.cluster2 + (c - 2) * mspc, tStart, count);
                    if (rc) return rc;
                    done += count;
                    c = next;
                }
                // The chain must end with the file: one that goes on loops or
                // runs into another chain.
                if (!isEnd(kind, c)) return kErrOperationFailed;
                for (int k = 0; k < maxK; ++k) {
                    if (!targetActive(T, k)) continue;
                    uint64_t n = ceilDiv(size, L[k].tcs * 512ull);
                    chain(&T->tgtDrives[k], L[k], fat32, L[k].nextFile, n);
                    setFirstCluster(dirEntries(dirSectorCopies[k])[j], fat32, L[k].nextFile);
                    L[k].nextFile += n;
                }
            }
            for (int k = 0; k < maxK; ++k) {
                if (!targetActive(T, k)) continue;
                rc = writeSectors(static_cast<uint32_t>(T->tgtDrives[k].number), L[k].base + L[k].writePos, 1,
                                  dirSectorCopies[k]);
                if (rc > 0 && !leaves(T, k, rc)) return rc;
                ++L[k].writePos;
            }
        }
    }
    for (int k = 0; k < maxK; ++k) {
        if (!targetActive(T, k)) continue;
        if (fat32)
            targetFAt32cache(&T->tgtDrives[k], L[k].TFat1, L[k].F, kFatOpFlush, 0, 0);
        else
            targetFatCache(&T->tgtDrives[k], L[k].TFat1, L[k].F, kFatOpFlush, 0, 0);
    }
    return kOk;
}

}  // namespace

int32_t writetargetdir16(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, uint32_t kind,
                         const uint64_t F[kMaxTargets], const int32_t tcs[kMaxTargets]) {
    (void)kind;
    return writeTargetDirs(m, T, mp, tp, kCopyFat16, F, tcs);
}

int32_t writetargetdir32(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, uint32_t kind,
                         const uint64_t F[kMaxTargets], const int32_t tcs[kMaxTargets]) {
    (void)kind;
    return writeTargetDirs(m, T, mp, tp, kCopyFat32, F, tcs);
}

// ------------------------------------------------------------ the copy

int32_t cloneCleverFile(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, uint32_t kind) {
    const bool fat32 = kind == kCopyFat32;
    const int maxK = std::min<int>(T->maxTgts, kMaxTargets);
    auto table = fat32 ? fat32ClusterSize : fat16ClusterSize;
    uint32_t tcsM = table(m->allPartitions[mp].sizeLBA);
    int32_t tcs[kMaxTargets] = {};
    bool differs = false;
    for (int k = 0; k < maxK; ++k) {
        if (!targetActive(T, k)) continue;
        tcs[k] = static_cast<int32_t>(table(T->tgtDrives[k].allPartitions[tp].sizeLBA));
        differs = differs || static_cast<uint32_t>(tcs[k]) != tcsM;
    }
    uint8_t ck = m->prop[mp].copyKind;
    bool applies = fat32 ? ck == kCopyFat32Defrag : (differs || ck == kCopyFat16Defrag);
    if (!applies) return kErrNoClusterChange;

    DBG(dbgFatDefrag, "\nGoing to CleverFile mode\n");
    uint64_t Mstart = getBaseLBAaddr(m, mp);
    uint64_t Tstart[kMaxTargets] = {};
    for (int k = 0; k < maxK; ++k)
        if (targetActive(T, k)) Tstart[k] = getBaseLBAaddr(&T->tgtDrives[k], tp);
    DBG(dbgFatDefrag, "\nMstart=%ld, Tstart1=%ld, Tstart2=%ld\n", static_cast<long>(Mstart),
        static_cast<long>(Tstart[0]), static_cast<long>(Tstart[1]));

    // Fit: the data and a margin, and a cluster size for every target.
    const uint64_t D = m->prop[mp].data;
    for (int k = 0; k < maxK; ++k) {
        if (!targetActive(T, k)) continue;
        uint64_t Tk = T->tgtDrives[k].allPartitions[tp].sizeLBA;
        uint64_t need = D + (static_cast<uint32_t>(tcs[k]) != tcsM ? D / 10 : D / 100);
        if (need > Tk || tcs[k] == 0) {
            DBG(dbgFatDefrag, "CLEVPLUS data : %ld, sizelba : %ld\n", static_cast<long>(D), static_cast<long>(Tk));
            if (!leaves(T, k, kErrDataDoesNotFit)) return kErrDataDoesNotFit;
        }
    }

    FatVolume mv;
    int32_t rc = readFatVolume(m, mp, kind, &mv);
    if (rc) return rc;
    uint64_t F[kMaxTargets] = {};
    for (int k = 0; k < maxK; ++k) {
        if (!targetActive(T, k)) continue;
        uint64_t Tk = T->tgtDrives[k].allPartitions[tp].sizeLBA;
        F[k] = ceilDiv(Tk, static_cast<uint64_t>(tcs[k]) * (fat32 ? kFat32PerSector : kFat16PerSector));
        if (!fat32) F[k] &= 0xFFFF;
    }

    // The walk comes first: it only reads, and it tells whether every
    // target can take the tree before any target is written.
    status("Traversing volume");
    walkNeed = WalkNeed{};
    for (int k = 0; k < maxK; ++k)
        if (targetActive(T, k)) walkNeed.tcs[k] = static_cast<uint32_t>(tcs[k]);
    rc = fat32 ? traverseFat32(m, mp) : traverseFat16(m, mp);
    if (rc) return rc;
    for (int k = 0; k < maxK; ++k) {
        if (!targetActive(T, k)) continue;
        TargetLayout L;
        bool fits = layoutTarget(&T->tgtDrives[k], tp, kind, walkVolume, F[k], static_cast<uint32_t>(tcs[k]), &L);
        if (fits && allDirectoryClusters(walkVolume.spc, static_cast<uint32_t>(tcs[k])) + 1 + walkNeed.fileClusters[k] >
                        L.maxCluster) {
            DBG(dbgFatDefrag, "CLEVPLUS data : %ld, sizelba : %ld\n", static_cast<long>(D),
                static_cast<long>(T->tgtDrives[k].allPartitions[tp].sizeLBA));
            fits = false;
        }
        if (!fits && !leaves(T, k, kErrDataDoesNotFit)) return kErrDataDoesNotFit;
    }

    // New boot sectors.
    readFatVolume(m, mp, kind, &mv);
    uint8_t masterBoot[512];
    std::memcpy(masterBoot, bootBuf, 512);
    const uint32_t masterHidden = getLe32(fatBoot(sectorBuf)->hiddenSectors);
    for (int k = 0; k < maxK; ++k) {
        if (!targetActive(T, k)) continue;
        DriveInfo* t = &T->tgtDrives[k];
        uint64_t Tk = t->allPartitions[tp].sizeLBA;
        std::memcpy(bootBuf, masterBoot, 512);
        expandBPB(bootBuf, sectorBuf, fat32 ? kTypeFat32 : kTypeFat16);
        FatBootCommon* b = fatBoot(sectorBuf);
        DBG(dbgFatDefrag, fat32 ? "\nFAT32 - Master sectors per FAT %ld\n" : "\nMaster sectors per FAT %ld\n",
            static_cast<long>(mv.fatSize));
        b->sectorsPerCluster = static_cast<uint8_t>(tcs[k]);
        putLe16(b->numHeads, t->h);
        putLe16(b->totalSectors16, 0);
        putLe32(b->totalSectors32, static_cast<uint32_t>(Tk - static_cast<uint64_t>(t->s) * t->h));
        putLe32(b->hiddenSectors, targetHiddenSectors(m, mp, masterHidden, t, tp));
        if (fat32) {
            putLe32(fat32Tail(sectorBuf)->rootCluster, 2);
            putLe32(fat32Tail(sectorBuf)->fatSize32, static_cast<uint32_t>(F[k]));
            DBG(dbgFatDefrag, "FAT32 Target %d sectors per FAT %ld\n", k, static_cast<long>(F[k]));
        } else {
            putLe16(b->fatSize16, static_cast<uint16_t>(F[k]));
            DBG(dbgFatDefrag, "Target %d sectors per FAT %ld\n", k, static_cast<long>(F[k]));
        }
        condenseBPB(sectorBuf, bootBuf, fat32 ? kTypeFat32 : kTypeFat16);
        uint64_t tb = Tstart[k] + t->s;
        writeTargetSectors(T, k, tb, 1, bootBuf);
        if (!fat32) continue;
        writeTargetSectors(T, k, tb + kBackupBootSector, 1, bootBuf);
        uint8_t sec[512];
        rc = readSectors(static_cast<uint32_t>(m->number), mv.boot + kFsInfoSector, 1, sec);
        if (rc) return rc;
        auto* fs = reinterpret_cast<FsInfoSector*>(sec);
        DBG(dbgFatDefrag, "\nread free clusters on master: %ld", static_cast<long>(getLe32(fs->freeCount)));
        putLe32(fs->freeCount, kFreeCountUnknown);
        DBG(dbgFatDefrag, "\nComputed free clusters on target: %ld", static_cast<long>(getLe32(fs->freeCount)));
        writeTargetSectors(T, k, tb + kFsInfoSector, 1, sec);
        writeTargetSectors(T, k, tb + kBackupFsInfo, 1, sec);
        rc = readSectors(static_cast<uint32_t>(m->number), mv.boot + kThirdBootSector, 1, sec);
        if (rc) return rc;
        writeTargetSectors(T, k, tb + kThirdBootSector, 1, sec);
        writeTargetSectors(T, k, tb + kBackupThirdBoot, 1, sec);
        rc = readSectors(static_cast<uint32_t>(m->number), mv.boot + kExtraBootCode, 1, sec);
        if (rc) return rc;
        if (mv.reserved > kExtraBootCode) writeTargetSectors(T, k, tb + kExtraBootCode, 1, sec);
    }

    // Both FATs cleared.
    DBG(dbgFatDefrag, "\nClearing FATs with zeros");
    for (int fatNo = 0; fatNo < 2; ++fatNo) {
        status(fatNo ? "Clearing second FAT" : "Clearing first FAT", false);
        for (int k = 0; k < maxK; ++k) {
            if (!targetActive(T, k) || !F[k]) continue;
            DriveInfo* t = &T->tgtDrives[k];
            blinkLeds(0);
            rc = writeZeroSectors(static_cast<uint32_t>(t->number), Tstart[k] + t->s + mv.reserved + fatNo * F[k],
                                  F[k]);
            if (rc > 0 && !leaves(T, k, rc)) return rc;
        }
        DBG(dbgFatDefrag, fatNo ? "FAT2------done\n" : "FAT1------done\n");
    }

    status("Cloning files", false);
    rc = fat32 ? writetargetdir32(m, T, mp, tp, kind, F, tcs) : writetargetdir16(m, T, mp, tp, kind, F, tcs);
    if (rc) return rc;
    if (!fat32 && tp < 4)
        for (int k = 0; k < maxK; ++k)
            if (targetActive(T, k))
                dropResult(fixBootsectDos(&T->tgtDrives[k], static_cast<int32_t>(tp), "BOOTSECT.DOS"),
                           "BOOTSECT.DOS is adapted where it can be read; the volume is whole without it");
    DBG(dbgFatDefrag, "\nMaster Cache hits: %ld misses:%ld\n", static_cast<long>(masterCacheHits),
        static_cast<long>(masterCacheMisses));
    DBG(dbgFatDefrag, "\nTarget Cache hits: %ld misses:%ld\n", static_cast<long>(tgtFatCacheHits),
        static_cast<long>(tgtFatCacheMisses));
    return kOk;
}

}  // namespace quendral
