// image-clone and partition-build as a user runs them: drives that must be
// refused before anything is opened, targets that fail under a fault plan
// while the others are copied, and results that say what happened. The
// masters are built with tests/fat/fatdisk.py (mkfs.fat, mtools, sfdisk);
// healthy targets are judged by its fsck.fat and mtools judge and, where
// ../shared/disktools is present, by checkdisk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "test_support.h"

namespace quendral {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

std::string tool(const char* name) { return std::string(QUENDRAL_BIN_DIR) + "/" + name; }
std::string fatdisk() { return std::string(QUENDRAL_SOURCE_DIR) + "/tests/fat/fatdisk.py"; }
std::string checksum(const std::string& path) { return runCommand("sha256sum < '" + path + "'"); }

bool haveFatTools() {
    int st = 0;
    runCommand("command -v mkfs.fat && command -v mcopy && command -v sfdisk && command -v fsck.fat && "
               "command -v python3",
               &st);
    return st == 0;
}

class ImageCloneTest : public test::TempDirTest {
protected:
    ImageCloneTest() : TempDirTest("imgclone") {}
    void TearDown() override {
        for (const auto& l : loops_) runCommand("losetup -d " + l + " 2>/dev/null");
        TempDirTest::TearDown();
    }
    std::string file(const std::string& name, uint64_t bytes) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p).close();
        fs::resize_file(p, bytes);
        return p;
    }
    // A small FAT32 master with a tree of files, built once per test.
    std::string master() {
        std::string m = dir_ + "/master.img";
        if (!fs::exists(m)) {
            int st = 0;
            std::string log =
                runCommand("python3 " + fatdisk() + " make " + m + " 48 fat32:0:tree:spc=1:label=M32 2>&1", &st);
            EXPECT_EQ(st, 0) << log;
        }
        return m;
    }
    // A FAT16 primary and a FAT16 logical partition behind it, built once
    // per test.
    std::string chainedMaster() {
        std::string m = dir_ + "/chained.img";
        if (!fs::exists(m)) {
            int st = 0;
            std::string log = runCommand("python3 " + fatdisk() + " make " + m +
                                             " 48 fat16:20:tree:label=P16 fat16:0:logical:tree:label=L16 2>&1",
                                         &st);
            EXPECT_EQ(st, 0) << log;
        }
        return m;
    }
    // A loop device over path, "" when this machine gives none.
    std::string loop(const std::string& path) {
        int st = 0;
        std::string dev = runCommand("losetup -f --show '" + path + "' 2>/dev/null", &st);
        while (!dev.empty() && dev.back() == '\n') dev.pop_back();
        if (st != 0 || dev.empty()) return "";
        loops_.push_back(dev);
        return dev;
    }
    // The tool's output and exit status; a run that would block is ended.
    std::string run(const std::string& args, int* status) {
        return runCommand("timeout 60 " + args + " 2>&1", status);
    }

    std::vector<std::string> loops_;
};

// Drives that are no regular file or block device, or that are the master
// under another name, are refused before any is opened: nothing is written,
// and a FIFO does not block the run.
TEST_F(ImageCloneTest, RefusesDrivesThatAreNoImageOrTheMaster) {
    const std::string m = file("m.img", 4 << 20), t = file("t.img", 4 << 20), t2 = file("t2.img", 4 << 20);
    ASSERT_EQ(runCommand("printf 'label: dos\\n,,c\\n' | sfdisk -q '" + m + "' >/dev/null 2>&1; echo $?"), "0\n");
    const std::string fifo = dir_ + "/fifo", sub = dir_ + "/sub";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(sub);
    fs::create_symlink(m, dir_ + "/link.img");
    const std::string before = checksum(m), empty = checksum(t);
    struct Case {
        const char* name;
        std::string drives;
        const char* says;
    } cases[] = {
        {"FIFO master", fifo + " " + t, "not a regular file or block device"},
        {"FIFO target", m + " " + fifo, "not a regular file or block device"},
        {"directory target", m + " " + sub, "not a regular file or block device"},
        {"master through a symbolic link", m + " " + dir_ + "/link.img", "reaches the master"},
        {"master through another path", m + " " + sub + "/../m.img", "reaches the master"},
        {"target given twice", m + " " + t + " " + t2 + " " + t, "reaches the target"},
    };
    for (const Case& c : cases) {
        for (const char* name : {"image-clone", "partition-build"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + name);
            int status = -1;
            std::string out = run(tool(name) + " " + c.drives, &status);
            EXPECT_EQ(status, 2) << out;
            EXPECT_NE(out.find(c.says), std::string::npos) << out;
        }
    }
    EXPECT_EQ(checksum(m), before);
    EXPECT_EQ(checksum(t), empty);
    EXPECT_EQ(checksum(t2), empty);
}

// A loop device is known by the kernel's status of it, its backing file's
// device and inode, never by the file's name, which sysfs shows cut at a
// line end or with " (deleted)" behind it: a loop device over the master
// (or over a loop device that is) is refused whatever the master is named,
// also beside a file of the name the kernel shows.
TEST_F(ImageCloneTest, LoopDeviceOverTheMasterOrATargetIsRefused) {
    const std::string m = file("m.img", 4 << 20), t = file("t.img", 4 << 20);
    ASSERT_EQ(runCommand("printf 'label: dos\\n,,c\\n' | sfdisk -q '" + m + "' >/dev/null 2>&1; echo $?"), "0\n");
    const std::string nl = dir_ + "/m\nx.img", del = dir_ + "/m.img (deleted)";
    fs::copy_file(m, nl);
    fs::copy_file(m, del);
    file("m", 4 << 20);
    const std::string overMaster = loop(m);
    if (overMaster.empty()) GTEST_SKIP() << "this machine gives no loop device (losetup failed)";
    const std::string overTarget = loop(t), overNl = loop(nl), overDel = loop(del);
    const std::string overLoop = loop(overMaster);  // a loop device over the first one
    const std::string before = checksum(m), beforeNl = checksum(nl), beforeDel = checksum(del), empty = checksum(t);
    struct Case {
        const char* name;
        std::vector<std::string> drives;
    } cases[] = {
        {"target a loop device over the master", {m, overMaster}},
        {"master a loop device over a target", {overTarget, t}},
        {"target a loop device over the master's loop device", {m, overLoop}},
        {"two loop devices over one file", {overMaster, overLoop}},
        {"master named with a line end", {nl, overNl}},
        {"master named with (deleted) beside the plain name", {del, overDel}},
    };
    for (const Case& c : cases) {
        std::string args;
        bool missing = false;
        for (const auto& d : c.drives) {
            missing |= d.empty();
            args += " '" + d + "'";
        }
        if (missing) continue;
        for (const char* name : {"image-clone", "partition-build"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + name);
            int status = -1;
            std::string out = run(tool(name) + args, &status);
            EXPECT_EQ(status, 2) << out;
            EXPECT_NE(out.find("reaches the master"), std::string::npos) << out;
        }
    }
    EXPECT_EQ(checksum(m), before);
    EXPECT_EQ(checksum(nl), beforeNl);
    EXPECT_EQ(checksum(del), beforeDel);
    EXPECT_EQ(checksum(t), empty);
}

// Argument mistakes end the run before any drive is written.
TEST_F(ImageCloneTest, RefusesBadSelectionsAndFaultPlans) {
    const std::string m = file("m.img", 4 << 20), t = file("t.img", 4 << 20);
    const std::string empty = checksum(t);
    struct Case {
        const char* options;
        const char* says;
    } cases[] = {
        {"--select 1:auto,1:defrag", "usage"},
        {"--select 1:auto --select 1:asis", "usage"},
        {"--fault /dev/sdb,write", "a fault is PATH"},
        {"--fault /dev/sdb,copy,0+1", "bad fault"},
        {"--fault /dev/sdb,read,0+1,sometimes", "bad fault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        int status = -1;
        std::string out = run(tool("image-clone") + " " + m + " " + t + " " + c.options, &status);
        EXPECT_EQ(status, 2) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    EXPECT_EQ(checksum(t), empty);
}

// A failing drive is never reported as a finished copy. A target whose
// writes or whose flush at the end fail leaves the copy, is named with the
// panel's text for its code, and the run fails; the other targets are
// finished and judged right. A master that cannot be read ends the run with
// its code and text.
TEST_F(ImageCloneTest, FailuresAreNamedAndTheHealthyTargetsAreRight) {
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.fat, mtools, sfdisk, fsck.fat or python3 missing";
    const std::string m = master();
    ASSERT_TRUE(fs::exists(m));
    const std::string before = checksum(m);
    const std::string shared = test::sharedDir();
    struct Case {
        const char* name;
        const char* faults;
        std::vector<int> failing;   // target numbers named as failed
        const char* result;         // the result line
        bool written = true;        // the failing targets' writes failed (not only the flush)
    } cases[] = {
        {"no fault", "", {}, "result 0 (done)"},
        // The copy's data lies from about 1.06 MB to 1.7 MB of each target.
        {"target 2 fails past its tables", "--fault /dev/sdc,write,1200000+end,times=always", {2},
         "result 0 (done)"},
        // The partition begins at sector 63: its boot sector is at 32256.
        {"target 2's boot sector cannot be written", "--fault /dev/sdc,write,32256+512,times=always", {2},
         "result 0 (done)"},
        {"targets 1 and 3 fail once in their data",
         "--fault /dev/sdb,write,1300000+1 --fault /dev/sdd,write,1500000+4096", {1, 3}, "result 0 (done)"},
        {"target 2's flush fails", "--fault /dev/sdc,flush", {2}, "result 0 (done)", false},
        {"targets 1 and 3 fail their flushes", "--fault /dev/sdb,flush,errno=28 --fault /dev/sdd,flush", {1, 3},
         "result 0 (done)", false},
        {"the master cannot be read", "--fault /dev/sda,read,0+end,times=always", {},
         "(Error 120: Unable to read data from source drive.)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> targets;
        std::string cmd = tool("image-clone") + " " + m;
        for (int k = 1; k <= 3; ++k) {
            targets.push_back(file(std::string("t").append(std::to_string(k)).append(".img"), 64 << 20));
            cmd += " " + targets.back();
        }
        int status = -1;
        std::string out = run(cmd + " " + c.faults, &status);
        const bool masterFails = std::string(c.faults).find("/dev/sda") != std::string::npos;
        EXPECT_EQ(status, c.failing.empty() && !masterFails ? 0 : 1) << out;
        EXPECT_NE(out.find(c.result), std::string::npos) << out;
        std::string named;
        for (int k : c.failing) {
            named.append(" ").append(std::to_string(k));
            EXPECT_NE(out.find("target " + std::to_string(k) + " " + targets[k - 1] +
                               ": failed, error 121 (Error 121: Unable to write data to target drive.)"),
                      std::string::npos)
                << out;
        }
        if (!named.empty()) {
            EXPECT_NE(out.find("failed targets:" + named + "\n"), std::string::npos) << out;
        }
        EXPECT_EQ(checksum(m), before) << "the master changed";
        if (masterFails) continue;
        for (int k = 1; k <= 3; ++k) {
            const bool failed = std::find(c.failing.begin(), c.failing.end(), k) != c.failing.end();
            SCOPED_TRACE("target " + std::to_string(k));
            int st = 0;
            std::string judged = runCommand("python3 " + fatdisk() + " judge " + m + " " + targets[k - 1] + " 1=1 2>&1", &st);
            if (!failed) {
                EXPECT_EQ(st, 0) << judged;
            }
            if (shared.empty()) continue;
            std::string verdict = runCommand(shared + "/disktools/checkdisk --skip 'p*.type' " + m + " " +
                                                 targets[k - 1] + " 2>&1",
                                             &st);
            if (!failed || c.written) {
                EXPECT_EQ(st, failed ? 1 : 0) << verdict;
            }
        }
    }
}

// Each drive's partitions as image-clone's copy plan gives them: drive 0
// the master, k target k; by Linux partition number, the first sector and
// the size.
using Layout = std::map<int, std::map<int, std::pair<uint64_t, uint64_t>>>;

Layout planLayout(const std::string& out) {
    static const std::regex head(R"(^target (\d+) .*: \d+ sectors)");
    static const std::regex pair(R"(master (\d+) type 0x[0-9a-f]+ start (\d+) size (\d+) -> )"
                                 R"(target (\d+) type 0x[0-9a-f]+ start (\d+) size (\d+))");
    Layout layout;
    std::istringstream in(out);
    int t = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, head)) {
            t = std::stoi(m[1]);
        } else if (std::regex_search(line, m, pair)) {
            layout[0][std::stoi(m[1])] = {std::stoull(m[2]), std::stoull(m[3])};
            layout[t][std::stoi(m[4])] = {std::stoull(m[5]), std::stoull(m[6])};
        }
    }
    return layout;
}

// One target's failure, written or read, in a FAT or NTFS partition or in
// its boot sectors, takes that target out with its own code and the others
// are copied whole; only the master's failure ends the copy. With no target
// left, the copy ends with that target's own code, also where a raw
// partition would be copied next. The masters: scripts/make-master's
// (FAT32, NTFS, FAT16) and a FAT32 with a raw partition behind it.
TEST_F(ImageCloneTest, OneTargetsFailureIsItsOwnAndTheOthersAreCopied) {
    for (const char* t : {"mkntfs", "ntfscp", "ntfsfix", "mkfs.fat", "mcopy", "fsck.fat", "sfdisk", "python3"})
        if (runCommand(std::string("command -v ") + t + " >/dev/null || PATH=$PATH:/usr/sbin:/sbin command -v " + t +
                       " >/dev/null; echo $?") != "0\n")
            GTEST_SKIP() << t << " missing (scripts/setup installs it)";
    const std::string shared = test::sharedDir();
    std::map<std::string, std::string> masters;
    auto master = [&](const std::string& kind) {
        if (masters.count(kind)) return masters[kind];
        const std::string m = dir_ + "/" + kind + ".img";
        int st = -1;
        std::string log = kind == "mixed"
                              ? runCommand(std::string(QUENDRAL_SOURCE_DIR) + "/scripts/make-master " + m + " 2>&1", &st)
                              : runCommand("python3 " + fatdisk() + " make " + m + " 64 fat32:40:tree:spc=1 raw:8 2>&1", &st);
        EXPECT_EQ(st, 0) << log;
        return masters[kind] = m;
    };
    enum Where { kFirstSector, kFsInfo, kLastSector, kWhole };
    struct Fault {
        int drive;            // 0 the master, k target k
        int partition;        // Linux number on that drive
        Where where;
        const char* op;       // read or write
    };
    struct Case {
        const char* name;
        const char* master;
        std::vector<int> mib;                // target sizes
        std::vector<Fault> faults;
        std::map<int, int> failing;          // target number: its code
        const char* result;
    } cases[] = {
        {"no fault", "mixed", {150, 200}, {}, {}, "result 0 (done)"},
        {"target 2's NTFS backup boot sector cannot be written", "mixed", {150, 200},
         {{2, 2, kLastSector, "write"}}, {{2, 121}}, "result 0 (done)"},
        {"target 1's NTFS boot sector cannot be written", "mixed", {150, 200},
         {{1, 2, kFirstSector, "write"}}, {{1, 121}}, "result 0 (done)"},
        {"target 2's NTFS cannot be read", "mixed", {150, 200}, {{2, 2, kWhole, "read"}}, {{2, 120}},
         "result 0 (done)"},
        {"the master's NTFS cannot be read", "mixed", {150, 200}, {{0, 2, kWhole, "read"}}, {}, "result 50 ("},
        {"the only target's FAT32 boot sector cannot be written", "mixed", {150}, {{1, 1, kFirstSector, "write"}},
         {{1, 121}}, "result 121 (Error 121: Unable to write data to target drive.)"},
        {"the last target's FSInfo cannot be written", "mixed", {150, 200},
         {{1, 1, kWhole, "write"}, {2, 1, kFsInfo, "write"}}, {{1, 121}, {2, 121}},
         "result 121 (Error 121: Unable to write data to target drive.)"},
        {"the only target's FAT32 fails before a raw partition", "fatraw", {80}, {{1, 1, kFirstSector, "write"}},
         {{1, 121}}, "result 121 (Error 121: Unable to write data to target drive.)"},
    };
    std::map<std::string, Layout> layouts;   // by master and target sizes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string m = master(c.master);
        ASSERT_FALSE(HasFailure());
        const std::string before = checksum(m);
        std::vector<std::string> targets;
        auto freshTargets = [&] {
            targets.clear();
            for (size_t k = 0; k < c.mib.size(); ++k) {
                const std::string t = dir_ + "/t" + std::to_string(k + 1) + ".img";
                fs::remove(t);
                targets.push_back(file("t" + std::to_string(k + 1) + ".img", uint64_t(c.mib[k]) << 20));
            }
        };
        std::string cmd = tool("image-clone") + " " + m;
        std::string key = c.master;
        for (size_t k = 0; k < c.mib.size(); ++k) {
            cmd += " " + dir_ + "/t" + std::to_string(k + 1) + ".img";
            key += " " + std::to_string(c.mib[k]);
        }
        int status = -1;
        if (!layouts.count(key)) {
            freshTargets();
            layouts[key] = planLayout(run(cmd, &status));
        }
        const Layout& layout = layouts[key];
        std::string faults;
        for (const Fault& f : c.faults) {
            ASSERT_TRUE(layout.count(f.drive) && layout.at(f.drive).count(f.partition));
            auto [start, size] = layout.at(f.drive).at(f.partition);
            const uint64_t first = f.where == kFsInfo ? start + 1 : f.where == kLastSector ? start + size - 1 : start;
            const uint64_t length = f.where == kWhole ? size : 1;
            faults += " --fault /dev/sd" + std::string(1, static_cast<char>('a' + f.drive)) + "," + f.op + "," +
                      std::to_string(first * 512) + "+" + std::to_string(length * 512) + ",times=always";
        }
        freshTargets();
        std::string out = run(cmd + faults, &status);
        EXPECT_EQ(status, c.failing.empty() && std::string(c.result) == "result 0 (done)" ? 0 : 1) << out;
        EXPECT_NE(out.find(c.result), std::string::npos) << out;
        std::string named;
        for (auto [k, code] : c.failing) {
            named += " " + std::to_string(k);
            EXPECT_NE(out.find("target " + std::to_string(k) + " " + targets[k - 1] + ": failed, error " +
                               std::to_string(code) + " (Error " + std::to_string(code) + ":"),
                      std::string::npos)
                << out;
        }
        if (!named.empty()) {
            EXPECT_NE(out.find("failed targets:" + named + "\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("failed targets:"), std::string::npos) << out;
        }
        EXPECT_EQ(checksum(m), before) << "the master changed";
        if (std::string(c.result) != "result 0 (done)") continue;
        for (size_t k = 1; k <= targets.size(); ++k) {
            if (c.failing.count(static_cast<int>(k))) continue;
            SCOPED_TRACE("target " + std::to_string(k));
            const std::string& t = targets[k - 1];
            int st = -1;
            // Each volume sound, and an NTFS boot sector counting from its
            // own partition's start (the master's holds the master's).
            for (auto [number, place] : layout.at(static_cast<int>(k))) {
                const std::string part = dir_ + "/part.img";
                runCommand("dd if=" + t + " of=" + part + " bs=512 skip=" + std::to_string(place.first) +
                           " count=" + std::to_string(place.second) + " status=none");
                const bool ntfs = runCommand("head -c 7 " + part + " | tail -c 4") == "NTFS";
                std::string said = runCommand((ntfs ? "ntfsfix -n " : "fsck.fat -n ") + part + " 2>&1", &st);
                EXPECT_EQ(st, 0) << "partition " << number << ": " << said;
                if (ntfs) {
                    EXPECT_EQ(runCommand("od -An -tu4 -j28 -N4 " + part + " | tr -d ' \n'"), std::to_string(place.first));
                }
            }
            if (shared.empty()) continue;
            std::string verdict =
                runCommand(shared + "/disktools/checkdisk --skip 'p*.type' --tmpdir " + dir_ + " " + m + " " + t + " 2>&1", &st);
            EXPECT_EQ(st, 0) << verdict;
        }
    }
}

}  // namespace
}  // namespace quendral

namespace quendral {
namespace {

uint64_t le(const std::string& s, size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

std::string sectorAt(const std::string& image, uint64_t lba) {
    std::string sec(512, '\0');
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(lba * 512));
    in.read(sec.data(), 512);
    return sec;
}

// A read of a table or file-system sector that fails once (or four times)
// is read again, as the stream's blocks are: the copy is whole. Five
// failures in a row are the master's failure.
TEST_F(ImageCloneTest, TransientMetadataReadsAreRetried) {
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.fat, mtools, sfdisk, fsck.fat or python3 missing";
    const std::string m = master();
    ASSERT_TRUE(fs::exists(m));
    const std::string before = checksum(m);
    const std::string shared = test::sharedDir();
    // The same with a logical partition: its EBR is read once more.
    const std::string chained = chainedMaster();
    const std::string chainedBefore = checksum(chained);
    const uint64_t ebr = le(sectorAt(chained, 0), 446 + 16 + 8, 4);
    const std::string mbr = sectorAt(m, 0);
    const uint64_t start = le(mbr, 454, 4);
    const std::string boot = sectorAt(m, start);
    const uint64_t fat1 = start + le(boot, 14, 2);
    const uint64_t root = fat1 + le(boot, 16, 1) * le(boot, 36, 4);   // root cluster 2
    auto at = [](uint64_t lba) { return std::to_string(lba * 512) + "+512"; };
    struct Case {
        const char* name;
        std::string fault;
        bool copied;
        bool logical = false;   // the master with a logical partition
    } cases[] = {
        {"EBR once", at(ebr) + ",times=1", true, true},
        {"MBR once", at(0) + ",times=1", true},
        {"MBR four times", at(0) + ",times=4", true},
        {"boot sector once", at(start) + ",times=1", true},
        {"FSInfo once", at(start + 1) + ",times=1", true},
        {"FAT sector once", at(fat1) + ",times=1", true},
        {"root directory once", at(root) + ",times=1", true},
        {"MBR five times", at(0) + ",times=5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& master = c.logical ? chained : m;
        std::vector<std::string> targets;
        std::string cmd = tool("image-clone") + " " + master;
        for (int k = 1; k <= 2; ++k) {
            targets.push_back(file("t" + std::to_string(k) + ".img", (56 + 8 * k) << 20));
            cmd += " " + targets.back();
        }
        int status = -1;
        std::string out = run(cmd + " --fault /dev/sda,read," + c.fault, &status);
        EXPECT_EQ(checksum(master), c.logical ? chainedBefore : before) << "the master changed";
        if (!c.copied) {
            EXPECT_EQ(status, 1) << out;
            EXPECT_NE(out.find("(Error 120: Unable to read data from source drive.)"), std::string::npos) << out;
            continue;
        }
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("result 0 (done)"), std::string::npos) << out;
        for (const std::string& t : targets) {
            int st = 0;
            std::string judged = runCommand("python3 " + fatdisk() + " judge " + master + " " + t +
                                                (c.logical ? " 1=1,5=5" : " 1=1") + " 2>&1",
                                            &st);
            EXPECT_EQ(st, 0) << judged;
            if (shared.empty()) continue;
            std::string verdict =
                runCommand(shared + "/disktools/checkdisk --skip 'p*.type' " + master + " " + t + " 2>&1", &st);
            EXPECT_EQ(st, 0) << verdict;
        }
    }
}

}  // namespace
}  // namespace quendral

namespace quendral {
namespace {

// A table entry of no sectors, whatever its type, is an empty slot: the
// targets get the master's other partitions, numbered as the master's, and
// no partition for it. The target is byte for byte the target of the same
// master without the entry, which is judged.
TEST_F(ImageCloneTest, EntriesOfNoSectorsGiveNoPartition) {
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.fat, mtools, sfdisk, fsck.fat or python3 missing";
    const std::string shared = test::sharedDir();
    const std::string chained = chainedMaster();
    int st = 0;
    const std::string reference = file("reference.img", 64 << 20);
    std::string out = run(tool("image-clone") + " " + chained + " " + reference, &st);
    ASSERT_EQ(st, 0) << out;
    std::string judged = runCommand("python3 " + fatdisk() + " judge " + chained + " " + reference + " 1=1,5=5 2>&1", &st);
    EXPECT_EQ(st, 0) << judged;
    if (!shared.empty()) {
        std::string verdict =
            runCommand(shared + "/disktools/checkdisk --skip 'p*.type' " + chained + " " + reference + " 2>&1", &st);
        EXPECT_EQ(st, 0) << verdict;
    }
    const uint64_t ebr = le(sectorAt(chained, 0), 446 + 16 + 8, 4);
    struct Case {
        const char* name;
        bool inEbr;      // the entry is in the first EBR (else the MBR)
        int slot;
        uint8_t type;
    } cases[] = {
        {"NTFS entry in the MBR", false, 2, 0x07},
        {"FAT16 entry in the MBR", false, 3, 0x06},
        {"extended entry in the MBR", false, 2, 0x05},
        {"FAT16 entry in an EBR", true, 2, 0x06},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string m = dir_ + "/zero-entry.img";
        runCommand("cp --sparse=always " + chained + " " + m);
        {
            std::fstream f(m, std::ios::in | std::ios::out | std::ios::binary);
            const uint64_t at = (c.inEbr ? ebr : 0) * 512 + 446 + 16 * c.slot;
            char e[16] = {};
            e[4] = static_cast<char>(c.type);
            e[8] = 0x10;   // a start, but no sectors
            f.seekp(static_cast<std::streamoff>(at));
            f.write(e, 16);
        }
        const std::string before = checksum(m);
        const std::string t = file("t.img", 64 << 20);
        int status = -1;
        out = run(tool("image-clone") + " " + m + " " + t, &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("result 0 (done)"), std::string::npos) << out;
        EXPECT_EQ(checksum(m), before);
        EXPECT_EQ(runCommand("cmp '" + reference + "' '" + t + "' 2>&1"), "");
    }
}

}  // namespace
}  // namespace quendral
