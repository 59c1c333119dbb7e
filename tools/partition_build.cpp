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
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clone/operation.h"
#include "discovery/devnodes.h"
#include "ondisk/partition_table.h"
#include "partition/partition.h"
#include "platform/platform.h"
#include "platform/virtual/drive_images.h"
#include "base/edition.h"
#include "base/errors.h"
#include "base/records.h"
#include "support/tool_support.h"

using namespace quendral;
using tool::codeText;

namespace {

constexpr int kBuilt = 0;
constexpr int kTableError = 1;
constexpr int kBadInput = 2;

struct Args {
    std::vector<std::string> paths;   // the master, then the targets
    long lbaMode = 0;
    long heads = 255;
};

int usage() {
    std::fprintf(stderr, "usage: partition-build MASTER.img [--lba-mode N] [--heads N] TARGET.img...\n");
    return kBadInput;
}

int badInput(const std::string& why) {
    std::fprintf(stderr, "partition-build: %s\n", why.c_str());
    return kBadInput;
}

// 0, or the exit status of bad arguments.
int parseArguments(int argc, char** argv, Args& args) {
    for (int a = 1; a < argc; ++a) {
        if (!std::strcmp(argv[a], "--lba-mode") || !std::strcmp(argv[a], "--heads")) {
            bool mode = argv[a][2] == 'l';
            if (a + 1 >= argc) return usage();
            if (!tool::parseNumber(argv[++a], mode ? 0 : 1, mode ? 7 : 255, mode ? &args.lbaMode : &args.heads))
                return badInput(std::string("bad value for ") + argv[a - 1] + ": " + argv[a]);
        } else if (argv[a][0] == '-' && argv[a][1]) {
            return usage();
        } else {
            args.paths.push_back(argv[a]);
        }
    }
    if (args.paths.size() < 2) return usage();
    if (args.paths.size() > static_cast<size_t>(kMaxTargets) + 1)
        return badInput("at most " + std::to_string(kMaxTargets) + " targets");
    if (std::string why = virt::checkDriveImages(args.paths); !why.empty()) return badInput(why);
    return 0;
}

// Each image opened as its drive (the master read-only); their sizes in
// sectors. 0, or the exit status of an image that cannot be opened.
int openImages(const Args& args, uint64_t* sectors) {
    const int drives = static_cast<int>(args.paths.size());
    tool::startDrives(drives - 1);
    for (int k = 0; k < drives; ++k) {
        std::string why;
        sectors[k] = tool::openDrive(k, args.paths[k], &why);
        if (!sectors[k]) return badInput(args.paths[k] + ": " + why);
    }
    return 0;
}

void printEntry(const char* who, const DriveInfo* d, int i) {
    const PartitionEntry& e = d->allPartitions[i];
    uint64_t first = getBaseLBAaddr(d, static_cast<uint32_t>(i)) + d->s;
    std::printf("%s entry %d type 0x%02x active %d start %" PRIu64 " size %" PRIu64 "\n", who, i + 1, e.type,
                e.active == kActiveFlag, first, e.sizeLBA);
}

// The master's table read and every partition selected, as a Clever copy
// does; 0, or the exit status of a table that cannot be read.
int readMaster(const Args& args, uint64_t sectors) {
    tool::bringUp(&master, 0, sectors, static_cast<uint8_t>(args.heads));
    int32_t rc = analyzePartitions(&master);
    if (rc) {
        std::fprintf(stderr, "partition-build: %s: error %d (%s)\n", args.paths[0].c_str(), rc, codeText(rc).c_str());
        return kTableError;
    }
    RixSet = RixSetRecord{};
    RixSet.CloneMode = cmCLEVER;
    RixSet.LBAMode = static_cast<uint8_t>(args.lbaMode);
    selectEveryPartition(&master, &RixSet);
    std::printf("master %s: %" PRIu64 " sectors, geometry %" PRIu64 "/%d/%d, %s layout\n", args.paths[0].c_str(),
                master.totalSectors, master.c, master.h, master.s,
                master.allPartitions[0].startLBA % 2048 ? "cylinder" : "1 MiB");
    for (int i = 0; i < master.partitionIndex; ++i)
        if (master.prop[i].selected) printEntry("master", &master, i);
    return 0;
}

// Every target's MBR and EBR chain built and written; 0, or the exit
// status of a table that cannot be built.
int buildTargets(const Args& args, const uint64_t* sectors) {
    tool::bringUpTargets(sectors, numTargets, static_cast<uint8_t>(args.heads));
    int32_t rc = processPartitionsAllTgts(&master, &tgtDriveArray, &RixSet);
    for (int k = 0; k < numDrives; ++k) plat::fsync(vnode[k].fd);
    if (rc) {
        std::fprintf(stderr, "partition-build: error %d (%s)\n", rc, codeText(rc).c_str());
        return kTableError;
    }
    return 0;
}

void printPair(const DriveInfo* target, int mi, int ti) {
    std::printf("  copy master %d -> target %d: ", mi + 1, ti + 1);
    printEntry("target", target, ti);
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    uint64_t sectors[kMaxDrives] = {};
    if (int bad = parseArguments(argc, argv, args)) return bad;
    if (int bad = openImages(args, sectors)) return bad;
    if (int bad = readMaster(args, sectors[0])) return bad;
    if (int bad = buildTargets(args, sectors)) return bad;
    tool::printPlan(args.paths, printPair);
    return kBuilt;
}
