// The cluster-keeping FAT copy: every target keeps the master's cluster
// size and cluster numbers, gets FATs sized for its own partition, and
// receives the data area in runs that follow the used FAT sectors.
#include <algorithm>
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
#include "startup/errors.h"
#include "startup/progress_sink.h"

namespace quendral {

namespace {

struct FatRun {
    uint64_t first;   // first FAT sector of the run
    uint64_t count;   // used FAT sectors in it
};

void status(const char* text) {
    std::snprintf(progressInfo.statusLine, sizeof progressInfo.statusLine, "%s\x03", text);
    reportProgress(&progressInfo);
}


int activeCount(const DriveArray* t) {
    int n = 0;
    for (int k = 0; k < t->maxTgts && k < kMaxTargets; ++k) n += targetActive(t, k);
    return n;
}

}  // namespace

int32_t partFAT(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp, uint32_t kind) {
    int32_t rc = cloneCleverFile(m, T, mp, tp, kind);
    if (rc != kErrNoClusterChange) return rc;

    const bool fat32 = kind == kCopyFat32;
    const uint64_t E = fat32 ? kFat32PerSector : kFat16PerSector;
    const int maxK = std::min<int>(T->maxTgts, kMaxTargets);
    uint64_t Mstart = getBaseLBAaddr(m, mp);
    uint64_t Tstart[kMaxTargets] = {};
    for (int k = 0; k < maxK; ++k)
        if (targetActive(T, k)) Tstart[k] = getBaseLBAaddr(&T->tgtDrives[k], tp);
    DBG(dbgCopy, "\nMstart=%ld, T1start=%ld, T2start=%ld\n", static_cast<long>(Mstart), static_cast<long>(Tstart[0]),
        static_cast<long>(Tstart[1]));
    if (pollCopyKeys()) return kErrAborted;

    // The master volume is checked before anything is written: without a
    // cluster size, or with FATs outside its partition, nothing can be
    // copied by cluster numbers.
    FatVolume mv;
    rc = readFatVolume(m, mp, kind, &mv);
    if (rc == kErrInvalidMbr && fatBoot(sectorBuf)->sectorsPerCluster == 0) DBG(dbgCopy, "Fatal error: mcs is 0 !\n");
    if (rc) return rc;
    if (activeCount(T) == 0) {
        DBG(dbgCopy, "Fatal error: mcs is 0 !\n");
        return kErrInvalidMbr;
    }
    const uint32_t mcs = mv.spc;
    const uint64_t R = mv.reserved;
    const uint64_t res = R;
    uint8_t masterBoot[512];
    std::memcpy(masterBoot, bootBuf, 512);
    const uint32_t masterHidden = getLe32(fatBoot(sectorBuf)->hiddenSectors);

    // Each target's FAT size, and the highest cluster its volume holds.
    uint64_t newF[kMaxTargets] = {};
    uint64_t capacity = UINT64_MAX;
    uint64_t minTspf = 9999999, maxTspf = 0;
    for (int k = 0; k < maxK; ++k) {
        if (!targetActive(T, k)) continue;
        uint64_t Tk = T->tgtDrives[k].allPartitions[tp].sizeLBA;
        uint64_t meta;
        if (!fat32) {
            uint64_t RD = (static_cast<uint64_t>(mv.rootEntries) * 32 + 511) / 512;
            uint64_t D = 256ull * mcs + mv.numFats;
            newF[k] = Tk > R + RD ? ((Tk - R - RD + D - 1) / D) & 0xFFFF : 0;
            meta = R + RD + 2 * newF[k];
        } else {
            uint64_t D = (256ull * mcs + mv.numFats) / 2;
            newF[k] = Tk > R ? (Tk - R + D - 1) / D : 0;
            meta = R + 2 * newF[k];
        }
        if (newF[k] == 0 || meta >= Tk || (Tk - meta) / mcs < minClusters(fat32)) {
            DBG(dbgCopy, "partFAT: target %d partition of %lu sectors holds no volume\n", k + 1,
                static_cast<unsigned long>(Tk));
            // That target leaves the copy; the others are copied.
            dropTarget(T, k, kErrDataDoesNotFit);
            if (activeCount(T) == 0) return kErrDataDoesNotFit;
            continue;
        }
        capacity = std::min({capacity, (Tk - meta) / mcs + 1, newF[k] * E - 1});
        minTspf = std::min(minTspf, newF[k]);
        maxTspf = std::max(maxTspf, newF[k]);
    }
    DBG(dbgCopy, "minTspf %ld maxTspf %ld\n", static_cast<long>(minTspf), static_cast<long>(maxTspf));

    uint64_t L = m->prop[mp].extent / (E * mcs);
    L = std::clamp<uint64_t>(L, 1, mv.fatSize);
    DBG(dbgCopy, "Last FAT sector with data %ld master->prop[%d].extent %ld\n", static_cast<long>(L), mp,
        static_cast<long>(m->prop[mp].extent));

    // The used FAT sectors, in runs, and the highest cluster in use.
    std::vector<FatRun> runs;
    uint64_t lastUsed = 0;
    {
        uint8_t sec[512];
        for (uint64_t k = 0; k < L; ++k) {
            if (k % 10 == 0) blinkLeds(0);
            rc = readSectors(static_cast<uint32_t>(m->number), mv.fat1 + k, 1, sec);
            if (rc) return rc;
            bool used = false;
            for (uint64_t e = 0; e < E; ++e) {
                uint32_t v = fat32 ? getLe32(sec + e * 4) & kFat32EntryMask : getLe16(sec + e * 2);
                if (v && k * E + e >= 2) lastUsed = k * E + e;
                used = used || v;
            }
            if (!used) continue;
            if (!runs.empty() && runs.back().first + runs.back().count == k)
                ++runs.back().count;
            else
                runs.push_back({k, 1});
        }
    }
    if (L > minTspf || lastUsed > capacity) {
        DBG(dbgCopy, "Oops, not enough space to fit data, going to defrag\n");
        m->prop[mp].copyKind = fat32 ? kCopyFat32Defrag : kCopyFat16Defrag;
        return cloneCleverFile(m, T, mp, tp, kind);
    }

    // New boot sectors (and the FAT32 reserved sectors that go with them).
    for (int k = 0; k < maxK; ++k) {
        if (!targetActive(T, k)) continue;
        DriveInfo* t = &T->tgtDrives[k];
        uint64_t Tk = t->allPartitions[tp].sizeLBA;
        std::memcpy(bootBuf, masterBoot, 512);
        expandBPB(bootBuf, sectorBuf, fat32 ? kTypeFat32 : kTypeFat16);
        FatBootCommon* b = fatBoot(sectorBuf);
        if (!fat32) {
            putLe16(b->fatSize16, static_cast<uint16_t>(newF[k]));
        } else {
            DBG(dbgCopy, "\nslave->tgtDrives[%d].allParititons[%d].sizeLBA = %ld\n", k, tp, static_cast<long>(Tk));
            DBG(dbgCopy, "\nfat32BPB->clustersize %d\n", mcs);
            putLe32(fat32Tail(sectorBuf)->fatSize32, static_cast<uint32_t>(newF[k]));
        }
        // The volume fills the partition: the 16-bit count gives way to
        // the 32-bit one, which would otherwise be ignored.
        putLe16(b->totalSectors16, 0);
        putLe32(b->totalSectors32, static_cast<uint32_t>(Tk));
        putLe16(b->numHeads, t->h);
        putLe32(b->hiddenSectors, targetHiddenSectors(m, mp, masterHidden, t, tp));
        DBG(dbgCopy, "\nMaster sectors per FAT %ld\n", static_cast<long>(mv.fatSize));
        DBG(dbgCopy, "Target %d sectors per FAT %ld\n", k, static_cast<long>(newF[k]));
        if (pollCopyKeys()) return kErrAborted;
        condenseBPB(sectorBuf, bootBuf, fat32 ? kTypeFat32 : kTypeFat16);
        uint64_t tb = Tstart[k] + t->s;
        writeTargetSectors(T, k, tb, 1, bootBuf);
        if (fat32) {
            uint8_t sec[512];
            writeTargetSectors(T, k, tb + kBackupBootSector, 1, bootBuf);
            if (int32_t rc = readSectors(static_cast<uint32_t>(m->number), mv.boot + kFsInfoSector, 1, sec); rc != kOk) return rc;
            auto* fs = reinterpret_cast<FsInfoSector*>(sec);
            DBG(dbgCopy, "\nread free clusters on master: %ld", static_cast<long>(getLe32(fs->freeCount)));
            putLe32(fs->freeCount, kFreeCountUnknown);
            DBG(dbgCopy, "\nComputed free clusters on target: %ld", static_cast<long>(getLe32(fs->freeCount)));
            writeTargetSectors(T, k, tb + kFsInfoSector, 1, sec);
            writeTargetSectors(T, k, tb + kBackupFsInfo, 1, sec);
            if (int32_t rc = readSectors(static_cast<uint32_t>(m->number), mv.boot + kThirdBootSector, 1, sec); rc != kOk) return rc;
            writeTargetSectors(T, k, tb + kThirdBootSector, 1, sec);
            writeTargetSectors(T, k, tb + kBackupThirdBoot, 1, sec);
            if (int32_t rc = readSectors(static_cast<uint32_t>(m->number), mv.boot + kExtraBootCode, 1, sec); rc != kOk) return rc;
            if (R > kExtraBootCode) writeTargetSectors(T, k, tb + kExtraBootCode, 1, sec);
        }
    }

    status("Copying first FAT");
    // FAT32 zero source: a stretch of the master's FAT1 behind the last used
    // sector, which reads as zeros. Without one the zeros are written to
    // each target directly; the master is never written.
    const bool zeroInFat = fat32 && mv.fatSize >= L + 2 + 256;
    const uint64_t zeroSource = mv.fat1 + 2 + L;

    const uint64_t nFat = std::min(mv.fatSize, minTspf);
    sectorsToCopy = totalData + 2 * nFat;
    uint64_t streamStart[kMaxTargets] = {};
    for (int k = 0; k < maxK; ++k) {
        streamStart[k] = Tstart[k] + T->tgtDrives[k].s + res;
        DBG(dbgCopy, "Tstart[%d] = %lu\n", k, static_cast<unsigned long>(Tstart[k]));
        DBG(dbgCopy, "slave->tgtDrives[%d].s = %d\n", k, T->tgtDrives[k].s);
        DBG(dbgCopy, "parType = %d\n", kind);
        DBG(dbgCopy, "resSectors = %d\n", static_cast<int>(fat32 ? R : 0));
        DBG(dbgCopy, "streamStart[%d] = %lu\n", k, static_cast<unsigned long>(streamStart[k]));
    }

    // Both FATs: the master's FAT1 up to the smallest target FAT, then zeros
    // up to each target's own FAT size.
    for (int fatNo = 0; fatNo < 2; ++fatNo) {
        if (fatNo == 1) status("Copying second FAT");
        for (int k = 0; k < maxK; ++k) streamStart[k] = Tstart[k] + T->tgtDrives[k].s + res + fatNo * newF[k];
        rc = streamItAllTgts(m->number, T, mv.fat1, streamStart, nFat);
        if (rc) return rc;
        DBG(dbgCopy, fatNo ? "\nappending FAT2 with zeros" : "\nappending FAT1 with zeros");
        for (int k = 0; k < maxK; ++k) {
            if (!targetActive(T, k) || newF[k] <= nFat) continue;
            DriveInfo* t = &T->tgtDrives[k];
            uint64_t n = newF[k] - nFat;
            uint64_t at = Tstart[k] + t->s + res + fatNo * newF[k] + nFat;
            sectorsToCopy += n;
            if (!zeroInFat) {
                blinkLeds(0);
                rc = writeZeroSectors(static_cast<uint32_t>(t->number), at, n);
                if (rc > 0) {
                    dropTarget(T, k, rc);
                    if (activeCount(T) == 0) return rc;
                }
                continue;
            }
            uint8_t savedMask = T->tgtMask;
            for (uint64_t off = 0; off < n; off += 256) {
                uint64_t piece = std::min<uint64_t>(256, n - off);
                T->tgtMask = drvBit[k];
                uint64_t one[kMaxTargets] = {};
                one[k] = at + off;
                rc = streamItAllTgts(m->number, T, zeroSource, one, piece);
                T->tgtMask = savedMask;
                if (rc) return rc;
            }
        }
        DBG(dbgCopy, fatNo ? "------done appending FAT2 with zeros\n" : "------done appending FAT1 with zeros\n");
    }

    // The data area, run by run, to the same cluster positions.
    status("Copying data");
    for (const FatRun& run : runs) {
        uint64_t first = std::max<uint64_t>(2, run.first * E);
        uint64_t last = std::min({(run.first + run.count) * E - 1, mv.maxCluster, capacity});
        if (last < first) continue;
        uint64_t mFrom = mv.cluster2 + (first - 2) * mcs;
        uint64_t size = (last - first + 1) * mcs;
        uint64_t lead = 0;   // the FAT16 root directory travels with the first run
        if (!fat32 && run.first == 0) lead = mv.rootSectors;
        for (int k = 0; k < maxK; ++k) {
            uint64_t tCluster2 = Tstart[k] + T->tgtDrives[k].s + R + 2 * newF[k] + mv.rootSectors;
            streamStart[k] = tCluster2 + (first - 2) * mcs - lead;
        }
        rc = streamItAllTgts(m->number, T, mFrom - lead, streamStart, size + lead);
        if (rc) return rc;
    }
    if (!fat32 && (runs.empty() || runs.front().first != 0)) {
        // No run began at the FAT's start: the root directory on its own.
        for (int k = 0; k < maxK; ++k) streamStart[k] = Tstart[k] + T->tgtDrives[k].s + R + 2 * newF[k];
        rc = streamItAllTgts(m->number, T, mv.rootStart, streamStart, mv.rootSectors);
        if (rc) return rc;
    }

    if (!fat32 && tp < 4) {
        rc = kOk;
        for (int k = 0; k < maxK; ++k)
            if (targetActive(T, k)) rc = fixBootsectDos(&T->tgtDrives[k], static_cast<int32_t>(tp), "BOOTSECT.DOS");
        return rc;
    }
    return kOk;
}

}  // namespace quendral
