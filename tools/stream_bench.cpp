// stream-bench: how fast the stream engine copies a master image to N
// targets, or erases N targets, on a virtual unit whose drives are files in
// DIR (a tmpfs such as /dev/shm keeps the disks out of it) or the block
// devices given.
//
//   stream-bench --targets N --mib M --dir DIR [--target PATH]...
//                [--erase [--passes P]] [--limit]
//
// Prints one line, "stream targets=N mib=M seconds=S mibps=R" (R: MiB of
// the master per second, each target receiving all of it) or "erase ..."
// (R: MiB erased per target per second, all passes), and leaves master.img
// and target1.img to targetN.img in DIR. Each --target names a target of
// its own instead (a file or a block device of at least M MiB, used as it
// is: never made, resized or removed); N is then their number. The time
// ends, as an operation does, once every target is flushed, all at once.
// The erase first fills its targets with a byte that is no fill value, so
// that a sector it leaves unwritten shows (its limit too, so that both
// write over data); it also has a master bay, so that its identification
// of the drives finds every one at once.
//
// --limit measures what the targets allow instead, with no engine at all:
// one thread reads the master's M MiB while N threads each write M MiB to
// their own target and flush it, all at once in 8 MiB requests ("limit
// ..."). With --erase it is N writers alone, P × 2 + 1 times.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "clone/erase.h"
#include "stream/progress.h"
#include "stream/stream.h"
#include "discovery/devnodes.h"
#include "drive/bringup.h"
#include "drive/commands.h"
#include "drive/scsi.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "panel/cpld.h"
#include "platform/platform.h"
#include "platform/virtual/scsi_bays.h"
#include "platform/virtual/virtual_unit.h"
#include "entry/entry.h"
#include "base/records.h"
#include "support/tool_support.h"

namespace fs = std::filesystem;
using namespace quendral;

namespace {

constexpr uint64_t kEraseMasterBytes = 1u << 20;   // the erase's master only has to answer

struct Args {
    int targets = 0;
    long mib = 0;
    std::string dir;
    std::vector<std::string> targetPaths;   // --target: the targets as they are
    bool erase = false;
    bool limit = false;
    int passes = 0;

    uint64_t bytes() const { return static_cast<uint64_t>(mib) << 20; }
};

[[noreturn]] void usage() {
    std::fputs("usage: stream-bench --targets N --mib M --dir DIR [--erase [--passes P]] [--limit]\n", stderr);
    std::exit(2);
}

long numberArg(const char* text, long lo, long hi) {
    long v;
    if (!tool::parseNumber(text, lo, hi, &v)) usage();
    return v;
}

Args parseArguments(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const bool valued = i + 1 < argc;
        if (a == "--erase") {
            args.erase = true;
        } else if (a == "--limit") {
            args.limit = true;
        } else if (valued && a == "--passes") {
            args.passes = static_cast<int>(numberArg(argv[++i], 0, 99));
        } else if (valued && a == "--targets") {
            args.targets = static_cast<int>(numberArg(argv[++i], 1, kMaxTargets));
        } else if (valued && a == "--mib") {
            args.mib = numberArg(argv[++i], 1, 1 << 20);
        } else if (valued && a == "--dir") {
            args.dir = argv[++i];
        } else if (valued && a == "--target") {
            args.targetPaths.push_back(argv[++i]);
        } else {
            usage();
        }
    }
    const int given = static_cast<int>(args.targetPaths.size());
    if (given > kMaxTargets || (given && args.targets && args.targets != given)) usage();
    if (given) args.targets = given;
    if (!args.targets || !args.mib || args.dir.empty()) usage();
    return args;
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

std::string targetName(int k) { return "target" + std::to_string(k) + ".img"; }

// Target k's host path: the one given, or its image in DIR.
std::string targetPath(const Args& args, int k) {
    if (!args.targetPaths.empty()) return args.targetPaths[static_cast<size_t>(k - 1)];
    return (fs::path(args.dir) / targetName(k)).string();
}

// Bytes of a file or a block device; 0 when it is neither or cannot be read.
uint64_t storageBytes(const std::string& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    if (!S_ISBLK(st.st_mode)) return 0;
    uint64_t bytes = 0;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
    ::close(fd);
    return bytes;
}

// master.img (any one of at least 1 MiB will do for the erase) and N empty
// targets of M MiB in DIR; false (said why) when one cannot be made.
bool makeImages(const Args& args) {
    std::error_code ec;
    fs::create_directories(args.dir, ec);
    const fs::path masterPath = fs::path(args.dir) / "master.img";
    bool haveMaster = args.erase && fs::exists(masterPath, ec) && fs::file_size(masterPath, ec) >= kEraseMasterBytes;
    if (!haveMaster && !makeMaster(masterPath, args.erase ? kEraseMasterBytes : args.bytes())) {
        std::fprintf(stderr, "stream-bench: cannot make %s/master.img\n", args.dir.c_str());
        return false;
    }
    for (const std::string& t : args.targetPaths) {
        if (storageBytes(t) < args.bytes()) {
            std::fprintf(stderr, "stream-bench: %s is no file or block device of %ld MiB\n", t.c_str(), args.mib);
            return false;
        }
    }
    for (int k = 1; args.targetPaths.empty() && k <= args.targets; ++k) {
        fs::path t = fs::path(args.dir) / targetName(k);
        fs::remove(t, ec);
        FILE* f = std::fopen(t.c_str(), "wb");
        if (!f) {
            std::fprintf(stderr, "stream-bench: cannot make %s\n", t.c_str());
            return false;
        }
        std::fclose(f);
        fs::resize_file(t, args.bytes(), ec);
    }
    return true;
}

// Reads or writes bytes from the start of fd in requests of buf's size;
// false when a transfer failed.
bool transferAll(int fd, std::vector<char>& buf, uint64_t bytes, bool write) {
    for (uint64_t done = 0; done < bytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - done));
        ssize_t moved = write ? ::pwrite(fd, buf.data(), n, static_cast<off_t>(done))
                              : ::pread(fd, buf.data(), n, static_cast<off_t>(done));
        if (moved <= 0) return false;
        done += static_cast<uint64_t>(moved);
    }
    return true;
}

// The limit of the targets themselves: one reader of the master and one
// writer per target, each its own thread, all started together; the
// writers write passes times, each byte `fill`, then flush. False when a
// transfer failed.
bool writeTargets(const Args& args, bool read, int passes, int fill = -1) {
    constexpr size_t kBlock = 8u << 20;
    const uint64_t bytes = args.bytes();
    std::atomic<bool> ok = true;
    std::vector<std::thread> threads;
    if (read) {
        threads.emplace_back([&] {
            int fd = ::open((args.dir + "/master.img").c_str(), O_RDONLY);
            std::vector<char> buf(kBlock);
            if (fd < 0 || !transferAll(fd, buf, bytes, false)) ok = false;
            if (fd >= 0) ::close(fd);
        });
    }
    for (int k = 1; k <= args.targets; ++k) {
        threads.emplace_back([&, k] {
            int fd = ::open(targetPath(args, k).c_str(), O_WRONLY);
            std::vector<char> buf(kBlock, static_cast<char>(fill >= 0 ? fill : k));
            for (int p = 0; fd >= 0 && p < passes; ++p)
                if (!transferAll(fd, buf, bytes, true)) ok = false;
            if (fd < 0 || ::fsync(fd) != 0) ok = false;
            if (fd >= 0) ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    return ok;
}

// Runs f; how long it took, in seconds.
template <typename F>
double timed(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void printRate(const char* what, const Args& args, double seconds) {
    std::printf("%s targets=%d mib=%ld seconds=%.3f mibps=%.1f\n", what, args.targets, args.mib, seconds,
                seconds > 0 ? static_cast<double>(args.mib) / seconds : 0.0);
}

int runLimit(const Args& args) {
    bool ok = false;
    double seconds = timed([&] { ok = writeTargets(args, !args.erase, args.erase ? 2 * args.passes + 1 : 1); });
    if (!ok) {
        std::fprintf(stderr, "stream-bench: a transfer of the limit run failed\n");
        return 1;
    }
    printRate(args.erase ? "limit-erase" : "limit", args, seconds);
    return 0;
}

// The images as SCSI bays too (the erase identifies its drives); image:
// the host path of a target given as it is.
void addBay(virt::ScsiBays& bays, int k, const std::string& node, uint64_t blocks, const std::string& image = "") {
    virt::BaySettings b;
    b.bay = k;
    b.node = node;
    b.image = image;
    b.blocks = blocks;
    std::string err;
    if (!bays.add(b, err)) std::fprintf(stderr, "stream-bench: %s\n", err.c_str());
}

// The program's side of a SAS unit with every target position: the shared
// records as bring-up leaves them before the drives are opened.
void startProgram(uint64_t sectors) {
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
    tool::allocTransferBuffers();
    for (auto& n : vnode) n.fd = -1;
    initDriveInfo(&master);
    master.number = 0;
    master.totalSectors = sectors;
}

// The master and the first N target positions opened as their bays'
// drives; false (said why) when one cannot be opened.
bool openDrives(virt::ScsiBays& bays, const Args& args, uint64_t sectors) {
    addBay(bays, 0, "/master.img", args.erase ? kEraseMasterBytes / 512 : sectors);
    vnode[0].fd = plat::open("/master.img", O_RDONLY);
    driveSlot[0] = {0, 0};
    tgtDriveArray.tgtMask = 0;
    tgtDriveArray.maxTgts = kMaxTargets;
    for (int k = 1; k <= kMaxTargets; ++k) {
        DriveInfo& t = tgtDriveArray.tgtDrives[k - 1];
        initDriveInfo(&t);
        t.number = k;
        if (k > args.targets) continue;
        t.totalSectors = sectors;
        std::string path = "/";   // appended apart: GCC 12 at -O3 warns falsely of an overlap in "/" + s
        if (args.targetPaths.empty()) {
            path += targetName(k);
            addBay(bays, k, path, sectors);
        } else {
            path += "dev/sd";
            path += static_cast<char>('a' + k);
            addBay(bays, k, path, sectors, targetPath(args, k));
        }
        vnode[k].fd = plat::open(path.c_str(), O_RDWR);
        driveSlot[k] = {0, k};
        tgtDriveArray.tgtMask = static_cast<uint8_t>(tgtDriveArray.tgtMask | drvBit[k - 1]);
        if (vnode[k].fd < 0) {
            std::fprintf(stderr, "stream-bench: cannot open %s\n", path.c_str());
            return false;
        }
    }
    if (vnode[0].fd < 0) {
        std::fprintf(stderr, "stream-bench: cannot open master.img\n");
        return false;
    }
    return true;
}

// The engine on a virtual unit whose drives are the files in DIR.
int runEngine(const Args& args) {
    const uint64_t sectors = args.bytes() / 512;
    virt::Config config;
    config.unitDir = fs::absolute(args.dir).string();
    config.edition = virt::Edition::Sas;
    config.realTime = true;
    virt::VirtualUnit unit(config);
    unit.endWhenIdle = false;
    unit.endAtLimit = false;
    plat::setBackend(&unit);
    virt::ScsiBays bays(unit);
    startProgram(sectors);
    if (!openDrives(bays, args, sectors)) return 1;
    resetProgress();

    const uint64_t starts[8] = {};
    RixSetRecord settings{};
    settings.passes = static_cast<uint8_t>(args.passes);
    RixSet.CloneMode = args.erase ? cmERASE : cmMIRROR;
    int32_t rc = 0;
    int flushError = 0;
    double seconds = timed([&] {
        rc = args.erase ? cloneErase(&master, &tgtDriveArray, starts, 0, 0, &settings)
                        : streamItAllTgts(0, &tgtDriveArray, 0, starts, sectors);
        // The end of an operation: every target flushed, all at once.
        for (int k = 1; k <= args.targets; ++k) startTargetFlush(k);
        for (int k = 1; k <= args.targets; ++k)
            if (int error = finishTargetFlush(k); error != 0 && !flushError) flushError = error;
    });

    tool::closeDrives();
    plat::setBackend(nullptr);
    if (rc != 0) {
        std::fprintf(stderr, "stream-bench: %s ended with %d\n", args.erase ? "cloneErase" : "streamItAllTgts", rc);
        return 1;
    }
    if (flushError) {
        std::fprintf(stderr, "stream-bench: a target's flush failed: %s\n", std::strerror(flushError));
        return 1;
    }
    printRate(args.erase ? "erase" : "stream", args, seconds);
    return 0;
}

}  // namespace

// A byte that no erase pass and no fill value writes.
constexpr int kBeforeErase = 0x5A;

int main(int argc, char** argv) {
    const Args args = parseArguments(argc, argv);
    if (!makeImages(args)) return 1;
    if (args.erase && !writeTargets(args, false, 1, kBeforeErase)) {
        std::fprintf(stderr, "stream-bench: the targets could not be filled before the erase\n");
        return 1;
    }
    return args.limit ? runLimit(args) : runEngine(args);
}
