/*
 * Powers the bays of a virtual unit up and down with turnAllDrivesOn and turnAllDrivesOff, and
 * checks the nodes, stored commands and printed text against what the virtual kernel holds. A test
 * calls start, then addBay for its bays, then powerUp, and reads the outcome from globals such as
 * vnode and targetAddCmd. Those globals outlive the call, so a second powerUp behaves differently
 * depending on whether powerDown ran in between. The GenericNodes test at the end needs no power:
 * it lays out links and calls findSgNode directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bays/power.h"
#include "drive/scsi.h"
#include "drive/scsi_fixture.h"
#include "kernel_fixture.h"
#include "base/errors.h"

namespace quendral {
namespace {

using test::KernelUnit;
using virt::Edition;
using virt::Mainboard;

// The search resumes one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// One row of the parameterized test: what start is given, and whether bay 0 holds the alternative
// master.
struct UnitCase {
    const char* name;
    Edition edition;
    Mainboard mainboard;
    bool hba;
    bool altMaster;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in messages in
// place of the struct's raw bytes.
void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }

class PowerCycle : public KernelUnit, public testing::WithParamInterface<UnitCase> {
protected:
    // Both streams are captured for the whole call, and GoogleTest allows one capture per stream
    // at a time, so a caller must not be capturing already. The standard output replaces what out
    // held, so a string reused for a second power-up shows that run alone.
    int powerUp(std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = turnAllDrivesOn();
        std::string o = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        if (out) *out = o;
        return rc;
    }
    std::string powerDown(uint8_t detected) {
        testing::internal::CaptureStdout();
        turnAllDrivesOff(detected);
        return testing::internal::GetCapturedStdout();
    }
    // Every bay's nodes as the kernel shows them now.
    void expectNodesFound() {
        // A failed ASSERT in here leaves only this helper; the calling test goes on.
        for (int k = 0; k < numDrives; ++k) {
            SCOPED_TRACE("drive " + std::to_string(k));
            ASSERT_NE(kernel_->blockNode(k), "");
            EXPECT_EQ(vnode[k].devnode, kernel_->blockNode(k));
            // Descriptors 0 to 2 are the standard streams, so a record left at zero does not pass
            // for an open node.
            EXPECT_GT(vnode[k].fd, 2);
            // Every position has its generic node, on every edition.
            ASSERT_NE(kernel_->genericNode(k), "");
            EXPECT_EQ(vnode[k].sgnode, kernel_->genericNode(k));
        }
    }
    // Standard error of the latest powerUp; powerDown leaves it as it was.
    std::string err_;
};

// Runs a full cycle on each row of the table below and then powers up once more, so state left
// behind by the power-down would show in the second discovery.
TEST_P(PowerCycle, PowersUpFindsEveryBayAndPowersDown) {
    const UnitCase& c = GetParam();
    start(c.edition, c.mainboard, c.hba);
    for (int k = 0; k < numDrives; ++k) addBay(k, true, c.altMaster && k == 0);
    EXPECT_EQ(unit_->cpld().poweredBays(), 0);

    std::string out;
    ASSERT_EQ(powerUp(&out), kOk) << out;
    // One bit per drive: five drives give (1 << 5) - 1 = 0x1F.
    const uint8_t all = static_cast<uint8_t>((1u << numDrives) - 1);
    EXPECT_EQ(unit_->cpld().poweredBays(), all);
    expectNodesFound();
    // Either kind of master will do here; the next check tells them apart on the 1-to-4 unit.
    if (is1to1 || is1to4) {
        EXPECT_EQ(scsiMasterPresent || ideMasterPresent, 1);
    }
    if (is1to4) {
        EXPECT_EQ(ideMasterPresent, c.altMaster ? 1 : 0);
    }
    if (isSAS) {
        // On a SAS unit the alternative master is reported as a SCSI one, not as a SAS one.
        EXPECT_EQ(c.altMaster ? scsiMasterPresent : sasMasterPresent, 1);
    }
    // Discovery's fixed waits passed on the unit's clock: 10 s of spin-up,
    // 20 s of settling and 2 s per node letter at least.
    EXPECT_GT(seconds() - 1766000000.0, 44.0);

    out = powerDown(1);
    EXPECT_EQ(unit_->cpld().poweredBays(), 0);
    for (int k = 0; k < numDrives; ++k) {
        EXPECT_EQ(kernel_->blockNode(k), "") << k;
        EXPECT_EQ(vnode[k].fd, -1);
    }
    EXPECT_EQ(scsiMasterPresent + ideMasterPresent, 0);
    // ORs the first characters of four stored commands, so the result is 0 only if all four
    // strings are empty. A command left here could steer the next power-up to adding drives from
    // stored text instead of rescanning.
    EXPECT_EQ(masterAddCmd[0] | masterRemoveCmd[0] | targetAddCmd[0][0] | targetRemoveCmd[0][0], 0);
    if (!isSAS) {
        // The 1-to-4 unit prints one removal line for each of its four targets, the 1-to-1 unit a
        // single one.
        EXPECT_EQ(count(out, "Remove target SCSI drive #"), is1to4 ? 4u : 1u) << out;
    }

    // And up again: the same bays, found again.
    ASSERT_EQ(powerUp(&out), kOk) << out;
    expectNodesFound();
    powerDown(1);
}

// The name also becomes the suffix of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Units, PowerCycle,
    testing::Values(UnitCase{"original11", Edition::Scsi1to1, Mainboard::Original, false, false},
                    UnitCase{"vb800111", Edition::Scsi1to1, Mainboard::Vb8001, false, false},
                    UnitCase{"epia11", Edition::Scsi1to1, Mainboard::Epia, false, false},
                    UnitCase{"unnamed11", Edition::Scsi1to1, Mainboard::Unnamed, false, false},
                    UnitCase{"scsi14", Edition::Scsi1to4, Mainboard::Epia, false, false},
                    UnitCase{"ide14", Edition::Scsi1to4, Mainboard::Original, false, true},
                    UnitCase{"sas", Edition::Sas, Mainboard::Epia, false, false},
                    UnitCase{"sasHba", Edition::Sas, Mainboard::Epia, true, false},
                    UnitCase{"sasHbaMaster", Edition::Sas, Mainboard::Original, true, true}),
    [](const testing::TestParamInfo<UnitCase>& i) { return std::string(i.param.name); });

using Power = PowerCycle;

// The tests named Power use the same fixture without a parameter, so they choose their edition and
// bays themselves and must not call GetParam.
TEST_F(Power, OneToOneRescansAfterAPowerDownAndAddsWithoutOne) {
    start(Edition::Scsi1to1, Mainboard::Original);
    // The SCSI ids 3 and 5 come back as the third number of the addresses, 3:0:3:0 and 2:0:5:0,
    // which tells the id apart from the host in the target's case.
    addBay(0, true, false, 3);
    addBay(1, true, false, 5);
    std::string out;
    ASSERT_EQ(powerUp(&out), kOk);
    EXPECT_EQ(count(out, "rescan-scsi-bus -w -c --hosts=3,2\n"), 2u) << out;
    EXPECT_EQ(kernel_->address(0), "3:0:3:0");
    EXPECT_EQ(kernel_->address(1), "2:0:5:0");
    // The removal command is already stored at power-up, built from the address just found; the
    // power-down below prints the same text.
    EXPECT_STREQ(masterRemoveCmd, "echo \"scsi remove-single-device 3 0 3 0\" > /proc/scsi/scsi");
    EXPECT_STREQ(targetAddCmd[0], "echo \"scsi add-single-device 2 0 5 0\" > /proc/scsi/scsi");
    // The index equals the first number of the address: 3 for 3:0:3:0 and 2 for 2:0:5:0.
    EXPECT_EQ(vnode[0].index, 3);
    EXPECT_EQ(vnode[1].index, 2);

    // Powered up again with no power-down: the stored add commands.
    ASSERT_EQ(powerUp(&out), kOk);
    EXPECT_NE(out.find("Adding Master SCSI drive\ncmd = echo \"scsi add-single-device 3 0 3 0\" > /proc/scsi/scsi\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Adding target SCSI drive\ncmd[0] = echo \"scsi add-single-device 2 0 5 0\""),
              std::string::npos);
    EXPECT_EQ(out.find("rescan-scsi-bus"), std::string::npos);
    expectNodesFound();

    out = powerDown(1);
    EXPECT_NE(out.find("Remove Master SCSI drive.\necho \"scsi remove-single-device 3 0 3 0\" > /proc/scsi/scsi\n"
                       "Remove target SCSI drive #1.\necho \"scsi remove-single-device 2 0 5 0\""),
              std::string::npos)
        << out;
}

// A missing target does not fail the power-up: the result is still kOk and only that bay's record
// stays empty.
TEST_F(Power, OneToOneEmptyTargetBayIsReportedAndRemovedAsAnEmptyCommand) {
    start(Edition::Scsi1to1, Mainboard::Epia);
    addBay(0);
    addBay(1, false);
    std::string out;
    ASSERT_EQ(powerUp(&out), kOk);
    EXPECT_NE(out.find("Could not find Target 1 !!!"), std::string::npos);
    EXPECT_EQ(count(err_, "/sys/bus/pci/devices/0000:03:00.0/host4/target4:0:"), 32u);
    EXPECT_EQ(vnode[0].devnode, kernel_->blockNode(0));
    EXPECT_STREQ(vnode[1].devnode, "");
    EXPECT_EQ(vnode[1].fd, -1);
    EXPECT_STREQ(targetAddCmd[0], "");
    out = powerDown(1);
    // The stored command is empty, so the heading is followed directly by a blank line.
    EXPECT_NE(out.find("Remove target SCSI drive #1.\n\n"), std::string::npos) << out;
}

// turnAllDrivesOn cuts the power itself when it finds nothing, so the bays read 0 without a
// powerDown. No removal text appears, as there is no drive to remove.
TEST_F(Power, NoDriveAtAllEndsInDrivesNotDetectedAndTheLightPowerDown) {
    start(Edition::Scsi1to1, Mainboard::Original);
    addBay(0, false);
    addBay(1, false);
    double before = seconds();
    std::string out;
    EXPECT_EQ(powerUp(&out), kErrDrivesNotDetected);
    EXPECT_EQ(count(err_, "Still Scanning for drives..."), 49u);
    EXPECT_GE(seconds() - before, 60.0);
    EXPECT_EQ(out.find("Remove"), std::string::npos) << out;
    EXPECT_EQ(unit_->cpld().poweredBays(), 0);
}

// vnode counts the master as 0, while the target arrays start at the first target. The empty bay 3
// is therefore vnode[3] but targetAddCmd[2], and bay 4, found on host 7, is vnode[4] and
// targetAddCmd[3].
TEST_F(Power, OneToFourTargetWithoutListingEntryKeepsItsPlaceholder) {
    start(Edition::Scsi1to4, Mainboard::Epia);
    for (int k = 0; k < 5; ++k) addBay(k, k != 3);
    std::string out;
    ASSERT_EQ(powerUp(&out), kOk);
    EXPECT_NE(out.find("Could not find Target 3 !!!"), std::string::npos) << out;
    EXPECT_STREQ(scsi_target_link[2], "6:0:0:0");
    EXPECT_STREQ(targetAddCmd[2], "");
    EXPECT_STREQ(targetAddCmd[3], "echo \"scsi add-single-device 7 0 0 0\" > /proc/scsi/scsi");
    EXPECT_STREQ(vnode[3].devnode, "");
    EXPECT_EQ(vnode[4].devnode, kernel_->blockNode(4));
    EXPECT_EQ(vnode[4].index, 7);
    // The listing holds the kernel's host and target entries too; only
    // device names count.
    EXPECT_NE(out.find("find_scsi_devices: Found 5 entries\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, "rescan-scsi-bus -w -c --hosts=0,0,0,0\n"), 2u);
}

TEST_F(Power, OneToFourIdeMasterIsAddedByItsOwnCommandWhenStillPowered) {
    start(Edition::Scsi1to4, Mainboard::Epia);
    addBay(0, true, true);
    for (int k = 1; k < 5; ++k) addBay(k);
    ASSERT_EQ(powerUp(), kOk);
    EXPECT_EQ(ideMasterPresent, 1);
    EXPECT_EQ(vnode[0].index, 1);
    // This text is not the IDE master's address: the removal below names 1 0 0 0, in line with
    // index 1.
    EXPECT_STREQ(scsi_master_link, "0:1:2:3:4");
    std::string out;
    ASSERT_EQ(powerUp(&out), kOk);
    EXPECT_NE(out.find("Adding IDE Master drive\n"), std::string::npos) << out;
    out = powerDown(1);
    EXPECT_NE(out.find("Removing IDE Master drive\necho \"scsi remove-single-device 1 0 0 0\" > /proc/scsi/scsi\n"),
              std::string::npos)
        << out;
    // The node is gone from the virtual kernel too, so the removal was carried out and not just
    // printed.
    EXPECT_EQ(kernel_->blockNode(0), "");
}

TEST_F(Power, SasWithoutTheExtraAdapterRunsNoKernelCommand) {
    start(Edition::Sas, Mainboard::Epia);
    for (int k = 0; k < 6; ++k) addBay(k);
    ASSERT_EQ(powerUp(), kOk);
    powerDown(1);
    ASSERT_EQ(powerUp(), kOk);
    expectNodesFound();
    powerDown(1);
    EXPECT_TRUE(kernel_->commands.empty());
    EXPECT_EQ(sas_node_index, 2);
    // The ports were read again at the second power-up: new port numbers.
    EXPECT_GE(vnode[0].index, 6);
}

TEST_F(Power, SasMissingPortsAreRetriedAndTheirBaysLeftEmpty) {
    start(Edition::Sas, Mainboard::Epia);
    for (int k = 0; k < 6; ++k) addBay(k, k != 2 && k != 5);
    // The bound at the end adds 10 s of spin-up, 20 s of settling, 14 s for node letters (seven at
    // 2 s) and 2 * 6 s of retries: 56 s.
    double before = seconds();
    ASSERT_EQ(powerUp(), kOk);
    EXPECT_STREQ(vnode[2].devnode, "");
    EXPECT_STREQ(vnode[5].devnode, "");
    EXPECT_EQ(vnode[2].index, -1);
    // A missing port does not shift the bays behind it: bay 3 keeps its own node although bay 2 is
    // empty.
    EXPECT_EQ(vnode[3].devnode, kernel_->blockNode(3));
    // Two missing ports, 6 s of retries each, on top of the fixed waits.
    EXPECT_GE(seconds() - before, 10.0 + 20.0 + 14.0 + 12.0);
}

// Goes past discovery: with SCSI bays behind the nodes, the drive layer can send real requests to
// what powerUp found.
TEST_F(Power, BaysAnswerOnTheNodesTheKernelGaveThem) {
    start(Edition::Scsi1to1, Mainboard::Epia, false, true);
    addBay(0);
    addBay(1);
    ASSERT_EQ(powerUp(), kOk);
    scsiBuffer = test::lowRequestBuffer();
    hostAdapterCount = 1;
    resetDriveInfo(&master);
    resetTargetArray(&tgtDriveArray);
    master.number = 0;
    EXPECT_EQ(enumerateDrives(&master, &tgtDriveArray, 0), 0);
    EXPECT_EQ(initOneDrive(&master), 0);
    EXPECT_EQ(std::string(master.model).find("BAY 0"), 0u) << master.model;
    // addBay gives drive k 2048 * (k + 1) blocks, so 2048 here and 4096 for the target show that
    // neither record reached the other's bay.
    EXPECT_EQ(master.totalSectors, 2048u);
    DriveInfo* target = &tgtDriveArray.tgtDrives[0];
    EXPECT_EQ(initOneDrive(target), 0);
    EXPECT_EQ(target->totalSectors, 4096u);
    powerDown(1);
    EXPECT_TRUE(scsiBays_->bay(0)->stopped);
    EXPECT_TRUE(scsiBays_->bay(1)->stopped);
}

TEST_F(Power, PowerUtilitySwitchesTheBaysOnlyAndPresentsNothing) {
    start(Edition::Scsi1to4, Mainboard::Epia);
    for (int k = 0; k < 5; ++k) addBay(k);
    powerOnAllDrives();
    EXPECT_EQ(unit_->cpld().poweredBays(), 0x1F);
    EXPECT_TRUE(kernel_->commands.empty());
    testing::internal::CaptureStdout();
    powerOffAllDrives();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Turn All drives off !\n");
    EXPECT_EQ(unit_->cpld().poweredBays(), 0);
}

// The generic node is the one whose device is the drive's own: its device
// link ends in the same address. One address inside another is no match,
// and numbers past 7 count.
class GenericNodes : public test::VirtualUnitTest {
protected:
    // Creates just the link, not the directory it points to, so a match has to come from the
    // link's text.
    void sg(int number, const std::string& address) {
        const std::string dir = path("/sys/class/scsi_generic/sg" + std::to_string(number));
        std::filesystem::create_directories(dir);
        std::filesystem::create_directory_symlink("../../../devices/pci0000:00/host/target/" + address, dir + "/device");
    }
};

// The addresses are picked to overlap: "10:0:1:0" ends in the characters "0:0:1:0", so comparing
// bare endings could give sg5 for the drive of sg2.
TEST_F(GenericNodes, MatchTheWholeAddressOfTheDrive) {
    sg(2, "0:0:1:0");
    sg(5, "10:0:1:0");
    sg(12, "2:0:10:0");
    sg(40, "2:0:1:0");
    struct Case {
        const char* address;
        const char* node;
    };
    // The last two cases have no node. An empty address is the ending of any link, yet it must
    // match none.
    for (const Case c : {Case{"0:0:1:0", "/dev/sg2"}, Case{"10:0:1:0", "/dev/sg5"}, Case{"2:0:10:0", "/dev/sg12"},
                         Case{"2:0:1:0", "/dev/sg40"}, Case{"0:0:0:0", ""}, Case{"", ""}}) {
        DevNode n{};
        findSgNode(&n, c.address);
        EXPECT_STREQ(n.sgnode, c.node) << c.address;
    }
}

}  // namespace
}  // namespace quendral
