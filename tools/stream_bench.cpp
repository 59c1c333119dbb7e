// stream-bench: how fast the stream engine copies a master image to N
// target images, or erases N images, on a virtual unit whose drives are
// files in DIR (a tmpfs such as /dev/shm keeps the disks out of it).
//
//   stream-bench --targets N --mib M --dir DIR [--erase [--passes P]] [--limit]
//
// Prints one line, "stream targets=N mib=M seconds=S mibps=R" (R: MiB of
// the master per second, each target receiving all of it) or "erase ..."
// (R: MiB erased per target per second, all passes), and leaves master.img
// and target1.img to targetN.img in DIR. The erase also has a master bay,
// so that its identification of the drives finds every one at once.
//
// --limit measures what the files allow instead, with no engine at all:
// one thread reads the master's M MiB while N threads each write M MiB to
// their own target, all at once in 8 MiB requests ("limit ..."). With
// --erase it is N writers alone, P × 2 + 1 times.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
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
#include "platform/virtual/scsi_bays.h"
#include "platform/virtual/virtual_unit.h"
#include "drive/scsi.h"
#include <sys/mman.h>
#include "startup/entry.h"
#include "startup/records.h"

namespace fs = std::filesystem;
using namespace quendral;

namespace {

[[noreturn]] void usage() {
    std::fputs("usage: stream-bench --targets N --mib M --dir DIR [--erase [--passes P]] [--limit]\n", stderr);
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

// The limit of the files themselves: one reader of the master and one
// writer per target, each its own thread, all started together; the
// writers write passes times. False when a transfer failed.
bool limitRun(const std::string& dir, int targets, uint64_t bytes, bool read, int passes) {
    constexpr size_t kBlock = 8u << 20;
    bool ok = true;
    std::vector<std::thread> threads;
    if (read) {
        threads.emplace_back([&] {
            int fd = ::open((dir + "/master.img").c_str(), O_RDONLY);
            std::vector<char> buf(kBlock);
            for (uint64_t done = 0; fd >= 0 && done < bytes;) {
                ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(kBlock, bytes - done), static_cast<off_t>(done));
                if (n <= 0) {
                    ok = false;
                    break;
                }
                done += static_cast<uint64_t>(n);
            }
            if (fd < 0) ok = false;
            else ::close(fd);
        });
    }
    for (int k = 1; k <= targets; ++k) {
        threads.emplace_back([&, k] {
            int fd = ::open((dir + "/target" + std::to_string(k) + ".img").c_str(), O_WRONLY);
            std::vector<char> buf(kBlock, static_cast<char>(k));
            for (int p = 0; fd >= 0 && p < passes; ++p) {
                for (uint64_t done = 0; done < bytes;) {
                    ssize_t n = ::pwrite(fd, buf.data(), std::min<uint64_t>(kBlock, bytes - done),
                                         static_cast<off_t>(done));
                    if (n <= 0) {
                        ok = false;
                        break;
                    }
                    done += static_cast<uint64_t>(n);
                }
            }
            if (fd < 0) ok = false;
            else ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int targets = 0;
    long mib = 0;
    std::string dir;
    bool erase = false;
    bool limit = false;
    int passes = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--erase") {
            erase = true;
        } else if (a == "--limit") {
            limit = true;
        } else if (i + 1 < argc && a == "--passes") {
            passes = static_cast<int>(numberArg(argv[++i], 0, 99));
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
    // The erase's master only has to answer: any master.img there will do.
    const fs::path masterPath = fs::path(dir) / "master.img";
    bool haveMaster = erase && fs::exists(masterPath, ec) && fs::file_size(masterPath, ec) >= (1u << 20);
    if (!haveMaster && !makeMaster(masterPath, erase ? 1u << 20 : bytes)) {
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

    if (limit) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = limitRun(dir, targets, bytes, !erase, erase ? 2 * passes + 1 : 1);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok) {
            std::fprintf(stderr, "stream-bench: a transfer of the limit run failed\n");
            return 1;
        }
        std::printf("limit%s targets=%d mib=%ld seconds=%.3f mibps=%.1f\n", erase ? "-erase" : "", targets, mib,
                    seconds, seconds > 0 ? static_cast<double>(mib) / seconds : 0.0);
        return 0;
    }

    virt::Config config;
    config.unitDir = fs::absolute(dir).string();
    config.edition = virt::Edition::Sas;
    config.realTime = true;
    virt::VirtualUnit unit(config);
    unit.endWhenIdle = false;
    unit.endAtLimit = false;
    plat::setBackend(&unit);
    // The images answer SCSI commands too: the erase identifies its drives.
    virt::ScsiBays bays(unit);
    auto addBay = [&](int k, const std::string& node) {
        virt::BaySettings b;
        b.bay = k;
        b.node = node;
        b.blocks = sectors;
        std::string err;
        if (!bays.add(b, err)) std::fprintf(stderr, "stream-bench: %s\n", err.c_str());
    };
    void* low = ::mmap(nullptr, kScsiBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    scsiBuffer = low == MAP_FAILED ? nullptr : static_cast<uint8_t*>(low);
    hostAdapterCount = 1;
    turDelaySeconds = 30;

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
    if (erase) {
        virt::BaySettings b;
        b.bay = 0;
        b.node = "/master.img";
        b.blocks = (1u << 20) / 512;
        std::string err;
        if (!bays.add(b, err)) std::fprintf(stderr, "stream-bench: %s\n", err.c_str());
    } else {
        addBay(0, "/master.img");
    }
    vnode[0].fd = plat::open("/master.img", O_RDONLY);
    driveSlot[0] = {0, 0};
    tgtDriveArray.tgtMask = 0;
    tgtDriveArray.maxTgts = kMaxTargets;
    for (int k = 1; k <= kMaxTargets; ++k) {
        DriveInfo& t = tgtDriveArray.tgtDrives[k - 1];
        initDriveInfo(&t);
        t.number = k;
        if (k > targets) continue;
        t.totalSectors = sectors;
        std::string path = "/target" + std::to_string(k) + ".img";
        addBay(k, path);
        vnode[k].fd = plat::open(path.c_str(), O_RDWR);
        driveSlot[k] = {0, k};
        tgtDriveArray.tgtMask = static_cast<uint8_t>(tgtDriveArray.tgtMask | drvBit[k - 1]);
        if (vnode[k].fd < 0) {
            std::fprintf(stderr, "stream-bench: cannot open %s\n", path.c_str());
            return 1;
        }
    }
    if (vnode[0].fd < 0) {
        std::fprintf(stderr, "stream-bench: cannot open master.img\n");
        return 1;
    }
    resetProgress();

    const uint64_t starts[8] = {};
    RixSetRecord settings{};
    settings.passes = static_cast<uint8_t>(passes);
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
