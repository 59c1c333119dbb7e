// Whole operations on the virtual-unit program, started from its front
// panel by key scripts, with disk images in the bays: the targets are
// judged by ../shared/disktools checkdisk where it is present, by Debian's
// sfdisk, fsck.fat, mtools and ntfs-3g tools otherwise; the master's
// checksum never changes; each run's last screen is a picture that holds
// text. Every run has a limit of unit time, so none can hang.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/shot_ink.h"
#include "test_support.h"

namespace quendral {
namespace {

namespace fs = std::filesystem;

// The master that scripts/make-master builds: partitions 1 FAT32, 2 NTFS,
// 3 FAT16, at these sectors.
struct Part {
    int number;
    uint64_t start, sectors;
    bool ntfs;
};
constexpr Part kMasterParts[] = {{1, 2048, 81920, false}, {2, 83968, 65536, true}, {3, 149504, 49152, false}};
constexpr const char* kMasterFiles[] = {"README.TXT", "DATA.BIN", "EMPTY.TXT"};

// Settings record offsets.
constexpr int kSetMode = 0, kSetFront = 2, kSetRear = 3, kSetFill = 7, kSetPasses = 8;

class OperationRun : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = test::makeTempDir("operation");
        master_ = base_ + "/master.img";
        shared_ = test::sharedDir();
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(base_, ec);
    }

    std::string sh(const std::string& cmd, int* status = nullptr) {
        return test::runCommand(cmd + " 2>&1", status);
    }
    void makeMaster() {
        int st = -1;
        std::string out = sh(std::string(QUENDRAL_SOURCE_DIR) + "/scripts/make-master '" + master_ + "'", &st);
        ASSERT_EQ(st, 0) << out;
        masterSum_ = checksum(master_);
    }
    std::string checksum(const std::string& path) { return sh("sha256sum < '" + path + "'"); }
    std::string blankImage(const std::string& name, int mib) {
        std::string path = base_ + "/" + name + ".img";
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, static_cast<uintmax_t>(mib) << 20);
        return path;
    }
    // A unit with its serial number and the settings of this mode.
    void makeUnit(const std::vector<std::pair<int, uint8_t>>& settings) {
        unit_ = base_ + "/unit";
        int st = -1;
        sh(std::string(QUENDRAL_BIN_DIR) + "/quendral-virtual --unit " + unit_ + " --seconds 1 >/dev/null", &st);
        ASSERT_EQ(st, 0);
        const uint8_t serial[8] = {0x39, 0x30};   // 12345
        std::ofstream(unit_ + "/tervalon/serial.num", std::ios::binary).write(reinterpret_cast<const char*>(serial), 8);
        std::string set(16, '\0');
        const uint8_t defaults[16] = {0, 0, 100, 0, 0, 0, 0, 0, 0, 1, 0, 3, 0, 0, 22, 0};
        for (int i = 0; i < 16; ++i) set[i] = static_cast<char>(defaults[i]);
        for (auto [at, value] : settings) set[at] = static_cast<char>(value);
        std::ofstream(unit_ + "/quendral/settings.bin", std::ios::binary) << set;
    }
    // Runs the program with drives in the given bays (bay, image) and the
    // key script; its console is returned. Every drive reports 255 heads
    // and 63 sectors a track, the geometry the judges assume.
    std::string run(const std::vector<std::pair<int, std::string>>& bays, const std::string& keys) {
        std::string cmd = std::string(QUENDRAL_BIN_DIR) + "/quendral-virtual --unit " + unit_ + " --shots " + base_ +
                          "/shots --seconds 20000";
        if (!edition_.empty()) cmd += " --edition " + edition_;
        for (const auto& [bay, image] : bays)
            cmd += " --bay " + std::to_string(bay) + ":image=" + image + ",heads=255,spt=63";
        fs::create_directories(base_ + "/shots");
        std::ofstream(base_ + "/keys.txt") << keys;
        int st = -1;
        std::string out = test::runCommand(cmd + " --keys " + base_ + "/keys.txt </dev/null 2>" + base_ + "/stderr", &st);
        EXPECT_EQ(st, 0) << out;
        return out;
    }
    // The picture of the last screen holds text.
    void expectShotWithText(const std::string& name) {
        const std::string png = base_ + "/shots/" + name + ".png";
        ASSERT_TRUE(fs::exists(png)) << png;
        EXPECT_GT(test::displayInk(png, 0, 111), 300) << png << " looks blank";
    }
    void expectMasterUnchanged() { EXPECT_EQ(checksum(master_), masterSum_) << "the master was written"; }

    // checkdisk's verdict on target against the master; without the shared
    // tools, Debian's: the table verifies and each mapped partition holds a
    // sound volume with the master's files.
    void judge(const std::string& target, const std::string& options = "",
               const std::vector<std::pair<int, int>>& map = {{1, 1}, {2, 2}, {3, 3}}) {
        SCOPED_TRACE(target);
        int st = -1;
        if (!shared_.empty()) {
            std::string verdict = sh(shared_ + "/disktools/checkdisk --lba-twins --tmpdir " + base_ + " " + options + " '" +
                                         master_ + "' '" + target + "'",
                                     &st);
            EXPECT_EQ(st, 0) << verdict;
            return;
        }
        std::string out = sh("sfdisk --verify '" + target + "'", &st);
        EXPECT_EQ(st, 0) << out;
        std::string dump = sh("sfdisk -d '" + target + "'");
        for (auto [m, t] : map) {
            const Part& p = kMasterParts[m - 1];
            uint64_t tStart = partitionStart(dump, target, t);
            ASSERT_NE(tStart, 0u) << "no partition " << t;
            std::string part = base_ + "/part.img";
            sh("dd if='" + target + "' of=" + part + " bs=512 skip=" + std::to_string(tStart) + " count=" +
               std::to_string(partitionSize(dump, target, t)) + " status=none");
            std::string mpart = base_ + "/mpart.img";
            sh("dd if='" + master_ + "' of=" + mpart + " bs=512 skip=" + std::to_string(p.start) + " count=" +
               std::to_string(p.sectors) + " status=none");
            for (const char* f : kMasterFiles) {
                std::string get = p.ntfs ? "ntfscat " : "MTOOLS_SKIP_CHECK=1 mtype -i ";
                std::string name = p.ntfs ? std::string(" ") + f : std::string(" ::/") + f;
                EXPECT_EQ(sh(get + part + name + " | sha256sum"), sh(get + mpart + name + " | sha256sum")) << f;
            }
            out = sh(p.ntfs ? "ntfsfix -n " + part : "fsck.fat -n " + part, &st);
            EXPECT_EQ(st, 0) << out;
        }
    }
    static std::string field(const std::string& dump, const std::string& target, int n, const char* key) {
        const std::string line = target + std::to_string(n) + " :";
        size_t at = dump.find(line);
        if (at == std::string::npos) return "";
        size_t k = dump.find(key, at);
        if (k == std::string::npos || k > dump.find('\n', at)) return "";
        return dump.substr(k + std::strlen(key), dump.find(',', k) - k - std::strlen(key));
    }
    static uint64_t partitionStart(const std::string& dump, const std::string& target, int n) {
        std::string v = field(dump, target, n, "start=");
        return v.empty() ? 0 : std::stoull(v);
    }
    static uint64_t partitionSize(const std::string& dump, const std::string& target, int n) {
        std::string v = field(dump, target, n, "size=");
        return v.empty() ? 0 : std::stoull(v);
    }

    void mirror(int firstBay);

    std::string base_, master_, unit_, shared_, masterSum_;
    std::string edition_;   // empty: the program's default edition
};

// From the main screen: START opens the clone-now screen, START there runs
// the operation. The result box ignores LEFT: pressed once the operation
// has had its time, it makes the picture show the box, and SELECT leaves it.
constexpr const char* kRunAndShoot = "wait 2\nSTART\nwait 2\nSTART\nwait 3000\nLEFT\nshot last\nSELECT\n";

TEST_F(OperationRun, CleverClonesOntoTwoTargetsOfOtherSizes) {
    makeMaster();
    makeUnit({});
    std::string small = blankImage("small", 112), large = blankImage("large", 200);
    run({{0, master_}, {1, small}, {2, large}}, kRunAndShoot);
    expectMasterUnchanged();
    judge(small);
    judge(large);
    expectShotWithText("last");
}

// Mirror onto the targets in the given bays: the master's first 30 % at
// each target's start, its last 10 % at each target's end.
void OperationRun::mirror(int firstBay) {
    makeMaster();
    makeUnit({{kSetMode, 1}, {kSetFront, 30}, {kSetRear, 10}});
    std::string a = blankImage("a", 160), b = blankImage("b", 128);
    run({{0, master_}, {firstBay, a}, {firstBay + 1, b}}, kRunAndShoot);
    expectMasterUnchanged();
    for (const std::string& t : {a, b}) {
        SCOPED_TRACE(t);
        int st = -1;
        if (shared_.empty()) {
            const uint64_t front = (128ull << 20) * 30 / 100, rear = (128ull << 20) / 10;
            std::string out = sh("cmp -n " + std::to_string(front) + " '" + master_ + "' '" + t + "'", &st);
            EXPECT_EQ(st, 0) << out;
            out = sh("cmp -n " + std::to_string(rear) + " '" + master_ + "' '" + t + "' " +
                         std::to_string((128ull << 20) - rear) + " " + std::to_string(fs::file_size(t) - rear),
                     &st);
            EXPECT_EQ(st, 0) << out;
            continue;
        }
        std::string out = sh(shared_ + "/disktools/checkdisk --same 0+30% '" + master_ + "' '" + t + "'", &st);
        EXPECT_EQ(st, 0) << out;
        out = sh(shared_ + "/disktools/checkdisk --same=-10%+10%=end '" + master_ + "' '" + t + "'", &st);
        EXPECT_EQ(st, 0) << out;
    }
    expectShotWithText("last");
}

TEST_F(OperationRun, MirrorCopiesTheFrontAndRearPercentages) { mirror(1); }

// Mirror takes its sizes from the targets present, whichever bays.
TEST_F(OperationRun, MirrorWithBayOneEmpty) { mirror(2); }

TEST_F(OperationRun, SelectiveCopiesChosenPartitionsConvertingTheFat16) {
    makeMaster();
    makeUnit({});
    std::string target = blankImage("target", 160);
    // Main SET: the settings; SELECT on its mode item: the clone-mode
    // screen; Selective opens the list of the master's partitions. Row 1
    // (FAT32) automatic, row 3 (FAT16) cycled to the conversion to FAT32;
    // START ends the list, START on the clone-now screen runs the copy.
    run({{0, master_}, {1, target}},
        "wait 2\nSET\nwait 1\nSELECT\nwait 1\nDOWN\nDOWN\nSELECT\nwait 600\nSELECT\nDOWN\nDOWN\n"
        "SELECT\nSELECT\nSELECT\nSELECT\nSTART\nwait 2\nSTART\nwait 3000\nLEFT\nshot last\nSELECT\n");
    expectMasterUnchanged();
    // The converted volume carries the serial number of the FAT32 it was
    // built as; partition 2 (99: none) is not on the target.
    judge(target, "--map 1=1,2=99,3=3 --type 3=0x0b --skip table.partitions --skip 'p3.fat.serial'", {{1, 1}, {3, 3}});
    int st = -1;
    std::string dump = sh("sfdisk -d '" + target + "'", &st);
    EXPECT_NE(dump.find("type=b"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("type=7"), std::string::npos) << "the NTFS partition was not chosen\n" << dump;
    expectShotWithText("last");
}

// Selective copies one after the other in one power-on build the same
// tables as the first: the master (a FAT32 primary, two FAT16 logical
// partitions) is copied three times with START on the result box's way
// back to the clone-now screen, and the target's tables then equal those
// of a single copy onto a blank target, every volume sound.
TEST_F(OperationRun, RepeatedSelectiveCopiesBuildTheTablesOfTheFirst) {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "fsck.fat"})
        if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << tool << " missing";
    int st = -1;
    std::string out = sh("truncate -s 160M '" + master_ + "' && printf 'label: dos\\nstart=2048, size=143360, type=c\\n"
                         "start=145408, type=5\\nstart=147456, size=40960, type=6\\nstart=190464, type=6\\n' | "
                         "sfdisk -q '" + master_ + "' && mkfs.fat -F 32 -s 1 -n P32 --offset=2048 '" + master_ +
                         "' 71680 && mkfs.fat -F 16 -n L16A --offset=147456 '" + master_ + "' 20480 && mkfs.fat -F 16 "
                         "-n L16B --offset=190464 '" + master_ + "' 68608 && echo kept > " + base_ + "/k.txt",
                         &st);
    ASSERT_EQ(st, 0) << out;
    for (uint64_t at : {2048u, 147456u, 190464u}) {
        out = sh("MTOOLS_SKIP_CHECK=1 mcopy -i '" + master_ + "@@" + std::to_string(at * 512) + "' " + base_ +
                     "/k.txt ::/K.TXT",
                 &st);
        ASSERT_EQ(st, 0) << out;
    }
    masterSum_ = checksum(master_);
    // The settings, the clone-mode screen, Selective; every row chosen
    // (automatic); START ends the list, START runs the copy; SELECT leaves
    // the result box.
    const std::string first =
        "wait 2\nSET\nwait 1\nSELECT\nwait 1\nDOWN\nDOWN\nSELECT\nwait 600\nSELECT\nDOWN\nSELECT\nDOWN\nSELECT\n"
        "START\nwait 2\nSTART\nwait 3000\nSELECT\n";
    // START: the clone-now screen; START: the copy again.
    const std::string again = "wait 5\nSTART\nwait 2\nSTART\nwait 3000\nSELECT\n";
    auto tablesAfter = [&](const std::string& name, const std::string& keys) {
        makeUnit({});
        const std::string target = blankImage(name, 200);
        run({{0, master_}, {1, target}}, keys);
        return sh("sfdisk -d '" + target + "' | sed 's|^.*" + name + ".img||'");
    };
    const std::string once = tablesAfter("once", first);
    const std::string thrice = tablesAfter("thrice", first + again + again);
    EXPECT_NE(once.find("type=5"), std::string::npos) << once;
    EXPECT_EQ(thrice, once);
    expectMasterUnchanged();
    const std::string target = base_ + "/thrice.img";
    EXPECT_NE(sh("sfdisk --verify '" + target + "'").find("No errors detected"), std::string::npos);
    const std::string dump = sh("sfdisk -d '" + target + "'");
    for (int n : {1, 5, 6}) {
        SCOPED_TRACE("partition " + std::to_string(n));
        const std::string part = base_ + "/part.img";
        sh("dd if='" + target + "' of=" + part + " bs=512 skip=" + std::to_string(partitionStart(dump, target, n)) +
           " count=" + std::to_string(partitionSize(dump, target, n)) + " status=none");
        out = sh("fsck.fat -n " + part, &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_EQ(sh("MTOOLS_SKIP_CHECK=1 mtype -i " + part + " ::/K.TXT"), "kept\n");
    }
}

// Master Manager onto a target that holds partitions of its own: a FAT16
// volume with a file and a partition of raw bytes, 1 MiB aligned, free
// space behind them. Each of its partitions must come out byte for byte
// as it was, the table gaining only what the copy needs.
class MasterManagerRun : public OperationRun {
protected:
    void makeTarget() {
        target_ = blankImage("target", 200);
        int st = -1;
        std::string out = sh("printf 'label: dos\\nstart=2048, size=40960, type=6\\nstart=43008, size=20480, type=83\\n' | "
                             "sfdisk -q '" + target_ + "'", &st);
        ASSERT_EQ(st, 0) << out;
        out = sh("mkfs.fat -F 16 -n TGT16 --offset=2048 '" + target_ + "' 20480 && printf 'kept as it was' > " + base_ +
                     "/own.txt && MTOOLS_SKIP_CHECK=1 mcopy -i '" + target_ + "@@1048576' " + base_ + "/own.txt ::/OWN.TXT",
                 &st);
        ASSERT_EQ(st, 0) << out;
        out = sh("yes 'raw partition bytes' | head -c " + std::to_string(20480 * 512) + " | dd of='" + target_ +
                     "' bs=512 seek=43008 conv=notrunc status=none",
                 &st);
        ASSERT_EQ(st, 0) << out;
        for (auto [start, sectors] : kTargetParts) ownSums_.push_back(range(start, sectors));
    }
    std::string range(uint64_t start, uint64_t sectors) {
        return sh("dd if='" + target_ + "' bs=512 skip=" + std::to_string(start) + " count=" + std::to_string(sectors) +
                  " status=none | sha256sum");
    }
    // The target's own partitions, in place and unchanged.
    void expectOwnPartitionsKept() {
        const std::string dump = sh("sfdisk -d '" + target_ + "'");
        for (size_t k = 0; k < ownSums_.size(); ++k) {
            const size_t n = k + kept_;
            SCOPED_TRACE("target partition " + std::to_string(n + 1));
            EXPECT_EQ(partitionStart(dump, target_, static_cast<int>(n + 1)), kTargetParts[n].first) << dump;
            EXPECT_EQ(range(kTargetParts[n].first, kTargetParts[n].second), ownSums_[k]);
        }
    }
    static constexpr std::pair<uint64_t, uint64_t> kTargetParts[] = {{2048, 40960}, {43008, 20480}};
    std::string target_;
    std::vector<std::string> ownSums_;
    size_t kept_ = 0;   // the first of the target's partitions still to be as it was
};

// From the main screen: START, START on the clone-now screen opens the
// source list; the rows chosen, START ends each list (the estimate runs
// between them); LEFT, SELECT answers Yes to the question; the result box
// is pictured and left with SELECT.
std::string managerKeys(const std::string& source, const std::string& destination) {
    return "wait 2\nSTART\nwait 2\nSTART\nwait 600\n" + source + "SELECT\nSTART\nwait 600\n" + destination +
           "SELECT\nSTART\nwait 2\nLEFT\nSELECT\nwait 3000\nLEFT\nshot last\nSELECT\n";
}

TEST_F(MasterManagerRun, AddsTheFat32BehindTheTargetsPartitions) {
    makeMaster();
    makeUnit({{kSetMode, 3}});
    makeTarget();
    // Destination rows: 1 the target's FAT16, 2 the free space behind its
    // partitions, 3 its raw partition.
    run({{0, master_}, {1, target_}}, managerKeys("", "DOWN\n"));
    expectMasterUnchanged();
    expectOwnPartitionsKept();
    // The new logical partition 5 holds the master's FAT32; the target's
    // own table, disk signature and cylinder-placed addition are its own.
    judge(target_, "--map 1=5,2=99,3=99 --skip table.partitions --skip table.disksig --skip table.bootcode --skip table.align --skip table.active",
          {{1, 5}});
    const std::string dump = sh("sfdisk -d '" + target_ + "'");
    EXPECT_NE(dump.find("type=5"), std::string::npos) << dump;
    EXPECT_EQ(sh("MTOOLS_SKIP_CHECK=1 mtype -i '" + target_ + "@@1048576' ::/OWN.TXT"), "kept as it was");
    expectShotWithText("last");
}

TEST_F(MasterManagerRun, ReplacesTheTargetsFat16ByTheMastersFat16) {
    makeMaster();
    makeUnit({{kSetMode, 3}});
    makeTarget();
    // Source row 3: the master's FAT16. Destination row 1: the target's
    // FAT16 of 20 MiB, which takes it in its place and size.
    run({{0, master_}, {1, target_}}, managerKeys("DOWN\nDOWN\n", ""));
    expectMasterUnchanged();
    ownSums_.erase(ownSums_.begin());
    kept_ = 1;
    expectOwnPartitionsKept();
    judge(target_,
          "--map 3=1,1=99,2=99 --skip table.partitions --skip table.disksig --skip table.bootcode --skip table.align "
          "--skip table.active",
          {{3, 1}});
    const std::string dump = sh("sfdisk -d '" + target_ + "'");
    EXPECT_EQ(partitionStart(dump, target_, 1), 2048u);
    EXPECT_EQ(partitionSize(dump, target_, 1), 40960u) << "the replaced partition keeps its place and size";
    expectShotWithText("last");
}

TEST_F(OperationRun, EraseFillsEveryTargetWithThePatternWithoutAMaster) {
    makeUnit({{kSetMode, 4}, {kSetPasses, 0}, {kSetFill, 2}});   // one pass of 0xF6
    std::string a = blankImage("a", 24), b = blankImage("b", 40);
    run({{1, a}, {2, b}}, kRunAndShoot);
    for (const std::string& t : {a, b}) {
        int st = -1;
        if (!shared_.empty()) {
            std::string out = sh(shared_ + "/disktools/checkdisk --erased f6 '" + t + "'", &st);
            EXPECT_EQ(st, 0) << out;
        } else {
            std::string out = sh("tr -d '\\366' < '" + t + "' | wc -c");
            EXPECT_EQ(out, "0\n") << t;
        }
    }
    expectShotWithText("last");
}

// Drives of 512-, 520- and 4096-byte sectors in the bays of every edition:
// each drive is taken in its own sector size, by its own generic node
// wherever it sits.
struct SectorCase {
    const char* name;
    const char* edition;
    uint32_t masterBytes;                // the master's sector size (0: no master)
    std::vector<uint32_t> targetBytes;   // targets in bays 1, 2, ...
};

std::string sectorCaseName(const ::testing::TestParamInfo<SectorCase>& i) { return i.param.name; }
void PrintTo(const SectorCase& c, std::ostream* os) { *os << c.name; }

class SectorSizeRun : public OperationRun {
protected:
    // A drive image of whole sectors, about mib MiB, of bytes that no
    // pattern of the copies or the erase repeats.
    std::string noiseImage(const std::string& name, uint32_t bytesPerSector, uint64_t mib) {
        const uint64_t sectors = (mib << 20) / bytesPerSector;
        std::vector<uint8_t> bytes(sectors * bytesPerSector);
        uint64_t x = 0x9E3779B97F4A7C15ull ^ std::hash<std::string>{}(name);
        for (auto& b : bytes) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            b = static_cast<uint8_t>(x >> 24);
        }
        const std::string path = base_ + "/" + name + ".img";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    static std::vector<uint8_t> bytesOf(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    static std::string bay(const std::string& image, uint32_t bytesPerSector) {
        return image + ",lbs=" + std::to_string(bytesPerSector);
    }
    // "" when a[from, to) equals b at the same offsets, else the first
    // offset where they differ.
    static std::string sameRange(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint64_t from,
                                 uint64_t to) {
        if (to > a.size() || to > b.size()) return "short: " + std::to_string(a.size()) + "/" + std::to_string(b.size());
        for (uint64_t i = from; i < to; ++i)
            if (a[i] != b[i]) return "differs at byte " + std::to_string(i);
        return "";
    }
};

class SectorErase : public SectorSizeRun, public ::testing::WithParamInterface<SectorCase> {};

// One pass of 0xF6 reaches every byte of every target, whatever its sector
// size and bay; the master in its bay is not touched.
TEST_P(SectorErase, CoversEveryByteOfEveryTarget) {
    const SectorCase& c = GetParam();
    edition_ = c.edition;
    makeUnit({{kSetMode, 4}, {kSetPasses, 0}, {kSetFill, 2}});
    master_ = noiseImage("master", 512, 8);
    masterSum_ = checksum(master_);
    std::vector<std::pair<int, std::string>> bays = {{0, master_}};
    std::vector<std::string> targets;
    for (size_t k = 0; k < c.targetBytes.size(); ++k) {
        targets.push_back(noiseImage("t" + std::to_string(k + 1), c.targetBytes[k], 16 + 8 * k));
        bays.push_back({static_cast<int>(k + 1), bay(targets.back(), c.targetBytes[k])});
    }
    const std::string out = run(bays, kRunAndShoot);
    expectMasterUnchanged();
    for (const std::string& t : targets) {
        SCOPED_TRACE(t);
        int st = -1;
        if (!shared_.empty()) {
            std::string verdict = sh(shared_ + "/disktools/checkdisk --erased f6 '" + t + "'", &st);
            EXPECT_EQ(st, 0) << verdict;
        } else {
            EXPECT_EQ(sh("tr -d '\\366' < '" + t + "' | wc -c"), "0\n");
        }
    }
    EXPECT_EQ(out.find("rt: "), std::string::npos) << out;
    expectShotWithText("last");
}

INSTANTIATE_TEST_SUITE_P(
    Drives, SectorErase,
    ::testing::Values(SectorCase{"oneToOne512", "1-1", 512, {512}}, SectorCase{"oneToOne520", "1-1", 512, {520}},
                      SectorCase{"oneToOne4096", "1-1", 512, {4096}},
                      SectorCase{"oneToFourMixed", "1-4", 512, {520, 512, 4096}},
                      SectorCase{"sasMixed", "sas", 512, {4096, 512, 520}}),
    sectorCaseName);

class SectorMirror : public SectorSizeRun, public ::testing::WithParamInterface<SectorCase> {};

// Mirror's front 30 % and rear 10 % land at the master's own byte offsets
// on every target, whatever the sector sizes; between them each target
// keeps its own bytes.
TEST_P(SectorMirror, PlacesThePortionsAtTheMastersByteOffsets) {
    const SectorCase& c = GetParam();
    edition_ = c.edition;
    makeUnit({{kSetMode, 1}, {kSetFront, 30}, {kSetRear, 10}});
    master_ = noiseImage("master", c.masterBytes, 20);
    masterSum_ = checksum(master_);
    std::vector<std::pair<int, std::string>> bays = {{0, bay(master_, c.masterBytes)}};
    std::vector<std::string> targets;
    std::vector<std::vector<uint8_t>> before;
    for (size_t k = 0; k < c.targetBytes.size(); ++k) {
        targets.push_back(noiseImage("t" + std::to_string(k + 1), c.targetBytes[k], 24 + 4 * k));
        before.push_back(bytesOf(targets.back()));
        bays.push_back({static_cast<int>(k + 1), bay(targets.back(), c.targetBytes[k])});
    }
    const std::string out = run(bays, kRunAndShoot);
    expectMasterUnchanged();
    const std::vector<uint8_t> m = bytesOf(master_);
    const uint64_t total = m.size() / c.masterBytes;
    const uint64_t frontEnd = ((total / 100) * 30 + 1) * c.masterBytes;
    const uint64_t rearStart = m.size() - ((total / 100) * 10 + 1) * c.masterBytes;
    // Sectors of every size begin together every 4096 x 520 x 512 bytes at
    // the most: the portions reach no further than that past their ends.
    const uint64_t slack = 4096ull * 65;
    for (size_t k = 0; k < targets.size(); ++k) {
        SCOPED_TRACE(targets[k]);
        const std::vector<uint8_t> t = bytesOf(targets[k]);
        EXPECT_EQ(t.size(), before[k].size());
        EXPECT_EQ(sameRange(m, t, 0, frontEnd), "") << "front";
        EXPECT_EQ(sameRange(m, t, rearStart, m.size()), "") << "rear";
        EXPECT_EQ(sameRange(before[k], t, frontEnd + slack, rearStart - slack), "") << "between the portions";
        EXPECT_EQ(sameRange(before[k], t, m.size() + slack, t.size()), "") << "behind the rear";
    }
    EXPECT_EQ(out.find("rt: "), std::string::npos) << out;
    expectShotWithText("last");
}

INSTANTIATE_TEST_SUITE_P(
    Drives, SectorMirror,
    ::testing::Values(SectorCase{"oneToOne520Master", "1-1", 520, {512}},
                      SectorCase{"oneToOne4096Target", "1-1", 512, {4096}},
                      SectorCase{"oneToOneAll520", "1-1", 520, {520}},
                      SectorCase{"oneToFour520BesideOthers", "1-4", 512, {512, 520, 4096}},
                      SectorCase{"oneToFour4096Master", "1-4", 4096, {520, 512}},
                      SectorCase{"sas520Master", "sas", 520, {4096, 512}},
                      SectorCase{"sasAll512", "sas", 512, {512, 512}}),
    sectorCaseName);

class SectorClever : public SectorSizeRun, public ::testing::WithParamInterface<SectorCase> {};

// Clever copies the 512-byte targets beside one of another sector size
// and leaves that one untouched with its own code, named on the console;
// a master of another sector size copies onto nothing.
TEST_P(SectorClever, CopiesThe512ByteTargetsAndLeavesTheOthersUntouched) {
    const SectorCase& c = GetParam();
    edition_ = c.edition;
    makeMaster();
    makeUnit({});
    std::vector<std::pair<int, std::string>> bays = {{0, bay(master_, c.masterBytes)}};
    std::vector<std::string> targets, sums;
    for (size_t k = 0; k < c.targetBytes.size(); ++k) {
        targets.push_back(noiseImage("t" + std::to_string(k + 1), c.targetBytes[k], 160));
        sums.push_back(checksum(targets.back()));
        bays.push_back({static_cast<int>(k + 1), bay(targets.back(), c.targetBytes[k])});
    }
    const std::string out = run(bays, kRunAndShoot);
    expectMasterUnchanged();
    if (c.masterBytes != 512) {
        EXPECT_NE(out.find("CloneNow: the master has " + std::to_string(c.masterBytes) + "-byte sectors: not copied (36)"),
                  std::string::npos)
            << out;
    }
    for (size_t k = 0; k < targets.size(); ++k) {
        SCOPED_TRACE(targets[k]);
        if (c.masterBytes == 512 && c.targetBytes[k] == 512) {
            judge(targets[k]);
            continue;
        }
        EXPECT_EQ(checksum(targets[k]), sums[k]) << "a refused target was written";
        if (c.masterBytes == 512) {
            EXPECT_NE(out.find("CloneNow: target " + std::to_string(k + 1) + " has " +
                               std::to_string(c.targetBytes[k]) + "-byte sectors: left out (36)"),
                      std::string::npos)
                << out;
        }
    }
    EXPECT_EQ(out.find("rt: "), std::string::npos) << out;
    expectShotWithText("last");
}

INSTANTIATE_TEST_SUITE_P(
    Drives, SectorClever,
    ::testing::Values(SectorCase{"oneToOne520Target", "1-1", 512, {520}},
                      SectorCase{"oneToFour512Beside520", "1-4", 512, {520, 512}},
                      SectorCase{"sas512Beside4096", "sas", 512, {512, 4096}},
                      SectorCase{"sas4096Master", "sas", 4096, {512}}),
    sectorCaseName);

// Selective and Master Manager, reached through their lists, refuse a
// target of another sector size the same way: its code, nothing written.
struct RefusalCase {
    const char* name;
    const char* edition;
    uint8_t mode;
    uint32_t targetBytes;
    std::string keys;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SectorRefusal : public SectorSizeRun, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SectorRefusal, LeavesTheTargetUntouchedWithItsCode) {
    const RefusalCase& c = GetParam();
    edition_ = c.edition;
    makeMaster();
    makeUnit({{kSetMode, c.mode}});
    const std::string target = noiseImage("target", c.targetBytes, 160);
    const std::string sum = checksum(target);
    const std::string out = run({{0, master_}, {1, bay(target, c.targetBytes)}}, c.keys);
    expectMasterUnchanged();
    EXPECT_EQ(checksum(target), sum) << "the refused target was written";
    EXPECT_NE(out.find("CloneNow: target 1 has " + std::to_string(c.targetBytes) + "-byte sectors: left out (36)"),
              std::string::npos)
        << out;
    expectShotWithText("last");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SectorRefusal,
    ::testing::Values(RefusalCase{"selective4096", "1-1", 0, 4096,
                                  "wait 2\nSET\nwait 1\nSELECT\nwait 1\nDOWN\nDOWN\nSELECT\nwait 600\nSELECT\nDOWN\n"
                                  "DOWN\nSELECT\nSELECT\nSELECT\nSELECT\nSTART\nwait 2\nSTART\nwait 3000\nLEFT\n"
                                  "shot last\nSELECT\n"},
                      RefusalCase{"masterManager520", "1-4", 3, 520, managerKeys("", "")}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quendral
