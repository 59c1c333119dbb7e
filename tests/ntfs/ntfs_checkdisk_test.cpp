// Whole-disk copies of NTFS masters built by mkdisk, judged by checkdisk
// --fill: primary and logical volumes, targets smaller (data still
// fitting), equal and larger, several at once; the master unchanged.
// Needs ../shared/disktools and skips without it.
#include "ntfs/ntfs_support.h"

namespace quendral::ntest {
namespace {

class NtfsCheckdiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        shared_ = test::sharedDir();
        if (shared_.empty()) GTEST_SKIP() << "../shared/disktools absent";
        dir_ = test::makeTempDir("ntfsdisk");
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Copies master onto targets of the given sizes (MiB) at once and
    // judges each; the master's bytes must not change.
    void cloneAndJudge(const std::string& masterImg, const std::vector<int>& targetMiB, const std::string& skip = "") {
        std::string before = run("sha256sum < '" + masterImg + "'");
        std::string args;
        for (int mib : targetMiB) {
            std::string t = dir_ + "/t" + std::to_string(mib) + ".img";
            sparseImage(t, uint64_t(mib) * kMiB);
            args += " '" + t + "'";
        }
        int st = -1;
        std::string out = run(std::string(QUENDRAL_BIN_DIR) + "/image-clone '" + masterImg + "'" + args, &st);
        ASSERT_EQ(st, 0) << out;
        EXPECT_EQ(run("sha256sum < '" + masterImg + "'"), before) << "the master changed";
        for (int mib : targetMiB) {
            SCOPED_TRACE(std::to_string(mib) + " MiB target");
            std::string t = dir_ + "/t" + std::to_string(mib) + ".img";
            // The partition types are the table build's choice, judged there.
            std::string verdict =
                run(shared_ + "/disktools/checkdisk --fill --skip 'p*.type'" + skip + " --tmpdir '" + dir_ + "' '" + masterImg +
                        "' '" + t + "'",
                    &st);
            EXPECT_EQ(st, 0) << verdict;
            fs::remove(t);
        }
    }

    std::string mkdisk(const std::string& name, const std::string& args) {
        std::string img = dir_ + "/" + name;
        int st = -1;
        std::string out = run(shared_ + "/disktools/mkdisk " + args + " '" + img + "'", &st);
        EXPECT_EQ(st, 0) << out;
        return img;
    }

    std::string shared_;
    std::string dir_;
};

// Two NTFS volumes, a primary and a logical one, each with little data in
// the front of a large volume: a smaller target still holds it. Two
// targets at once, one smaller and one larger.
TEST_F(NtfsCheckdiskTest, SmallerEqualAndLargerTargets) {
    std::string m = mkdisk("grown.img",
                           "-e 'disk 600M' -e 'align cyl' -e 'primary ntfs 300M label=BIGNTFS data=20M' "
                           "-e 'extended rest' -e 'logical ntfs rest label=LOGNTFS data=16M'");
    ASSERT_FALSE(HasFailure());
    cloneAndJudge(m, {480, 1000});
}

// The small preset: fragmented files, a sparse file, compressed files,
// named streams, hard links and a large directory in both NTFS volumes,
// among FAT, ext2 and raw partitions; five targets at once.
TEST_F(NtfsCheckdiskTest, FiveTargetsOfTheSmallPreset) {
    std::string m = mkdisk("small.img", "--preset small");
    ASSERT_FALSE(HasFailure());
    // The FAT volumes are the FAT copy's to judge.
    cloneAndJudge(m, {320, 340, 400, 512, 640}, " --skip 'p*.fat.*'");
}

// Master Manager adds an NTFS volume whose data reaches its end behind a
// target's own partition. The new partition must hold every cluster in
// use, which lies a few hundred sectors past the extent estimate here:
// its cylinders less the track in front of it once fell short of them,
// and the copy refused the target it had just given the partition.
TEST_F(NtfsCheckdiskTest, MasterManagerAdditionHoldsEveryClusterInUse) {
    std::string m = mkdisk("spread.img",
                           "-e 'disk 200M' -e 'align cyl' -e 'primary fat32 50M data=5M' -e 'primary ntfs rest data=30M'");
    ASSERT_FALSE(HasFailure());
    std::string t = dir_ + "/own.img";
    sparseImage(t, 700 * kMiB);
    // The target's own partition: one cylinder of pattern bytes.
    const std::string ownPart = "skip=63 count=16002";
    int st = -1;
    std::string out = run("printf 'label: dos\\nstart=63, size=16002, type=83\\n' | sfdisk -q '" + t +
                              "' && yes 'own partition' | head -c " + std::to_string(16002 * 512) + " | dd of='" + t +
                              "' bs=512 seek=63 conv=notrunc status=none",
                          &st);
    ASSERT_EQ(st, 0) << out;
    const std::string own = run("dd if='" + t + "' bs=512 " + ownPart + " status=none | sha256sum");
    std::string before = run("sha256sum < '" + m + "'");
    out = run(std::string(QUENDRAL_BIN_DIR) + "/image-clone '" + m + "' '" + t + "' --mmgr 2:auto:add", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(run("sha256sum < '" + m + "'"), before) << "the master changed";
    EXPECT_EQ(run("dd if='" + t + "' bs=512 " + ownPart + " status=none | sha256sum"), own)
        << "the target's own partition changed";
    std::string verdict = run(shared_ + "/disktools/checkdisk --lba-twins --map 2=5,1=99 --skip table.partitions "
                                        "--skip table.active --skip table.bootcode --skip table.disksig --skip table.align "
                                        "--tmpdir '" + dir_ + "' '" + m + "' '" + t + "'",
                              &st);
    EXPECT_EQ(st, 0) << verdict;
}

// An NTFS volume copied as it is, alone, keeps its slot but moves to the
// target's first sectors, in the cylinder layout one cylinder larger than the volume:
// its boot sector names the new start and the partition's last sector
// holds the backup boot sector, in both layouts.
TEST_F(NtfsCheckdiskTest, VolumeCopiedAsItIsNamesItsNewPlace) {
    for (const char* align : {"cyl", "1m"}) {
        SCOPED_TRACE(align);
        std::string m = mkdisk(std::string("asis-") + align + ".img",
                               std::string("-e 'disk 160M' -e 'align ") + align +
                                   "' -e 'primary fat32 40M data=2M' -e 'primary ntfs rest data=8M'");
        ASSERT_FALSE(HasFailure());
        std::string t = dir_ + "/asis.img";
        sparseImage(t, 400 * kMiB);
        int st = -1;
        std::string out = run(std::string(QUENDRAL_BIN_DIR) + "/image-clone '" + m + "' '" + t + "' --select 2:asis", &st);
        ASSERT_EQ(st, 0) << out;
        std::string verdict = run(shared_ + "/disktools/checkdisk --lba-twins --map 1=99 --skip table.partitions "
                                            "--skip table.active --tmpdir '" + dir_ + "' '" + m + "' '" + t + "'",
                                  &st);
        EXPECT_EQ(st, 0) << verdict;
        EXPECT_NE(verdict.find("PASS  p2.ntfs.bootcopy"), std::string::npos) << verdict;
        fs::remove(t);
    }
}

}  // namespace
}  // namespace quendral::ntest
