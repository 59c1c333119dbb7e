// A whole Clever copy of a small damaged master onto two larger targets
// of different sizes: the partition tables read, every partition
// selected, the target tables built and written, the load estimated and
// every partition copied. The master is laid out from the input, sector by
// sector: records of a 3-byte little-endian sector number and 512 bytes
// (MBR, EBRs, FAT boot sectors and chains, NTFS boot sectors and records,
// whatever the input holds). Whatever the master holds, the copy ends with a
// code; the master is never written; and every write on a target lies in
// the tables it ends up with: its MBR and EBR sectors and its partitions.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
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
#include "partition/partition.h"
#include "platform/platform.h"
#include "platform/virtual/io_faults.h"
#include "platform/virtual/virtual_unit.h"
#include "startup/debug.h"
#include "startup/entry.h"
#include "startup/records.h"

using namespace quendral;

namespace {

// A master room for FAT16, a FAT32 of 512-byte clusters and NTFS; sparse
// files, so that only what the input lays out is ever stored.
constexpr uint64_t kMasterSectors = 98304;   // 48 MiB
constexpr uint64_t kTargetSectors[2] = {131072, 196608};
constexpr size_t kRecordBytes = 3 + 512;

virt::IoFaults faults;
std::string workDir;   // removed when the fuzzer ends

void removeWorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
}

virt::VirtualUnit* unit() {
    static virt::VirtualUnit* u = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string templ = std::string(base) + "/qd-fuzz-clone-XXXXXX";
        if (!mkdtemp(templ.data())) std::abort();
        workDir = templ;
        std::atexit(removeWorkDir);
        virt::Config c;
        c.unitDir = templ + "/unit";
        c.edition = virt::Edition::Sas;
        auto* made = new virt::VirtualUnit(c);
        made->endWhenIdle = false;
        made->endAtLimit = false;
        std::string err;
        if (!made->prepare(err)) std::abort();
        made->ioFaults = &faults;
        plat::setBackend(made);
        setCpldPorts(made->cpld().base());
        mkdir((c.unitDir + "/dev").c_str(), 0755);
        for (auto& b : transferBuffer) b = static_cast<uint8_t*>(std::aligned_alloc(512, kTransferBufferBytes));
        // Progress lines are printed whatever the debug switch says.
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        return made;
    }();
    return u;
}

void bringUp(DriveInfo* d, int32_t number, uint64_t sectors) {
    initDriveInfo(d);
    d->number = number;
    d->totalSectors = sectors;
    d->s = 63;
    d->h = 255;
    d->c = sectors / (255ull * 63);
}

struct Range {
    uint64_t first, end;   // sectors [first, end)
};

// What a target's own tables name: the MBR, every EBR of the chain and
// every partition, read straight from its bytes.
std::vector<Range> tableRanges(int fd, uint64_t sectors) {
    std::vector<Range> out{{0, 1}};
    uint8_t s[512];
    if (pread(fd, s, 512, 0) != 512 || s[510] != 0x55 || s[511] != 0xAA) return out;
    uint64_t extended = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = s + 446 + 16 * i;
        uint64_t start = getLe32(e + 8), size = getLe32(e + 12);
        if (!e[4] || !size) continue;
        if (isExtendedType(e[4])) extended = start;
        else out.push_back({start, start + size});
    }
    uint64_t ebr = extended;
    for (int link = 0; extended && ebr < sectors && link < 64; ++link) {
        out.push_back({ebr, ebr + 1});
        if (pread(fd, s, 512, static_cast<off_t>(ebr * 512)) != 512) break;
        const uint8_t* e = s + 446;
        if (e[4] && getLe32(e + 12)) out.push_back({ebr + getLe32(e + 8), ebr + getLe32(e + 8) + getLe32(e + 12)});
        const uint8_t* next = s + 446 + 16;
        if (!next[4] || !getLe32(next + 8)) break;
        ebr = extended + getLe32(next + 8);
    }
    return out;
}

bool inside(const std::vector<Range>& ranges, uint64_t firstByte, uint64_t bytes) {
    uint64_t first = firstByte / 512, end = (firstByte + bytes + 511) / 512;
    for (const Range& r : ranges)
        if (first >= r.first && end <= r.end) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    virt::VirtualUnit* u = unit();
    std::map<uint64_t, std::vector<uint8_t>> laid;   // sector -> its bytes
    for (size_t at = 0; at + 3 < size; at += kRecordBytes) {
        const uint64_t sector = getLe(data + at, 3) % kMasterSectors;
        const size_t n = std::min<size_t>(512, size - at - 3);
        std::vector<uint8_t>& bytes = laid[sector];
        bytes.assign(512, 0);
        std::memcpy(bytes.data(), data + at + 3, n);
    }
    const std::string dev = u->root() + "/dev/sd";
    int fds[3];
    for (int k = 0; k < 3; ++k) {
        fds[k] = ::open((dev + static_cast<char>('a' + k)).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fds[k] < 0 || ftruncate(fds[k], static_cast<off_t>((k ? kTargetSectors[k - 1] : kMasterSectors) * 512)))
            std::abort();
    }
    for (const auto& [sector, bytes] : laid)
        if (pwrite(fds[0], bytes.data(), 512, static_cast<off_t>(sector * 512)) != 512) std::abort();

    faults.clear();
    faults.setTracing(true);
    numTargets = 2;
    numDrives = 3;
    initSectorSizes();
    resetDevNodes();
    for (int k = 0; k < 3; ++k) {
        std::string node = std::string("/dev/sd") + static_cast<char>('a' + k);
        vnode[k].fd = plat::open(node.c_str(), k == 0 ? O_RDONLY : O_RDWR);
        std::snprintf(vnode[k].devnode, sizeof vnode[k].devnode, "%s", node.c_str());
        driveSlot[k] = {0, k};
    }
    resetProgress();
    RixSet = RixSetRecord{};
    RixSet.CloneMode = cmCLEVER;
    bringUp(&master, 0, kMasterSectors);
    master.h = 16;
    master.c = master.totalSectors / 1008;
    int32_t rc = analyzePartitions(&master);
    if (rc == 0) {
        for (int i = 0; i < kMaxPartitions; ++i) {
            uint8_t type = master.allPartitions[i].type;
            if (type == kTypeEmpty || isExtendedType(type)) continue;
            master.prop[i].selected = 1;
            ++RixSet.selectedCount;
        }
        initTargetArray(&tgtDriveArray);
        tgtDriveArray.maxTgts = 2;
        tgtDriveArray.tgtMask = 0;
        for (int t = 1; t <= 2; ++t) {
            bringUp(&tgtDriveArray.tgtDrives[t - 1], t, kTargetSectors[t - 1]);
            tgtDriveArray.tgtMask |= drvBit[t - 1];
        }
        rc = processPartitionsAllTgts(&master, &tgtDriveArray, &RixSet);
        uint64_t estimate = 0;
        if (rc == 0) rc = estimateLoad(&master, 0, &estimate);
        if (rc == 0) rc = CloneAll(&master, &tgtDriveArray, &RixSet);
    }
    for (auto& n : vnode)
        if (n.fd >= 0) plat::close(n.fd), n.fd = -1;

    // The master as it was made, and no write reached it.
    if (!faults.trace("/dev/sda", virt::IoOp::Write).empty()) std::abort();
    struct stat ms{};
    if (fstat(fds[0], &ms) || static_cast<uint64_t>(ms.st_size) != kMasterSectors * 512) std::abort();
    uint8_t sector[512];
    for (const auto& [lba, bytes] : laid)
        if (pread(fds[0], sector, 512, static_cast<off_t>(lba * 512)) != 512 || std::memcmp(sector, bytes.data(), 512))
            std::abort();
    // Each target's writes lie in what its tables name, and it did not grow.
    for (int t = 1; t <= 2; ++t) {
        struct stat st{};
        if (fstat(fds[t], &st) || static_cast<uint64_t>(st.st_size) != kTargetSectors[t - 1] * 512) std::abort();
        const std::vector<Range> ranges = tableRanges(fds[t], kTargetSectors[t - 1]);
        for (const auto& w : faults.trace(std::string("/dev/sd") + static_cast<char>('a' + t), virt::IoOp::Write))
            if (w.result > 0 && !inside(ranges, static_cast<uint64_t>(w.offset), static_cast<uint64_t>(w.result))) {
                std::fprintf(stderr, "target %d: a write of %zd bytes at byte %lld lies outside its tables\n", t,
                             w.result, static_cast<long long>(w.offset));
                std::abort();
            }
    }
    for (int fd : fds) ::close(fd);
    faults.setTracing(false);
    return 0;
}
