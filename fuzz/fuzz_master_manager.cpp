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
#include "entry/entry.h"
#include "base/records.h"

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

// What an input's header asks for; the rest of the input is the target's
// image.
struct Plan {
    uint8_t heads;
    uint8_t lbaMode;
    uint8_t mtype;   // the master partition's type
    uint8_t kind;    // its copy kind
    uint64_t msize;  // its size and the data it holds, in sectors
    uint64_t mdata;
    uint8_t destination;   // 0xFF: add, else the entry to replace
    const uint8_t* image;
    size_t imageBytes;
    uint64_t targetSectors;   // the image, or as many sectors as the header claims
};

bool readPlan(const uint8_t* data, size_t size, Plan& p) {
    if (size < kHeader) return false;
    p.heads = data[0] ? data[0] : 255;
    p.lbaMode = data[1] & 7;
    const uint64_t claimed = getLe32(data + 2) & 0x3FFFFFF;   // at most 32 GiB of sparse target
    p.mtype = kMasterTypes[data[6] % sizeof kMasterTypes];
    p.kind = kKinds[data[7] % sizeof kKinds];
    p.msize = (getLe32(data + 8) & 0xFFFFFF) + 1;
    p.mdata = getLe16(data + 12) * 64ull;
    p.destination = data[14];
    p.image = data + kHeader;
    p.imageBytes = size - kHeader;
    p.targetSectors = p.imageBytes / 512 > claimed ? p.imageBytes / 512 : claimed;
    return p.targetSectors != 0;
}

// The master: one partition of the planned type and size, selected with
// its copy kind; the target: the image.
void makeDrives(const Plan& p) {
    numTargets = 1;
    numDrives = 2;
    initSectorSizes();
    uint8_t mbr[512] = {};
    PartitionEntry source{};
    source.type = p.mtype;
    source.startLBA = 63;
    source.sizeLBA = p.msize;
    encodeEntry(mbr, 0, source);
    setTableSignature(mbr);
    vnode[0].fd = memoryDisk(mbr, sizeof mbr, (63 + p.msize) * 512);
    vnode[1].fd = memoryDisk(p.image, p.imageBytes, p.targetSectors * 512);
    driveSlot[0] = {0, 0};
    driveSlot[1] = {0, 1};

    bringUp(&master, 0, 63 + p.msize, 255);
    if (analyzePartitions(&master) != 0) std::abort();
    master.prop[0].selected = 1;
    master.prop[0].copyKind = p.kind;
    master.prop[0].data = p.mdata;
    master.prop[0].extent = p.mdata * 2 < p.msize ? p.mdata * 2 : p.msize;
}

// Target 1 read as the destination list reads it; false when that list
// would refuse it: it adds only to a target whose table is not there at
// all, or to one it could read.
bool readTarget(const Plan& p) {
    tgtDriveArray.maxTgts = 1;
    tgtDriveArray.tgtMask = 1;
    DriveInfo& t = tgtDriveArray.tgtDrives[0];
    bringUp(&t, 1, p.targetSectors, p.heads);
    if (analyzePartitions(&t) != 0) {
        if (t.partitionIndex > 0) return false;
        std::memset(t.allPartitions, 0, sizeof t.allPartitions);
    }
    bool blank = true;
    for (int k = 0; k < t.partitionIndex; ++k) blank &= t.allPartitions[k].type == kTypeEmpty;
    if (blank) t.partitionIndex = 0;
    return true;
}

// The destination entry chosen and the pair mapped; the entry.
int chooseDestination(const Plan& p) {
    DriveInfo& t = tgtDriveArray.tgtDrives[0];
    const int tslot = p.destination == 0xFF || p.destination >= t.partitionIndex ? t.partitionIndex : p.destination;
    t.prop[tslot < kMaxPartitions ? tslot : 0].selected = 1;
    std::memset(master.partMapping, 0, sizeof master.partMapping);
    master.partMapping[0][0] = 1;
    master.partMapping[1][0] = static_cast<uint8_t>(tslot + 1);
    RixSet = RixSetRecord{};
    RixSet.CloneMode = cmMASTERMANAGER;
    RixSet.LBAMode = p.lbaMode;
    return tslot;
}

// The tables built: every partition the target had stays in place (and, but
// for a replaced one, keeps its type); an added one lies on the target,
// within what the list offered and clear of them all.
void checkTables(const Plan& p, const std::vector<Span>& old, int tslot, bool add, uint64_t offered) {
    DriveInfo check;
    bringUp(&check, 1, p.targetSectors, p.heads);
    if (analyzePartitions(&check) != 0) std::abort();
    const std::vector<Span> now = spans(check);
    for (int i = 0; i < kMaxPartitions; ++i) {
        if (!old[i].type) continue;
        if (now[i].first != old[i].first || now[i].size != old[i].size) std::abort();
        if (!add && i != tslot && now[i].type != old[i].type) std::abort();
    }
    if (!add) return;
    const Span& n = now[tslot];
    if (!n.type || n.size == 0) std::abort();
    if (n.first + n.size > p.targetSectors || n.first + n.size > 0xFFFFFFFFull) std::abort();
    if (n.size > offered) std::abort();
    for (int i = 0; i < kMaxPartitions; ++i)
        if (old[i].type && old[i].size && n.first < old[i].first + old[i].size && old[i].first < n.first + n.size)
            std::abort();
}

void closeDisks() {
    close(vnode[0].fd);
    close(vnode[1].fd);
    vnode[0].fd = vnode[1].fd = -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Plan p;
    if (!readPlan(data, size, p)) return 0;
    makeDrives(p);
    if (!readTarget(p)) {
        closeDisks();
        return 0;
    }
    const DriveInfo before = tgtDriveArray.tgtDrives[0];
    const std::vector<Span> old = spans(before);
    const int tslot = chooseDestination(p);
    const std::vector<uint8_t> image0 = contents(vnode[1].fd, p.imageBytes);
    const uint64_t bytes0 = fileSize(vnode[1].fd);

    const uint64_t offered = mmgrFreeSectors(&before, p.lbaMode);
    const int32_t rc = processPartitionsAllTgts(&master, &tgtDriveArray, &RixSet);
    if (fileSize(vnode[1].fd) != bytes0) std::abort();   // nothing written past the end
    if (rc != 0) {
        if (contents(vnode[1].fd, p.imageBytes) != image0) std::abort();   // a refusal writes nothing
    } else {
        checkTables(p, old, tslot, tslot >= before.partitionIndex, offered);
    }
    closeDisks();
    return 0;
}
