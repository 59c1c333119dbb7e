// Feeds random sector images to the table walk, the property reading and
// the target-table build. The image is the master drive; a sparse target of
// a size the input picks receives the tables. Every built target must read
// back as a valid chain with the partitions placed, and no write may reach
// past the target's end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "discovery/devnodes.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "partition/partition.h"
#include "entry/entry.h"
#include "base/records.h"

#include "memory_disks.h"
#include "ondisk/partition_table.h"
#include "support/tool_support.h"

using namespace quendral;
using tool::bringUp;
using fuzz::fileSize;
using fuzz::memoryDisk;

namespace {

constexpr size_t kHeader = 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    uint8_t heads = data[0] ? data[0] : 255;
    uint8_t lbaMode = data[1] & 7;
    uint64_t targetSectors = getLe32(data + 2);
    uint64_t claimed = getLe32(data + 6);
    const uint8_t* image = data + kHeader;
    size_t imageBytes = size - kHeader;
    uint64_t masterSectors = imageBytes / 512 > claimed ? imageBytes / 512 : claimed;
    if (masterSectors == 0 || targetSectors == 0) return 0;

    numTargets = 1;
    numDrives = 2;
    initSectorSizes();
    vnode[0].fd = memoryDisk(image, imageBytes, masterSectors * 512);
    vnode[1].fd = memoryDisk(nullptr, 0, targetSectors * 512);
    driveSlot[0] = {0, 0};
    driveSlot[1] = {0, 1};

    bringUp(&master, 0, masterSectors, heads);
    if (analyzePartitions(&master) == 0) {
        if (master.partitionIndex % 4 || master.partitionIndex > kMaxPartitions) std::abort();
        RixSet = RixSetRecord{};
        RixSet.LBAMode = lbaMode;
        for (int i = 0; i < kMaxPartitions; ++i) {
            uint8_t t = master.allPartitions[i].type;
            if (t == kTypeEmpty || isExtendedType(t)) continue;
            master.prop[i].selected = 1;
            ++RixSet.selectedCount;
            if (master.prop[i].label[11] != 0) std::abort();
        }
        DriveArray& targets = tgtDriveArray;
        targets.maxTgts = 1;
        targets.tgtMask = 1;
        bringUp(&targets.tgtDrives[0], 1, targetSectors, heads);
        int32_t rc = processPartitionsAllTgts(&master, &targets, &RixSet);
        if (fileSize(vnode[1].fd) != targetSectors * 512) std::abort();   // nothing written past the end
        if (rc == 0) {
            int placed = 0;
            for (int k = 0; k < kMaxCopyPairs && master.partMapping[0][k]; ++k) ++placed;
            DriveInfo check;
            bringUp(&check, 1, targetSectors, heads);
            if (analyzePartitions(&check) != 0) std::abort();
            if (countSelectedPartitions(&check) != 0) std::abort();   // read-back records are not selected
            int found = 0;
            for (int i = 0; i < check.partitionIndex; ++i) {
                const PartitionEntry& e = check.allPartitions[i];
                if (e.type == kTypeEmpty || isExtendedType(e.type)) continue;
                ++found;
                uint64_t first = getBaseLBAaddr(&check, static_cast<uint32_t>(i)) + check.s;
                if (e.sizeLBA && first + e.sizeLBA > targetSectors) std::abort();   // inside the target
            }
            if (found != placed) std::abort();
        }
    }
    close(vnode[0].fd);
    close(vnode[1].fd);
    vnode[0].fd = vnode[1].fd = -1;
    return 0;
}
