// Used-data copies of whole disk images through image-clone, judged by
// fsck.fat and mtools (tests/fat/fatdisk.py judge) and, where the shared
// disktools are present, by checkdisk. The masters are built with
// mkfs.fat and mtools; every copy must leave the master unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace quendral {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

// One work directory for the run, in memory where there is one, removed
// when the tests end. The removal is an environment's tear-down, which only
// the test process runs: a child a test forks never deletes it.
class WorkDir : public ::testing::Environment {
public:
    const std::string& path() {
        if (path_.empty()) {
            std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
            std::string t = base + "/qd-fat-XXXXXX";
            if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed in " + base);
            path_ = t;
        }
        return path_;
    }
    void TearDown() override {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }

private:
    std::string path_;
};

WorkDir* const runWorkDir = static_cast<WorkDir*>(::testing::AddGlobalTestEnvironment(new WorkDir));

const std::string& workDir() { return runWorkDir->path(); }

std::string fatdisk() { return std::string(QUENDRAL_SOURCE_DIR) + "/tests/fat/fatdisk.py"; }
std::string imageClone() { return std::string(QUENDRAL_BIN_DIR) + "/image-clone"; }
std::string checkdisk() {
    std::string s = test::sharedDir();
    return s.empty() ? "" : s + "/disktools/checkdisk";
}

bool haveTools() {
    static bool ok = [] {
        int st = 0;
        runCommand("command -v mkfs.fat && command -v mcopy && command -v sfdisk && command -v fsck.fat && "
                   "command -v python3",
                   &st);
        return st == 0;
    }();
    return ok;
}

// The masters, each built once: name -> make arguments.
std::string masterImage(const std::string& name) {
    static const std::map<std::string, std::string> layouts = {
        // FAT16 primary, FAT32 logical, a Linux partition between them.
        {"mixed", "120 fat16:40:tree:frag:label=MASTER16 raw:16:logical fat32:0:tree:frag:spc=1:label=MASTER32"},
        // FAT32 primary of 512-byte clusters, 85 % full.
        {"full32", "80 fat32:0:full:spc=1:label=FULL32"},
        // FAT32 whose data lies behind a deleted filler: the used FAT reaches the end.
        {"tail32", "100 fat32:0:tail:tree:spc=1:label=TAIL32"},
        // FAT16 for the conversion: 8-sector clusters.
        {"conv16", "100 fat16:0:tree:frag:spc=8:label=CONV16"},
        // FAT32 of 2 KiB clusters, too few of them for FAT32 below 128 MiB.
        {"big32", "300 fat32:0:tree:spc=4:label=BIG32"},
        {"dirs3199", "40 fat16:0:dirs=3198:label=DIRS"},
        {"dirs3200", "40 fat16:0:dirs=3199:label=DIRS"},
    };
    static std::map<std::string, std::string> built;
    auto it = built.find(name);
    if (it != built.end()) return it->second;
    std::string out = workDir() + "/" + name + ".img";
    int st = 0;
    std::string log = runCommand("python3 " + fatdisk() + " make " + out + " " + layouts.at(name) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << log;
    built[name] = out;
    return out;
}

std::string checksum(const std::string& path) { return runCommand("sha256sum < " + path); }

struct Copy {
    std::string output;
    int result = -1;
};

// Makes empty targets of the given sizes and runs image-clone.
Copy runClone(const std::string& masterPath, const std::vector<int>& targetMiB, const std::string& extra,
              std::vector<std::string>* targets) {
    targets->clear();
    std::string cmd = imageClone() + " " + masterPath;
    for (size_t k = 0; k < targetMiB.size(); ++k) {
        std::string t = workDir() + "/target" + std::to_string(k) + ".img";
        fs::remove(t);
        std::ofstream(t).close();
        fs::resize_file(t, static_cast<uintmax_t>(targetMiB[k]) << 20);
        targets->push_back(t);
        cmd += " " + t;
    }
    Copy c;
    int st = 0;
    c.output = runCommand(cmd + " " + extra + " 2>&1", &st);
    auto pos = c.output.rfind("result ");
    if (pos != std::string::npos) c.result = std::atoi(c.output.c_str() + pos + 7);
    return c;
}

std::string judge(const std::string& m, const std::string& t, const std::string& map) {
    int st = 0;
    std::string out = runCommand("python3 " + fatdisk() + " judge " + m + " " + t + " " + map + " 2>&1", &st);
    return st == 0 ? "" : out;
}

// checkdisk's verdict, or "" when it passes or is not there.
std::string checkdiskVerdict(const std::string& m, const std::string& t, const std::string& opts) {
    if (checkdisk().empty()) return "";
    int st = 0;
    // Partition types follow the target-table rules (0x05 and 0x0B on
    // small targets), which the table build decides; so do the active
    // flag and the partitions a Selective copy leaves out (mapped to 99).
    std::string out = runCommand(checkdisk() + " --skip 'p*.type' " + opts + " " + m + " " + t + " 2>&1", &st);
    if (st == 0) return "";
    std::string fails;
    size_t p = 0;
    while ((p = out.find("FAIL", p)) != std::string::npos) {
        fails += out.substr(p, out.find('\n', p) - p) + "\n";
        ++p;
    }
    return fails.empty() ? out : fails;
}

struct Case {
    const char* name;
    const char* master;
    std::vector<int> targetMiB;
    const char* extra;       // image-clone options
    int result;              // the code the copy ends with
    const char* map;         // master=target partitions to judge
    const char* checkOpts;   // checkdisk options
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FatCopy : public ::testing::TestWithParam<Case> {};

TEST_P(FatCopy, TargetsJudgedAndMasterUnchanged) {
    if (!haveTools()) GTEST_SKIP() << "mkfs.fat, mtools, sfdisk or python3 missing";
    const Case& c = GetParam();
    std::string m = masterImage(c.master);
    ASSERT_TRUE(fs::exists(m));
    std::string before = checksum(m);
    std::vector<std::string> targets;
    Copy copy = runClone(m, c.targetMiB, c.extra, &targets);
    EXPECT_EQ(copy.result, c.result) << copy.output;
    EXPECT_EQ(checksum(m), before) << "the master changed";
    if (c.result != 0 || copy.result != 0) return;
    for (const std::string& t : targets) {
        EXPECT_EQ(judge(m, t, c.map), "") << t;
        EXPECT_EQ(checkdiskVerdict(m, t, c.checkOpts), "") << t;
    }
}

const Case kCases[] = {
    // Cluster-keeping copies of FAT16 and FAT32 with a raw partition: equal,
    // larger and much larger targets (FAT16 ones that need another cluster
    // size go to the defragmenting copy).
    {"Equal", "mixed", {120}, "", 0, "1=1,5=5,6=6", "--fill"},
    {"TwoLarger", "mixed", {160, 480}, "", 0, "1=1,5=5,6=6", ""},
    {"Fat32LargerFilled", "mixed", {200, 700}, "--select 6:auto", 0, "6=1", "--map 6=1,1=99,2=99,5=99 --fill --skip table.partitions --skip table.active"},
    // Smaller: the raw Linux partition keeps its size, the FAT16 one gives.
    {"SmallerWithRawPartition", "mixed", {70}, "--select 1:auto,5:auto", 0, "1=1,5=5",
     "--map 1=1,5=5,2=99,6=99 --fill --skip table.partitions --skip table.active"},
    // Smaller without the raw partition: FAT16 and FAT32 only.
    {"Smaller", "mixed", {90}, "--select 1:auto,6:auto", 0, "1=1,6=5", "--map 1=1,6=5,5=99 --fill --skip table.partitions --skip table.active"},
    {"FiveTargets", "mixed", {120, 130, 200, 300, 600}, "", 0, "1=1,5=5,6=6", ""},
    // The defragmenting copy chosen for FAT32 rebuilds contiguously.
    {"Fat32Defrag", "mixed", {200, 400}, "--select 6:defrag", 0, "6=1", "--map 6=1,1=99,2=99,5=99 --contiguous --skip table.partitions --skip table.active"},
    {"Fat16Defrag", "mixed", {120}, "--select 1:defrag", 0, "1=1", "--map 2=99,5=99,6=99 --contiguous --skip table.partitions --skip table.active"},
    // A nearly full master onto equal and smaller-but-fitting targets.
    {"NearlyFullEqual", "full32", {80, 160}, "", 0, "1=1", "--fill"},
    {"NearlyFullJustAboveData", "full32", {76}, "", 0, "1=1", "--fill"},
    {"NearlyFullTooSmall", "full32", {66}, "", 35, "", ""},
    // Used FAT reaching the end of a volume that shrinks: handed over to
    // the defragmenting copy.
    {"UsedFatBeyondSmallestTarget", "tail32", {60, 100}, "", 0, "1=1", "--contiguous"},
    // FAT16 to FAT32: the conversion keeps the master's clusters; the
    // converted volume carries the template's serial number.
    {"Conversion", "conv16", {300, 600}, "--select 1:convert", 0, "1=1",
     "--type 1=0x0b --skip 'p1.fat.serial' --skip table.active"},
    {"ConversionTargetTooSmallForFat32", "conv16", {120}, "--select 1:convert", 35, "", ""},
    // Directory limits: 3199 directories (root included) copy, 3200 do not.
    {"Dirs3199", "dirs3199", {60}, "--select 1:defrag", 0, "1=1", "--contiguous --skip table.active"},
    {"Dirs3200", "dirs3200", {60}, "--select 1:defrag", 44, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Images, FatCopy, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quendral

namespace quendral {
namespace {

// Damaged masters end in a code, never a crash or a hang, and leave the
// master as it was. A volume whose FAT or boot sector no sound volume has is
// refused with 30 before anything is written to its partition on a target;
// one whose directories alone are damaged is copied by the cluster-keeping
// copy exactly as its bytes are.
struct Damage {
    const char* what;
    const char* extra;
    int result;
    int targetMiB = 90;        // 64: the same cluster size, the cluster-keeping copy
    bool fat32 = false;        // the damage is to a FAT32 master
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.what << " " << d.extra; }

class DamagedFat : public ::testing::TestWithParam<Damage> {};

// The bytes of target partition 1 (from its table, if it has one) are all
// zero: nothing of the volume was written there.
std::string partitionWritten(const std::string& target) {
    std::ifstream in(target, std::ios::binary);
    std::vector<uint8_t> mbr(512);
    in.read(reinterpret_cast<char*>(mbr.data()), 512);
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) return "";
    auto le32 = [&](int at) { return mbr[at] | mbr[at + 1] << 8 | mbr[at + 2] << 16 | uint32_t{mbr[at + 3]} << 24; };
    uint64_t start = le32(454), size = le32(458);
    in.seekg(static_cast<std::streamoff>(start * 512));
    std::vector<char> buf(1 << 20);
    for (uint64_t left = size * 512; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        in.read(buf.data(), static_cast<std::streamsize>(n));
        if (static_cast<size_t>(in.gcount()) != n) return "";   // the sparse end was never written
        if (std::any_of(buf.begin(), buf.begin() + static_cast<long>(n), [](char b) { return b != 0; }))
            return "bytes written inside partition 1";
        left -= n;
    }
    return "";
}

TEST_P(DamagedFat, EndsInACode) {
    if (!haveTools()) GTEST_SKIP() << "mkfs.fat, mtools, sfdisk or python3 missing";
    auto base = [](const char* name, const char* layout) {
        std::string out = workDir() + "/" + name;
        if (fs::exists(out)) return out;
        int st = 0;
        std::string log = runCommand("python3 " + fatdisk() + " make " + out + " " + layout + " 2>&1", &st);
        EXPECT_EQ(st, 0) << log;
        return out;
    };
    const Damage& d = GetParam();
    const std::string clean = d.fat32 ? base("damaged-base32.img", "60 fat32:0:tree:spc=1:label=BAD32")
                                      : base("damaged-base.img", "60 fat16:0:tree:label=BAD16");
    std::string m = workDir() + "/damaged-" + d.what + ".img";
    runCommand("cp --sparse=always " + clean + " " + m);
    int st = 0;
    std::string log = runCommand("python3 " + fatdisk() + " corrupt " + m + " " + d.what + " 2>&1", &st);
    ASSERT_EQ(st, 0) << log;
    std::string before = checksum(m);
    std::vector<std::string> targets;
    Copy copy = runClone(m, {d.targetMiB}, std::string(d.extra), &targets);
    EXPECT_EQ(copy.result, d.result) << copy.output.substr(copy.output.size() > 2000 ? copy.output.size() - 2000 : 0);
    EXPECT_EQ(checksum(m), before);
    if (d.result == 30) {
        EXPECT_EQ(partitionWritten(targets[0]), "");
    }
}

const Damage kDamages[] = {
    {"loop", "--select 1:defrag", 30},
    {"loop", "--select 1:auto", 30, 64},
    {"loop", "--select 1:convert", 30},
    {"cross", "--select 1:defrag", 30},
    {"cross", "--select 1:auto", 30, 64},
    {"fatrange", "--select 1:defrag", 30},
    {"fatrange", "--select 1:auto", 30, 64},
    {"short", "--select 1:defrag", 30},
    {"short", "--select 1:auto", 0, 64},
    {"selfdir", "--select 1:defrag", 30},
    {"selfdir", "--select 1:auto", 0, 64},
    {"free", "--select 1:defrag", 30},
    {"range", "--select 1:defrag", 30},
    {"spc0", "--select 1:defrag", 30},
    {"spc0", "--select 1:auto", 30},
    {"spc0", "--select 1:convert", 30},
    {"total", "--select 1:auto", 30},
    {"fat16size", "--select 1:auto", 30, 90, true},
    {"rootentries", "--select 1:auto", 30, 90, true},
};

INSTANTIATE_TEST_SUITE_P(Masters, DamagedFat, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& i) {
                             return std::string(i.param.what) + "_" + std::to_string(i.index);
                         });

}  // namespace
}  // namespace quendral

namespace quendral {
namespace {

// Master Manager copies onto a target that already holds partitions: one
// master partition replaces one of them or is added behind them. The
// copied partition is judged like any copy; every other partition of the
// target must come out byte for byte as it was.
struct ManagerCase {
    const char* name;
    const char* master;
    const char* target;     // fatdisk layout of the target
    const char* mmgr;       // image-clone --mmgr I:KIND:DEST
    int result;
    const char* map;        // master=target partition to judge
    const char* checkOpts;  // checkdisk options
    std::vector<int> kept;  // target partitions that must stay unchanged
};
void PrintTo(const ManagerCase& c, std::ostream* os) { *os << c.name; }

std::string targetImage(const std::string& layout) {
    static std::map<std::string, std::string> built;
    auto it = built.find(layout);
    if (it != built.end()) return it->second;
    std::string out = workDir() + "/layout" + std::to_string(built.size()) + ".img";
    int st = 0;
    std::string log = runCommand("python3 " + fatdisk() + " make " + out + " " + layout + " 2>&1", &st);
    EXPECT_EQ(st, 0) << log;
    built[layout] = out;
    return out;
}

// Start and size in sectors of each partition sfdisk lists.
std::map<int, std::pair<uint64_t, uint64_t>> partitionsOf(const std::string& image) {
    std::map<int, std::pair<uint64_t, uint64_t>> out;
    std::string dump = runCommand("sfdisk --dump " + image + " 2>/dev/null");
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long start, size;
        int n;
        auto colon = line.find(" : start=");
        if (colon == std::string::npos) continue;
        size_t digits = colon;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
        if (std::sscanf(line.c_str() + digits, "%d : start= %llu, size= %llu", &n, &start, &size) == 3)
            out[n] = {start, size};
    }
    return out;
}

// "" when the byte ranges of the two images are equal.
std::string sameRange(const std::string& a, const std::string& b, uint64_t start, uint64_t size) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    fa.seekg(static_cast<std::streamoff>(start * 512));
    fb.seekg(static_cast<std::streamoff>(start * 512));
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (uint64_t done = 0; done < size * 512;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(ba.size(), size * 512 - done));
        fa.read(ba.data(), static_cast<std::streamsize>(n));
        fb.read(bb.data(), static_cast<std::streamsize>(n));
        if (!fa || !fb || std::memcmp(ba.data(), bb.data(), n) != 0)
            return "differs in sectors " + std::to_string(start + done / 512) + "..";
        done += n;
    }
    return "";
}

class ManagerCopy : public ::testing::TestWithParam<ManagerCase> {};

TEST_P(ManagerCopy, CopiedPartitionJudgedOthersUntouched) {
    if (!haveTools()) GTEST_SKIP() << "mkfs.fat, mtools, sfdisk or python3 missing";
    const ManagerCase& c = GetParam();
    const std::string m = masterImage(c.master);
    const std::string layout = targetImage(c.target);
    const std::string t = workDir() + "/manager-target.img";
    runCommand("cp --sparse=always " + layout + " " + t);
    const std::string before = checksum(m), targetBefore = checksum(t);

    int st = 0;
    const std::string out = runCommand(imageClone() + " " + m + " " + t + " --mmgr " + c.mmgr + " 2>&1", &st);
    auto pos = out.rfind("result ");
    EXPECT_EQ(pos == std::string::npos ? -1 : std::atoi(out.c_str() + pos + 7), c.result) << out;
    EXPECT_EQ(checksum(m), before) << "the master changed";
    if (c.result != 0) {
        EXPECT_EQ(checksum(t), targetBefore) << "a refused copy wrote to the target";
        return;
    }
    EXPECT_EQ(runCommand("sfdisk --verify " + t + " 2>&1").find("No errors detected") != std::string::npos, true);
    if (*c.map) {   // FAT partitions; checkdisk judges the others
        EXPECT_EQ(judge(m, t, c.map), "");
    }
    EXPECT_EQ(checkdiskVerdict(m, t, c.checkOpts), "");
    const auto parts = partitionsOf(layout);
    const auto partsAfter = partitionsOf(t);
    for (int n : c.kept) {
        SCOPED_TRACE("target partition " + std::to_string(n));
        ASSERT_TRUE(parts.count(n));
        ASSERT_TRUE(partsAfter.count(n));
        EXPECT_EQ(partsAfter.at(n), parts.at(n));
        EXPECT_EQ(sameRange(layout, t, parts.at(n).first, parts.at(n).second), "");
    }
}

// checkdisk judges the mapped partition; the target's own partitions and
// disk signature are not the master's.
const ManagerCase kManagerCases[] = {
    // Behind two primaries, the second in MBR slot 1: a new extended entry
    // in slot 3 and a logical partition.
    {"AddBehindPrimaries", "mixed", "200 fat16:30:tree:label=TGT16 raw:20", "6:auto:add", 0, "6=5",
     "--map 6=5,1=99,5=99 --skip table.partitions --skip table.disksig", {1, 2}},
    // Behind the target's own logical partitions, inside its extended one
    // (which ends where the target's own tool put it, off a cylinder end).
    {"AddBehindLogicals", "mixed", "300 fat16:30:tree:label=TGT16 raw:10:logical fat32:60:tree:spc=1:label=TGT32",
     "6:auto:add", 0, "6=7", "--map 6=7,1=99,5=99 --skip table.partitions --skip table.disksig --skip table.align",
     {1, 5, 6}},
    // FAT16 converted on the way: the new partition is a FAT32 one, large
    // enough for FAT32 with the master's clusters.
    {"AddConverted", "mixed", "400 fat16:30:tree:label=TGT16 raw:20", "1:convert:add", 0, "1=5",
     "--map 1=5,5=99,6=99 --skip table.partitions --skip table.disksig --skip 'p1.fat.serial'", {1, 2}},
    // The target's first partition replaced; its place and size stay.
    {"ReplaceFirst", "mixed", "200 fat32:80:tree:spc=1:label=OLD32 raw:20 fat16:40:tree:label=TGT16", "6:auto:1", 0,
     "6=1", "--map 6=1,1=99,5=99 --skip table.partitions --skip table.disksig", {2, 3}},
    // A copy as it is needs the master's whole partition: a smaller target
    // partition is refused before anything is written.
    {"ReplaceTooSmallForARawCopy", "mixed", "120 fat16:20:label=TINY raw:20", "6:asis:1", 35, "", "", {}},
    // A copy as it is of a partition of whole cylinders: the new logical
    // partition starts a track behind its EBR and still holds all of it.
    {"AddRawCopyHoldsTheWholePartition", "mixed", "200 fat16:30:tree:label=TGT16 raw:20", "5:asis:add", 0, "",
     "--map 5=5,1=99,6=99 --skip table.partitions --skip table.disksig", {1, 2}},
    // FAT32 rebuilt file by file behind the first track: the new partition
    // is large enough for the clusters FAT32 asks for, not only the data.
    {"AddRebuiltFat32HasClustersEnough", "mixed", "200 fat16:30:tree:label=TGT16 raw:20", "6:defrag:add", 0, "6=5",
     "--map 6=5,1=99,5=99 --contiguous --skip table.partitions --skip table.disksig", {1, 2}},
    // The cluster-keeping copy, when the replaced partition is too small
    // for FAT32 with the master's clusters, rebuilds it with smaller ones.
    {"ReplaceSmallerRebuildsFat32", "big32", "200 fat32:100:tree:spc=1:label=OLD32 raw:20", "1:auto:1", 0, "1=1",
     "--map 1=1 --skip table.partitions --skip table.disksig --skip table.bootcode --skip table.active", {2}},
    // A refused addition leaves the target's tables as they were.
    {"AddTooLargeLeavesTheTablesAlone", "mixed", "60 fat16:30:tree:label=TGT16 raw:20", "5:asis:add", 35, "", "", {}},
};

INSTANTIATE_TEST_SUITE_P(Images, ManagerCopy, ::testing::ValuesIn(kManagerCases),
                         [](const ::testing::TestParamInfo<ManagerCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quendral
