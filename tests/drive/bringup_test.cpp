// Drive bring-up against the virtual bays: the bus scan of each edition,
// identification with several block sizes, the caching page, the
// comparisons, the stop and the record resets.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>

#include "discovery/devnodes.h"
#include "drive/buffers.h"
#include "drive/scsi.h"
#include "drive/scsi_fixture.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "entry/entry.h"
#include "base/records.h"

namespace quendral::test {
namespace {

// Runs drive bring-up on virtual bays and checks what it leaves in the shared records. A test adds
// bays from text specs and opens their nodes. It then calls enumerateDrives, which assigns the
// slots, before initOneDrive or optimize_drive_transfers. Results are read back from the globals
// master, tgtDriveArray, driveSlot and sectorSize, and from the bay's own settings and command
// log. Tests that loop over bay specs call TearDown and SetUp themselves, so that bay 0 can be
// added afresh for each case.
class BringUp : public ScsiUnit {};

// Targets are numbered from 1 and the array from 0, so target(1) is tgtDrives[0]; k must be at
// least 1.
DriveInfo* target(int k) { return &tgtDriveArray.tgtDrives[k - 1]; }

TEST_F(BringUp, ScsiOneToOneScanFillsSlotsAndStartsBoth) {
    setEdition(1);
    // The edition has to be set before the reset, because the reset takes the number of targets
    // from it.
    resetTargetArray(&tgtDriveArray);
    virt::Bay* m = addBay("0:size=1M,stopped");
    virt::Bay* t = addBay("1:size=1M,stopped");
    openNodes();
    EXPECT_EQ(enumerateDrives(&master, &tgtDriveArray, 0), 0);
    EXPECT_EQ(driveSlot[0].scsiId, 0);
    EXPECT_EQ(driveSlot[1].scsiId, 1);
    EXPECT_EQ(driveSlot[1].adapter, 0);
    // Bit k - 1 stands for target k, so a lone first target gives 0x01.
    EXPECT_EQ(tgtDriveArray.tgtMask, 0x01);
    EXPECT_EQ(master.errorCode, 0);
    EXPECT_EQ(target(1)->errorCode, 0);
    // Both bays were added as stopped, so finding them running shows that the scan itself started
    // them.
    EXPECT_FALSE(m->stopped);
    EXPECT_FALSE(t->stopped);
}

TEST_F(BringUp, SasScanWithGapsAndDrivesThatDoNotStart) {
    setEdition(5);
    resetTargetArray(&tgtDriveArray);
    addBay("0:size=1M");
    addBay("1:size=1M");
    addBay("2:size=1M,nostart");
    addBay("3:size=1M");
    addBay("4:nodrive");
    addBay("5:size=1M");
    openNodes();
    EXPECT_EQ(enumerateDrives(&master, &tgtDriveArray, 0), 0);
    // Targets 1, 3 and 5 came up: bits 0, 2 and 4 give 0x01 + 0x04 + 0x10 = 0x15.
    EXPECT_EQ(tgtDriveArray.tgtMask, 0x15);
    // The two ways to be absent stay apart in the record: 2 for a drive that does not start, 13
    // for a bay without a drive.
    EXPECT_EQ(target(2)->errorCode, 2);
    EXPECT_EQ(target(4)->errorCode, 13);
    // An empty bay leaves its slot at -1, while the drive that would not start still holds its
    // slot.
    EXPECT_EQ(driveSlot[4].scsiId, -1);
    EXPECT_EQ(driveSlot[2].scsiId, 2);
}

TEST_F(BringUp, NoTargetIsAnErrorOnlyWhenTargetsAreRequired) {
    addBay("0:size=1M");
    openNodes();
    // With 0 as the last argument a scan that finds no target fails with 13; with 1 the master
    // alone is enough.
    EXPECT_EQ(enumerateDrives(&master, &tgtDriveArray, 0), 13);
    EXPECT_EQ(tgtDriveArray.tgtMask, 0);
    EXPECT_EQ(enumerateDrives(&master, &tgtDriveArray, 1), 0);
    // The scan that tolerates missing targets still marks them, so a caller must look at the mask
    // or the records and not at the return value alone.
    for (int k = 1; k <= 4; ++k) EXPECT_EQ(target(k)->errorCode, 13);
    // A master that never starts.
    bays_->bay(0)->settings.neverStarts = true;
    // The return value is 13, but the record says why: 2, not started.
    EXPECT_EQ(enumerateDrives(&master, &tgtDriveArray, 1), 13);
    EXPECT_EQ(master.errorCode, 2);
}

TEST_F(BringUp, IdentifiesModelCapacityGeometryAndSerialForEachBlockSize) {
    // A spec that gives no heads, or heads=0, expects the fallback of 16. The last case has no
    // serial page and expects an empty string, not a failure.
    struct Case {
        const char* spec;
        uint64_t blockSize, blocks;
        uint8_t heads;
        const char* serial;
    } cases[] = {
        {"0:blocks=204800,lbs=512,model=MASTER DISK,serial=M0001,heads=8", 512, 204800, 8, "M0001"},
        {"0:blocks=100000,lbs=520,model=FIVE TWENTY,serial=S520", 520, 100000, 16, "S520"},
        {"0:blocks=30000,lbs=4096,model=BIG SECTORS,heads=0,serial=S4K", 4096, 30000, 16, "S4K"},
        {"0:blocks=5000,noserial", 512, 5000, 16, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        TearDown();
        SetUp();
        addBay(c.spec);
        openNodes();
        ASSERT_EQ(enumerateDrives(&master, &tgtDriveArray, 1), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(initOneDrive(&master), 0);
        std::string out = testing::internal::GetCapturedStdout();
        // READ CAPACITY names the last block and not the count, so the printed number is one below
        // totalSectors: 204800 blocks print as 204799.
        EXPECT_NE(out.find("LogicalBlocks: " + std::to_string(c.blocks - 1) +
                           ", BlockLength: " + std::to_string(c.blockSize)),
                  std::string::npos);
        EXPECT_EQ(master.errorCode, 0);
        EXPECT_EQ(master.totalSectors, c.blocks);
        EXPECT_EQ(sectorSize[0], c.blockSize);
        EXPECT_EQ(master.s, 63);
        EXPECT_EQ(master.h, c.heads);
        // Cylinders are worked out from capacity, heads and 63 sectors, rounded down: 204800 / (8
        // * 63) gives 406.
        EXPECT_EQ(master.c, c.blocks / (c.heads * 63u));
        EXPECT_STREQ(master.serial, c.serial);
        // Eleven characters cover the whole of each model name given above; the last case compares
        // the start of the bay's default product.
        EXPECT_EQ(std::string(master.model).substr(0, 11), std::string(bays_->bay(0)->settings.product).substr(0, 11));
    }
}

TEST_F(BringUp, FailedStepsSetTheRecordsErrorCode) {
    // Each bay breaks another step: bay 0 reports a device type that is no disk, bay 1 refuses
    // READ CAPACITY(10) and bay 2 refuses MODE SENSE(6).
    addBay("0:size=1M,type=5");
    addBay("1:size=1M,fail=25");
    addBay("2:size=1M,fail=1a:05/24/00");
    openNodes();
    enumerateDrives(&master, &tgtDriveArray, 1);
    EXPECT_NE(initOneDrive(&master), 0);
    EXPECT_EQ(master.errorCode, 13);
    EXPECT_NE(initOneDrive(target(1)), 0);
    EXPECT_EQ(target(1)->errorCode, 12);
    // Mode pages refused: identification still succeeds.
    EXPECT_EQ(initOneDrive(target(2)), 0);
    // Without the geometry page the head count falls back to 16.
    EXPECT_EQ(target(2)->h, 16);
    EXPECT_EQ(target(2)->errorCode, 0);
    // The whole set: the master fails first.
    EXPECT_EQ(initAllDrives(&master, &tgtDriveArray), 13);
    // With the master a disk again, the next failure in line is target 1 with its refused
    // capacity, so the result changes from 13 to 12.
    bays_->bay(0)->settings.deviceType = 0;
    EXPECT_EQ(initAllDrives(&master, &tgtDriveArray), 12);
    // The same bays that just made initAllDrives return 12 give 0 here, so this call does not pass
    // on a target's failure.
    EXPECT_EQ(initAllDrivesInfo(&master, &tgtDriveArray), 0);
}

TEST_F(BringUp, SerialPageLongerThanTwentyCharactersIsCut) {
    addBay("0:size=1M,serial=ABCDEFGHIJKLMNOPQRSTUVWX");
    openNodes();
    enumerateDrives(&master, &tgtDriveArray, 1);
    ASSERT_EQ(initOneDrive(&master), 0);
    EXPECT_STREQ(master.serial, "ABCDEFGHIJKLMNOPQRST");
}

TEST_F(BringUp, CachingPageChangesOnlyWhatIsWrongAndChangeable) {
    // The cache text begins with the current flags and the mask of changeable ones. The wanted
    // flags are 0x14: 0x15 with mask 0x01 can drop bit 0 and gets there, while 0x01 with mask 0x00
    // must stay as it is and nothing is sent.
    struct Case {
        const char* cache;
        size_t selects;
        uint8_t sentFlags;
        uint8_t after;
    } cases[] = {
        {"15/01/15", 1, 0x14, 0x14},   // RCD set and changeable, DISC and WCE set
        {"14/15/14", 0, 0, 0x14},      // already right
        {"01/15/01", 1, 0x14, 0x14},   // everything changeable
        {"01/00/01", 0, 0, 0x01},      // nothing changeable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache);
        TearDown();
        SetUp();
        virt::Bay* bay = addBay(std::string("0:size=1M,cache=") + c.cache);
        openNodes();
        enumerateDrives(&master, &tgtDriveArray, 1);
        EXPECT_EQ(optimize_drive_transfers(0), 0);
        ASSERT_EQ(bay->selects.size(), c.selects);
        EXPECT_EQ(bay->settings.cacheCurrent, c.after);
        if (c.selects) {
            const auto& list = bay->selects[0];
            // The parameter list starts with a 4-byte header whose byte 3 is the block descriptor
            // length; the page follows both, at offset 12 for an 8-byte descriptor.
            uint32_t off = 4 + list[3];
            EXPECT_EQ(list[off], 0x08);   // parameters-savable bit cleared
            EXPECT_EQ(list[off + 2], c.sentFlags);
            EXPECT_EQ(bay->commands.back()[1], 0x10);   // save pages off
        }
    }
}

TEST_F(BringUp, RefusedCachingPageIsBestEffort) {
    virt::Bay* bay = addBay("0:size=1M,cache=01/01/01,fail=15");
    openNodes();
    enumerateDrives(&master, &tgtDriveArray, 1);
    // MODE SELECT(6) is refused, so the call reports 2 and the flags stay, yet the drive can still
    // be identified.
    EXPECT_EQ(optimize_drive_transfers(0), 2);
    EXPECT_EQ(bay->settings.cacheCurrent, 0x01);
    EXPECT_EQ(initOneDrive(&master), 0);
}

TEST_F(BringUp, ExchangedMasterOfTheSameModelHasAnotherSerial) {
    virt::Bay* bay = addBay("0:size=1M,model=SAME MODEL,serial=FIRST");
    openNodes();
    enumerateDrives(&master, &tgtDriveArray, 1);
    ASSERT_EQ(initOneDrive(&master), 0);
    EXPECT_EQ(modelNumMatch(&master), 1);
    // The match functions ask the drive again and compare with the record that initOneDrive
    // filled, which is why changing the bay below changes their answer.
    EXPECT_TRUE(serialNumMatch(&master));
    bay->settings.serial = "SECOND";
    EXPECT_EQ(modelNumMatch(&master), 1);
    EXPECT_FALSE(serialNumMatch(&master));
    bay->settings.product = "OTHER MODEL";
    EXPECT_EQ(modelNumMatch(&master), 0);
    // A drive without the serial page never matches.
    bay->settings.hasSerial = false;
    EXPECT_FALSE(serialNumMatch(&master));
}

TEST_F(BringUp, DriveStopStopsAndPauses) {
    virt::Bay* bay = addBay("0:size=1M");
    openNodes();
    driveStop(0);   // no slot yet: nothing sent
    EXPECT_EQ(bay->count(0x1B), 0);
    enumerateDrives(&master, &tgtDriveArray, 1);
    double before = elapsed();
    driveStop(0);
    EXPECT_TRUE(bay->stopped);
    EXPECT_NEAR(elapsed() - before, 2.0, 0.1);
    driveStop(7);
}

TEST_F(BringUp, RecordResets) {
    master.totalSectors = 99;
    master.number = 3;
    EXPECT_EQ(resetDriveInfo(&master), 0);
    EXPECT_EQ(master.totalSectors, 0u);
    EXPECT_EQ(master.number, 0);
    // A reset record holds 12 and not 0, so it cannot pass for a drive that was found.
    EXPECT_EQ(master.errorCode, 12);
    setEdition(5);
    // Dirties target 3 so that the loop below proves the records are really cleared.
    tgtDriveArray.tgtDrives[2].totalSectors = 5;
    resetTargetArray(&tgtDriveArray);
    EXPECT_EQ(tgtDriveArray.tgtMask, 0x0F);
    EXPECT_EQ(tgtDriveArray.maxTgts, 5);
    for (int k = 1; k <= 5; ++k) {
        EXPECT_EQ(target(k)->number, k);
        EXPECT_EQ(target(k)->errorCode, 12);
        EXPECT_EQ(target(k)->totalSectors, 0u);
    }
}

TEST_F(BringUp, DriverInitialisationAllocatesBuffersOnce) {
    uint8_t* saved[2] = {transferBuffer[0], transferBuffer[1]};
    // Zeroed first, so that the 30 below must come from the initialisation.
    turDelaySeconds = 0;
    hbaAttached = 1;
    ASSERT_EQ(initScsiDrvr(1u << 20), 0u);
    EXPECT_EQ(turDelaySeconds, 30);
    EXPECT_EQ(hostAdapterCount, 2u);
    ASSERT_NE(transferBuffer[0], nullptr);
    ASSERT_NE(transferBuffer[1], nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(transferBuffer[0]) % 512, 0u);
    // 1 MiB / 512 = 2048 blocks.
    EXPECT_EQ(Max_Transfer_Block, 2048u);
    EXPECT_EQ(transferBufferBytes, 1u << 20);
    uint8_t* first = transferBuffer[0];
    uint8_t* second = transferBuffer[1];
    EXPECT_EQ(initScsiDrvr(1u << 20), 0u);
    EXPECT_EQ(transferBuffer[0], first);
    // Buffers that cannot be had: 118.
    transferBuffer[0] = transferBuffer[1] = nullptr;
    // The pointers must be null here, since a buffer that exists is kept and no allocation would
    // be tried; first and second still hold the addresses for the clean-up.
    EXPECT_EQ(initScsiDrvr(1ull << 60), 118u);
    EXPECT_EQ(gScsiDrvrLastError, 118u);
    // The buffers as they were: later tests in the same process take a
    // buffer that is there for one of the full size.
    if (!saved[0]) ::munmap(first, 1u << 20);
    // A null saved pointer means this test made the buffer and has to unmap it; otherwise it is
    // the earlier buffer, which goes back in place.
    if (!saved[1]) ::munmap(second, 1u << 20);
    transferBuffer[0] = saved[0];
    transferBuffer[1] = saved[1];
    hbaAttached = 0;
}

TEST_F(BringUp, CapacityAtTheLimitsOfReadCapacityTen) {
    virt::Bay* bay = addBay("0:size=1M");
    openNodes();
    enumerateDrives(&master, &tgtDriveArray, 1);
    bay->settings.replies[virt::replyKey(0x25, -1)] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(initOneDrive(&master), 0);
    // The count is the last block plus one and needs 64 bits: 0xFFFFFFFF + 1 would wrap to 0 in
    // 32.
    EXPECT_EQ(master.totalSectors, 0x100000000ull);
    EXPECT_EQ(master.c, 0x100000000ull / 1008);
    bay->settings.replies[virt::replyKey(0x25, -1)] = {0, 0, 0, 0, 0, 0, 2, 0};
    EXPECT_EQ(initOneDrive(&master), 0);
    // A last block of 0 is a drive of one sector, too small for a single cylinder of 1008.
    EXPECT_EQ(master.totalSectors, 1u);
    EXPECT_EQ(master.c, 0u);
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace quendral::test

namespace quendral::test {
namespace {

// A drive past 2^32 sectors answers READ CAPACITY(10) with all ones; its
// real size then comes from READ CAPACITY(16), whatever its block size.
TEST_F(BringUp, CapacityPastReadCapacityTenFromSixteen) {
    struct Case {
        const char* bay;
        uint64_t sectors;
    } cases[] = {
        {"0:blocks=4294967295", 0xFFFFFFFFull},     // the last LBA READ CAPACITY(10) can name
        {"0:blocks=4294967296", 0x100000000ull},    // its last LBA is all ones: asked again
        {"0:blocks=4294967297", 0x100000001ull},
        {"0:blocks=11721045168", 11721045168ull},   // 6 TB
        {"0:blocks=4294967301,lbs=520", 4294967301ull},
        // READ CAPACITY(16) refused: the drive has at least what (10) gave.
        {"0:blocks=11721045168,fail=9e:05/20/00", 0x100000000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bay);
        addBay(c.bay);
        openNodes();
        enumerateDrives(&master, &tgtDriveArray, 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(initOneDrive(&master), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(master.totalSectors, c.sectors) << out;
        // Reset at the end of the pass, as the framework has set up the first case; the last SetUp
        // pairs with the framework's own TearDown.
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace quendral::test
