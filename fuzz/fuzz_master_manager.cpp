// Feeds random target tables to the Master Manager build: one master
// partition (its type, size, data and copy kind picked by the input) is
// added to the target behind its partitions, or replaces the entry the
// input names. A refused change must leave the target as it was; an
// accepted one must read back as a valid chain in which every partition the
// target had keeps its place and the new one overlaps none of them, lies
// inside the target and below the 32-bit limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "discovery/devnodes.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "partition/partition.h"
#include "partition/table_format.h"
#include "startup/entry.h"
#include "startup/records.h"

#include "memory_disks.h"
#include "support/tool_support.h"

using namespace quendral;
using tool::bringUp;
using fuzz::fileSize;
using fuzz::memoryDisk;

namespace {

constexpr size_t kHeader = 16;
constexpr uint8_t kMasterTypes[] = {kTypeFat32, kTypeFat32Lba, kTypeFat16, kTypeNtfs, kTypeLinux};
constexpr uint8_t kKinds[] = {kCopyFat32, kCopyFat16, kCopyNtfs, kCopyFat16To32, kCopyRawAsIs, kCopyFat32Defrag};

std::vector<uint8_t> contents(int fd, size_t n) {
    std::vector<uint8_t> out(n);
    if (n && ::pread(fd, out.data(), n, 0) != static_cast<ssize_t>(n)) std::abort();
    return out;
}

struct Span {
    uint64_t first, size;
    uint8_t type;
};

// The real partitions of a record, by entry index, at their absolute sectors.
std::vector<Span> spans(const DriveInfo& d) {
    std::vector<Span> out(kMaxPartitions, Span{0, 0, 0});
    for (int i = 0; i < d.partitionIndex && i < kMaxPartitions; ++i) {
        const PartitionEntry& e = d.allPartitions[i];
        if (e.type == kTypeEmpty || isExtendedType(e.type)) continue;
        out[i] = {getBaseLBAaddr(&d, static_cast<uint32_t>(i)) + d.s, e.sizeLBA, e.type};
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const uint8_t heads = data[0] ? data[0] : 255;
    const uint8_t lbaMode = data[1] & 7;
    const uint64_t claimed = getLe32(data + 2) & 0x3FFFFFF;   // at most 32 GiB of sparse target
    const uint8_t mtype = kMasterTypes[data[6] % sizeof kMasterTypes];
    const uint8_t kind = kKinds[data[7] % sizeof kKinds];
    const uint64_t msize = (getLe32(data + 8) & 0xFFFFFF) + 1;
    const uint64_t mdata = getLe16(data + 12) * 64ull;
    const uint8_t destination = data[14];   // 0xFF: add, else the entry to replace
    const uint8_t* image = data + kHeader;
    const size_t imageBytes = size - kHeader;
    const uint64_t targetSectors = imageBytes / 512 > claimed ? imageBytes / 512 : claimed;
    if (targetSectors == 0) return 0;

    numTargets = 1;
    numDrives = 2;
    initSectorSizes();
    uint8_t mbr[512] = {};
    PartitionEntry source{};
    source.type = mtype;
    source.startLBA = 63;
    source.sizeLBA = msize;
    encodeEntry(mbr, 0, source);
    setTableSignature(mbr);
    vnode[0].fd = memoryDisk(mbr, sizeof mbr, (63 + msize) * 512);
    vnode[1].fd = memoryDisk(image, imageBytes, targetSectors * 512);
    driveSlot[0] = {0, 0};
    driveSlot[1] = {0, 1};

    bringUp(&master, 0, 63 + msize, 255);
    if (analyzePartitions(&master) != 0) std::abort();
    master.prop[0].selected = 1;
    master.prop[0].copyKind = kind;
    master.prop[0].data = mdata;
    master.prop[0].extent = mdata * 2 < msize ? mdata * 2 : msize;

    DriveArray& targets = tgtDriveArray;
    targets.maxTgts = 1;
    targets.tgtMask = 1;
    DriveInfo& t = targets.tgtDrives[0];
    bringUp(&t, 1, targetSectors, heads);
    const int32_t read = analyzePartitions(&t);
    if (read != 0) {
        // The destination list adds only to a target whose table is not
        // there at all.
        if (t.partitionIndex > 0) {
            close(vnode[0].fd);
            close(vnode[1].fd);
            vnode[0].fd = vnode[1].fd = -1;
            return 0;
        }
        std::memset(t.allPartitions, 0, sizeof t.allPartitions);
    }
    bool blank = true;
    for (int k = 0; k < t.partitionIndex; ++k) blank &= t.allPartitions[k].type == kTypeEmpty;
    if (blank) t.partitionIndex = 0;
    const DriveInfo before = t;
    const std::vector<Span> old = spans(t);
    const int tslot = destination == 0xFF || destination >= t.partitionIndex ? t.partitionIndex : destination;
    t.prop[tslot < kMaxPartitions ? tslot : 0].selected = 1;
    std::memset(master.partMapping, 0, sizeof master.partMapping);
    master.partMapping[0][0] = 1;
    master.partMapping[1][0] = static_cast<uint8_t>(tslot + 1);
    RixSet = RixSetRecord{};
    RixSet.CloneMode = cmMASTERMANAGER;
    RixSet.LBAMode = lbaMode;
    const std::vector<uint8_t> image0 = contents(vnode[1].fd, imageBytes);
    const uint64_t bytes0 = fileSize(vnode[1].fd);

    const uint64_t offered = mmgrFreeSectors(&before, lbaMode);
    const int32_t rc = processPartitionsAllTgts(&master, &targets, &RixSet);
    if (fileSize(vnode[1].fd) != bytes0) std::abort();   // nothing written past the end
    if (rc != 0) {
        if (contents(vnode[1].fd, imageBytes) != image0) std::abort();   // a refusal writes nothing
    } else {
        DriveInfo check;
        bringUp(&check, 1, targetSectors, heads);
        if (analyzePartitions(&check) != 0) std::abort();
        const std::vector<Span> now = spans(check);
        const bool add = tslot >= before.partitionIndex;
        for (int i = 0; i < kMaxPartitions; ++i) {
            if (!old[i].type) continue;
            if (now[i].first != old[i].first || now[i].size != old[i].size) std::abort();   // kept in place
            if (!add && i != tslot && now[i].type != old[i].type) std::abort();
        }
        if (add) {
            const Span& n = now[tslot];
            if (!n.type || n.size == 0) std::abort();
            if (n.first + n.size > targetSectors || n.first + n.size > 0xFFFFFFFFull) std::abort();
            if (n.size > offered) std::abort();   // never more than the list offered
            for (int i = 0; i < kMaxPartitions; ++i)
                if (old[i].type && old[i].size && n.first < old[i].first + old[i].size && old[i].first < n.first + n.size)
                    std::abort();   // overlaps a partition the target had
        }
    }
    close(vnode[0].fd);
    close(vnode[1].fd);
    vnode[0].fd = vnode[1].fd = -1;
    return 0;
}
