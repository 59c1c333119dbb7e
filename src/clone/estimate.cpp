/*
 * Works out how many sectors a copy has to move and leaves the figure in the progress globals.
 * estimateLoad calls calculateTotalLoad, which walks the partition entries and fills data and
 * extent of each counted prop record from its FAT, through calcNTFSLoad or from the partition's
 * size. The entries, copyKind and, unless allFlag is set, the selection must be in place first.
 * The first partition that fails ends the walk with its code. The FAT pass also checks the cluster
 * chains and notes a free run for each partition.
 */
#include "clone/estimate.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "stream/progress.h"
#include "drive/sector.h"
#include "fat/fat.h"
#include "ntfs/ntfs.h"
#include "ondisk/fat_layout.h"
#include "panel/cpld.h"
#include "partition/partition.h"
#include "base/debug.h"
#include "base/errors.h"
#include "base/progress_sink.h"

namespace quendral {

// Indexed like drive->prop. calcFatLoad overwrites an entry only when its measurement completes,
// so older values stay until resetEstimateState clears them.
uint64_t freeRunCluster[kMaxPartitions];

void resetEstimateState() {
    for (auto& f : freeRunCluster) f = 0;
}

const char* partitionTypeName(uint8_t type) {
    switch (type) {
        case 0x06:
        case 0x0E: return "FAT16";
        case 0x0B:
        case 0x0C: return "FAT32";
        case 0x07: return "NTFS";
        case 0x27: return "Hidden NTFS";
        case 0x12: return "CQ";
        case 0x82: return "SWAP";
        case 0x83: return "LINUX";
        case 0x84: return "HIBER";
        case 0xA0: return "PH";
        default: return "???";
    }
}

// With allFlag set the selection is ignored; extended entries are left out because they only
// contain logical partitions, whose sectors would be counted twice.
static bool counts(const DriveInfo* drive, int i, uint8_t allFlag) {
    uint8_t type = drive->allPartitions[i].type;
    if (allFlag) return type != 0 && !isExtendedType(type);
    return drive->prop[i].selected != 0;
}

// *total is written only on success, but records measured before a failure keep their new figures.
int32_t calculateTotalLoad(DriveInfo* drive, uint64_t* total, uint8_t allFlag) {
    DBG(dbgCopy, "calculateTotalLoad: In");
    uint64_t sum = 0;
    uint8_t n = 0;
    for (int i = 0; i < drive->partitionIndex && i < kMaxPartitions; ++i) {
        if (!counts(drive, i, allFlag)) continue;
        ++n;
        std::snprintf(progressInfo.infoLine, sizeof progressInfo.infoLine, "%2d)%s  %s", n, drive->prop[i].label,
                      partitionTypeName(drive->allPartitions[i].type));
        reportProgress(&progressInfo);
        // A reference, because calcFatLoad may rewrite this same record, copyKind included, before
        // data is added to the sum.
        PartitionProp& p = drive->prop[i];
        int32_t rc = kOk;
        switch (p.copyKind) {
            case kCopyFat16:
            case kCopyFat16Defrag:
            case kCopyFat16To32: rc = calcFatLoad(drive, i, kCopyFat16); break;
            case kCopyFat32:
            case kCopyFat32Defrag: rc = calcFatLoad(drive, i, kCopyFat32); break;
            case kCopyNtfs:
                rc = calcNTFSLoad(drive, i);
                if (rc) DBG(dbgCopy, "calculateTotalLoad: calcNTFSLoad Failed");
                break;
            // Nothing is measured here, so data and extent are equal.
            default: p.data = p.extent = drive->allPartitions[i].sizeLBA + 63; break;
        }
        if (rc) return rc;
        sum += p.data;
        DBG(dbgCopy, "calculateTotalLoad: totalLoad = %ld\n", static_cast<long>(sum));
    }
    progressInfo.infoLine[0] = 0;
    reportProgress(&progressInfo);
    *total = sum;
    return kOk;
}

int32_t estimateLoad(DriveInfo* drive, uint8_t allFlag, uint64_t* out) {
    // On failure sectorsToCopy keeps its previous value and is still handed out, so *out counts
    // only when the result is 0.
    int32_t rc = calculateTotalLoad(drive, &sectorsToCopy, allFlag);
    totalData = sectorsToCopy;
    *out = sectorsToCopy;
    DBG(dbgCopy, "estimateLoad: totalData = %ld\n", static_cast<long>(totalData));
    return rc;
}

int32_t calcFatLoad(DriveInfo* drive, int32_t i, uint8_t fileSystem) {
    if (pollCopyKeys()) return kErrAborted;
    // A boot sector that does not describe a volume in its partition (no
    // cluster size, a FAT beyond the partition) cannot be measured, and
    // no copy could take it either.
    FatVolume v;
    int32_t rc = measureFatVolume(drive, static_cast<uint32_t>(i), fileSystem, &v);
    if (rc) return rc;
    if (v.numFats == 1) {
        // The FAT copies lay out two FATs: a volume with one is copied
        // sector by sector and keeps its size.
        PartitionProp& p = drive->prop[i];
        // The new copyKind outlasts the estimate: a repeated one takes the default case of
        // calculateTotalLoad and gets the same figure.
        p.copyKind = kCopyRawAsIs;
        p.scalable = 0;
        p.data = p.extent = drive->allPartitions[i].sizeLBA + 63;
        DBG(dbgCopy, "calcFatLoad: partition %d has one FAT, copied as it is\n", i + 1);
        return kOk;
    }
    const uint64_t E = v.variant->perSector;
    DBG(dbgCopy, "Sectors per fat %lu\n", static_cast<unsigned long>(v.fatSize));

    // With 8 sectors per cluster runLength is 32. If entry 99 is the last one in use, candidate
    // becomes 100, entries 100 to 131 count remaining down to 0, and the free entry 132 confirms
    // the run. Both values carry over from one FAT sector to the next.
    const uint64_t runLength = 256 / v.spc;
    uint64_t run = 0, remaining = runLength, candidate = 0, used = 0, lastUsed = 0;
    bool found = false;
    uint8_t sec[512];
    // Every copy relies on the chains (or copies them as they are onto a
    // volume of another size): they are checked here, before anything is
    // written, from the entries this pass reads anyway.
    std::vector<uint32_t> entries(v.maxCluster + 1, 0);
    for (uint64_t k = 0; k < v.fatSize; ++k) {
        if (k % 10 == 0) blinkLeds(0);
        if (pollCopyKeys()) return kErrAborted;
        if (readSectors(static_cast<uint32_t>(drive->number), v.fat1 + k, 1, sec) != kOk) return kErrMasterRead;
        // The last FAT sector can hold slots past the last cluster, which must not be written
        // beyond the vector.
        for (uint64_t e = 0; e < E && k * E + e <= v.maxCluster; ++e) entries[k * E + e] = v.variant->entryAt(sec, e);
        if (!found) {
            for (uint64_t e = 0; e < E; ++e) {
                uint32_t val = v.variant->entryAt(sec, e);
                if (val) {
                    candidate = k * E + e + 1;
                    remaining = runLength;
                } else if (remaining == 0) {
                    found = true;
                    run = candidate;
                    DBG(dbgCopy, "%d free clusters found at cluster # %ld\n", static_cast<int>(runLength),
                        static_cast<long>(candidate));
                    break;
                } else {
                    --remaining;
                }
            }
            // Without a long enough run, the result is the cluster after the last entry in use.
            if (!found) run = candidate;
        }
        bool any = false;
        for (int w = 0; w < 512 && !any; ++w) any = sec[w] != 0;
        if (any) {
            // One nonzero byte counts the whole FAT sector, so data is rounded up to E clusters.
            used += E;
            lastUsed = (k + 1) * E;
        }
    }
    if (!fatChainsSound(v, entries)) {
        DBG(dbgCopy, "calcFatLoad: the FAT of partition %d holds chains that loop, cross or leave the volume\n",
            i + 1);
        return kErrDamagedVolume;
    }
    // Stored only once the chains have passed, so a damaged volume leaves the earlier figures
    // untouched.
    freeRunCluster[i] = run;
    // With E 128, 8 sectors per cluster and only FAT sectors 0 and 5 in use, data is 256 * 8 =
    // 2048 sectors, while extent, which includes the gap, is 768 * 8 = 6144.
    drive->prop[i].data = used * v.spc;
    drive->prop[i].extent = lastUsed * v.spc;
    DBG(dbgCopy, "Last FAT sector with data : %ld\n", static_cast<long>((drive->prop[i].extent / 256) / v.spc));
    double gib = static_cast<double>(drive->prop[i].data) / 2097152.0;
    if (gib > 1.0)
        std::snprintf(lineBuf, sizeof lineBuf, "Total data size : %4.1f GB\n", gib);
    else
        std::snprintf(lineBuf, sizeof lineBuf, "Total data size : %3d MB\n",
                      static_cast<int>(drive->prop[i].data / 2048));
    DBG(dbgCopy, "%s", lineBuf);
    return kOk;
}

}  // namespace quendral
