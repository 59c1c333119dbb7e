// image-clone MASTER.img TARGET.img... [--lba-mode N] [--select I:KIND,...]
// image-clone MASTER.img TARGET.img --mmgr I:KIND:DEST [--lba-mode N]
//             [--fault PLAN]... [--debug MASK]
//
// Runs on image files what an operation runs between the drives' bring-up
// and its result: reads the master's partitions, selects them, estimates the
// load, builds and writes the target tables and copies the plan
// (CloneAll). It prints the copy plan, the estimate, each failed target and
// the result code with the panel's text for it.
//
// Without --select every partition is selected, as Clever mode does. With
// it, only the given partitions, each with its copy kind, as Selective mode
// does: I is the partition's number as Linux counts it (1-4 the MBR slots,
// 5 and up the logical partitions in chain order); KIND is one of auto,
// asis, defrag, convert (FAT16 to FAT32) or keep (automatic, not resized).
// A partition is named once.
//
// With --mmgr, Master Manager mode onto the one target: master partition I
// with its copy kind replaces target partition DEST (a Linux number), or
// with DEST "add" goes into the free space behind the target's partitions,
// in the order of the panel's lists: the source chosen, the load measured,
// the target read, then the tables and the copy.
//
// Each image is a drive: 63 sectors a track, 255 heads, cylinders from its
// size; --lba-mode picks the translation of the settings (0 LBA .. 7). The
// master image is opened read-only, and no target may be the master by any
// route (see drive_images.h). The images are the drives of a virtual unit,
// /dev/sda the master and /dev/sdb... the targets, so keypad and LEDs are
// those of a unit nobody touches; --fault plans a failing read or write on
// one of them (io_faults.h). --debug MASK sets the debug mask (bit n:
// module n).
//
// Exit status: 0 copied to every target, 1 the operation ended with a code
// or a target failed, 2 bad arguments or files.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "clone/dispatch.h"
#include "clone/estimate.h"
#include "clone/operation.h"
#include "stream/progress.h"
#include "stream/stream.h"
#include "discovery/devnodes.h"
#include "ondisk/partition_table.h"
#include "partition/partition.h"
#include "platform/platform.h"
#include "platform/virtual/drive_images.h"
#include "platform/virtual/io_faults.h"
#include "screens/selection_lists.h"
#include "base/debug.h"
#include "base/edition.h"
#include "base/errors.h"
#include "base/records.h"
#include "support/tool_support.h"

using namespace quendral;
using tool::codeText;
using tool::parseNumber;

namespace {

struct Choice {
    int number;     // Linux partition number
    uint8_t code;   // list choice: kChoiceAuto .. kChoiceKeepSize
};

// What the command line asks for.
struct Args {
    std::vector<std::string> paths;   // the master, then the targets
    std::vector<Choice> choices;
    std::vector<virt::IoFault> faults;
    bool selective = false;
    bool mmgr = false;
    long mmgrDest = 0;   // Linux number of the replaced target partition, 0 to add
    long lbaMode = 0;
};

// The exit status of a run that did not end well: 2 bad arguments or files.
constexpr int kBadInput = 2;

int usage() {
    std::fprintf(stderr,
                 "usage: image-clone MASTER.img TARGET.img... [--lba-mode N] [--select I:KIND,...] [--fault PLAN]...\n"
                 "                   [--debug MASK]\n"
                 "       image-clone MASTER.img TARGET.img --mmgr I:KIND:DEST|add [--lba-mode N] [--fault PLAN]...\n"
                 "                   [--debug MASK]\n"
                 "       KIND: auto, asis, defrag, convert, keep\n"
                 "       PLAN: /dev/sdX,read|write,OFFSET+LENGTH[,short][,inside][,times=N|always][,errno=N]\n"
                 "             [,hold=MS]\n"
                 "             /dev/sdX,flush[,times=N|always][,errno=N][,hold=MS]\n"
                 "             (/dev/sda the master, /dev/sdb... the targets in order)\n");
    return kBadInput;
}

int badInput(const std::string& why) {
    std::fprintf(stderr, "image-clone: %s\n", why.c_str());
    return kBadInput;
}

// One I:KIND item of a selection; false when it is no such item or names a
// partition already chosen.
bool parseChoice(const std::string& item, std::vector<Choice>& out) {
    static const struct {
        const char* name;
        uint8_t code;
    } kinds[] = {{"auto", kChoiceAuto},
                 {"asis", kChoiceMirror},
                 {"defrag", kChoiceDefrag},
                 {"convert", kChoiceConvert},
                 {"keep", kChoiceKeepSize}};
    size_t colon = item.find(':');
    long n;
    if (colon == std::string::npos || !parseNumber(item.substr(0, colon).c_str(), 1, 27, &n)) return false;
    std::string kind = item.substr(colon + 1);
    uint8_t code = 0;
    for (const auto& k : kinds)
        if (kind == k.name) code = k.code;
    if (!code) return false;
    for (const Choice& c : out)
        if (c.number == n) return false;
    out.push_back({static_cast<int>(n), code});
    return true;
}

bool parseSelect(const std::string& text, std::vector<Choice>& out) {
    size_t pos = 0;
    for (;;) {
        size_t comma = text.find(',', pos);
        if (!parseChoice(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos), out))
            return false;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return !out.empty();
}

// --mmgr I:KIND:DEST, DEST a Linux number or "add".
bool parseMmgr(const std::string& spec, Args& args) {
    size_t last = spec.rfind(':');
    if (last == std::string::npos || !parseSelect(spec.substr(0, last), args.choices) || args.choices.size() != 1)
        return false;
    std::string dest = spec.substr(last + 1);
    if (dest != "add" && !parseNumber(dest.c_str(), 1, 27, &args.mmgrDest)) return false;
    args.selective = args.mmgr = true;
    return true;
}

// An option with its value; 0, or the exit status of bad input.
int parseOption(const char* option, const char* value, Args& args) {
    if (!value) return usage();
    if (!std::strcmp(option, "--lba-mode")) return parseNumber(value, 0, 7, &args.lbaMode) ? 0 : usage();
    if (!std::strcmp(option, "--debug")) {
        long mask;
        if (!parseNumber(value, 0, 0x7FFFFFFF, &mask)) return usage();
        debugMask = static_cast<uint32_t>(mask);
        return 0;
    }
    if (!std::strcmp(option, "--select")) {
        if (!parseSelect(value, args.choices)) return usage();
        args.selective = true;
        return 0;
    }
    if (!std::strcmp(option, "--mmgr")) return parseMmgr(value, args) ? 0 : usage();
    virt::IoFault f;
    std::string err;
    if (!virt::parseIoFault(value, f, err)) return badInput(err);
    args.faults.push_back(f);
    return 0;
}

// 0, or the exit status of bad arguments.
int parseArguments(int argc, char** argv, Args& args) {
    static const char* const kOptions[] = {"--lba-mode", "--debug", "--select", "--mmgr", "--fault"};
    for (int a = 1; a < argc; ++a) {
        bool known = false;
        for (const char* o : kOptions) known |= !std::strcmp(argv[a], o);
        if (known) {
            const char* value = a + 1 < argc ? argv[a + 1] : nullptr;
            if (int bad = parseOption(argv[a], value, args)) return bad;
            ++a;
        } else if (argv[a][0] == '-' && argv[a][1]) {
            return usage();
        } else {
            args.paths.push_back(argv[a]);
        }
    }
    if (args.paths.size() < 2 || (args.mmgr && args.paths.size() != 2)) return usage();
    return 0;
}

// 0, or the exit status of images that cannot be the drives.
int checkImages(const std::vector<std::string>& paths) {
    if (paths.size() > static_cast<size_t>(kMaxTargets) + 1)
        return badInput("at most " + std::to_string(kMaxTargets) + " targets");
    if (std::string why = virt::checkDriveImages(paths); !why.empty()) return badInput(why);
    return 0;
}

// A virtual unit whose drives /dev/sda.. are the images, each opened; their
// sizes in sectors. 0, or the exit status of images that cannot be opened.
int bringUpUnit(tool::ImageUnit& unit, const Args& args, uint64_t* sectors) {
    for (const auto& f : args.faults) unit.faults.add(f);
    std::string err;
    if (!unit.start("/tmp", "image-clone", &err)) return badInput(err);
    const int drives = static_cast<int>(args.paths.size());
    for (int k = 0; k < drives; ++k) unit.linkImage(k, args.paths[k]);
    tool::startDrives(drives - 1);
    for (int k = 0; k < drives; ++k) {
        sectors[k] = tool::openDrive(k, tool::ImageUnit::node(k), &err);
        if (!sectors[k]) return badInput(args.paths[k] + ": " + err);
    }
    tool::allocTransferBuffers();
    return 0;
}

// Record index of a Linux partition number: slots 0-3, then 4, 8, 12...
int indexOf(int number) { return number <= 4 ? number - 1 : 4 * (number - 4); }

// The chosen partitions with their copy kinds, as the Selective list
// writes them (the operation counts them); false (said why) when the master has no such partition or
// it does not offer that copy.
bool applyChoices(const Args& args) {
    for (const Choice& c : args.choices) {
        int i = indexOf(c.number);
        if (i >= master.partitionIndex || !isRealPartitionType(master.allPartitions[i].type)) {
            badInput("the master has no partition " + std::to_string(c.number));
            return false;
        }
        const uint16_t offered = master.prop[i].choiceMask;
        if ((c.code == kChoiceDefrag && !(offered & 4)) || (c.code == kChoiceConvert && !(offered & 8))) {
            badInput("partition " + std::to_string(c.number) + " does not offer that copy");
            return false;
        }
        writeListChoice(&master, static_cast<uint8_t>(i), c.code);
    }
    return true;
}

void printEstimate(uint64_t estimate) {
    std::printf("estimate %" PRIu64 " sectors (%.1f MiB)\n", estimate, static_cast<double>(estimate) / 2048.0);
}

// Master Manager in the order of its lists: the source list measures the
// chosen partition before the destination list reads target 1 and sizes
// the addition by it; then the pair is mapped.
int32_t chooseMasterManagerPair(const Args& args, uint64_t* estimate) {
    int32_t rc = estimateLoad(&master, 0, estimate);
    printEstimate(*estimate);
    if (rc) return rc;
    DriveInfo* t = &tgtDriveArray.tgtDrives[0];
    if (analyzePartitions(t) != 0) {
        if (t->partitionIndex > 0) return kErrInvalidMbr;
        std::memset(t->allPartitions, 0, sizeof t->allPartitions);
    }
    int tslot;
    if (args.mmgrDest) {
        tslot = indexOf(static_cast<int>(args.mmgrDest));
    } else {
        bool blank = true;
        for (int k = 0; k < t->partitionIndex; ++k) blank &= t->allPartitions[k].type == kTypeEmpty;
        if (blank) t->partitionIndex = 0;
        tslot = t->partitionIndex;
    }
    t->prop[tslot].selected = 1;
    master.partMapping[0][0] = static_cast<uint8_t>(indexOf(args.choices[0].number) + 1);
    master.partMapping[1][0] = static_cast<uint8_t>(tslot + 1);
    RixSet.selectedCount = 1;
    return kOk;
}

void printEntry(const char* who, const DriveInfo* d, int i) {
    const PartitionEntry& e = d->allPartitions[i];
    uint64_t first = getBaseLBAaddr(d, static_cast<uint32_t>(i)) + d->s;
    std::printf("%s %d type 0x%02x start %" PRIu64 " size %" PRIu64, who, i + 1, e.type, first, e.sizeLBA);
}

void printPair(const DriveInfo* target, int mi, int ti) {
    std::printf("  copy kind %d: ", master.prop[mi].copyKind);
    printEntry("master", &master, mi);
    std::printf(" -> ");
    printEntry("target", target, ti);
    std::printf("\n");
}

// The end of a copy as the operation ends it: every target that took the
// copy flushed at once, and one whose flush failed (its data may not be on
// the disk) failed with the write's code.
void flushTargets() {
    for (int k = 1; k <= numTargets; ++k)
        if (tgtDriveArray.tgtDrives[k - 1].errorCode == 0) startTargetFlush(k);
    for (int k = 1; k <= numTargets; ++k) {
        if (tgtDriveArray.tgtDrives[k - 1].errorCode != 0) continue;
        if (int error = finishTargetFlush(k); error != 0) {
            std::printf("flush of target %d failed: %s\n", k, std::strerror(error));
            tgtDriveArray.tgtDrives[k - 1].errorCode = kErrWriteFailed;
        }
    }
}

// The end of every run that reached the drives: each target that failed is
// named (it left the copy, the others went on), then the result; the run
// does not count as done while any target failed.
int report(const Args& args, int32_t rc) {
    std::string failed;
    for (int t = 1; t <= numTargets; ++t) {
        int32_t code = tgtDriveArray.tgtDrives[t - 1].errorCode;
        if (!code) continue;
        std::printf("target %d %s: failed, error %d (%s)\n", t, args.paths[t].c_str(), code, codeText(code).c_str());
        failed += ' ';   // appended apart: GCC 12 at -O3 warns falsely of an overlap in " " + s
        failed += std::to_string(t);
    }
    std::printf("result %d (%s)\n", rc, codeText(rc).c_str());
    if (!failed.empty()) std::printf("failed targets:%s\n", failed.c_str());
    return rc || !failed.empty() ? 1 : 0;
}

// The operation from reading the master to its result; the exit status.
int runOperation(const Args& args, const uint64_t* sectors) {
    resetProgress();
    RixSet = RixSetRecord{};
    RixSet.CloneMode = args.mmgr ? cmMASTERMANAGER : args.selective ? cmSELECTIVE : cmCLEVER;
    RixSet.LBAMode = static_cast<uint8_t>(args.lbaMode);
    tool::bringUp(&master, 0, sectors[0]);
    if (!args.selective) {
        master.h = 16;
        master.c = master.totalSectors / 1008;
    }
    initTargetArray(&tgtDriveArray);
    int32_t rc = analyzePartitions(&master);
    if (rc) return report(args, rc);
    if (args.selective && !applyChoices(args)) return kBadInput;

    tool::bringUpTargets(sectors, numTargets);
    uint64_t estimate = 0;
    if (args.mmgr) {
        rc = chooseMasterManagerPair(args, &estimate);
        if (rc == kOk) rc = processPartitionsAllTgts(&master, &tgtDriveArray, &RixSet);
        if (rc) return report(args, rc);
        tool::printPlan(args.paths, printPair);
        rc = CloneAll(&master, &tgtDriveArray, &RixSet);
        if (rc != 0) undoRefusedManagerCopy(rc);
    } else {
        rc = copyPartitions(&RixSet, &master, &tgtDriveArray, &estimate, [&] {
            tool::printPlan(args.paths, printPair);
            printEstimate(estimate);
        });
    }
    flushTargets();
    return report(args, rc);
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (int bad = parseArguments(argc, argv, args)) return bad;
    if (int bad = checkImages(args.paths)) return bad;
    tool::ImageUnit unit;
    uint64_t sectors[kMaxDrives] = {};
    if (int bad = bringUpUnit(unit, args, sectors)) return bad;
    return runOperation(args, sectors);
}
