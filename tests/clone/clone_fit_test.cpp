// Whole Clever copies through image-clone onto targets of the master's size
// and larger, judged by checkdisk: every partition at least its master size,
// an identical target given the master's own layout, and a target too small
// for the copy left untouched and named while the other one is copied.
// The mkdisk cases need ../shared/disktools and skip without it; the FAT
// boot-sector cases build their masters with Debian's tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "partition/partition_support.h"

namespace quendral {
namespace {

using ptest::run;
using ptest::sfdiskDump;
using ptest::sparseImage;

constexpr uint64_t kSector = 512;

std::string imageClone() { return std::string(QUENDRAL_BIN_DIR) + "/image-clone"; }

uint64_t fileBytes(const std::string& path) { return std::filesystem::file_size(path); }

// True when no byte of the file is set.
bool allZero(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    char buf[1 << 16];
    while (f.read(buf, sizeof buf) || f.gcount() > 0)
        for (std::streamsize i = 0; i < f.gcount(); ++i)
            if (buf[i]) return false;
    return true;
}

struct Master {
    const char* name;
    std::string mkdiskArgs;
};
void PrintTo(const Master& m, std::ostream* os) { *os << m.name; }

// The masters: cylinder and 1 MiB layouts, primaries only and long logical
// chains, a small FAT16, FAT32, NTFS with its data near the end, Linux and
// swap partitions.
std::vector<Master> masters() {
    return {
        {"small", "--preset small"},
        {"small-1m", "--preset small-1m"},
        {"primaries", "--preset primaries"},
        {"own-cyl",
         "-e 'disk 240M' -e 'align cyl' -e 'primary fat16 24M id=0x06 label=SMALL16 data=6M boot' "
         "-e 'primary ext2 40M id=0x83 label=LINUX data=4M' -e 'primary raw 16M id=0x82' -e 'extended rest id=0x05' "
         "-e 'logical ntfs 72M label=NTFSEND data=56M' -e 'logical fat32 rest id=0x0b label=LAST32 data=8M'"},
    };
}

// Target sizes: 0 the master's size, 1 one sector more, 2..999 percent,
// kLessSector one sector less, kLessMiB 1 MiB less.
constexpr uint64_t kLessSector = 1001, kLessMiB = 1002;

uint64_t targetBytes(uint64_t masterBytes, uint64_t size) {
    switch (size) {
        case 0: return masterBytes;
        case 1: return masterBytes + kSector;
        case kLessSector: return masterBytes - kSector;
        case kLessMiB: return masterBytes - (1 << 20);
        default: return masterBytes * size / 100 / kSector * kSector;
    }
}

// A master's name as a test case's: no dashes.
std::string masterCaseName(const ::testing::TestParamInfo<Master>& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

class CloneFitTest : public ::testing::Test {
protected:
    void SetUp() override {
        shared_ = ptest::sharedDir();
        dir_ = ptest::makeTempDir("fit");
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // Builds a master, copies it onto targets of the given sizes at once
    // and returns what went wrong ("" when all is right). small marks the
    // targets that cannot take the copy: they must be named and untouched.
    // With select (image-clone's --select) a Selective copy: checkOpts then
    // tell checkdisk where the chosen partitions went, and the partitions
    // are not compared one by one.
    std::string cloneCase(const Master& m, const std::vector<uint64_t>& sizes, const std::vector<bool>& small,
                          const std::string& select = "", const std::string& checkOpts = "") {
        std::string base = dir_ + "/" + m.name;
        std::string img = base + "-m.img";
        int st = -1;
        std::string made = run(shared_ + "/disktools/mkdisk " + m.mkdiskArgs + " '" + img + "'", &st);
        if (st != 0) return "mkdisk: " + made;
        const uint64_t masterBytes = fileBytes(img);
        std::string args;
        std::vector<std::string> targets;
        for (size_t k = 0; k < sizes.size(); ++k) {
            targets.push_back(base + "-t" + std::to_string(k) + ".img");
            uint64_t bytes = targetBytes(masterBytes, sizes[k]);
            sparseImage(targets.back(), bytes);
            args += " '" + targets.back() + "'";
        }
        std::string before = run("sha256sum < '" + img + "'");
        int cloned = -1;
        std::string out = run(imageClone() + " '" + img + "'" + args + (select.empty() ? "" : " --select " + select), &cloned);
        std::string why;
        // Exit status 1 when a target failed, 0 when every one was copied.
        const bool anySmall = std::find(small.begin(), small.end(), true) != small.end();
        if (cloned != (anySmall ? 1 : 0)) why += "exit status " + std::to_string(cloned) + "\n";
        if (out.find("result 0 (done)") == std::string::npos) why += "the copy did not end in 0\n";
        if (run("sha256sum < '" + img + "'") != before) why += "the master changed\n";
        for (size_t k = 0; k < targets.size(); ++k) {
            std::string named = "target " + std::to_string(k + 1) + " " + targets[k] + ": failed, error 35";
            if (small[k]) {
                if (out.find(named) == std::string::npos) why += "target " + std::to_string(k + 1) + " not named\n";
                if (!allZero(targets[k])) why += "target " + std::to_string(k + 1) + " was written\n";
                continue;
            }
            std::string verdict =
                run(shared_ + "/disktools/checkdisk --lba-twins " + checkOpts + " '" + img + "' '" + targets[k] + "'", &st);
            if (st != 0) why += "target " + std::to_string(k + 1) + ":\n" + verdict;
            // No partition smaller than on the master; an identical target
            // has the master's layout.
            auto mp = sfdiskDump(img), tp = sfdiskDump(targets[k]);
            if (!select.empty()) mp = tp;   // judged by checkdisk alone
            if (mp.size() != tp.size()) {
                why += "partition count differs\n";
                continue;
            }
            const uint64_t tSectors = fileBytes(targets[k]) / kSector;
            const bool smaller = fileBytes(targets[k]) < masterBytes;
            for (size_t p = 0; p < mp.size(); ++p) {
                if (mp[p].extended()) continue;
                // Copied sector by sector: never shrunk, on any target.
                const bool bySector = mp[p].type == 0x82 || mp[p].type == 0x83;
                if ((!smaller || bySector) && tp[p].size < mp[p].size)
                    why += "partition " + std::to_string(mp[p].number) + " shrank: " + std::to_string(tp[p].size) +
                           " < " + std::to_string(mp[p].size) + "\n";
                if (fileBytes(targets[k]) == masterBytes && (tp[p].start != mp[p].start || tp[p].size != mp[p].size))
                    why += "identical target: partition " + std::to_string(mp[p].number) + " moved or resized\n";
            }
            // The target is filled: what the rounding to cylinders or MiB
            // leaves at its end is a few units at most.
            uint64_t end = 0;
            for (const auto& p : tp) end = std::max(end, p.end());
            if (end + tSectors * 3 / 100 + 2 * 16065 < tSectors)
                why += "target " + std::to_string(k + 1) + " left free at its end: " + std::to_string(end) + " of " +
                       std::to_string(tSectors) + "\n";
            // A disk laid out by the target tables' own rules, copied onto
            // one of its size, keeps every partition and none shrinks (the
            // space its rounding left free at the end may be shared out).
            if (sizes[k] == 130) {
                std::string again = base + "-again.img";
                sparseImage(again, fileBytes(targets[k]));
                std::string out2 = run(imageClone() + " '" + targets[k] + "' '" + again + "'", &st);
                if (st != 0) why += "copy of the 130 % target failed:\n" + out2;
                auto ap = sfdiskDump(again);
                bool same = ap.size() == tp.size();
                for (size_t p = 0; same && p < ap.size(); ++p)
                    same = (ap[p].extended() || ap[p].size >= tp[p].size) && ap[p].type == tp[p].type;
                if (!same) why += "the 130 % target's partitions did not come back\n";
                std::filesystem::remove(again);
            }
        }
        if (!why.empty()) why = std::string(m.name) + ":\n" + why + out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
        return why;
    }

    std::string shared_;
    std::string dir_;
};

// One master per case, so that the cases run side by side.
class CloneFitMasters : public CloneFitTest, public ::testing::WithParamInterface<Master> {};

// Target sizes: 0 the master's size, 1 one sector more, 2..999 percent;
// all of them in one operation.
TEST_P(CloneFitMasters, IdenticalAndLargerTargetsTakeTheCopy) {
    if (shared_.empty()) GTEST_SKIP() << "../shared/disktools absent";
    const std::vector<uint64_t> sizes = {0, 1, 130, 260};
    EXPECT_EQ(cloneCase(GetParam(), sizes, std::vector<bool>(sizes.size(), false)), "");
}

TEST_P(CloneFitMasters, TargetTooSmallIsLeftUntouchedAndTheOtherCopied) {
    if (shared_.empty()) GTEST_SKIP() << "../shared/disktools absent";
    EXPECT_EQ(cloneCase(GetParam(), {40, 0}, {true, false}), "");
}

// Masters that hold little data, in both layouts: FAT32, FAT16, Linux and
// swap partitions copied sector by sector, NTFS whose clusters reach its
// end, a FAT16 logical; and a small FAT16 whose cluster size the table
// leaves at 0 (at most 0x8000 sectors) until the partition grows.
std::vector<Master> everydayMasters() {
    const std::string parts =
        " -e 'primary fat32 60M id=0x0c label=FAT32 data=6M boot' -e 'primary fat16 30M id=0x06 label=FAT16 data=3M'"
        " -e 'primary ext2 12M id=0x83 label=LINUX data=2M' -e 'extended rest id=0x0f' -e 'logical raw 8M id=0x82'"
        " -e 'logical ntfs 70M label=NTFSEND data=8M' -e 'logical fat16 rest id=0x06 label=LAST16 data=2M'";
    return {
        {"mixed-cyl", "-e 'disk 240M' -e 'align cyl'" + parts},
        {"mixed-1m", "-e 'disk 240M' -e 'align 1m'" + parts},
    };
}

class EverydayMasters : public CloneFitTest, public ::testing::WithParamInterface<Master> {};

// Drives sold as the same size differ by a few sectors or MiB: every
// target from 10 % smaller to 30 % larger takes the copy, in two
// operations (five bays), each target sound and filled.
TEST_P(EverydayMasters, SmallerIdenticalAndLargerTargetsTakeTheCopy) {
    if (shared_.empty()) GTEST_SKIP() << "../shared/disktools absent";
    for (const std::vector<uint64_t>& sizes :
         {std::vector<uint64_t>{90, 97, kLessMiB, kLessSector}, std::vector<uint64_t>{0, 1, 130}}) {
        EXPECT_EQ(cloneCase(GetParam(), sizes, std::vector<bool>(sizes.size(), false)), "");
    }
}

// A target whose least needs together pass its size is dropped with 35
// before anything is written; the one beside it is copied in full.
TEST_P(EverydayMasters, TargetBelowTheLeastNeedsIsDroppedAlone) {
    if (shared_.empty()) GTEST_SKIP() << "../shared/disktools absent";
    EXPECT_EQ(cloneCase(GetParam(), {60, 90}, {true, false}), "");
}

INSTANTIATE_TEST_SUITE_P(Masters, EverydayMasters, ::testing::ValuesIn(everydayMasters()),
                         masterCaseName);

struct SelectiveCase {
    const char* name;
    Master master;
    std::string select;
    std::vector<uint64_t> sizes;
    std::vector<bool> small;
    std::string checkOpts;
};

const std::string kMixedCyl = everydayMasters()[0].mkdiskArgs, kMixedMib = everydayMasters()[1].mkdiskArgs;
// FAT32 with 512-byte clusters, a FAT16 whose FAT32 volume needs more than
// its own size (4 KiB clusters), a large FAT16.
const std::string kConvertMaster =
    "-e 'disk 1G' -e 'align cyl' -e 'primary fat32 300M id=0x0c label=F32 data=20M' "
    "-e 'primary fat16 200M id=0x06 label=CONV data=10M' -e 'primary fat16 rest id=0x06 label=DEFRAG data=10M'";
// The active flag and the left-out partitions follow the Selective rules;
// the converted volume gets a boot sector of its own.
const std::string kSelectiveSkips = "--skip table.active --skip table.partitions";
const std::string kConvertedSkips = kSelectiveSkips + " --skip p2.fat.serial --type 2=0x0b";

std::vector<SelectiveCase> selectiveCases() {
    return {
        {"one_onto_identical", {"sel1", kMixedMib}, "1:auto", {0}, {false},
         "--map 1=1,2=99,3=99,5=99,6=99,7=99 " + kSelectiveSkips},
        {"some_onto_identical", {"sel3", kMixedCyl}, "1:auto,3:auto,6:auto", {0, 90}, {false, false},
         "--map 1=1,2=99,3=3,5=99,6=5,7=99 " + kSelectiveSkips},
        {"converted_onto_identical", {"conv1", kConvertMaster}, "2:convert", {0}, {false},
         "--map 1=99,2=2,3=99 " + kConvertedSkips},
        {"convert_and_defrag_onto_two", {"conv3", kConvertMaster}, "1:auto,2:convert,3:defrag", {40, 200},
         {false, false}, kConvertedSkips},
        {"convert_too_small_dropped_alone", {"conv3s", kConvertMaster}, "1:auto,2:convert,3:defrag", {30, 200},
         {true, false}, kConvertedSkips},
    };
}

class SelectiveFit : public CloneFitTest, public ::testing::WithParamInterface<SelectiveCase> {};

// Selective copies fill the target with the chosen partitions; a
// conversion's FAT32 minimum is judged with every other fit before any
// write, and a target that cannot take it is named while the other one is
// copied in full.
TEST_P(SelectiveFit, ChosenPartitionsFillEveryTargetThatCanHoldThem) {
    if (shared_.empty()) GTEST_SKIP() << "../shared/disktools absent";
    const SelectiveCase& c = GetParam();
    EXPECT_EQ(cloneCase(c.master, c.sizes, c.small, c.select, c.checkOpts), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SelectiveFit, ::testing::ValuesIn(selectiveCases()),
                         [](const ::testing::TestParamInfo<SelectiveCase>& info) { return std::string(info.param.name); });

// A FAT16 volume grown onto a large target stays one: it is held below
// the most a FAT16 volume holds (2 GiB) and the FAT32 beside it takes the
// rest, in both layouts.
TEST_F(CloneFitTest, Fat16OntoALargeTargetIsHeldAtItsLimit) {
    if (shared_.empty()) GTEST_SKIP() << "../shared/disktools absent";
    const std::string parts =
        " -e 'primary fat16 200M id=0x06 label=GROWN16 data=6M' -e 'primary fat32 rest id=0x0c label=REST32 data=4M'";
    for (const Master& m : {Master{"grown-cyl", "-e 'disk 256M' -e 'align cyl'" + parts},
                            Master{"grown-1m", "-e 'disk 256M' -e 'align 1m'" + parts}}) {
        EXPECT_EQ(cloneCase(m, {1200}, {false}), "");
    }
}

// A target more than a thousand times the master takes the copy: the
// partitions grow no more than a thousand times (the FAT16 here is held
// at its limit first) and the rest of the target is left free.
TEST_F(CloneFitTest, TargetAThousandTimesTheMasterTakesTheCopy) {
    if (shared_.empty()) GTEST_SKIP() << "../shared/disktools absent";
    const std::string img = dir_ + "/tiny-m.img", target = dir_ + "/tiny-t.img";
    int st = -1;
    std::string made = run(shared_ + "/disktools/mkdisk -e 'disk 13M' -e 'align 1m' "
                                     "-e 'primary fat16 12M id=0x06 label=TINY data=6M' '" + img + "'", &st);
    ASSERT_EQ(st, 0) << made;
    sparseImage(target, fileBytes(img) * 1300);
    std::string out = run(imageClone() + " '" + img + "' '" + target + "'", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("result 0 (done)"), std::string::npos) << out;
    std::string verdict = run(shared_ + "/disktools/checkdisk --lba-twins '" + img + "' '" + target + "'", &st);
    EXPECT_EQ(st, 0) << verdict;
}

// Targets of different sizes never spoil each other's FAT16 copy: the
// larger ones take another cluster size, the others keep the master's.
TEST_F(CloneFitTest, SmallFat16OntoTargetsOfDifferentSizes) {
    if (shared_.empty()) GTEST_SKIP() << "../shared/disktools absent";
    const Master small16{"small16", "-e 'disk 13M' -e 'align 1m' -e 'primary fat16 12M id=0x06 label=SMALL data=6M'"};
    EXPECT_EQ(cloneCase(small16, {130, 260}, {false, false}), "");
    EXPECT_EQ(cloneCase(small16, {0, 130, 260, 400}, {false, false, false, false}), "");
}

// A FAT32 volume whose clusters would be too few for FAT32 on a smaller
// partition is rebuilt with smaller clusters behind the target's first
// track. That volume's room is judged before any write: the partitions are
// sized so that it holds the data, and a target where it cannot is named
// and left untouched.
TEST_F(CloneFitTest, RebuiltFat32VolumeIsJudgedBeforeAnyWrite) {
    if (shared_.empty()) GTEST_SKIP() << "../shared/disktools absent";
    const Master full{"f32-1k", "-e 'disk 100M' -e 'align cyl' -e 'primary fat32 rest data=40M cluster=1024'"};
    EXPECT_EQ(cloneCase(full, {50, 0}, {true, false}), "");
    const Master four{"four-cyl",
                      "-e 'disk 400M' -e 'align cyl' -e 'primary fat16 60M data=20M' "
                      "-e 'primary fat32 80M data=30M cluster=1024' -e 'extended rest' -e 'logical fat16 40M data=12M' "
                      "-e 'logical fat32 rest data=25M cluster=2048'"};
    EXPECT_EQ(cloneCase(four, {40}, {false}), "");
}

// A nearly full FAT32 volume whose last clusters lie near its end, on a
// smaller target: its partition gets room for the clusters the kept copy
// reaches (or for the rebuilt volume), judged before any write.
TEST_F(CloneFitTest, FullFat32WithDataAtItsEndOntoASmallerTarget) {
    if (shared_.empty()) GTEST_SKIP() << "../shared/disktools absent";
    const Master m{"full32-end", "-e 'disk 400M' -e 'align 1m' -e 'primary fat32 150M data=120M cluster=512' "
                                 "-e 'primary fat16 rest data=150M'"};
    EXPECT_EQ(cloneCase(m, {70, 80}, {false, false}), "");
}

// Partitions that keep their size leave the rest of a large target free,
// in both layouts: the gap in front of a 1 MiB-aligned partition is no
// share to scale, so no target is too large for them.
TEST_F(CloneFitTest, KeptPartitionsOntoAMuchLargerTarget) {
    if (shared_.empty()) GTEST_SKIP() << "../shared/disktools absent";
    for (const Master& m : everydayMasters()) {
        SCOPED_TRACE(m.name);
        const std::string img = dir_ + "/" + m.name + "-m.img", t = dir_ + "/" + m.name + "-t.img";
        int st = -1;
        std::string made = run(shared_ + "/disktools/mkdisk " + m.mkdiskArgs + " '" + img + "'", &st);
        ASSERT_EQ(st, 0) << made;
        for (const char* select : {"1:keep,2:asis", "7:keep"}) {
            SCOPED_TRACE(select);
            sparseImage(t, fileBytes(img) * 8);
            std::string out = run(imageClone() + " '" + img + "' '" + t + "' --select " + select, &st);
            EXPECT_EQ(st, 0) << out;
            EXPECT_NE(out.find("result 0 (done)"), std::string::npos) << out;
            const std::string map = std::string(select)[0] == '1' ? "1=1,2=2,3=99,5=99,6=99,7=99" : "1=99,2=99,3=99,5=99,6=99,7=1";
            std::string verdict = run(shared_ + "/disktools/checkdisk --lba-twins --skip p2.fat.hidden --map " + map + " " +
                                          kSelectiveSkips + " '" + img + "' '" + t + "'",
                                      &st);
            EXPECT_EQ(st, 0) << verdict;
        }
    }
}

// A FAT16 volume beyond 2 GiB (64 KiB clusters) rebuilt file by file gets
// the table's largest cluster size, which holds no more than 2 GiB: on a
// target of the master's size its partition is held below that limit
// instead of the target being refused.
TEST_F(CloneFitTest, Fat16BeyondItsLimitIsRebuiltBelowIt) {
    if (shared_.empty()) GTEST_SKIP() << "../shared/disktools absent";
    const std::string img = dir_ + "/big16-m.img", t = dir_ + "/big16-t.img";
    int st = -1;
    std::string made = run(shared_ + "/disktools/mkdisk -e 'disk 2600M' -e 'align 1m' "
                                     "-e 'primary fat16 rest data=12M cluster=65536' '" + img + "'",
                           &st);
    ASSERT_EQ(st, 0) << made;
    sparseImage(t, fileBytes(img));
    std::string out = run(imageClone() + " '" + img + "' '" + t + "' --select 1:defrag", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("result 0 (done)"), std::string::npos) << out;
    auto tp = sfdiskDump(t);
    ASSERT_EQ(tp.size(), 1u);
    EXPECT_LT(tp[0].size, 4194304u);
    std::string verdict = run(shared_ + "/disktools/checkdisk --lba-twins --contiguous --tmpdir '" + dir_ + "' " +
                                  kSelectiveSkips + " '" + img + "' '" + t + "'",
                              &st);
    EXPECT_EQ(st, 0) << verdict;
}

INSTANTIATE_TEST_SUITE_P(Masters, CloneFitMasters, ::testing::ValuesIn(masters()),
                         masterCaseName);

// FAT boot sectors built with mkfs.fat: a volume with one FAT is copied and
// passes fsck.fat with its file; damaged fields are refused with the
// damaged-volume code before any target is written.
TEST_F(CloneFitTest, FatBootSectorFieldsCheckedBeforeAnyWrite) {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "fsck.fat"})
        if (!ptest::haveTool(tool)) GTEST_SKIP() << tool << " missing";
    const std::string img = dir_ + "/fat.img";
    auto makeMaster = [&](const char* fats) {
        sparseImage(img, 64ull << 20);
        run("printf 'start=2048, size=98304, type=6\\n' | sfdisk -q '" + img + "'");
        run("mkfs.fat -F 16 -f " + std::string(fats) + " --offset 2048 -h 2048 '" + img + "' 49152");
        run("echo quendral > " + dir_ + "/hello.txt");
        run("mcopy -i '" + img + "@@1048576' " + dir_ + "/hello.txt ::HELLO.TXT");
    };
    auto patch = [&](uint64_t offset, std::initializer_list<uint8_t> bytes) {
        std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(2048 * kSector + offset));
        for (uint8_t b : bytes) f.put(static_cast<char>(b));
    };

    makeMaster("1");
    for (uint64_t mib : {64, 96}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB target");
        const std::string t = dir_ + "/t.img";
        sparseImage(t, mib << 20);
        int st = -1;
        std::string out = run(imageClone() + " '" + img + "' '" + t + "'", &st);
        ASSERT_EQ(st, 0) << out;
        auto parts = sfdiskDump(t);
        ASSERT_EQ(parts.size(), 1u);
        std::string off = "@@" + std::to_string(parts[0].start * kSector);
        run("dd if='" + t + "' of='" + dir_ + "/p.img' bs=512 skip=" + std::to_string(parts[0].start) +
            " count=" + std::to_string(parts[0].size) + " status=none");
        std::string fsck = run("fsck.fat -n '" + dir_ + "/p.img'", &st);
        EXPECT_EQ(st, 0) << fsck;
        EXPECT_EQ(run("mtype -i '" + t + off + "' ::HELLO.TXT", nullptr, false), "quendral\n");
    }

    struct Damage {
        const char* what;
        uint64_t offset;
        std::initializer_list<uint8_t> bytes;
    };
    const Damage damages[] = {
        {"no FAT", 16, {0}},
        {"three FATs", 16, {3}},
        {"no reserved sector", 14, {0, 0}},
        {"FAT size 0", 22, {0, 0}},
        {"4096-byte sectors", 11, {0x00, 0x10}},
        {"total past the partition", 32, {0xFF, 0xFF, 0x01, 0x00}},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        makeMaster("2");
        patch(19, {0, 0});   // the 32-bit total is the one that counts
        patch(32, {0x00, 0xC0, 0x00, 0x00});
        patch(d.offset, d.bytes);
        const std::string t = dir_ + "/t.img";
        sparseImage(t, 96ull << 20);
        int st = -1;
        std::string out = run(imageClone() + " '" + img + "' '" + t + "'", &st);
        EXPECT_NE(st, 0);
        EXPECT_NE(out.find("result 30"), std::string::npos) << out;
        EXPECT_TRUE(allZero(t)) << "the target was written";
    }
}

}  // namespace
}  // namespace quendral
