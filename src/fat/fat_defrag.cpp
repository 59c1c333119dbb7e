// The defragmenting FAT copy: each target volume is rebuilt with its own
// cluster size, directories first in breadth-first order from cluster 2,
// then every file in consecutive clusters.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cache/master_cache.h"
#include "stream/progress.h"
#include "stream/stream.h"
#include "drive/sector.h"
#include "fat/fat.h"
#include "ondisk/fat_layout.h"
#include "panel/cpld.h"
#include "bootsect/bootsect.h"
#include "base/debug.h"
#include "base/helpers.h"
#include "base/errors.h"
#include "base/progress_sink.h"

namespace quendral {

namespace {

// What the walk learns for the target check: for each target position the
// clusters its files need at its own cluster size.
struct WalkNeed {
    uint32_t tcs[kMaxTargets];
    uint64_t fileClusters[kMaxTargets];
};
WalkNeed walkNeed;
// Master clusters already met in a directory's or a file's chain: one met a
// second time lies on a chain that loops or that another one shares.
std::vector<uint8_t> clusterSeen;

void status(const char* text, bool ellipsis = true) {
    if (ellipsis) return setStatus(text);
    std::snprintf(progressInfo.statusLine, sizeof progressInfo.statusLine, "%s", text);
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

// Marks master cluster c as met; false when it is out of the volume or
// was met before.
bool claimCluster(uint64_t c) {
    if (!clusterInVolume(walkVolume, c)) return false;
    if (clusterSeen[c / 8] & (1u << (c % 8))) return false;
    clusterSeen[c / 8] |= static_cast<uint8_t>(1u << (c % 8));
    return true;
}

// An entry the writer copies as a file: its data follows its chain.
bool isFileEntry(const DirEntry& e) {
    if (e.name[0] == kDirDeletedMark || e.attr == kAttrLongName) return false;
    if (!(e.attr & kAttrDirectory)) return true;
    return e.name[0] == '.' && e.name[1] != ' ' && e.name[1] != '.';
}

// A file's chain holds exactly the clusters its size needs, each of the
// volume and of no other chain: the writer streams the file along it, so
// a chain that is short, runs on, loops or meets another one is found here,
// before anything is written.
int32_t claimFileChain(DriveInfo* m, const DirEntry& e, const FatVariant& fv) {
    const uint64_t size = getLe32(e.fileSize);
    if (!size || !isFileEntry(e)) return kOk;
    const FatVolume& v = walkVolume;
    uint64_t c = fv.firstCluster(e);
    for (uint64_t n = ceilDiv(size, v.spc * 512ull); n > 0; --n) {
        if (fv.isEnd(static_cast<uint32_t>(c)) || !claimCluster(c)) {
            DBG(dbgFatDefrag, "file chain at cluster %lu is short, loops or crosses another one\n",
                static_cast<unsigned long>(c));
            return kErrDamagedVolume;
        }
        c = fv.masterEntry(m, c, v.fat1);
    }
    if (fv.isEnd(static_cast<uint32_t>(c))) return kOk;
    DBG(dbgFatDefrag, "file chain runs on past the file's size\n");
    return kErrDamagedVolume;
}

void resetWalk() {
    dirCount = 0;
    dirSectors = 0;
    dirStackRead = dirStackWrite = 0;
    clusterSeen.assign(walkVolume.maxCluster / 8 + 1, 0);
}

void printEntryLine(const DirEntry& e, uint64_t first) {
    const EntryName n = entryName(e);
    DBG(dbgFatDefrag, "%s.%s   %lu  start cluster: %d  attr:%x\n", n.name, n.ext,
        static_cast<unsigned long>(getLe32(e.fileSize)), static_cast<int>(first), e.attr);
}

// ------------------------------------------------------------ the walk

// Notes every entry of a directory sector for the target check, checks
// its files' chains and queues its subdirectories; with list, logs every
// entry but long names. 0, or 30 for a chain no sound volume has.
int32_t queueSubdirectories(DriveInfo* m, const uint8_t* sec, const FatVariant& fv, bool list) {
    const auto* e = reinterpret_cast<const DirEntry*>(sec);
    for (int j = 0; j < kDirEntriesPerSector && e[j].name[0] != kDirEndMark; ++j) {
        noteEntry(e[j]);
        if (int32_t rc = claimFileChain(m, e[j], fv); rc != kOk) return rc;
        if (isSubdirectory(e[j])) pushDirStack(fv.firstCluster(e[j]));
        if (list && e[j].attr != kAttrLongName) printEntryLine(e[j], fv.firstCluster(e[j]));
    }
    return kOk;
}

// The master cache started, the master volume read into walkVolume and the
// walk's tables emptied.
int32_t startWalk(DriveInfo* m, uint32_t mp, uint32_t kind) {
    masterDiskCache(m, 0, 1);
    int32_t rc = readFatVolume(m, mp, kind, &walkVolume);
    if (rc) return rc;
    resetWalk();
    return kOk;
}

// The root recorded as the walk's first directory, then every directory
// below it, breadth first.
int32_t walkBelowRoot(DriveInfo* m, DirRecord root, uint64_t rootSectors) {
    const FatVolume& v = walkVolume;
    dirTable[0] = root;
    dirSectors = rootSectors;
    dirCount = 1;
    return scanDirectories(m, v.cluster2, static_cast<int32_t>(v.spc), v.fat1, v.kind);
}

}  // namespace

int32_t scanDirectories(DriveInfo* m, uint64_t base, int32_t spc, uint64_t fat, uint32_t kind) {
    const FatVariant& fv = fatVariant(kind == kTypeFat32Lba ? kCopyFat32 : kind);
    if (spc <= 0) return kErrInvalidMbr;
    uint8_t sec[512];
    for (;;) {
        uint64_t c;
        if (popDirStack(&c)) return kOk;
        dirTable[dirCount].startCluster = c;
        uint64_t before = dirSectors;
        if (fv.isEnd(static_cast<uint32_t>(c))) return kErrDamagedVolume;   // a directory without a cluster
        while (!fv.isEnd(static_cast<uint32_t>(c))) {
            if (!claimCluster(c)) {
                DBG(dbgFatDefrag, "scanDirectories: directory cluster %lu out of the volume or met twice\n",
                    static_cast<unsigned long>(c));
                return kErrDamagedVolume;
            }
            dirSectors += static_cast<uint64_t>(spc);
            for (int s = 0; s < spc; ++s) {
                int32_t rc = readSectors(static_cast<uint32_t>(m->number), base + (c - 2) * spc + s, 1, sec);
                if (rc > 0) return rc;
                blinkLeds(0);
                if ((rc = queueSubdirectories(m, sec, fv, false)) != kOk) return rc;
            }
            c = fv.masterEntry(m, c, fat);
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
    int32_t rc = startWalk(m, mp, kCopyFat16);
    if (rc) return rc;
    const FatVolume& v = walkVolume;
    uint8_t sec[512];
    for (uint64_t r = 0; r < v.rootSectors; ++r) {
        rc = readSectors(static_cast<uint32_t>(m->number), v.rootStart + r, 1, sec);
        if (rc > 0) return rc;
        if ((rc = queueSubdirectories(m, sec, *v.variant, true)) != kOk) return rc;
    }
    return walkBelowRoot(m, {0, 1}, v.rootSectors);
}

int32_t traverseFat32(DriveInfo* m, uint32_t mp) {
    int32_t rc = startWalk(m, mp, kCopyFat32);
    if (rc) return rc;
    const FatVolume& v = walkVolume;
    uint64_t c = v.rootCluster, clusters = 0;
    std::vector<uint8_t> sec(static_cast<size_t>(v.spc) * 512);
    while (!v.variant->isEnd(static_cast<uint32_t>(c))) {
        if (!claimCluster(c)) return kErrDamagedVolume;
        rc = readSectors(static_cast<uint32_t>(m->number), v.cluster2 + (c - 2) * v.spc, v.spc, sec.data());
        if (rc) return rc;
        for (uint32_t s = 0; s < v.spc; ++s)
            if ((rc = queueSubdirectories(m, sec.data() + s * 512, *v.variant, false)) != kOk) return rc;
        ++clusters;
        c = v.variant->masterEntry(m, c, v.fat1);
    }
    return walkBelowRoot(m, {v.rootCluster, clusters}, clusters * v.spc);
}

// ---------------------------------------------------------- the writer

namespace {

struct TargetLayout {
    uint64_t Tstart, TFat1, F, base, cluster2, maxCluster;
    uint64_t writePos, nextFile, lastDir, current;
    uint32_t tcs;
};

// How the writer's two entry points differ: what they log and show, and how
// often a file is named on the panel.
struct WriterStyle {
    const FatVariant* variant;
    bool logsEntry;          // "in writetargetdir32"
    bool showsFatStarts;     // standard output shows each target's FAT1
    bool namesClearing;      // the status line names the clearing of the directory area
    bool logsDirectories;    // each directory's start is logged
    bool namesEveryFile;     // every file is named (else one in about fifty)
    bool reportsWideParent;  // standard output shows a ".." cluster above 16 bits
    const char* zeroClusterLog;
};
const WriterStyle kWriter16 = {&kFat16Variant, false, false, true, true, true, false, "Booboo"};
const WriterStyle kWriter32 = {&kFat32Variant, true, true, false, false, false, true, "Booboo..."};

uint64_t directoryClusters(uint64_t clusters, uint32_t mspc, uint32_t tcs) {
    return std::max<uint64_t>(1, ceilDiv(clusters * mspc, tcs));
}

// The layout of target k's new volume, from its boot-sector values.
bool layoutTarget(DriveInfo* t, uint32_t tp, const FatVolume& mv, uint64_t F, uint32_t tcs, TargetLayout* L) {
    *L = TargetLayout{};
    L->Tstart = getBaseLBAaddr(t, tp);
    L->TFat1 = L->Tstart + t->s + mv.reserved;
    L->F = F;
    L->tcs = tcs;
    L->base = L->TFat1 + 2 * F;
    L->cluster2 = L->base + mv.rootSectors;
    L->maxCluster = defragHighestCluster(mv, t->allPartitions[tp].sizeLBA, static_cast<uint64_t>(t->s) * t->h, F, tcs);
    return L->maxCluster >= 2;
}

uint64_t allDirectoryClusters(uint32_t mspc, uint32_t tcs) {
    uint64_t A = 0;
    for (int m = 0; m < dirCount; ++m) A += directoryClusters(dirTable[m].clusters, mspc, tcs);
    return A;
}

// What one writer call works on: the master volume, each target's new
// layout and directory clusters, and the subdirectories met so far.
struct DirWriter {
    DriveInfo* m;
    DriveArray* T;
    const WriterStyle* style;
    const FatVariant* fv;
    FatVolume mv;
    int maxK;
    TargetLayout L[kMaxTargets];
    uint64_t A[kMaxTargets];
    uint16_t d;
};

void chain(const DirWriter& W, int k, uint64_t first, uint64_t n) {
    const TargetLayout& L = W.L[k];
    for (uint64_t i = 0; i < n; ++i)
        W.fv->targetEntry(&W.T->tgtDrives[k], L.TFat1, L.F, kFatOpSet, first + i,
                          i + 1 < n ? static_cast<uint32_t>(first + i + 1) : W.fv->endOfChain);
}

DirEntry& targetEntry(int k, int j) { return dirEntries(dirSectorCopies[k])[j]; }

// Each target's layout, its FAT window opened with entries 0 and 1.
int32_t openTargetFats(DirWriter& W, uint32_t tp, const uint64_t F[kMaxTargets], const int32_t tcs[kMaxTargets]) {
    for (int k = 0; k < W.maxK; ++k) {
        if (!targetActive(W.T, k)) continue;
        DriveInfo* t = &W.T->tgtDrives[k];
        TargetLayout& L = W.L[k];
        if (!layoutTarget(t, tp, W.mv, F[k], static_cast<uint32_t>(tcs[k]), &L)) {
            if (!leaves(W.T, k, kErrDataDoesNotFit)) return kErrDataDoesNotFit;
            continue;
        }
        if (W.style->showsFatStarts)
            std::printf("TFat1[%d] = %ld = Tstart[%d] = %ld + slave->tgtDrives[%d].s = %d +   reserved = %d\n", k,
                        static_cast<long>(L.TFat1), k, static_cast<long>(L.Tstart), k, t->s,
                        static_cast<int>(W.mv.reserved));
        W.fv->targetEntry(t, L.TFat1, L.F, kFatOpInit, 0, 0);
        W.fv->targetEntry(t, L.TFat1, L.F, kFatOpSet, 0, W.fv->media0);
        W.fv->targetEntry(t, L.TFat1, L.F, kFatOpSet, 1, W.fv->entry1);
    }
    return kOk;
}

// Each target's directory area cleared; a root directory in
// clusters takes the first of them.
int32_t clearDirectoryAreas(DirWriter& W) {
    const uint32_t mspc = W.mv.spc;
    for (int k = 0; k < W.maxK; ++k) {
        if (!targetActive(W.T, k)) continue;
        TargetLayout& L = W.L[k];
        L.lastDir = 1;
        W.A[k] = allDirectoryClusters(mspc, L.tcs);
        // A root outside the clusters counts as one directory cluster.
        uint64_t clear = W.fv->rootInClusters ? W.A[k] * L.tcs : W.mv.rootSectors + (W.A[k] - 1) * L.tcs;
        if (W.style->namesClearing) {
            status("Clearing Dir. area");
            DBG(dbgFatDefrag, "\nClearing directory area of target %d with zeros dirExtent: %ld rdSectors %d mcs %d\n",
                k, static_cast<long>(clear), static_cast<int>(W.mv.rootSectors), mspc);
        } else {
            DBG(dbgFatDefrag, "\nClearing directory area with zeros");
        }
        blinkLeds(0);
        int32_t rc = writeZeroSectors(static_cast<uint32_t>(W.T->tgtDrives[k].number), L.base, clear);
        if (rc > 0) {
            if (!leaves(W.T, k, rc)) return rc;
            continue;
        }
        L.nextFile = W.A[k] + 2;
        if (W.fv->rootInClusters) {
            uint64_t nr = directoryClusters(dirTable[0].clusters, mspc, L.tcs);
            chain(W, k, 2, nr);
            L.lastDir = nr + 1;
        }
    }
    return kOk;
}

// The master sectors of directory mi, as the walk found them.
int32_t directorySectors(const DirWriter& W, int mi, std::vector<uint64_t>* lbas) {
    const FatVolume& mv = W.mv;
    if (!W.fv->rootInClusters && mi == 0) {
        for (uint64_t r = 0; r < mv.rootSectors; ++r) lbas->push_back(mv.rootStart + r);
        return kOk;
    }
    uint64_t c = dirTable[mi].startCluster;
    for (uint64_t n = 0; n < dirTable[mi].clusters; ++n) {
        if (!clusterInVolume(mv, c)) return kErrOperationFailed;
        for (uint32_t s = 0; s < mv.spc; ++s) lbas->push_back(mv.cluster2 + (c - 2) * mv.spc + s);
        c = W.fv->masterEntry(W.m, c, mv.fat1);
    }
    return kOk;
}

// "." : the directory's own new cluster, which its subdirectories' ".."
// entries take.
void setDotEntry(DirWriter& W, int j) {
    for (int k = 0; k < W.maxK; ++k) {
        if (!targetActive(W.T, k)) continue;
        TargetLayout& L = W.L[k];
        L.current = (L.writePos - W.mv.rootSectors) / L.tcs + 2;
        W.fv->setFirstCluster(targetEntry(k, j), L.current);
    }
}

// "..": the parent's new cluster, in the order the parents were queued.
void setDotDotEntry(DirWriter& W, int j) {
    for (int k = 0; k < W.maxK; ++k) {
        if (!targetActive(W.T, k)) continue;
        uint64_t p = popParent();
        if (W.style->reportsWideParent && p > 0xFFFF) std::printf("ahaa!!!!!  %ld\n", static_cast<long>(p));
        W.fv->setFirstCluster(targetEntry(k, j), p);
    }
}

// A subdirectory: the next directory of the walk, in the clusters after the
// last one given out.
int32_t placeSubdirectory(DirWriter& W, int j) {
    ++W.d;
    if (W.d >= dirCount) return kErrOperationFailed;   // the tree changed under the copy
    for (int k = 0; k < W.maxK; ++k) {
        if (!targetActive(W.T, k)) continue;
        TargetLayout& L = W.L[k];
        pushParent(L.current);
        uint64_t n = directoryClusters(dirTable[W.d].clusters, W.mv.spc, L.tcs);
        if (L.lastDir + n > W.A[k] + 1) return kErrOperationFailed;
        chain(W, k, L.lastDir + 1, n);
        W.fv->setFirstCluster(targetEntry(k, j), L.lastDir + 1);
        L.lastDir += n;
    }
    return kOk;
}

// Targets that cannot take a file of size bytes leave the copy.
int32_t dropFullTargets(DirWriter& W, uint64_t size) {
    for (int k = 0; k < W.maxK; ++k) {
        if (!targetActive(W.T, k)) continue;
        uint64_t n = ceilDiv(size, W.L[k].tcs * 512ull);
        if (W.L[k].nextFile + n - 1 > W.L[k].maxCluster) {
            DBG(dbgFatDefrag, "writetargetdir: target %d is full\n", k + 1);
            if (!leaves(W.T, k, kErrDataDoesNotFit)) return kErrDataDoesNotFit;
        }
    }
    return kOk;
}

void showFileName(const DirEntry& e) {
    char name[13];
    std::memcpy(name, e.name, 8);
    name[8] = '.';
    std::memcpy(name + 9, e.ext, 3);
    name[12] = 0;
    std::snprintf(progressInfo.statusLine, sizeof progressInfo.statusLine, "%s", name);
    reportProgress(&progressInfo);
}

// The file's data: one stream per run of consecutive master clusters, never
// more than the file's own sectors, to each target's next file clusters.
// The chain must end with the file: one that goes on loops or runs into
// another chain.
int32_t streamFile(DirWriter& W, const DirEntry& e, uint64_t size) {
    const FatVolume& mv = W.mv;
    const uint64_t want = ceilDiv(size, 512);
    uint64_t done = 0, c = W.fv->firstCluster(e), steps = 0;
    while (done < want) {
        if (c == 0) DBG(dbgFatDefrag, "%s", W.style->zeroClusterLog);
        if (W.fv->isEnd(static_cast<uint32_t>(c)) || !clusterInVolume(mv, c)) return kErrOperationFailed;
        uint64_t last = c;
        uint64_t next = W.fv->masterEntry(W.m, last, mv.fat1);
        while (next == last + 1 && (last - c + 1) * mv.spc < want - done) {
            last = next;
            next = W.fv->masterEntry(W.m, last, mv.fat1);
        }
        steps += last - c + 1;
        if (steps > mv.maxCluster) return kErrOperationFailed;   // a chain that loops
        uint64_t count = std::min((last - c + 1) * mv.spc, want - done);
        uint64_t tStart[kMaxTargets] = {};
        for (int k = 0; k < W.maxK; ++k)
            if (targetActive(W.T, k)) tStart[k] = W.L[k].cluster2 + (W.L[k].nextFile - 2) * W.L[k].tcs + done;
        int32_t rc = streamItAllTgts(W.m->number, W.T, mv.cluster2 + (c - 2) * mv.spc, tStart, count);
        if (rc) return rc;
        done += count;
        c = next;
    }
    return W.fv->isEnd(static_cast<uint32_t>(c)) ? kOk : kErrOperationFailed;
}

// A file (or an entry treated as one): its data in the next file clusters
// of every target, chained.
int32_t placeFile(DirWriter& W, int j, const DirEntry& e) {
    uint64_t size = getLe32(e.fileSize);
    if (size == 0) {
        for (int k = 0; k < W.maxK; ++k)
            if (targetActive(W.T, k)) W.fv->setFirstCluster(targetEntry(k, j), 0);
        return kOk;
    }
    int32_t rc = dropFullTargets(W, size);
    if (rc) return rc;
    if (W.style->namesEveryFile || std::rand() % 50 == 0) showFileName(e);
    if ((rc = streamFile(W, e, size)) != kOk) return rc;
    for (int k = 0; k < W.maxK; ++k) {
        if (!targetActive(W.T, k)) continue;
        TargetLayout& L = W.L[k];
        uint64_t n = ceilDiv(size, L.tcs * 512ull);
        chain(W, k, L.nextFile, n);
        W.fv->setFirstCluster(targetEntry(k, j), L.nextFile);
        L.nextFile += n;
    }
    return kOk;
}

// One entry of a master directory sector, rewritten in every target's copy.
int32_t placeEntry(DirWriter& W, int j, const DirEntry& e) {
    if (e.attr == kAttrLongName || e.name[0] == kDirDeletedMark) return kOk;
    const bool dir = (e.attr & kAttrDirectory) != 0;
    if (dir && e.name[0] == '.' && e.name[1] == ' ') {
        setDotEntry(W, j);
        return kOk;
    }
    if (dir && e.name[0] == '.' && e.name[1] == '.') {
        setDotDotEntry(W, j);
        return kOk;
    }
    if (dir && e.name[0] != '.') return placeSubdirectory(W, j);
    return placeFile(W, j, e);
}

// One master directory sector: read, rewritten for every target and written
// at each target's write position.
int32_t writeDirectorySector(DirWriter& W, uint64_t lba) {
    updateProgress(1);
    uint8_t sec[512];
    int32_t rc = readSectors(static_cast<uint32_t>(W.m->number), lba, 1, sec);
    if (rc > 0) return rc;
    for (int k = 0; k < W.maxK && k < kMaxTargets; ++k)
        if (targetActive(W.T, k)) std::memcpy(dirSectorCopies[k], sec, 512);
    const DirEntry* e = dirEntries(sec);
    for (int j = 0; j < kDirEntriesPerSector && e[j].name[0] != kDirEndMark; ++j)
        if ((rc = placeEntry(W, j, e[j])) != kOk) return rc;
    // A target whose FAT window failed meanwhile leaves before this write.
    dropFailedTargets(W.T);
    if (int32_t gone = targetsGoneCode(W.T)) return gone;
    for (int k = 0; k < W.maxK; ++k) {
        if (!targetActive(W.T, k)) continue;
        TargetLayout& L = W.L[k];
        rc = writeSectors(static_cast<uint32_t>(W.T->tgtDrives[k].number), L.base + L.writePos, 1,
                          dirSectorCopies[k]);
        if (rc > 0 && !leaves(W.T, k, rc)) return rc;
        ++L.writePos;
    }
    return kOk;
}

// Directory mi of the walk, from a cluster boundary of every target
// (but the root).
int32_t writeDirectory(DirWriter& W, int mi) {
    for (int k = 0; k < W.maxK; ++k) {
        if (!targetActive(W.T, k)) continue;
        TargetLayout& L = W.L[k];
        const uint64_t offset = W.mv.rootSectors;
        if (mi > 0) L.writePos = offset + ceilDiv(L.writePos - offset, L.tcs) * L.tcs;
        L.current = 0;
    }
    if (W.style->logsDirectories)
        DBG(dbgFatDefrag, "m= %d  currentCluster %ld ", mi, static_cast<long>(dirTable[mi].startCluster));
    std::vector<uint64_t> lbas;
    int32_t rc = directorySectors(W, mi, &lbas);
    if (rc) return rc;
    for (uint64_t lba : lbas)
        if ((rc = writeDirectorySector(W, lba)) != kOk) return rc;
    return kOk;
}

int32_t writeTargetDirs(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, const WriterStyle& style,
                        const uint64_t F[kMaxTargets], const int32_t tcs[kMaxTargets]) {
    DirWriter W{};
    W.m = m;
    W.T = T;
    W.style = &style;
    W.fv = style.variant;
    W.maxK = targetPositions(T);
    if (style.logsEntry) DBG(dbgFatDefrag, "in writetargetdir32\n");
    masterDiskCache(m, 0, 1);
    int32_t rc = readFatVolume(m, mp, W.fv->kind, &W.mv);
    if (rc) return rc;
    if ((rc = openTargetFats(W, tp, F, tcs)) != kOk) return rc;
    if ((rc = clearDirectoryAreas(W)) != kOk) return rc;
    parentRead = parentWrite = 0;
    if (style.namesClearing) {
        status("Cloning files");
        DBG(dbgFatDefrag, "Going into tri-loop dirCount : %d\n", dirCount);
    } else {
        DBG(dbgFatDefrag, "entering tri -loop zone\n");
    }
    for (int mi = 0; mi < dirCount; ++mi)
        if ((rc = writeDirectory(W, mi)) != kOk) return rc;
    for (int k = 0; k < W.maxK; ++k)
        if (targetActive(T, k)) W.fv->targetEntry(&T->tgtDrives[k], W.L[k].TFat1, W.L[k].F, kFatOpFlush, 0, 0);
    return kOk;
}

}  // namespace

int32_t writetargetdir16(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, uint32_t /*kind*/,
                         const uint64_t F[kMaxTargets], const int32_t tcs[kMaxTargets]) {
    return writeTargetDirs(m, T, mp, tp, kWriter16, F, tcs);
}

int32_t writetargetdir32(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, uint32_t /*kind*/,
                         const uint64_t F[kMaxTargets], const int32_t tcs[kMaxTargets]) {
    return writeTargetDirs(m, T, mp, tp, kWriter32, F, tcs);
}

// ------------------------------------------------------------ the copy

bool defragDataFits(uint64_t data, uint64_t n, uint32_t masterCs, uint32_t targetCs) {
    const uint64_t need = data + (targetCs != masterCs ? data / 10 : data / 100);
    return targetCs != 0 && need <= n;
}

uint64_t defragFatSize(const FatVariant& fv, uint64_t n, uint32_t tcs) {
    return tcs ? ceilDiv(n, static_cast<uint64_t>(tcs) * fv.perSector) & fv.fatSizeMask : 0;
}

uint64_t defragHighestCluster(const FatVolume& mv, uint64_t n, uint64_t front, uint64_t F, uint32_t tcs) {
    const FatVariant& fv = *mv.variant;
    // The boot sector gives the volume the partition behind its first
    // track: its clusters must make a volume of the copy's kind.
    const uint64_t volume = n - std::min(n, front);
    const uint64_t meta = mv.reserved + 2 * F + mv.rootSectors;
    if (!tcs || !F || volume <= meta || (volume - meta) / tcs < fv.minClusters || (volume - meta) / tcs > fv.maxClusters)
        return 0;
    return std::min({(volume - meta) / tcs + 1, F * fv.perSector - 1, fv.highestCluster});
}

bool defragVolumeHolds(const FatVolume& mv, uint64_t data, uint64_t n, uint64_t front, uint32_t masterCs,
                       uint32_t targetCs) {
    const uint64_t highest = defragHighestCluster(mv, n, front, defragFatSize(*mv.variant, n, targetCs), targetCs);
    // The clusters from 2 on take the data and its margin.
    return highest >= 2 && defragDataFits(data, (highest - 1) * targetCs, masterCs, targetCs);
}

namespace {

// How the copy differs between the variants beyond the volume: when it
// applies, the walk and the writer it runs, and its log texts.
struct DefragStyle {
    bool otherClusterSizeApplies;   // a target cluster size other than the master's calls for this copy
    int32_t (*traverse)(DriveInfo* master, uint32_t mp);
    int32_t (*writer)(DriveInfo* master, DriveArray* targets, uint32_t mp, uint32_t tp, uint32_t kind,
                      const uint64_t fatSizes[kMaxTargets], const int32_t clusterSizes[kMaxTargets]);
    const char* masterFatLog;
    const char* targetFatLog;
};
const DefragStyle kDefragStyles[2] = {
    {true, traverseFat16, writetargetdir16, "\nMaster sectors per FAT %ld\n", "Target %d sectors per FAT %ld\n"},
    {false, traverseFat32, writetargetdir32, "\nFAT32 - Master sectors per FAT %ld\n",
     "FAT32 Target %d sectors per FAT %ld\n"},
};

// What the copy works from, per target position.
struct DefragPlan {
    const FatVariant* fv;
    const DefragStyle* style;
    int maxK;
    int32_t tcs[kMaxTargets];
    uint32_t tcsM;   // the table's cluster size for the master partition
    uint64_t Tstart[kMaxTargets];
    uint64_t F[kMaxTargets];
    FatVolume mv;
};

// The targets' cluster sizes; false when the copy does not apply.
bool defragApplies(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, DefragPlan* P) {
    P->tcsM = P->fv->clusterSize(m->allPartitions[mp].sizeLBA);
    bool differs = false;
    for (int k = 0; k < P->maxK; ++k) {
        if (!targetActive(T, k)) continue;
        P->tcs[k] = static_cast<int32_t>(P->fv->clusterSize(T->tgtDrives[k].allPartitions[tp].sizeLBA));
        differs = differs || static_cast<uint32_t>(P->tcs[k]) != P->tcsM;
    }
    return m->prop[mp].copyKind == P->fv->defragKind || (P->style->otherClusterSizeApplies && differs);
}

// The data and a margin, and a cluster size, for every target.
int32_t checkDataFits(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, const DefragPlan& P) {
    const uint64_t D = m->prop[mp].data;
    for (int k = 0; k < P.maxK; ++k) {
        if (!targetActive(T, k)) continue;
        uint64_t Tk = T->tgtDrives[k].allPartitions[tp].sizeLBA;
        if (!defragDataFits(D, Tk, P.tcsM, static_cast<uint32_t>(P.tcs[k]))) {
            DBG(dbgFatDefrag, "CLEVPLUS data : %ld, sizelba : %ld\n", static_cast<long>(D), static_cast<long>(Tk));
            if (!leaves(T, k, kErrDataDoesNotFit)) return kErrDataDoesNotFit;
        }
    }
    return kOk;
}

// The walk comes first: it only reads, and it tells whether every target
// can take the tree before any target is written.
int32_t walkAndCheckTargets(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, const DefragPlan& P) {
    status("Traversing volume");
    walkNeed = WalkNeed{};
    for (int k = 0; k < P.maxK; ++k)
        if (targetActive(T, k)) walkNeed.tcs[k] = static_cast<uint32_t>(P.tcs[k]);
    int32_t rc = P.style->traverse(m, mp);
    if (rc) return rc;
    for (int k = 0; k < P.maxK; ++k) {
        if (!targetActive(T, k)) continue;
        const uint32_t tcs = static_cast<uint32_t>(P.tcs[k]);
        TargetLayout L;
        bool fits = layoutTarget(&T->tgtDrives[k], tp, walkVolume, P.F[k], tcs, &L);
        if (fits && allDirectoryClusters(walkVolume.spc, tcs) + 1 + walkNeed.fileClusters[k] > L.maxCluster) {
            DBG(dbgFatDefrag, "CLEVPLUS data : %ld, sizelba : %ld\n", static_cast<long>(m->prop[mp].data),
                static_cast<long>(T->tgtDrives[k].allPartitions[tp].sizeLBA));
            fits = false;
        }
        if (!fits && !leaves(T, k, kErrDataDoesNotFit)) return kErrDataDoesNotFit;
    }
    return kOk;
}

// New boot sectors, each target's cluster size and FAT size, the
// root (where it is in clusters) at cluster 2.
int32_t writeDefragBoots(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, DefragPlan* P) {
    // The walk used the shared buffers: the master boot sector is read
    // again (it was read without fault a moment ago).
    readFatVolume(m, mp, P->mv.kind, &P->mv);
    uint8_t masterBoot[512];
    std::memcpy(masterBoot, bootBuf, 512);
    const uint32_t masterHidden = getLe32(fatBoot(sectorBuf)->hiddenSectors);
    for (int k = 0; k < P->maxK; ++k) {
        if (!targetActive(T, k)) continue;
        DriveInfo* t = &T->tgtDrives[k];
        uint64_t Tk = t->allPartitions[tp].sizeLBA;
        DBG(dbgFatDefrag, P->style->masterFatLog, static_cast<long>(P->mv.fatSize));
        patchTargetBoot(masterBoot, *P->fv, t, targetHiddenSectors(m, mp, masterHidden, t, tp),
                        {.spc = static_cast<uint32_t>(P->tcs[k]),
                         .rootCluster = 2,
                         .fatSize = P->F[k],
                         .totalSectors = Tk - static_cast<uint64_t>(t->s) * t->h});
        DBG(dbgFatDefrag, P->style->targetFatLog, k, static_cast<long>(P->F[k]));
        if (int32_t rc = writeTargetBoot(m, P->mv, T, k, P->Tstart[k] + t->s, dbgFatDefrag); rc != kOk) return rc;
    }
    return kOk;
}

// Both FATs of every target cleared.
int32_t clearTargetFats(DriveArray* T, const DefragPlan& P) {
    DBG(dbgFatDefrag, "\nClearing FATs with zeros");
    for (int fatNo = 0; fatNo < 2; ++fatNo) {
        status(fatNo ? "Clearing second FAT" : "Clearing first FAT", false);
        for (int k = 0; k < P.maxK; ++k) {
            if (!targetActive(T, k) || !P.F[k]) continue;
            DriveInfo* t = &T->tgtDrives[k];
            blinkLeds(0);
            int32_t rc = writeZeroSectors(static_cast<uint32_t>(t->number),
                                          P.Tstart[k] + t->s + P.mv.reserved + fatNo * P.F[k], P.F[k]);
            if (rc > 0 && !leaves(T, k, rc)) return rc;
        }
        DBG(dbgFatDefrag, fatNo ? "FAT2------done\n" : "FAT1------done\n");
    }
    return kOk;
}

}  // namespace

int32_t cloneCleverFile(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, uint32_t kind) {
    DefragPlan P{};
    P.fv = &fatVariant(kind);
    P.style = &kDefragStyles[P.fv->index];
    P.maxK = targetPositions(T);
    if (!defragApplies(m, T, mp, tp, &P)) return kErrNoClusterChange;

    DBG(dbgFatDefrag, "\nGoing to CleverFile mode\n");
    uint64_t Mstart = partitionStarts(m, mp, T, tp, P.Tstart);
    DBG(dbgFatDefrag, "\nMstart=%ld, Tstart1=%ld, Tstart2=%ld\n", static_cast<long>(Mstart),
        static_cast<long>(P.Tstart[0]), static_cast<long>(P.Tstart[1]));
    int32_t rc = checkDataFits(m, T, mp, tp, P);
    if (rc) return rc;
    if ((rc = readFatVolume(m, mp, kind, &P.mv)) != kOk) return rc;
    for (int k = 0; k < P.maxK; ++k) {
        if (!targetActive(T, k)) continue;
        P.F[k] = defragFatSize(*P.fv, T->tgtDrives[k].allPartitions[tp].sizeLBA, static_cast<uint32_t>(P.tcs[k]));
    }
    if ((rc = walkAndCheckTargets(m, T, mp, tp, P)) != kOk) return rc;
    if ((rc = writeDefragBoots(m, T, mp, tp, &P)) != kOk) return rc;
    if ((rc = clearTargetFats(T, P)) != kOk) return rc;

    status("Cloning files", false);
    if ((rc = P.style->writer(m, T, mp, tp, kind, P.F, P.tcs)) != kOk) return rc;
    dropResult(fixBootsectDosAll(*P.fv, T, tp),
               "BOOTSECT.DOS is adapted where it can be read; the volume is whole without it");
    DBG(dbgFatDefrag, "\nMaster Cache hits: %ld misses:%ld\n", static_cast<long>(masterCacheHits),
        static_cast<long>(masterCacheMisses));
    DBG(dbgFatDefrag, "\nTarget Cache hits: %ld misses:%ld\n", static_cast<long>(tgtFatCacheHits),
        static_cast<long>(tgtFatCacheMisses));
    return kOk;
}

}  // namespace quendral
