// A whole Clever copy of a small damaged master onto two larger targets
// of different sizes: the partition tables read, every partition
// selected, the load estimated, the target tables built and written and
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
#include "clone/operation.h"
#include "stream/progress.h"
#include "ondisk/byte_order.h"
#include "ondisk/partition_table.h"
#include "partition/partition.h"
#include "platform/virtual/io_faults.h"
#include "base/records.h"
#include "support/tool_support.h"

using namespace quendral;

namespace {

// A master room for FAT16, a FAT32 of 512-byte clusters and NTFS; sparse
// files, so that only what the input lays out is ever stored.
constexpr uint64_t kMasterSectors = 98304;   // 48 MiB
constexpr uint64_t kTargetSectors[2] = {131072, 196608};
constexpr size_t kRecordBytes = 3 + 512;

tool::ImageUnit* unit() {
    static tool::ImageUnit* u = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        auto* made = new tool::ImageUnit;
        std::string err;
        if (!made->start(base, "qd-fuzz-clone", &err)) std::abort();
        // The work directory goes when the fuzzer ends.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(unit()->dir(), ec);
        });
        tool::allocTransferBuffers();
        // Progress lines are printed whatever the debug switch says.
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        return made;
    }();
    return u;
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
    tool::ImageUnit* u = unit();
    std::map<uint64_t, std::vector<uint8_t>> laid;   // sector -> its bytes
    for (size_t at = 0; at + 3 < size; at += kRecordBytes) {
        const uint64_t sector = getLe(data + at, 3) % kMasterSectors;
        const size_t n = std::min<size_t>(512, size - at - 3);
        std::vector<uint8_t>& bytes = laid[sector];
        bytes.assign(512, 0);
        std::memcpy(bytes.data(), data + at + 3, n);
    }
    int fds[3];
    for (int k = 0; k < 3; ++k) {
        fds[k] = ::open(u->hostNode(k).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fds[k] < 0 || ftruncate(fds[k], static_cast<off_t>((k ? kTargetSectors[k - 1] : kMasterSectors) * 512)))
            std::abort();
    }
    for (const auto& [sector, bytes] : laid)
        if (pwrite(fds[0], bytes.data(), 512, static_cast<off_t>(sector * 512)) != 512) std::abort();

    virt::IoFaults& faults = u->faults;
    faults.clear();
    faults.setTracing(true);
    tool::startDrives(2);
    std::string why;
    for (int k = 0; k < 3; ++k)
        if (!tool::openDrive(k, tool::ImageUnit::node(k), &why)) std::abort();
    resetProgress();
    RixSet = RixSetRecord{};
    RixSet.CloneMode = cmCLEVER;
    tool::bringUp(&master, 0, kMasterSectors);
    master.h = 16;
    master.c = master.totalSectors / 1008;
    const uint64_t sectors[3] = {kMasterSectors, kTargetSectors[0], kTargetSectors[1]};
    int32_t rc = analyzePartitions(&master);
    if (rc == 0) {
        tool::bringUpTargets(sectors, 2);
        uint64_t estimate = 0;
        rc = copyPartitions(&RixSet, &master, &tgtDriveArray, &estimate);
    }
    tool::closeDrives();

    // The master as it was made, and no write reached it.
    if (!faults.trace(tool::ImageUnit::node(0), virt::IoOp::Write).empty()) std::abort();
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
        for (const auto& w : faults.trace(tool::ImageUnit::node(t), virt::IoOp::Write))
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
