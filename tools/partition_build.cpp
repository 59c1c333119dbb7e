// partition-build MASTER.img [--lba-mode N] [--heads N] TARGET.img...
//
// Reads the master image's MBR and EBR chain, selects every partition as a
// Clever copy does, and writes each target image's MBR and EBR chain the
// way an operation would, then prints the copy plan. Only partition tables
// are written; the master is opened read-only and never written, and no
// target may be the master by any route (see drive_images.h).
//
// Geometry: an image has no geometry page, so every image is given what
// drive bring-up gives a drive without one: 63 sectors a track, 255 heads
// (or --heads N) and cylinders = sectors / (heads x 63). --lba-mode picks
// the translation of the settings (0 LBA .. 7 LRG-2, default 0).
//
// Exit status: 0 built, 1 the table could not be read or built (the code
// and its text are printed), 2 bad arguments or files.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "discovery/devnodes.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "ondisk/partition_table.h"
#include "panel/msgbox.h"
#include "partition/partition.h"
#include "platform/platform.h"
#include "platform/virtual/drive_images.h"
#include "startup/entry.h"
#include "startup/errors.h"
#include "startup/records.h"

using namespace quendral;

namespace {

// The panel's text for a result code, without the driver texts' line end.
std::string codeText(int32_t code) {
    std::string text = errorMessage(code);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

int usage() {
    std::fprintf(stderr, "usage: partition-build MASTER.img [--lba-mode N] [--heads N] TARGET.img...\n");
    return 2;
}

bool parseNumber(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// What drive bring-up gives a drive: capacity, 63 sectors, the heads and
// the cylinders that follow.
void bringUp(DriveInfo* d, int32_t number, uint64_t sectors, uint8_t heads) {
    initDriveInfo(d);
    d->number = number;
    d->totalSectors = sectors;
    d->s = 63;
    d->h = heads;
    d->c = sectors / (static_cast<uint64_t>(heads) * d->s);
    std::snprintf(d->model, sizeof d->model, "image %d", number);
}

void printEntry(const char* who, const DriveInfo* d, int i) {
    const PartitionEntry& e = d->allPartitions[i];
    uint64_t first = getBaseLBAaddr(d, static_cast<uint32_t>(i)) + d->s;
    std::printf("%s entry %d type 0x%02x active %d start %" PRIu64 " size %" PRIu64 "\n", who, i + 1, e.type,
                e.active == kActiveFlag, first, e.sizeLBA);
}

}  // namespace

int main(int argc, char** argv) {
    const char* masterPath = nullptr;
    std::vector<const char*> targetPaths;
    long lbaMode = 0, heads = 255;
    for (int a = 1; a < argc; ++a) {
        if (!std::strcmp(argv[a], "--lba-mode") || !std::strcmp(argv[a], "--heads")) {
            bool mode = argv[a][2] == 'l';
            if (a + 1 >= argc) return usage();
            if (!parseNumber(argv[++a], mode ? 0 : 1, mode ? 7 : 255, mode ? &lbaMode : &heads)) {
                std::fprintf(stderr, "partition-build: bad value for %s: %s\n", argv[a - 1], argv[a]);
                return 2;
            }
        } else if (argv[a][0] == '-' && argv[a][1]) {
            return usage();
        } else if (!masterPath) {
            masterPath = argv[a];
        } else {
            targetPaths.push_back(argv[a]);
        }
    }
    if (!masterPath || targetPaths.empty()) return usage();
    if (targetPaths.size() > static_cast<size_t>(kMaxTargets)) {
        std::fprintf(stderr, "partition-build: at most %d targets\n", kMaxTargets);
        return 2;
    }

    std::vector<std::string> all{masterPath};
    all.insert(all.end(), targetPaths.begin(), targetPaths.end());
    if (std::string why = virt::checkDriveImages(all); !why.empty()) {
        std::fprintf(stderr, "partition-build: %s\n", why.c_str());
        return 2;
    }

    numTargets = static_cast<int32_t>(targetPaths.size());
    numDrives = numTargets + 1;
    initSectorSizes();
    resetDevNodes();
    std::vector<const char*> paths{masterPath};
    paths.insert(paths.end(), targetPaths.begin(), targetPaths.end());
    uint64_t sectors[kMaxDrives] = {};
    for (int k = 0; k < numDrives; ++k) {
        int fd = plat::open(paths[k], k == 0 ? O_RDONLY : O_RDWR);
        if (fd < 0) {
            std::fprintf(stderr, "partition-build: %s: %s\n", paths[k], std::strerror(errno));
            return 2;
        }
        int64_t bytes = plat::lseek(fd, 0, SEEK_END);
        if (bytes < static_cast<int64_t>(kSectorBytes)) {
            std::fprintf(stderr, "partition-build: %s: %s\n", paths[k],
                         bytes < 0 ? std::strerror(errno) : "smaller than one sector");
            return 2;
        }
        vnode[k].fd = fd;
        driveSlot[k] = {0, k};
        sectors[k] = static_cast<uint64_t>(bytes) / kSectorBytes;
    }

    bringUp(&master, 0, sectors[0], static_cast<uint8_t>(heads));
    int32_t rc = analyzePartitions(&master);
    if (rc) {
        std::fprintf(stderr, "partition-build: %s: error %d (%s)\n", masterPath, rc, codeText(rc).c_str());
        return 1;
    }
    // Clever: every partition is selected.
    RixSet = RixSetRecord{};
    RixSet.CloneMode = cmCLEVER;
    RixSet.LBAMode = static_cast<uint8_t>(lbaMode);
    for (int i = 0; i < kMaxPartitions; ++i) {
        uint8_t type = master.allPartitions[i].type;
        if (type == kTypeEmpty || isExtendedType(type)) continue;
        master.prop[i].selected = 1;
        ++RixSet.selectedCount;
    }
    std::printf("master %s: %" PRIu64 " sectors, geometry %" PRIu64 "/%d/%d, %s layout\n", masterPath,
                master.totalSectors, master.c, master.h, master.s,
                master.allPartitions[0].startLBA % 2048 ? "cylinder" : "1 MiB");
    for (int i = 0; i < master.partitionIndex; ++i)
        if (master.prop[i].selected) printEntry("master", &master, i);

    initTargetArray(&tgtDriveArray);
    tgtDriveArray.maxTgts = static_cast<uint8_t>(numTargets);
    tgtDriveArray.tgtMask = 0;
    for (int t = 1; t <= numTargets; ++t) {
        bringUp(&tgtDriveArray.tgtDrives[t - 1], t, sectors[t], static_cast<uint8_t>(heads));
        tgtDriveArray.tgtMask |= drvBit[t - 1];
    }
    rc = processPartitionsAllTgts(&master, &tgtDriveArray, &RixSet);
    for (int k = 0; k < numDrives; ++k) plat::fsync(vnode[k].fd);
    if (rc) {
        std::fprintf(stderr, "partition-build: error %d (%s)\n", rc, codeText(rc).c_str());
        return 1;
    }
    for (int t = 1; t <= numTargets; ++t) {
        const DriveInfo* d = &tgtDriveArray.tgtDrives[t - 1];
        std::printf("target %d %s: %" PRIu64 " sectors, geometry %" PRIu64 "/%d/%d\n", t, targetPaths[t - 1],
                    d->totalSectors, d->c, d->h, d->s);
        for (int k = 0; k < kMaxCopyPairs && master.partMapping[0][k]; ++k) {
            int mi = master.partMapping[0][k] - 1, ti = master.partMapping[1][k] - 1;
            std::printf("  copy master %d -> target %d: ", mi + 1, ti + 1);
            printEntry("target", d, ti);
        }
    }
    return 0;
}
