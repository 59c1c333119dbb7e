// One target that cannot take a copy, or whose writes fail, leaves the
// operation with its code in its record; the other targets are copied in
// full. The FAT case builds its master with mkfs.fat and mtools and judges
// the copy with fsck.fat.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "clone/dispatch.h"
#include "clone/estimate.h"
#include "partition/partition.h"
#include "partition/partition_support.h"
#include "base/errors.h"
#include "base/records.h"
#include "support/image_unit.h"

namespace quendral {
namespace {

using test::ImageUnit;

using test::placePartition;

// A unit of a master and two targets of 64 MiB; the master holds one FAT
// volume (sfdisk type, mkfs.fat options) with NUMBERS.TXT from dir on it.
// Every drive gets 255 heads and 63 sectors; the master's table is read.
void makeFatMasterUnit(ImageUnit& u, const char* type, const char* mkfsOptions, const std::string& dir) {
    const uint64_t sectors = 131072;
    u.addDrive(0, sectors);
    u.addDrive(1, sectors);
    u.addDrive(2, sectors);
    tgtDriveArray.maxTgts = 2;
    const std::string m = u.hostPath(0);
    int st = -1;
    std::string log = ptest::run(std::string("printf 'start=2048, size=98304, type=") + type + "\\n' | sfdisk -q '" +
                                     m + "' && mkfs.fat " + mkfsOptions + " --offset 2048 -h 2048 '" + m +
                                     "' 49152 >/dev/null && seq 1 20000 > '" + dir + "/numbers.txt' && mcopy -i '" + m +
                                     "@@1048576' '" + dir + "/numbers.txt' ::NUMBERS.TXT",
                                 &st);
    ASSERT_EQ(st, 0) << log;
    for (DriveInfo* d : {&master, &tgtDriveArray.tgtDrives[0], &tgtDriveArray.tgtDrives[1]}) {
        d->s = 63;
        d->h = 255;
        d->c = d->totalSectors / (255 * 63);
    }
    ASSERT_EQ(analyzePartitions(&master), 0);
}

// Target k's first partition passes fsck.fat and holds the master's file.
void expectTargetVolumeWhole(ImageUnit& u, int k, const std::string& dir) {
    const uint64_t ts = tgtDriveArray.tgtDrives[k].allPartitions[0].startLBA;
    const uint64_t tn = tgtDriveArray.tgtDrives[k].allPartitions[0].sizeLBA;
    ptest::run("dd if='" + u.hostPath(k + 1) + "' of='" + dir + "/p.img' bs=512 skip=" + std::to_string(ts) +
               " count=" + std::to_string(tn) + " status=none");
    int st = -1;
    std::string fsck = ptest::run("fsck.fat -n '" + dir + "/p.img'", &st);
    EXPECT_EQ(st, 0) << fsck;
    EXPECT_EQ(ptest::run("mtype -i '" + dir + "/p.img' ::NUMBERS.TXT | md5sum", nullptr, false),
              ptest::run("md5sum < '" + dir + "/numbers.txt'", nullptr, false));
}

// Each target is judged by its own partition size: the source holds 1000 sectors, so 999 is too
// small while 1000 and 1200 are accepted. The call as a whole still returns kOk while one target
// is left, and gives the size error only when both are gone.
TEST(TargetDrop, RawPartitionTooSmallOnOneTarget) {
    struct Case {
        uint64_t sizes[2];   // the two targets' partition sizes
        int32_t result;
        // Bit 0 stands for the first target and bit 1 for the second, so 0x03 means that both were
        // dropped.
        uint8_t dropped;
    };
    const Case cases[] = {
        {{999, 1000}, kOk, 0x01},
        {{1000, 999}, kOk, 0x02},
        {{999, 999}, kErrDataDoesNotFit, 0x03},
        {{1000, 1200}, kOk, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sizes[0] << "/" << c.sizes[1]);
        ImageUnit u;
        u.addDrive(0, 4096);
        u.addDrive(1, 4096);
        u.addDrive(2, 4096);
        tgtDriveArray.maxTgts = 2;
        placePartition(&master, 0, 0x83, 63, 1000);
        master.prop[0].copyKind = kCopyLinuxRaw;
        for (int k = 0; k < 2; ++k) placePartition(&tgtDriveArray.tgtDrives[k], 0, 0x83, 63, c.sizes[k]);
        // Cleared first, so that the two entries set below are the only ones that are not zero.
        std::memset(master.partMapping, 0, sizeof master.partMapping);
        master.partMapping[0][0] = 1, master.partMapping[1][0] = 1;
        EXPECT_EQ(CloneAll(&master, &tgtDriveArray, &RixSet), c.result);
        EXPECT_EQ(droppedTargets, c.dropped);
        // The unit counts the master as drive 0, so drive k here is tgtDrives[k - 1] and bit k - 1
        // of the mask.
        for (int k = 1; k <= 2; ++k) {
            SCOPED_TRACE(k);
            if (c.dropped & drvBit[k - 1]) {
                EXPECT_EQ(tgtDriveArray.tgtDrives[k - 1].errorCode, kErrDataDoesNotFit);
                EXPECT_EQ(u.checkCopy(k, 0, 0, 0), "");
            } else {
                // The compared range starts at sector 1, leaving out the partition table's sector,
                // and spans 1062 sectors. That reaches the partition's last sector, 63 + 1000 - 1
                // = 1062. The 1200-sector target is checked over the same range.
                EXPECT_EQ(u.checkCopy(k, 1 * 512, 1 * 512, 1062 * 512), "");
            }
        }
    }
}

// The defragmenting copy of a FAT16 volume onto two targets; the first
// target's writes fail once its boot sector is written, while the FATs are
// cleared. It leaves with the write's code, the second is copied whole.
TEST(TargetDrop, DefragmentingCopyGoesOnWithoutATargetWhoseWritesFail) {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat"})
        if (!ptest::haveTool(tool)) GTEST_SKIP() << tool << " missing";
    ImageUnit u;
    const std::string dir = ptest::makeTempDir("drop");
    makeFatMasterUnit(u, "6", "-F 16", dir);
    if (HasFatalFailure()) return;
    RixSet.CloneMode = cmSELECTIVE;
    RixSet.selectedCount = 1;
    master.prop[0].selected = 1;
    master.prop[0].copyKind = kCopyFat16Defrag;
    uint64_t estimate = 0;
    ASSERT_EQ(estimateLoad(&master, 0, &estimate), 0);
    ASSERT_EQ(processPartitionsAllTgts(&master, &tgtDriveArray, &RixSet), 0);
    const uint64_t start = tgtDriveArray.tgtDrives[0].allPartitions[0].startLBA;
    u.faults.add({"/dev/sdb", virt::IoOp::Write, static_cast<int64_t>((start + 1) * 512), virt::IoFault::kToEnd, false,
                  EIO, -1});

    testing::internal::CaptureStdout();
    EXPECT_EQ(CloneAll(&master, &tgtDriveArray, &RixSet), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(tgtDriveArray.tgtDrives[0].errorCode, 0);
    EXPECT_EQ(droppedTargets, 0x01);
    EXPECT_EQ(tgtDriveArray.tgtDrives[1].errorCode, 0);

    expectTargetVolumeWhole(u, 1, dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A FAT32 volume copied onto two targets, target 2's write failing at one
// of the places the copy writes: its boot sector, the boot copies behind
// it, its FSInfo, its FATs. The failed write is the last one target 2 ever
// sees (the fault layer's record of every transfer tells), it is named
// with 121, and target 1's volume is whole.
TEST(TargetDrop, NothingIsWrittenToATargetAfterItsFailedWrite) {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat"})
        if (!ptest::haveTool(tool)) GTEST_SKIP() << tool << " missing";
    struct Case {
        const char* name;
        uint64_t sector;   // in the target partition
    } cases[] = {
        {"boot sector", 0}, {"FSInfo", 1}, {"backup boot sector", 6}, {"backup FSInfo", 7}, {"first FAT", 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageUnit u;
        const std::string dir = ptest::makeTempDir("drop32");
        makeFatMasterUnit(u, "c", "-F 32 -R 32", dir);
        if (HasFatalFailure()) return;
        const std::string m = u.hostPath(0);
        const std::string masterSum = ptest::run("sha256sum < '" + m + "'");
        RixSet.CloneMode = cmCLEVER;
        RixSet.selectedCount = 1;
        master.prop[0].selected = 1;
        uint64_t estimate = 0;
        ASSERT_EQ(estimateLoad(&master, 0, &estimate), 0);
        ASSERT_EQ(processPartitionsAllTgts(&master, &tgtDriveArray, &RixSet), 0);
        const uint64_t start = tgtDriveArray.tgtDrives[1].allPartitions[0].startLBA;
        const int64_t at = static_cast<int64_t>((start + c.sector) * 512);
        u.faults.add({"/dev/sdc", virt::IoOp::Write, at, 1, false, EIO, -1});

        testing::internal::CaptureStdout();
        EXPECT_EQ(CloneAll(&master, &tgtDriveArray, &RixSet), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(tgtDriveArray.tgtDrives[1].errorCode, kErrWriteFailed);
        EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, 0);
        const auto writes = u.faults.trace("/dev/sdc", virt::IoOp::Write);
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back().result, -1) << "written at byte " << writes.back().offset << " after the failure";
        int failed = 0;
        for (const auto& w : writes) failed += w.result < 0;
        EXPECT_EQ(failed, 1);
        EXPECT_EQ(ptest::run("sha256sum < '" + m + "'"), masterSum) << "the master changed";

        expectTargetVolumeWhole(u, 0, dir);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

}  // namespace
}  // namespace quendral
