// image-clone MASTER.img TARGET.img... [--lba-mode N] [--select I:KIND,...]
// image-clone MASTER.img TARGET.img --mmgr I:KIND:DEST [--lba-mode N]
//             [--fault SPEC]... [--debug MASK]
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
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "clone/dispatch.h"
#include "clone/estimate.h"
#include "clone/progress.h"
#include "discovery/devnodes.h"
#include "drive/buffers.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "ondisk/partition_table.h"
#include "panel/cpld.h"
#include "panel/msgbox.h"
#include "partition/partition.h"
#include "platform/platform.h"
#include "platform/virtual/drive_images.h"
#include "platform/virtual/io_faults.h"
#include "platform/virtual/virtual_unit.h"
#include "startup/debug.h"
#include "startup/entry.h"
#include "startup/errors.h"
#include "startup/records.h"

using namespace quendral;

namespace {

struct Choice {
    int number;     // Linux partition number
    uint8_t code;   // list choice: 15 auto, 16 as is, 17 defrag, 18 convert, 19 keep
};

// The panel's text for a result code, without the driver texts' line end.
std::string codeText(int32_t code) {
    if (code == kOk) return "done";
    std::string text = errorMessage(code);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

int usage() {
    std::fprintf(stderr,
                 "usage: image-clone MASTER.img TARGET.img... [--lba-mode N] [--select I:KIND,...] [--fault SPEC]...\n"
                 "                   [--debug MASK]\n"
                 "       image-clone MASTER.img TARGET.img --mmgr I:KIND:DEST|add [--lba-mode N] [--fault SPEC]...\n"
                 "                   [--debug MASK]\n"
                 "       KIND: auto, asis, defrag, convert, keep\n"
                 "       SPEC: /dev/sdX,read|write,OFFSET+LENGTH[,short][,inside][,times=N|always][,errno=N]\n"
                 "             (/dev/sda the master, /dev/sdb... the targets in order)\n");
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

bool parseSelect(const std::string& text, std::vector<Choice>& out) {
    static const struct {
        const char* name;
        uint8_t code;
    } kinds[] = {{"auto", 15}, {"asis", 16}, {"defrag", 17}, {"convert", 18}, {"keep", 19}};
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t colon = item.find(':');
        if (colon == std::string::npos) return false;
        long n;
        if (!parseNumber(item.substr(0, colon).c_str(), 1, 27, &n)) return false;
        std::string kind = item.substr(colon + 1);
        uint8_t code = 0;
        for (const auto& k : kinds)
            if (kind == k.name) code = k.code;
        if (!code) return false;
        for (const Choice& c : out)
            if (c.number == n) return false;
        out.push_back({static_cast<int>(n), code});
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return !out.empty();
}

// Record index of a Linux partition number: slots 0-3, then 4, 8, 12...
int indexOf(int number) { return number <= 4 ? number - 1 : 4 * (number - 4); }

// The copy kind of a list choice, as the Selective list writes it.
void applyChoice(DriveInfo* d, int i, uint8_t code) {
    PartitionProp& p = d->prop[i];
    uint8_t type = d->allPartitions[i].type;
    auto byType = [&]() -> uint8_t {
        if (isFat32Type(type)) return kCopyFat32;
        if (type == 0x06 || type == 0x0E) return kCopyFat16;
        if (type == 0x07 || type == 0x27) return kCopyNtfs;
        if (type == 0x83) return kCopyLinuxRaw;
        return kCopyRawAsIs;
    };
    p.selected = 1;
    switch (code) {
        case 15: p.scalable = p.choiceMask > 1; p.copyKind = byType(); break;
        case 16: p.scalable = 0; p.copyKind = kCopyRawAsIs; break;
        case 17: p.scalable = p.choiceMask > 1; p.copyKind = isFat32Type(type) ? kCopyFat32Defrag : kCopyFat16Defrag; break;
        case 18: p.scalable = p.choiceMask > 1; p.copyKind = kCopyFat16To32; break;
        default: p.scalable = 0; p.copyKind = byType(); break;
    }
}

void bringUp(DriveInfo* d, int32_t number, uint64_t sectors) {
    initDriveInfo(d);
    d->number = number;
    d->totalSectors = sectors;
    d->s = 63;
    d->h = 255;
    d->c = sectors / (255ull * 63);
    std::snprintf(d->model, sizeof d->model, "image %d", number);
}

void printEntry(const char* who, const DriveInfo* d, int i) {
    const PartitionEntry& e = d->allPartitions[i];
    uint64_t first = getBaseLBAaddr(d, static_cast<uint32_t>(i)) + d->s;
    std::printf("%s %d type 0x%02x start %" PRIu64 " size %" PRIu64, who, i + 1, e.type, first, e.sizeLBA);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths;
    std::vector<Choice> choices;
    std::vector<virt::IoFault> faults;
    bool selective = false;
    bool mmgr = false;
    long mmgrDest = 0;   // Linux number of the replaced target partition, 0 to add
    long lbaMode = 0;
    for (int a = 1; a < argc; ++a) {
        if (!std::strcmp(argv[a], "--lba-mode")) {
            if (a + 1 >= argc || !parseNumber(argv[++a], 0, 7, &lbaMode)) return usage();
        } else if (!std::strcmp(argv[a], "--debug")) {
            long mask;
            if (a + 1 >= argc || !parseNumber(argv[++a], 0, 0x7FFFFFFF, &mask)) return usage();
            debugMask = static_cast<uint32_t>(mask);
        } else if (!std::strcmp(argv[a], "--select")) {
            if (a + 1 >= argc || !parseSelect(argv[++a], choices)) return usage();
            selective = true;
        } else if (!std::strcmp(argv[a], "--mmgr")) {
            if (a + 1 >= argc) return usage();
            std::string spec = argv[++a];
            size_t last = spec.rfind(':');
            if (last == std::string::npos || !parseSelect(spec.substr(0, last), choices) || choices.size() != 1)
                return usage();
            std::string dest = spec.substr(last + 1);
            if (dest != "add" && !parseNumber(dest.c_str(), 1, 27, &mmgrDest)) return usage();
            selective = mmgr = true;
        } else if (!std::strcmp(argv[a], "--fault")) {
            virt::IoFault f;
            std::string err;
            if (a + 1 >= argc) return usage();
            if (!virt::parseIoFault(argv[++a], f, err)) {
                std::fprintf(stderr, "image-clone: %s\n", err.c_str());
                return 2;
            }
            faults.push_back(f);
        } else if (argv[a][0] == '-' && argv[a][1]) {
            return usage();
        } else {
            paths.push_back(argv[a]);
        }
    }
    if (paths.size() < 2 || (mmgr && paths.size() != 2)) return usage();
    if (paths.size() > static_cast<size_t>(kMaxTargets) + 1) {
        std::fprintf(stderr, "image-clone: at most %d targets\n", kMaxTargets);
        return 2;
    }
    if (std::string why = virt::checkDriveImages(paths); !why.empty()) {
        std::fprintf(stderr, "image-clone: %s\n", why.c_str());
        return 2;
    }

    // A virtual unit whose drives /dev/sda.. are the images.
    char tmpl[] = "/tmp/image-clone-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("image-clone: mkdtemp");
        return 2;
    }
    std::string unitDir = std::string(tmpl) + "/unit";
    std::error_code ec;
    std::filesystem::create_directories(unitDir + "/dev", ec);
    for (size_t k = 0; k < paths.size(); ++k)
        std::filesystem::create_symlink(std::filesystem::absolute(paths[k]),
                                        unitDir + "/dev/sd" + static_cast<char>('a' + k), ec);
    virt::Config config;
    config.unitDir = unitDir;
    config.edition = virt::Edition::Sas;
    virt::VirtualUnit unit(config);
    virt::IoFaults ioFaults;
    for (const auto& f : faults) ioFaults.add(f);
    unit.ioFaults = &ioFaults;
    unit.endWhenIdle = false;
    unit.endAtLimit = false;
    std::string err;
    if (!unit.prepare(err)) {
        std::fprintf(stderr, "image-clone: %s\n", err.c_str());
        return 2;
    }
    plat::setBackend(&unit);
    setCpldPorts(unit.cpld().base());
    auto cleanup = [&]() {
        for (auto& n : vnode)
            if (n.fd >= 0) plat::close(n.fd), n.fd = -1;
        plat::setBackend(nullptr);
        std::filesystem::remove_all(tmpl, ec);
    };

    numTargets = static_cast<int32_t>(paths.size()) - 1;
    numDrives = numTargets + 1;
    initSectorSizes();
    resetDevNodes();
    uint64_t sectors[kMaxDrives] = {};
    for (int k = 0; k < numDrives; ++k) {
        std::string node = std::string("/dev/sd") + static_cast<char>('a' + k);
        int fd = plat::open(node.c_str(), k == 0 ? O_RDONLY : O_RDWR);
        int64_t bytes = fd < 0 ? -1 : plat::lseek(fd, 0, SEEK_END);
        if (bytes < 512) {
            std::fprintf(stderr, "image-clone: %s: %s\n", paths[k].c_str(),
                         bytes < 0 ? std::strerror(errno) : "smaller than one sector");
            cleanup();
            return 2;
        }
        vnode[k].fd = fd;
        std::snprintf(vnode[k].devnode, sizeof vnode[k].devnode, "%s", node.c_str());
        driveSlot[k] = {0, k};
        sectors[k] = static_cast<uint64_t>(bytes) / 512;
    }
    for (auto& b : transferBuffer)
        if (!b) b = static_cast<uint8_t*>(std::aligned_alloc(512, kTransferBufferBytes));

    resetProgress();
    RixSet = RixSetRecord{};
    RixSet.CloneMode = mmgr ? cmMASTERMANAGER : selective ? cmSELECTIVE : cmCLEVER;
    RixSet.LBAMode = static_cast<uint8_t>(lbaMode);
    bringUp(&master, 0, sectors[0]);
    if (!selective) {
        master.h = 16;
        master.c = master.totalSectors / 1008;
    }
    // The end of every run that reached the drives: each target that failed
    // is named (it left the copy, the others went on), then the result; the
    // run does not count as done while any target failed.
    auto finish = [&](int32_t rc) {
        std::string failed;
        for (int t = 1; t <= numTargets; ++t) {
            int32_t code = tgtDriveArray.tgtDrives[t - 1].errorCode;
            if (!code) continue;
            std::printf("target %d %s: failed, error %d (%s)\n", t, paths[t].c_str(), code, codeText(code).c_str());
            failed += ' ';   // appended apart: GCC 12 at -O3 warns falsely of an overlap in " " + s
            failed += std::to_string(t);
        }
        std::printf("result %d (%s)\n", rc, codeText(rc).c_str());
        if (!failed.empty()) std::printf("failed targets:%s\n", failed.c_str());
        cleanup();
        return rc || !failed.empty() ? 1 : 0;
    };
    initTargetArray(&tgtDriveArray);
    int32_t rc = analyzePartitions(&master);
    if (rc) return finish(rc);
    if (!selective) {
        for (int i = 0; i < kMaxPartitions; ++i) {
            uint8_t type = master.allPartitions[i].type;
            if (type == kTypeEmpty || isExtendedType(type)) continue;
            master.prop[i].selected = 1;
            ++RixSet.selectedCount;
        }
    } else {
        for (const Choice& c : choices) {
            int i = indexOf(c.number);
            if (i >= master.partitionIndex || master.allPartitions[i].type == kTypeEmpty ||
                isExtendedType(master.allPartitions[i].type)) {
                std::fprintf(stderr, "image-clone: the master has no partition %d\n", c.number);
                cleanup();
                return 2;
            }
            if ((c.code == 17 && !(master.prop[i].choiceMask & 4)) || (c.code == 18 && !(master.prop[i].choiceMask & 8))) {
                std::fprintf(stderr, "image-clone: partition %d does not offer that copy\n", c.number);
                cleanup();
                return 2;
            }
            applyChoice(&master, i, c.code);
        }
        for (int i = 0; i < kMaxPartitions; ++i) {
            if (!master.prop[i].selected) continue;
            uint8_t type = master.allPartitions[i].type;
            if (type == kTypeEmpty || isExtendedType(type)) continue;
            ++RixSet.selectedCount;
            if (master.prop[i].copyKind == kCopyFat16To32 && !mmgr) master.allPartitions[i].type = kTypeFat32;
        }
    }

    initTargetArray(&tgtDriveArray);
    tgtDriveArray.maxTgts = static_cast<uint8_t>(numTargets);
    tgtDriveArray.tgtMask = 0;
    for (int t = 1; t <= numTargets; ++t) {
        bringUp(&tgtDriveArray.tgtDrives[t - 1], t, sectors[t]);
        tgtDriveArray.tgtMask |= drvBit[t - 1];
    }
    uint64_t estimate = 0;
    if (mmgr) {
        // The source list measures the chosen partition before the
        // destination list reads target 1 and sizes the addition by it.
        rc = estimateLoad(&master, 0, &estimate);
        std::printf("estimate %" PRIu64 " sectors (%.1f MiB)\n", estimate, static_cast<double>(estimate) / 2048.0);
        if (rc) return finish(rc);
        DriveInfo* t = &tgtDriveArray.tgtDrives[0];
        if (analyzePartitions(t) != 0) {
            if (t->partitionIndex > 0) return finish(kErrInvalidMbr);
            std::memset(t->allPartitions, 0, sizeof t->allPartitions);
        }
        int tslot;
        if (mmgrDest) {
            tslot = indexOf(static_cast<int>(mmgrDest));
        } else {
            bool blank = true;
            for (int k = 0; k < t->partitionIndex; ++k) blank &= t->allPartitions[k].type == kTypeEmpty;
            if (blank) t->partitionIndex = 0;
            tslot = t->partitionIndex;
        }
        t->prop[tslot].selected = 1;
        master.partMapping[0][0] = static_cast<uint8_t>(indexOf(choices[0].number) + 1);
        master.partMapping[1][0] = static_cast<uint8_t>(tslot + 1);
        RixSet.selectedCount = 1;
    } else {
        // The load is measured first: every target's fit is checked with it
        // before anything is written, and a damaged volume stops the copy there.
        rc = estimateLoad(&master, 0, &estimate);
    }
    if (rc == kOk) rc = processPartitionsAllTgts(&master, &tgtDriveArray, &RixSet);
    if (rc) return finish(rc);
    for (int t = 1; t <= numTargets; ++t) {
        const DriveInfo* d = &tgtDriveArray.tgtDrives[t - 1];
        std::printf("target %d %s: %" PRIu64 " sectors, geometry %" PRIu64 "/%d/%d\n", t, paths[t].c_str(),
                    d->totalSectors, d->c, d->h, d->s);
        for (int k = 0; k < kMaxCopyPairs && master.partMapping[0][k]; ++k) {
            int mi = master.partMapping[0][k] - 1, ti = master.partMapping[1][k] - 1;
            std::printf("  copy kind %d: ", master.prop[mi].copyKind);
            printEntry("master", &master, mi);
            std::printf(" -> ");
            printEntry("target", d, ti);
            std::printf("\n");
        }
    }

    if (!mmgr) std::printf("estimate %" PRIu64 " sectors (%.1f MiB)\n", estimate, static_cast<double>(estimate) / 2048.0);
    rc = CloneAll(&master, &tgtDriveArray, &RixSet);
    for (int k = 1; k < numDrives; ++k) plat::fsync(vnode[k].fd);
    return finish(rc);
}
