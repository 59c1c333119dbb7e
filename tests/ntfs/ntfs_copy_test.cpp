// The NTFS copy on volumes made by mkntfs: targets larger, equal and
// smaller at once, judged by ntfsfix and ntfsresize, files read back with
// ntfscat, the master unchanged; refusals before any write.
#include "ntfs/ntfs_support.h"

#include <iterator>
#include <regex>

#include "ntfs/ntfs_walk.h"
#include "platform/virtual/io_faults.h"
#include "ondisk/byte_order.h"
#include "base/errors.h"

namespace quendral::ntest {
namespace {

constexpr uint64_t kMasterSectors = 40000;   // the master partition

class NtfsCopyTest : public NtfsUnitTest {
protected:
    void SetUp() override {
        NtfsUnitTest::SetUp();
        if (::testing::Test::IsSkipped()) return;
        if (!haveTool("mkntfs") || !haveTool("ntfscp") || !haveTool("ntfsresize"))
            GTEST_SKIP() << "ntfs-3g tools missing (scripts/setup installs ntfs-3g)";
    }

    // A master disk: one NTFS partition at 63 with files of several
    // sizes, some deleted again so that the data lies in pieces.
    // With splitAt, the bitmap is then split into two runs: its first
    // splitAt clusters stay, the rest move to free clusters nearby.
    void makeMaster(int clusterBytes, uint64_t partSectors = kMasterSectors, int splitAt = 0) {
        std::string part = dir_ + "/mpart.img";
        std::string out = mkntfs(part, partSectors, clusterBytes, "Master Vol");
        ASSERT_TRUE(fs::exists(part)) << out;
        fs::resize_file(part, partSectors * 512);
        for (int i = 0; i < 6; ++i) {
            std::string f = dir_ + "/file" + std::to_string(i);
            run("head -c " + std::to_string(200000 * (i + 1) + 123 * i) + " /dev/urandom > '" + f + "'");
            int st = -1;
            std::string o = run("ntfscp -f '" + part + "' '" + f + "' /file" + std::to_string(i), &st);
            ASSERT_EQ(st, 0) << o;
        }
        // A gap in the middle: file1 goes, file6 is written behind the others.
        files_ = {"file0", "file1", "file2", "file3", "file4", "file5"};
        if (splitAt) {
            int st = -1;
            std::string o = run("python3 '" + std::string(QUENDRAL_SOURCE_DIR) + "/tests/ntfs/data/split_bitmap.py' '" +
                                    part + "' " + std::to_string(splitAt),
                                &st);
            ASSERT_EQ(st, 0) << o;
            ASSERT_EQ(judgeVolume(part), "") << "the split master itself";
        }
        sparseImage(imagePath(0), (63 + partSectors + 2048) * 512);
        putMbrEntry(imagePath(0), 0, 0x07, 63, partSectors);
        writeFile(imagePath(0), readFile(part), 63 * 512);
        attach(0);
        setPartition(0, partSectors);
        masterBytes_ = readFile(imagePath(0));
    }

    void addTarget(int k, uint64_t partSectors) {
        filledImage(imagePath(k), (63 + partSectors + 100) * 512, 0xA5);
        attach(k);
        setPartition(k, partSectors);
    }

    // ntfsfix, ntfsresize and every file of the master read back.
    void judge(int k, uint64_t partSectors) {
        SCOPED_TRACE("target " + std::to_string(k));
        std::string part = dir_ + "/t" + std::to_string(k) + ".img";
        extract(imagePath(k), 63, partSectors, part);
        EXPECT_EQ(judgeVolume(part), "");
        int st = -1;
        std::string info = run("ntfsinfo -m '" + part + "'", &st);
        EXPECT_EQ(st, 0) << info;
        std::string mpart = dir_ + "/mpart.img";
        for (const std::string& f : files_) {
            std::string a = run("ntfscat '" + mpart + "' /" + f + " | sha256sum");
            std::string b = run("ntfscat '" + part + "' /" + f + " | sha256sum");
            EXPECT_EQ(a, b) << f;
        }
        // Boot sector and its backup in the partition's last sector.
        std::vector<uint8_t> boot = readFile(part, 0, 512);
        std::vector<uint8_t> backup = readFile(part, (partSectors - 1) * 512, 512);
        EXPECT_EQ(boot, backup);
        EXPECT_EQ(getLe64(boot.data() + 0x28), partSectors - 1);
        EXPECT_EQ(getLe32(boot.data() + 0x1C), 63u);
    }

    std::vector<std::string> files_;
    std::vector<uint8_t> masterBytes_;
};

TEST_F(NtfsCopyTest, LargerEqualAndSmallerTargetsAtOnce) {
    for (int cluster : {4096, 1024}) {
        SCOPED_TRACE("cluster " + std::to_string(cluster));
        makeMaster(cluster);
        ASSERT_EQ(calcNTFSLoad(&master, 0), 0);
        EXPECT_GT(master.prop[0].data, 0u);
        // The smaller target holds the data in use and little more.
        const uint64_t extent = master.prop[0].extent;
        ASSERT_LT(extent + 1200, kMasterSectors) << "the master's data reaches its end";
        // The tightest target ends right behind the last cluster in use,
        // inside its 256-sector group: nothing may pass the partition's end.
        NTFSVolume vol{};
        ASSERT_EQ(bmInitBitmap(&master, 0, &vol), 0);
        uint64_t last = 0;
        bool any = false;
        ASSERT_EQ(lastUsedCluster(&master, 0, &vol, &last, &any), 0);
        const uint64_t tight = (last + 1) * vol.clustFact + 1;
        const uint64_t sizes[] = {90000, kMasterSectors, extent + 1200, tight};
        for (int k = 1; k <= 4; ++k) addTarget(k, sizes[k - 1]);
        ASSERT_EQ(partNTFS(&master, &tgtDriveArray, 0, 0), 0);
        for (int k = 1; k <= 4; ++k) judge(k, sizes[k - 1]);
        std::vector<uint8_t> behind = readFile(imagePath(4), (63 + tight) * 512);
        EXPECT_EQ(behind, std::vector<uint8_t>(behind.size(), 0xA5)) << "written past the partition's end";
        EXPECT_EQ(readFile(imagePath(0)), masterBytes_) << "the master changed";
        TearDown();
        SetUp();
    }
}

// A read of the master's cluster bitmap that fails once, or four times, is
// read again as the stream's blocks are: the load and the copy are whole.
// Five failures in a row are the master's failure.
TEST_F(NtfsCopyTest, BitmapReadsAreRetried) {
    struct Case {
        int failures;
        bool copied;
    } cases[] = {{1, true}, {4, true}, {5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.failures) + " failed reads");
        makeMaster(4096);
        NTFSVolume vol{};
        ASSERT_EQ(bmInitBitmap(&master, 0, &vol), 0);
        BitmapRun run1{}, run2{};
        ASSERT_EQ(bitmapRuns(&vol, &run1, &run2), 0);
        const int64_t bitmap = static_cast<int64_t>((63 + run1.startlcn * vol.clustFact) * 512);
        virt::IoFaults faults;
        faults.add({"/dev/sda", virt::IoOp::Read, bitmap, 512, false, EIO, c.failures});
        unit_->ioFaults = &faults;
        const int32_t load = calcNTFSLoad(&master, 0);
        if (c.copied) {
            EXPECT_EQ(load, 0);
            addTarget(1, 60000);
            EXPECT_EQ(partNTFS(&master, &tgtDriveArray, 0, 0), 0);
            unit_->ioFaults = nullptr;
            judge(1, 60000);
        } else {
            EXPECT_NE(load, 0);
            unit_->ioFaults = nullptr;
        }
        EXPECT_GE(faults.hits(0), 1);
        EXPECT_EQ(readFile(imagePath(0)), masterBytes_) << "the master changed";
        TearDown();
        SetUp();
    }
}

// A bitmap in two runs: on the larger target it becomes one run at its new
// place, on the smaller one it keeps the runs it needs.
TEST_F(NtfsCopyTest, SplitBitmap) {
    makeMaster(512, kMasterSectors, 4);
    ASSERT_EQ(calcNTFSLoad(&master, 0), 0);
    const uint64_t extent = master.prop[0].extent;
    ASSERT_LT(extent + 1200, kMasterSectors);
    const uint64_t sizes[] = {90000, kMasterSectors, extent + 1200};
    for (int k = 1; k <= 3; ++k) addTarget(k, sizes[k - 1]);
    ASSERT_EQ(partNTFS(&master, &tgtDriveArray, 0, 0), 0);
    for (int k = 1; k <= 3; ++k) judge(k, sizes[k - 1]);
    EXPECT_EQ(readFile(imagePath(0)), masterBytes_) << "the master changed";
    // Runs of $Bitmap on each target: one after the move, two where the
    // copied bitmap stays, fewer when the shorter one needs less.
    for (int k = 1; k <= 3; ++k) {
        std::string part = dir_ + "/t" + std::to_string(k) + ".img";
        std::string runs = run("ntfsinfo -v -i 6 '" + part + "' | grep 'Total runs'");
        uint64_t clusters = sizes[k - 1] - 1;
        uint64_t bitmapClusters = ((clusters + 7) / 8 + 7) / 8 * 8 / 512 + (((clusters + 7) / 8 + 7) / 8 * 8 % 512 != 0);
        const char* want = k == 1 ? "Total runs: 1" : bitmapClusters > 4 ? "Total runs: 2" : "Total runs: 1";
        EXPECT_NE(runs.find(want), std::string::npos) << "target " << k << ": " << runs;
    }
}

TEST_F(NtfsCopyTest, DirtyFlagOnRequestOnly) {
    for (uint8_t dirty : {uint8_t{255}, uint8_t{0}, uint8_t{254}}) {
        SCOPED_TRACE(static_cast<int>(dirty));
        makeMaster(4096);
        addTarget(1, 60000);
        RixSet.ntfsDirty = dirty;
        ASSERT_EQ(calcNTFSLoad(&master, 0), 0);
        ASSERT_EQ(partNTFS(&master, &tgtDriveArray, 0, 0), 0);
        std::string part = dir_ + "/t1.img";
        extract(imagePath(1), 63, 60000, part);
        std::string info = run("ntfsinfo -f -m '" + part + "' | grep 'Volume Flags'");
        EXPECT_NE(info.find(dirty == 255 ? "0x0001" : "0x0000"), std::string::npos) << info;
        // The mirror's copy of $Volume agrees: ntfsfix finds no difference.
        std::string fix = run("ntfsfix -n '" + part + "'");
        EXPECT_EQ(fix.find("differ"), std::string::npos) << fix;
        TearDown();
        SetUp();
    }
}

// Where the data does not fit, nothing is written: the extent check, and
// the exact check on the last cluster in use.
TEST_F(NtfsCopyTest, DataThatDoesNotFitIsRefusedBeforeAnyWrite) {
    makeMaster(4096);
    ASSERT_EQ(calcNTFSLoad(&master, 0), 0);
    const uint64_t extent = master.prop[0].extent;
    ASSERT_GT(extent, 1000u);
    addTarget(1, extent - 1);
    std::vector<uint8_t> before = readFile(imagePath(1));
    EXPECT_EQ(partNTFS(&master, &tgtDriveArray, 0, 0), kErrDataDoesNotFit);
    EXPECT_EQ(readFile(imagePath(1)), before);
    // The estimate passes, the last cluster in use does not fit.
    master.prop[0].extent = 0;
    EXPECT_EQ(partNTFS(&master, &tgtDriveArray, 0, 0), kErrDataDoesNotFit);
    EXPECT_EQ(readFile(imagePath(1)), before);
}

// Damaged masters end in a code and write nothing to the target.
TEST_F(NtfsCopyTest, BadMastersGiveCodes) {
    struct Case {
        const char* what;
        int32_t rc;
        // Changes the master partition's bytes; rec6 is record 6's offset in
        // the partition, attr and runs those of its $DATA in the record.
        void (*damage)(std::vector<uint8_t>& p, uint64_t rec0, uint64_t rec6, uint64_t attr, uint64_t runs);
    } cases[] = {
        {"OEM identifier", 50, [](auto& p, auto, auto, auto, auto) { p[3] = 'X'; }},
        {"3 sectors per cluster", 50, [](auto& p, auto, auto, auto, auto) { p[0x0D] = 3; }},
        {"record 0 without FILE", 50, [](auto& p, auto rec0, auto, auto, auto) { p[rec0] = 'X'; }},
        {"record 6 without FILE", 59, [](auto& p, auto, auto rec6, auto, auto) { p[rec6] = 'X'; }},
        {"record 6 torn", 57, [](auto& p, auto, auto rec6, auto, auto) { p[rec6 + 1022] ^= 1; }},
        {"attribute past the record", 59,
         [](auto& p, auto, auto rec6, auto, auto) { putLe32(p.data() + rec6 + getLe16(p.data() + rec6 + 0x14) + 4, 0x3000); }},
        {"bitmap past the volume", 54,
         [](auto& p, auto, auto rec6, auto attr, auto runs) {
             const uint8_t run[] = {0x41, 0x01, 0x00, 0x00, 0x00, 0x70, 0x00};
             std::memcpy(p.data() + rec6 + attr + runs, run, sizeof run);
         }},
        {"bitmap shorter than the volume", 54,
         [](auto& p, auto, auto rec6, auto attr, auto) { putLe64(p.data() + rec6 + attr + 0x30, 10); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeMaster(4096);
        NTFSVolume vol{};
        ASSERT_EQ(bmInitBitmap(&master, 0, &vol), 0);
        uint64_t rec0 = vol.MFTcluster * 512, rec6 = rec0 + 6 * 1024;
        std::vector<uint8_t> part = readFile(imagePath(0), 63 * 512, kMasterSectors * 512);
        c.damage(part, rec0, rec6, attrOffset, runInfo.dataOffset);
        writeFile(imagePath(0), part, 63 * 512);
        addTarget(1, 60000);
        std::vector<uint8_t> before = readFile(imagePath(1));
        EXPECT_EQ(calcNTFSLoad(&master, 0), c.rc);
        master.prop[0].extent = 0;
        EXPECT_EQ(partNTFS(&master, &tgtDriveArray, 0, 0), c.rc);
        EXPECT_EQ(readFile(imagePath(1)), before) << "the target was written";
        TearDown();
        SetUp();
    }
}

TEST_F(NtfsCopyTest, VolumeLabel) {
    makeMaster(4096);
    std::memset(master.prop[0].label, 'x', sizeof master.prop[0].label);
    ASSERT_EQ(getNTFSVolName(&master, 0, getBaseLBAaddr(&master, 0)), 0);
    EXPECT_STREQ(master.prop[0].label, "Master Vol");
}

// The console's dumps of the boot sector written each end their line: the
// messages after them start lines of their own.
TEST_F(NtfsCopyTest, BootSectorDumpsEndTheirLines) {
    makeMaster(4096);
    addTarget(1, 60000);
    ASSERT_EQ(calcNTFSLoad(&master, 0), 0);
    ::testing::internal::CaptureStdout();
    const int32_t rc = partNTFS(&master, &tgtDriveArray, 0, 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    // Each dump of 64 values is a line of its own, ended.
    const std::regex dump("(^|\n)([0-9A-F]{2} ){64}\n");
    const auto dumps = std::distance(std::sregex_iterator(out.begin(), out.end(), dump), std::sregex_iterator());
    EXPECT_EQ(dumps, 2) << out;
}

// START during the data copy ends it with 1; records and boot sectors are
// then not rewritten.
TEST_F(NtfsCopyTest, StartAbortsTheCopy) {
    makeMaster(4096);
    addTarget(1, 60000);
    ASSERT_EQ(calcNTFSLoad(&master, 0), 0);
    std::vector<virt::KeyPress> keys;
    std::string err;
    ASSERT_TRUE(virt::parseKeys("START:60000", keys, err)) << err;
    unit_->queueKeys(keys);
    EXPECT_EQ(partNTFS(&master, &tgtDriveArray, 0, 0), kErrAborted);
    std::vector<uint8_t> backup = readFile(imagePath(1), (63 + 60000 - 1) * 512, 512);
    EXPECT_EQ(backup, std::vector<uint8_t>(512, 0xA5)) << "the backup boot sector was written after START";
}

}  // namespace
}  // namespace quendral::ntest
