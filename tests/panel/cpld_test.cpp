#include <gtest/gtest.h>

#include "bays/power.h"
#include "panel/cpld.h"
#include "panel/keypad.h"
#include "entry/entry.h"
#include "base/helpers.h"
#include "base/records.h"
#include "test_support.h"

namespace quendral::virt {
// The edition's name in test output.
static void PrintTo(Edition e, std::ostream* os) {
    *os << (e == Edition::Scsi1to1 ? "Scsi1to1" : e == Edition::Scsi1to4 ? "Scsi1to4" : "Sas");
}
}  // namespace quendral::virt

namespace quendral {
namespace {

// A unit of the given edition with the CPLD ports set as the probe leaves them.
template <virt::Edition E>
class PanelOf : public test::VirtualUnitTest {
protected:
    virt::Config unitConfig() override {
        virt::Config c;
        c.edition = E;
        return c;
    }
    void SetUp() override {
        test::VirtualUnitTest::SetUp();
        test::useEdition(E, unit_->cpld().base());
    }
    uint8_t led() { return unit_->cpld().ledRegister(); }
    uint8_t lastPowerWrite() { return unit_->cpld().powerWrites().back(); }
};
using Panel11 = PanelOf<virt::Edition::Scsi1to1>;
using Panel14 = PanelOf<virt::Edition::Scsi1to4>;
using PanelSas = PanelOf<virt::Edition::Sas>;

// 0x02 is the master's light and 0x01 the target's. Mask 0x04 has no bit for target 0, yet it
// still gives 0x02 | 0x01 = 0x03.
TEST_F(Panel11, AnyTargetMaskLightsTheOneTarget) {
    scsiMasterPresent = 1;
    EXPECT_EQ(setLEDs(0), 0x02);
    EXPECT_EQ(led(), 0x02);
    EXPECT_EQ(setLEDs(0x04), 0x03);
    EXPECT_EQ(led(), 0x03);
}

// Mask bit 0 lights 0x04, bit 1 lights 0x10 and bit 2 lights 0x08.
TEST_F(Panel14, TargetsTwoAndThreeAreWiredCrosswise) {
    EXPECT_EQ(setLEDs(0x02), 0x10);
    EXPECT_EQ(setLEDs(0), 0x00);
    EXPECT_EQ(setLEDs(0x04), 0x08);
    // 0x08 is still lit from the call before, so mask 0x01 gives 0x08 | 0x04 = 0x0C. A zero mask
    // drops the targets and leaves just the master's light.
    EXPECT_EQ(setLEDs(0x01), 0x0C);   // a nonzero mask only adds
    ideMasterPresent = 1;
    EXPECT_EQ(setLEDs(0), 0x02);
    scsiMasterPresent = 1;
    // ideMasterPresent is still 1 here, so the result 0x01 shows that the SCSI master takes
    // precedence.
    EXPECT_EQ(setLEDs(0), 0x01);
}

TEST_F(PanelSas, BlinkAlternatesAndFollowsLocalMask) {
    sasMasterPresent = 1;
    localMask = 0x05;
    setLEDs(0);
    EXPECT_EQ(ledByte, 0x01);
    blinkLeds(0);   // only the master was lit: everything goes off
    EXPECT_EQ(led(), 0x00);
    blinkLeds(0);
    // The lit phase is built from the master and localMask: 0x05 has bits 0 and 2, which add 0x02
    // and 0x08 to the master's 0x01.
    EXPECT_EQ(led(), 0x01 | 0x02 | 0x08);
    localMask = 0x04;   // target 1 failed
    blinkLeds(0);
    EXPECT_EQ(led(), 0x00);
    blinkLeds(0);
    EXPECT_EQ(led(), 0x01 | 0x08);
}

TEST_F(Panel11, PowerWritesEchoReadBack) {
    unit_->cpld().out(powerPort, 0xFF);   // the register reads back 0x03 in bits 0-1
    // The write starts from the read-back: 0x03 | 0x02 stays 0x03 for bay 1, and taking out bay
    // 0's 0x01 then leaves 0x02.
    turnOneDriveOn(1);
    EXPECT_EQ(lastPowerWrite(), 0x03);
    turnOneDriveOff(0);
    EXPECT_EQ(lastPowerWrite(), 0x02);
    EXPECT_EQ(unit_->cpld().poweredBays(), 0x02);
}

TEST_F(Panel14, MasterPowerIsTwoBitsAndReadBackIsInverted) {
    turnOneDriveOn(0);
    EXPECT_EQ(lastPowerWrite(), 0x30);   // nothing else powered: inverted read-back is 0
    // The master's 0x30 is not carried into this write. Drive 2 is 0x02 and drive 1 is 0x01, so
    // the next power-up writes 0x03.
    turnOneDriveOn(2);
    EXPECT_EQ(lastPowerWrite(), 0x02);
    turnOneDriveOn(1);
    EXPECT_EQ(lastPowerWrite(), 0x03);
    turnOneDriveOff(0);
    EXPECT_EQ(lastPowerWrite(), 0x03);   // only the echoed bits
    turnOneDriveOff(1);
    EXPECT_EQ(lastPowerWrite(), 0x02);
}

TEST_F(PanelSas, PowerUpOneAfterAnotherKeepsEveryBayOn) {
    for (uint8_t d = 0; d < 6; ++d) turnOneDriveOn(d);
    EXPECT_EQ(unit_->cpld().poweredBays(), 0x3F);
    for (uint8_t d = 0; d < 6; ++d) turnOneDriveOff(d);
    EXPECT_EQ(unit_->cpld().poweredBays(), 0x00);
    EXPECT_EQ(lastPowerWrite(), 0x00);
}

// A power-up while the drives are already on (a list entered again, the
// drives map after a list) must leave every bay on at each step, and the
// power-down that follows must switch all of them off.
class PowerAgain : public test::VirtualUnitTest, public ::testing::WithParamInterface<virt::Edition> {
protected:
    virt::Config unitConfig() override {
        virt::Config c;
        c.edition = GetParam();
        return c;
    }
};

TEST_P(PowerAgain, SwitchingOnAnOnDriveKeepsEveryBayOn) {
    is1to1 = GetParam() == virt::Edition::Scsi1to1;
    is1to4 = GetParam() == virt::Edition::Scsi1to4;
    isSAS = GetParam() == virt::Edition::Sas;
    setDriveCounts();
    setCpldPorts(unit_->cpld().base());
    const uint8_t all = static_cast<uint8_t>((1u << numDrives) - 1);
    for (int pass = 0; pass < 3; ++pass) {
        for (int d = 0; d < numDrives; ++d) {
            turnOneDriveOn(static_cast<uint8_t>(d));
            // (2u << d) - 1 is the mask of bays 0 to d: d = 2 gives 7. The last pass begins with
            // every bay on, so it expects the full mask from its first drive.
            const uint8_t expected = pass == 2 ? all : static_cast<uint8_t>((2u << d) - 1);
            EXPECT_EQ(unit_->cpld().poweredBays(), expected) << "pass " << pass << ", drive " << d;
        }
        if (pass == 1) continue;   // the third pass follows the second without a power-down
        for (int d = 0; d < numDrives; ++d) turnOneDriveOff(static_cast<uint8_t>(d));
        EXPECT_EQ(unit_->cpld().poweredBays(), 0) << "pass " << pass;
    }
}

INSTANTIATE_TEST_SUITE_P(Editions, PowerAgain,
                         ::testing::Values(virt::Edition::Scsi1to1, virt::Edition::Scsi1to4, virt::Edition::Sas),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST_F(Panel14, KeysFromLinesAndStatus) {
    std::vector<virt::KeyPress> keys;
    std::string err;
    ASSERT_TRUE(virt::parseKeys("UP,down,HELP,SET,START", keys, err)) << err;
    unit_->queueKeys(keys);
    EXPECT_EQ(waitKey(), kKeyUp);
    EXPECT_EQ(waitKey(), kKeyDown);
    EXPECT_EQ(waitKey(), kKeyHelp);
    EXPECT_EQ(waitKey(), kKeySet);
    EXPECT_EQ(waitKey(), kKeyStart);
    EXPECT_EQ(readKey(), kKeyNone);
}

TEST_F(Panel14, HeldKeyRepeatsAndReadKeyDoesNotWait) {
    unit_->queueKeys({{kKeyUp, 1000}});
    int64_t t0 = unit_->nowUs();
    int ups = 0;
    // A key held for 1000 ms and read every 300 ms is seen at about 0, 300, 600 and 900 ms, hence
    // three or four times. The cap of 10 stops the count if the key kept repeating.
    while (unit_->keysLeft() && ups < 10)
        if (waitKey() == kKeyUp) ++ups;
    EXPECT_GE(ups, 3);   // about every 300 ms for a second
    EXPECT_LE(ups, 4);
    int64_t t1 = unit_->nowUs();
    EXPECT_EQ(readKey(), kKeyNone);
    EXPECT_LT(unit_->nowUs() - t1, 100);   // two port reads, no sleep
    EXPECT_GE(t1 - t0, 900000);
}

TEST(Keys, BadNamesAreRefused) {
    std::vector<virt::KeyPress> keys;
    std::string err;
    EXPECT_FALSE(virt::parseKeys("UP,ENTER", keys, err));
    EXPECT_NE(err.find("ENTER"), std::string::npos);
    EXPECT_FALSE(virt::parseKeys("UP:0", keys, err));
    // Emptied so that the size below counts the next parse alone, which ignores blanks, letter
    // case and the empty item after the comma.
    keys.clear();
    EXPECT_TRUE(virt::parseKeys(" select:1500 , ", keys, err));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].code, kKeySelect);
    EXPECT_EQ(keys[0].holdMs, 1500u);
}

// The loop can end only if reading the clock itself moves virtual time on, since nothing else
// happens in it.
TEST_F(Panel14, ClockAdvancesWhileOnlyReadingIt) {
    uint64_t start = getSeconds();
    uint64_t reads = 0;
    while (getSeconds() < start + 3) ++reads;
    EXPECT_GT(reads, 10u);
}

}  // namespace
}  // namespace quendral
