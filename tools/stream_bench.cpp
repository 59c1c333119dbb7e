// stream-bench: how fast the stream engine copies a master image to N
// target images, or erases N images, on a virtual unit whose drives are
// files in DIR (a tmpfs such as /dev/shm keeps the disks out of it).
//
//   stream-bench --targets N --mib M --dir DIR [--erase]
//
// Prints one line, "stream targets=N mib=M seconds=S mibps=R" (R: MiB of
// the master per second, each target receiving all of it) or "erase ..."
// (R: MiB erased per target per second), and leaves master.img and
// target1.img to targetN.img in DIR.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

#include "clone/erase.h"
#include "clone/progress.h"
#include "clone/stream.h"
#include "discovery/devnodes.h"
#include "drive/buffers.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "panel/cpld.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_unit.h"
#include "startup/entry.h"
#include "startup/records.h"

namespace fs = std::filesystem;
using namespace quendral;

namespace {

[[noreturn]] void usage() {
    std::fputs("usage: stream-bench --targets N --mib M --dir DIR [--erase]\n", stderr);
    std::exit(2);
}

long numberArg(const char* text, long lo, long hi) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!text[0] || *end || v < lo || v > hi) usage();
    return v;
}

// The master image: M MiB of data that does not repeat, made once and
// kept while its size fits.
bool makeMaster(const fs::path& path, uint64_t bytes) {
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) == bytes) return true;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<uint64_t> chunk(1 << 17);   // 1 MiB
    uint64_t x = 0x2545F4914F6CDD1Dull;
    for (uint64_t done = 0; done < bytes; done += chunk.size() * 8) {
        for (auto& w : chunk) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size() * 8, bytes - done));
        if (std::fwrite(chunk.data(), 1, n, f) != n) {
            std::fclose(f);
            return false;
        }
    }
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int targets = 0;
    long mib = 0;
    std::string dir;
    bool erase = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--erase") {
            erase = true;
        } else if (i + 1 < argc && a == "--targets") {
            targets = static_cast<int>(numberArg(argv[++i], 1, kMaxTargets));
        } else if (i + 1 < argc && a == "--mib") {
            mib = numberArg(argv[++i], 1, 1 << 20);
        } else if (i + 1 < argc && a == "--dir") {
            dir = argv[++i];
        } else {
            usage();
        }
    }
    if (!targets || !mib || dir.empty()) usage();
    std::error_code ec;
    fs::create_directories(dir, ec);
    const uint64_t bytes = static_cast<uint64_t>(mib) << 20;
    const uint64_t sectors = bytes / 512;
    if (!erase && !makeMaster(fs::path(dir) / "master.img", bytes)) {
        std::fprintf(stderr, "stream-bench: cannot make %s/master.img\n", dir.c_str());
        return 1;
    }
    for (int k = 1; k <= targets; ++k) {
        fs::path t = fs::path(dir) / ("target" + std::to_string(k) + ".img");
        fs::remove(t, ec);
        FILE* f = std::fopen(t.c_str(), "wb");
        if (!f) {
            std::fprintf(stderr, "stream-bench: cannot make %s\n", t.c_str());
            return 1;
        }
        std::fclose(f);
        fs::resize_file(t, bytes, ec);
    }

    virt::Config config;
    config.unitDir = fs::absolute(dir).string();
    config.edition = virt::Edition::Sas;
    config.realTime = true;
    virt::VirtualUnit unit(config);
    unit.endWhenIdle = false;
    unit.endAtLimit = false;
    plat::setBackend(&unit);

    isSAS = 1;
    numTargets = kMaxTargets;
    numDrives = kMaxDrives;
    setCpldPorts(kCpldBaseIde1);
    initRamdiskBufferNames();
    initSectorSizes();
    for (auto& b : transferBuffer) b = static_cast<uint8_t*>(std::aligned_alloc(512, kTransferBufferBytes));
    for (auto& n : vnode) n.fd = -1;
    initDriveInfo(&master);
    master.number = 0;
    master.totalSectors = sectors;
    if (!erase) {
        vnode[0].fd = plat::open("/master.img", O_RDONLY);
        driveSlot[0] = {0, 0};
    }
    tgtDriveArray.tgtMask = 0;
    tgtDriveArray.maxTgts = kMaxTargets;
    for (int k = 1; k <= kMaxTargets; ++k) {
        DriveInfo& t = tgtDriveArray.tgtDrives[k - 1];
        initDriveInfo(&t);
        t.number = k;
        if (k > targets) continue;
        t.totalSectors = sectors;
        std::string path = "/target" + std::to_string(k) + ".img";
        vnode[k].fd = plat::open(path.c_str(), O_RDWR);
        driveSlot[k] = {0, k};
        tgtDriveArray.tgtMask = static_cast<uint8_t>(tgtDriveArray.tgtMask | drvBit[k - 1]);
        if (vnode[k].fd < 0) {
            std::fprintf(stderr, "stream-bench: cannot open %s\n", path.c_str());
            return 1;
        }
    }
    if (!erase && vnode[0].fd < 0) {
        std::fprintf(stderr, "stream-bench: cannot open master.img\n");
        return 1;
    }
    resetProgress();

    const uint64_t starts[8] = {};
    RixSetRecord settings{};
    RixSet.CloneMode = erase ? cmERASE : cmMIRROR;
    auto t0 = std::chrono::steady_clock::now();
    int32_t rc = erase ? cloneErase(&master, &tgtDriveArray, starts, 0, 0, &settings)
                       : streamItAllTgts(0, &tgtDriveArray, 0, starts, sectors);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    for (auto& n : vnode)
        if (n.fd >= 0) plat::close(n.fd);
    plat::setBackend(nullptr);
    if (rc != 0) {
        std::fprintf(stderr, "stream-bench: %s ended with %d\n", erase ? "cloneErase" : "streamItAllTgts", rc);
        return 1;
    }
    std::printf("%s targets=%d mib=%ld seconds=%.3f mibps=%.1f\n", erase ? "erase" : "stream", targets, mib, seconds,
                seconds > 0 ? static_cast<double>(mib) / seconds : 0.0);
    return 0;
}
