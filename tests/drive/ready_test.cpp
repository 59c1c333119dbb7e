// The drive-ready wait on the virtual clock.
#include <gtest/gtest.h>

#include "drive/scsi.h"
#include "drive/scsi_fixture.h"
#include "drive/slots.h"
#include "base/records.h"

namespace quendral::test {
namespace {

// Checks how waitDriveReady turns a drive's state, the target mask and a limit in seconds into 0
// for ready or 20 for a wait that ran out. A case sets up the drive state with addBay and usually
// openNodes, then reads the outcome from the return value, the bay's command log or elapsed().
// Since elapsed() follows the unit's clock, the 320-second wait is counted in virtual time.
class Ready : public ScsiUnit {};

TEST_F(Ready, ZeroLimitSendsNothing) {
    virt::Bay* bay = addBay("0:size=1M");
    openNodes();
    enumerateDrives(&master, &tgtDriveArray, 1);
    size_t sent = bay->commands.size();
    EXPECT_EQ(waitDriveReady(0, 0), 20);
    EXPECT_EQ(bay->commands.size(), sent);
}

TEST_F(Ready, MasterNotReadyTwiceIsReadyInTheFirstPass) {
    virt::Bay* bay = addBay("0:size=1M");
    openNodes();
    enumerateDrives(&master, &tgtDriveArray, 1);
    bay->notReadyLeft = 2;
    double before = elapsed();
    EXPECT_EQ(waitDriveReady(0, 320), 0);
    // Two not-ready answers and the good one make three commands, about three seconds in all.
    EXPECT_EQ(bay->count(0x00), 3);
    EXPECT_NEAR(elapsed() - before, 3.0, 0.5);
}

TEST_F(Ready, TargetOutsideTheMaskIsNotWaitedFor) {
    virt::Bay* bay = addBay("1:size=1M,nostart");
    openNodes();
    localMask = 0;
    EXPECT_EQ(waitDriveReady(1, 320), 0);
    EXPECT_EQ(bay->commands.size(), 0u);
    // Bit 0 stands for target 1: once set, the same unstarted drive uses up its limit.
    localMask = 0x01;
    EXPECT_EQ(waitDriveReady(1, 5), 20);
}

TEST_F(Ready, MasterThatNeverBecomesReadyTimesOutAfterTheLimit) {
    addBay("0:size=1M,nostart");
    openNodes();
    enumerateDrives(&master, &tgtDriveArray, 1);
    double before = elapsed();
    EXPECT_EQ(waitDriveReady(0, 320), 20);
    EXPECT_GE(elapsed() - before, 320.0);
    EXPECT_LT(elapsed() - before, 330.0);
}

TEST_F(Ready, UnaddressableDriveRepeatsQuicklyUntilTheLimit) {
    addBay("0:size=1M");
    driveSlot[0] = {0, 0};   // a slot, but no open node
    double before = elapsed();
    EXPECT_EQ(waitDriveReady(0, 3), 20);
    EXPECT_LT(elapsed() - before, 4.0);
}

}  // namespace
}  // namespace quendral::test
