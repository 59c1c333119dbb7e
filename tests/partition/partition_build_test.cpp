// partition-build run on master images made by sfdisk (and mkdisk when the
// shared tools are there), with sfdisk and checkdisk judging each target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "partition_support.h"

namespace quendral::ptest {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kTiB = 1024 * kGiB;
constexpr uint64_t kCyl = 255 * 63;   // the cylinder of the images' 255-head geometry
// The largest value the 32-bit sector fields of a partition table can hold. 2 TiB are 4294967296
// sectors, one more than this.
constexpr uint64_t kMaxTable = 0xFFFFFFFFull;

// The master's table, its first 64 MiB and its modification time.
std::string fingerprint(const std::string& image) {
    // The modification time covers what the hash does not: a write behind the first 64 MiB still
    // changes the string. Error output is left out so that a warning cannot become part of the
    // comparison.
    return run("sfdisk --dump '" + image + "'; head -c 67108864 '" + image + "' | sha256sum; stat -c %Y.%y '" + image + "'",
               nullptr, false);
}

std::string tool() { return std::string(QUENDRAL_BIN_DIR) + "/partition-build"; }

// A master in the cylinder layout: primaries from cylinder 0 (the first
// at sector 63), logical partitions 63 sectors behind their EBR on a
// cylinder start, every partition ending on a cylinder end.
struct CylPart {
    bool logical;
    // Whole cylinders taken up, including the 63 sectors left free in front of a first or logical
    // partition.
    uint64_t cyls;
    unsigned type;
    bool boot = false;
};

// Writes the sfdisk script for such a master. The extended partition is opened by the first
// logical one and runs to the end of the disk, so primaries must come before logicals in the list,
// and the cylinder counts must not add up to more than diskCyls.
std::string cylScript(const std::vector<CylPart>& parts, uint64_t diskCyls) {
    std::ostringstream s;
    s << "label: dos\nunit: sectors\n";
    uint64_t cyl = 0;
    bool extended = false;
    for (const CylPart& p : parts) {
        if (p.logical && !extended) {
            // The counter does not move for the extended partition, so its first logical partition
            // lies 63 sectors behind its start. With 10 primary cylinders before it, the extended
            // starts at 160650 and the logical at 160713.
            s << "start=" << cyl * kCyl << ", size=" << (diskCyls - cyl) * kCyl << ", type=f\n";
            extended = true;
        }
        uint64_t start = cyl * kCyl + (p.logical || cyl == 0 ? 63 : 0);
        // The size is measured back from the cylinder end, so the 63 free sectors shorten the
        // partition instead of pushing its end out: 5 cylinders behind an EBR give 80325 - 63 =
        // 80262 sectors.
        uint64_t size = (cyl + p.cyls) * kCyl - start;
        // sfdisk reads types as hexadecimal but sectors as decimal, so the stream has to be
        // switched back before the next partition is written.
        s << "start=" << start << ", size=" << size << ", type=" << std::hex << p.type << std::dec
          << (p.boot ? ", bootable" : "") << "\n";
        cyl += p.cyls;
    }
    return s.str();
}

// What partition-build printed: geometries and the copy plan.
struct Plan {
    uint64_t masterC = 0, targetC = 0, targetH = 0;
    std::vector<std::pair<uint64_t, uint64_t>> placed;   // start, size in plan order
};

// Picks the wanted lines out of the output and passes over all others. The expressions depend on
// the exact wording that partition-build prints, so a change of its messages has to be followed
// here.
Plan parsePlan(const std::string& out) {
    Plan p;
    std::smatch m;
    std::regex masterLine(R"(^master \S+: \d+ sectors, geometry (\d+)/(\d+)/(\d+))");
    std::regex targetLine(R"(^target \d+ \S+: \d+ sectors, geometry (\d+)/(\d+)/(\d+))");
    std::regex copyLine(R"(copy master \d+ -> target \d+: target entry \d+ type 0x[0-9a-f]+ active \d start (\d+) size (\d+))");
    std::istringstream in(out);
    std::string l;
    // The match results point into l, so each branch converts its numbers before the next search
    // or the next line replaces them.
    while (std::getline(in, l)) {
        if (std::regex_search(l, m, masterLine)) p.masterC = std::stoull(m[1]);
        if (std::regex_search(l, m, targetLine)) {
            p.targetC = std::stoull(m[1]);
            p.targetH = std::stoull(m[2]);
        }
        if (std::regex_search(l, m, copyLine)) p.placed.emplace_back(std::stoull(m[1]), std::stoull(m[2]));
    }
    return p;
}

// Types whose partitions grow and shrink with the target: FAT16, FAT32, NTFS and Linux. Others,
// such as 0x82 or 0x12, are expected to keep their size.
bool scalableType(unsigned t) { return t == 0x06 || t == 0x0E || t == 0x0B || t == 0x0C || t == 0x07 || t == 0x83; }
bool fat32Type(unsigned t) { return t == 0x0B || t == 0x0C; }

// Drops the extended partitions and keeps the order, so the same index in the master's and the
// target's list means the same partition.
std::vector<SfPart> dataParts(const std::vector<SfPart>& all) {
    std::vector<SfPart> out;
    for (const SfPart& p : all)
        if (!p.extended()) out.push_back(p);
    return out;
}

enum class Limit { None, Fat16Big, Fat16Small };

// A partition that is not in the map has no expectation about limits; it is then judged by
// whatever size it got.
struct Expect {
    std::map<int, Limit> limits;   // master partition number -> FAT16 limit expected
};

// Division rounded up, used to count the units that hold a size: 65536 sectors need ceilDiv(65536,
// 16065) = 5 cylinders. b must not be 0.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Every judgement of one built target.
void judgeTarget(const std::string& masterImg, const std::string& targetImg, uint64_t targetBytes,
                 const std::string& out, const Expect& expect) {
    SCOPED_TRACE(targetImg + " (" + std::to_string(targetBytes / kMiB) + " MiB)");
    EXPECT_EQ(sfdiskVerify(targetImg), "");
    const uint64_t sectors = std::min<uint64_t>(targetBytes / 512, kMaxTable);
    const Plan plan = parsePlan(out);
    const std::vector<SfPart> masterAll = sfdiskDump(masterImg), targetAll = sfdiskDump(targetImg);
    const std::vector<SfPart> mParts = dataParts(masterAll), tParts = dataParts(targetAll);
    const bool vista = mParts.empty() || masterAll.front().start % 2048 == 0;
    const uint64_t cyl = plan.targetH * 63;
    ASSERT_EQ(tParts.size(), mParts.size()) << "every master partition placed";
    ASSERT_EQ(plan.placed.size(), tParts.size());

    // sfdisk walks the chain to the partitions the build placed.
    for (size_t k = 0; k < tParts.size(); ++k) {
        EXPECT_EQ(tParts[k].start, plan.placed[k].first) << "partition " << tParts[k].number;
        EXPECT_EQ(tParts[k].size, plan.placed[k].second) << "partition " << tParts[k].number;
    }
    // Inside the disk, no overlaps, logical partitions inside the extended.
    const SfPart* ext = nullptr;
    for (const SfPart& p : targetAll)
        if (p.extended() && p.number <= 4) ext = &p;
    for (size_t a = 0; a < tParts.size(); ++a) {
        const SfPart& p = tParts[a];
        EXPECT_GT(p.size, 0u) << p.number;
        EXPECT_LE(p.end(), sectors) << "partition " << p.number << " beyond the disk";
        for (size_t b = a + 1; b < tParts.size(); ++b)
            EXPECT_TRUE(p.end() <= tParts[b].start || tParts[b].end() <= p.start)
                << p.number << " overlaps " << tParts[b].number;
        if (p.number >= 5) {
            ASSERT_NE(ext, nullptr);
            EXPECT_GT(p.start, ext->start);
            EXPECT_LE(p.end(), ext->end()) << "logical " << p.number << " outside the extended partition";
        }
    }
    if (ext) {
        EXPECT_EQ(ext->type, plan.targetC > 1024 ? 0x0Fu : 0x05u);
    }

    // Types and sizes.
    uint64_t mScaled = 0, tScaled = 0;
    std::vector<size_t> scaled;
    for (size_t k = 0; k < tParts.size(); ++k) {
        const SfPart& m = mParts[k];
        const SfPart& t = tParts[k];
        SCOPED_TRACE("master partition " + std::to_string(m.number));
        unsigned type = m.type;
        if (fat32Type(type)) {
            if (plan.targetC <= 1024)
                type = 0x0B;
            else if (t.number <= 4 && plan.masterC <= 1023)
                type = 0x0C;
        }
        EXPECT_EQ(t.type, type);
        const uint64_t track = !vista && t.start % cyl == 63 ? 63 : 0;
        const bool fat16 = m.type == 0x06 || m.type == 0x0E;
        Limit limit = Limit::None;
        // Held below 4194304 sectors: whole cylinders, or whole MiB (a
        // logical partition's first MiB holds its EBR).
        const uint64_t bigSize = vista ? 4194303 / 2048 * 2048 - (t.number > 4 ? 2048 : 0) : 4194303 / cyl * cyl - track;
        if (fat16 && t.size == bigSize) limit = Limit::Fat16Big;
        if (!vista && fat16 && t.size == ceilDiv(65536, cyl) * cyl - track) limit = Limit::Fat16Small;
        auto it = expect.limits.find(m.number);
        if (it != expect.limits.end()) {
            EXPECT_EQ(static_cast<int>(limit), static_cast<int>(it->second)) << "FAT16 limit";
        }
        if (limit == Limit::Fat16Big) {
            EXPECT_EQ(t.size, bigSize);
        } else if (limit == Limit::Fat16Small) {
            EXPECT_EQ(t.size, ceilDiv(65536, cyl) * cyl - track);
        } else if (!scalableType(m.type)) {
            // Kept at its own size, rounded up to the unit: with a track in
            // front of it, or, where the target has room for every partition
            // at its master size, just the cylinders it needs.
            if (vista) {
                EXPECT_EQ(t.size, ceilDiv(m.size, 2048) * 2048);
            } else {
                const uint64_t withTrack = ceilDiv(m.size + 63, cyl) * cyl - track;
                const uint64_t least = ceilDiv(m.size + track, cyl) * cyl - track;
                EXPECT_TRUE(t.size == withTrack || t.size == least) << t.size << " sectors for " << m.size;
            }
        } else if (m.type == 0x83) {
            // Copied sector by sector: it may grow, never shrink.
            EXPECT_GE(t.size, m.size);
        } else {
            mScaled += m.size;
            tScaled += t.size;
            scaled.push_back(k);
        }
        if (fat16) {
            EXPECT_LE(t.size, 4194304u);
        }
        if (!vista && fat16) {
            EXPECT_GE(t.size + cyl, 65536u);
        }
    }
    // The scalable partitions share the space in proportion to their master
    // sizes, up to the rounding of each to the unit.
    if (!scaled.empty()) {
        const double k = static_cast<double>(tScaled) / static_cast<double>(mScaled);
        const double unit = vista ? 2048.0 : static_cast<double>(cyl);
        for (size_t i : scaled) {
            double want = static_cast<double>(mParts[i].size) * k;
            EXPECT_NEAR(static_cast<double>(tParts[i].size), want, 2 * unit + 0.03 * want)
                << "partition " << tParts[i].number << " out of proportion (factor " << k << ")";
        }
    }
}

// One master and the targets built from it in turn. The cases fill the members by position, so new
// members belong at the end and need a default.
struct BuildCase {
    const char* name;
    uint64_t masterBytes;
    std::string script;
    std::vector<uint64_t> targetBytes;
    int lbaMode = 0;
    int heads = 255;
    Expect expect{};
};

std::vector<BuildCase> buildCases() {
    std::vector<BuildCase> cases;
    // sfdisk's own 1 MiB alignment, EBRs in the alignment gaps (the links
    // point behind the logical partitions' ends).
    cases.push_back({"sfdisk_default_chain", 200 * kMiB,
                     "label: dos\n,30001,c\n,60000,7\n,,5\n,30001,83\n,25001,82\n,,6\n",
                     {100 * kMiB, 200 * kMiB, 1 * kGiB, 7 * kGiB}});
    cases.push_back({"sfdisk_default_primaries", 300 * kMiB, "label: dos\n,100M,c,*\n,80M,7\n,40M,83\n,,82\n",
                     {150 * kMiB, 300 * kMiB, 2 * kGiB}});
    // Linux partitions only: copied sector by sector, they never shrink.
    cases.push_back({"sfdisk_logicals_only", 200 * kMiB, "label: dos\n,,5\n,30001\n,25001\n,,\n",
                     {200 * kMiB, 600 * kMiB}});
    const uint64_t cylPrimDisk = 40;
    cases.push_back({"cylinder_primaries", cylPrimDisk * kCyl * 512,
                     cylScript({{false, 10, 0x06, true}, {false, 12, 0x07}, {false, 8, 0x83}, {false, 10, 0x0B}},
                               cylPrimDisk),
                     {20 * kCyl * 512, cylPrimDisk * kCyl * 512, 3 * kGiB}});
    const uint64_t cylChainDisk = 80;
    const std::string cylChain =
        cylScript({{false, 10, 0x06, true}, {false, 6, 0x27}, {true, 12, 0x0B}, {true, 4, 0x12}, {true, 3, 0x82},
                   {true, 9, 0x83}, {true, 20, 0x0E}, {true, 16, 0x0C}},
                  cylChainDisk);
    cases.push_back({"cylinder_chain", cylChainDisk * kCyl * 512, cylChain,
                     {50 * kCyl * 512, cylChainDisk * kCyl * 512, 4 * kGiB, 20 * kGiB}});
    // FAT16 limits: grown past 4194304 sectors, shrunk below 65536.
    const uint64_t bigDisk = 90;
    cases.push_back({"fat16_too_big", bigDisk * kCyl * 512,
                     cylScript({{false, 40, 0x06, true}, {false, 50, 0x0B}}, bigDisk),
                     {8 * kGiB},
                     0,
                     255,
                     {{{1, Limit::Fat16Big}}}});
    const uint64_t smallDisk = 130;
    cases.push_back({"fat16_too_small", smallDisk * kCyl * 512,
                     cylScript({{false, 10, 0x0C, true}, {true, 5, 0x0E}, {true, 115, 0x0B}}, smallDisk),
                     {300 * kMiB},
                     0,
                     255,
                     {{{5, Limit::Fat16Small}}}});
    // A master large enough to be scaled onto 2 TiB (the factor stays
    // below 1000) and onto a target beyond what a table can address.
    cases.push_back({"two_tib", 5 * kGiB, "label: dos\n,2G,c,*\n,1G,7\n,,5\n,1G,83\n,,b\n",
                     {2 * kTiB, 3 * kTiB}});
    cases.push_back({"two_tib_cylinder", 3 * kGiB,
                     cylScript({{false, 100, 0x07, true}, {true, 150, 0x0B}, {true, 2, 0x82}, {true, 100, 0x83}}, 391),
                     {2 * kTiB}});
    // Every translation of the settings on a drive that reports 16 heads.
    for (int mode = 0; mode <= 7; ++mode) {
        BuildCase c{"lba_modes", cylChainDisk * kCyl * 512, cylChain, {10 * kGiB}, mode, 16};
        cases.push_back(c);
        BuildCase v{"lba_modes_1m", 200 * kMiB, "label: dos\n,30001,c\n,,5\n,40000,83\n,,7\n", {10 * kGiB}, mode, 16};
        cases.push_back(v);
    }
    return cases;
}

class PartitionBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool("sfdisk")) GTEST_SKIP() << "sfdisk missing (scripts/setup installs fdisk)";
        dir_ = makeTempDir("pbuild");
    }
    void TearDown() override {
        std::error_code ec;
        // After a skipped SetUp() the directory name is still empty and there is nothing to
        // remove. The error code keeps a failed removal from throwing.
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    // Error output is merged into the returned text, so the tests can search it for messages.
    std::string build(const std::string& args, int* status) { return run(tool() + " " + args, status); }
    std::string dir_;
};

TEST_F(PartitionBuildTest, TargetsPassSfdiskJudgement) {
    std::map<std::string, int> seen;
    for (const BuildCase& c : buildCases()) {
        // Names repeat, as in the LBA mode cases, so a running number keeps the image files and
        // traces apart: lba_modes_0, lba_modes_1 and so on.
        std::string name = std::string(c.name) + "_" + std::to_string(seen[c.name]++);
        SCOPED_TRACE(name + " lba-mode " + std::to_string(c.lbaMode) + " heads " + std::to_string(c.heads));
        std::string masterImg = dir_ + "/" + name + "-master.img";
        sparseImage(masterImg, c.masterBytes);
        makeTable(masterImg, c.script);
        // An ASSERT inside a helper leaves only that helper, so the test has to stop itself when
        // the master could not be made.
        if (HasFatalFailure()) return;
        const std::string before = fingerprint(masterImg);
        for (uint64_t bytes : c.targetBytes) {
            std::string targetImg = dir_ + "/" + name + "-t" + std::to_string(bytes / kMiB) + ".img";
            sparseImage(targetImg, bytes);
            int status = -1;
            std::string out = build("--lba-mode " + std::to_string(c.lbaMode) + " --heads " + std::to_string(c.heads) +
                                        " '" + masterImg + "' '" + targetImg + "'",
                                    &status);
            ASSERT_EQ(status, 0) << out;
            judgeTarget(masterImg, targetImg, bytes, out, c.expect);
            std::filesystem::remove(targetImg);
        }
        // Checked once after all targets, so a write to the master by any of the builds shows up.
        EXPECT_EQ(fingerprint(masterImg), before) << "master changed";
        std::filesystem::remove(masterImg);
    }
}

// The translated geometry each mode gives a 10 GiB drive of 16 heads
// (20805 cylinders): the table never reaches past its cylinders.
TEST_F(PartitionBuildTest, LbaModesTranslateAndKeepInsideTheirCylinders) {
    // 10 GiB are 20971520 sectors: divided by 255 * 63 that is 1305 cylinders, by 240 * 63 it is
    // 1387. Modes 2 and 3 stop at 1024, and modes 4 to 7 give one or two cylinders fewer than the
    // full count.
    struct ModeCase {
        int mode;
        uint64_t c, h;
    } modes[] = {{0, 1305, 255}, {1, 1387, 240}, {2, 1024, 255}, {3, 1024, 240},
                 {4, 1304, 255}, {5, 1303, 255}, {6, 1386, 240}, {7, 1385, 240}};
    std::string masterImg = dir_ + "/master.img";
    sparseImage(masterImg, 60 * kCyl * 512);
    makeTable(masterImg, cylScript({{false, 20, 0x0C, true}, {true, 20, 0x07}, {true, 20, 0x83}}, 60));
    for (const ModeCase& m : modes) {
        SCOPED_TRACE("lba-mode " + std::to_string(m.mode));
        std::string targetImg = dir_ + "/t.img";
        // The same name serves every mode; sparseImage() deletes the old file first, so no table
        // of the previous mode is left.
        sparseImage(targetImg, 10 * kGiB);
        int status = -1;
        std::string out = build("--heads 16 --lba-mode " + std::to_string(m.mode) + " " + masterImg + " " + targetImg, &status);
        ASSERT_EQ(status, 0) << out;
        Plan plan = parsePlan(out);
        EXPECT_EQ(plan.targetC, m.c);
        EXPECT_EQ(plan.targetH, m.h);
        EXPECT_EQ(sfdiskVerify(targetImg), "");
        // The bound is the translated geometry, not the disk. In mode 3 it is 1024 * 240 * 63 =
        // 15482880 sectors, well short of the drive's end.
        for (const SfPart& p : sfdiskDump(targetImg)) EXPECT_LE(p.end(), m.c * m.h * 63) << p.number;
    }
}

// A bad master, a missing file or a target too small ends with a message
// and a nonzero status, and nothing is written.
TEST_F(PartitionBuildTest, BadInputIsRefused) {
    std::string good = dir_ + "/good.img", garbage = dir_ + "/garbage.img", tiny = dir_ + "/tiny.img",
                small = dir_ + "/small.img", target = dir_ + "/target.img", beyond = dir_ + "/beyond.img",
                loop = dir_ + "/loop.img";
    sparseImage(good, 64 * kMiB);
    makeTable(good, "label: dos\n,20M,12\n,,c\n");   // a diagnostic partition keeps its 20 MiB
    sparseImage(garbage, 4 * kMiB);
    // The random bytes could by chance end their first sector with the boot signature, so bytes
    // 510 and 511 are set to zero. notrunc keeps dd from cutting the image short.
    run("head -c 4194304 /dev/urandom > '" + garbage + "'; printf '\\x00\\x00' | dd of='" + garbage +
        "' bs=1 seek=510 conv=notrunc status=none");
    sparseImage(tiny, 100);
    sparseImage(small, 10 * kMiB);
    sparseImage(target, 64 * kMiB);
    // A table whose partition ends beyond the disk: shrink the image under it.
    sparseImage(beyond, 64 * kMiB);
    makeTable(beyond, "label: dos\n,,c\n");
    // The order matters: sfdisk writes a valid table for 64 MiB, and only then does the disk lose
    // its second half.
    std::filesystem::resize_file(beyond, 32 * kMiB);
    // An EBR whose link points back at itself.
    sparseImage(loop, 64 * kMiB);
    makeTable(loop, "label: dos\n,,5\n,10M,83\n,,83\n");
    // Clears the start field of the second entry in the first EBR, which lies at sector 2048.
    // Links count from the start of the extended partition, so 0 leads back to this same EBR. The
    // table needs two logical partitions for the link to exist.
    run("printf '\\x00\\x00\\x00\\x00' | dd of='" + loop + "' bs=1 seek=$((2048*512+446+16+8)) conv=notrunc status=none");

    // Status 2 goes with arguments and images that cannot be used at all, status 1 with tables
    // that are read and then refused. The "master as target" case spells the path differently, so
    // comparing the two strings would not catch it.
    struct BadCase {
        const char* name;
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"no master", dir_ + "/none.img " + target, 2, "No such file"},
        {"no target", good + " " + dir_ + "/none.img", 2, "No such file"},
        {"no target given", good, 2, "usage"},
        {"master as target", good + " " + dir_ + "/../" + std::filesystem::path(dir_).filename().string() + "/good.img", 2,
         "the master"},
        {"bad lba mode", "--lba-mode 9 " + good + " " + target, 2, "bad value"},
        {"garbage master", garbage + " " + target, 1, "error 30"},
        {"master below a sector", tiny + " " + target, 2, "smaller than one sector"},
        {"target below a sector", good + " " + tiny, 2, "smaller than one sector"},
        {"partition beyond the master", beyond + " " + target, 1, "error 30"},
        {"looping chain", loop + " " + target, 1, "error 30"},
        {"kept partition larger than the target", good + " " + small, 1, "error 35"},
    };
    const std::string goodBefore = fingerprint(good);
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        std::string out = build(c.args, &status);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    EXPECT_EQ(fingerprint(good), goodBefore);
    // Refused targets were not written: no table appeared on them.
    EXPECT_TRUE(sfdiskDump(target).empty());
    // Both images are reused by the cases above without being made anew, so a table written by any
    // of them would still be found here.
    EXPECT_TRUE(sfdiskDump(small).empty());
}

// mkdisk's masters (file systems, boot code, disk signature) judged by
// checkdisk's table checks; the file-system checks need a data copy and are
// skipped.
TEST_F(PartitionBuildTest, MkdiskMastersPassCheckdiskTableChecks) {
    std::string shared = sharedDir();
    if (shared.empty()) GTEST_SKIP() << "../shared/disktools absent";
    struct MkCase {
        const char* preset;
        std::vector<uint64_t> targets;
    } cases[] = {{"small", {200 * kMiB, 1 * kGiB}}, {"small-1m", {160 * kMiB, 1 * kGiB}}, {"primaries", {100 * kMiB, 2 * kGiB}}};
    for (const MkCase& c : cases) {
        SCOPED_TRACE(c.preset);
        std::string masterImg = dir_ + "/" + c.preset + ".img";
        int status = -1;
        std::string made = run(shared + "/disktools/mkdisk --preset " + c.preset + " '" + masterImg + "'", &status);
        ASSERT_EQ(status, 0) << made;
        for (uint64_t bytes : c.targets) {
            std::string targetImg = dir_ + "/t.img";
            sparseImage(targetImg, bytes);
            std::string out = build(masterImg + " " + targetImg, &status);
            ASSERT_EQ(status, 0) << out;
            // No limits are expected by name, but the size bounds for FAT16 still apply in the
            // cylinder layout.
            judgeTarget(masterImg, targetImg, bytes, out, {});
            // The types the target tables give: extended 0x05 and FAT32 0x0B
            // on a target of at most 1024 cylinders.
            Plan plan = parsePlan(out);
            std::string types;
            std::vector<SfPart> m = sfdiskDump(masterImg);
            // The master's full list is used, extended entry included, because checkdisk is told
            // the wanted type of each number. The rules are those of judgeTarget(), applied before
            // the target is looked at.
            for (const SfPart& p : m) {
                unsigned want = p.type;
                if (p.extended()) want = plan.targetC > 1024 ? 0x0F : 0x05;
                if (fat32Type(p.type) && plan.targetC <= 1024) want = 0x0B;
                if (fat32Type(p.type) && plan.targetC > 1024 && p.number <= 4 && plan.masterC <= 1023) want = 0x0C;
                char buf[32];
                std::snprintf(buf, sizeof buf, " --type %d=0x%02x", p.number, want);
                types += buf;
            }
            // The patterns are quoted so that the shell hands the asterisks to checkdisk
            // unexpanded.
            std::string verdict = run(shared + "/disktools/checkdisk --skip 'p*.fat.*' --skip 'p*.ntfs.*' --skip 'p*.raw.*' "
                                      "--skip 'p*.ext.*'" + types + " '" + masterImg + "' '" + targetImg + "'", &status);
            EXPECT_EQ(status, 0) << verdict;
        }
    }
}

}  // namespace
}  // namespace quendral::ptest
