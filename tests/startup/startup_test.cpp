/*
 * Drives the start-up code directly and checks the edition probe, drive counts, banner, record
 * defaults, debug output, helpers and screen loop. Fixtures based on VirtualUnitTest install a
 * unit as the platform backend before the test body, built from what unitConfig returns, so
 * overriding that method chooses the hardware the probe meets. Results are read from the program's
 * global variables and from captured standard output. The tests leave many of those globals
 * changed and rely on the program state being reset before each test; the screen table is saved
 * and restored by the test that changes it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bays/power.h"
#include "panel/cpld.h"
#include "base/debug.h"
#include "entry/entry.h"
#include "base/helpers.h"
#include "base/records.h"
#include "test_support.h"

namespace quendral {
namespace {

using UnitTest = test::VirtualUnitTest;

struct ProbeCase {
    // Becomes the end of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* name;
    int base, version, dip;
    uint8_t is11, is14, sas;
    // The base at which the probe leaves the CPLD ports, which need not be where the board
    // answers: odd8300 answers at 0x8300 but ends at 0x171.
    uint16_t endBase;
    const char* console;   // text the probe prints, in order
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a case
// would be shown as the raw bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTest : public test::VirtualUnitTest, public ::testing::WithParamInterface<ProbeCase> {
protected:
    // Called from the base fixture's SetUp, when GetParam is already valid, so the unit exists
    // with the case's board before the probe runs.
    virt::Config unitConfig() override {
        virt::Config c;
        c.cpldBase = GetParam().base;
        c.cpldVersion = GetParam().version;
        c.dipSwitch = GetParam().dip;
        return c;
    }
};

TEST_P(ProbeTest, EditionFromVersionAndDip) {
    const ProbeCase& pc = GetParam();
    testing::internal::CaptureStdout();
    probeEdition();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, pc.console);
    EXPECT_EQ(is1to1, pc.is11);
    EXPECT_EQ(is1to4, pc.is14);
    EXPECT_EQ(isSAS, pc.sas);
    EXPECT_EQ(ledPort, pc.endBase);
    EXPECT_EQ(dipPort, pc.endBase + 4);
}

// The probe tries 0x8300, then 0x1F1, then 0x171, and the expected text shows how far it went. For
// old11 the first two reads give 0xff and the third gives 0x22, so three version lines precede the
// verdict. A version of 0x04 or 0x14 at 0x1F1 also brings in the dip switch: 0x0F and 0xAF select
// SAS, while 0x07 leaves all three flags clear with the ports still at 0x1F1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeTest,
    ::testing::Values(
        ProbeCase{"scsi14", 0x8300, 0x02, 0, 0, 1, 0, 0x8300, "SCSI: CPLD Version = 0x2!\nSCSI_1To4 present !\n"},
        // 0x12 at 0x8300 is not the four-target board: the whole byte must be 2.
        ProbeCase{"odd8300", 0x8300, 0x12, 0, 0, 0, 1, 0x171,
                  "SCSI: CPLD Version = 0x12!\nIDE1: CPLD Version = 0xff!\nCPLD Version = 0xff!\npellvar (old) present\n"},
        ProbeCase{"scsi11", 0x1F1, 0x12, 0, 1, 0, 0, 0x1F1,
                  "SCSI: CPLD Version = 0xff!\nIDE1: CPLD Version = 0x12!\nVersion = 0x12 => SCSI 1 TO 1 !\n"},
        ProbeCase{"sas", 0x1F1, 0x04, 0x0F, 0, 0, 1, 0x1F1,
                  "SCSI: CPLD Version = 0xff!\nIDE1: CPLD Version = 0x4!\nDip Switch = 0xf\npellvar_present\n"},
        ProbeCase{"sasHighDip", 0x1F1, 0x14, 0xAF, 0, 0, 1, 0x1F1,
                  "SCSI: CPLD Version = 0xff!\nIDE1: CPLD Version = 0x14!\nDip Switch = 0xaf\npellvar_present\n"},
        ProbeCase{"v4OtherDip", 0x1F1, 0x04, 0x07, 0, 0, 0, 0x1F1,
                  "SCSI: CPLD Version = 0xff!\nIDE1: CPLD Version = 0x4!\nDip Switch = 0x7\n"},
        ProbeCase{"old11", 0x171, 0x22, 0, 1, 0, 0, 0x171,
                  "SCSI: CPLD Version = 0xff!\nIDE1: CPLD Version = 0xff!\nCPLD Version = 0x22!\n"
                  "Version = 0x22 => SCSI 1 TO 1 !\n"},
        ProbeCase{"oldSas", 0x171, 0x03, 0, 0, 0, 1, 0x171,
                  "SCSI: CPLD Version = 0xff!\nIDE1: CPLD Version = 0xff!\nCPLD Version = 0x3!\npellvar (old) present\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixture's default unit is the 1-to-4 edition, found at the first address, so the probe has
// no reason to touch the ATA control ports.
TEST_F(UnitTest, ProbeWritesAtaControlOnlyOnTheWayDown) {
    testing::internal::CaptureStdout();
    probeEdition();   // the four-target board answers at once
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(unit_->ataControlWrites().empty());
}

class SasProbe : public test::VirtualUnitTest {
    virt::Config unitConfig() override {
        virt::Config c;
        c.edition = virt::Edition::Sas;
        return c;
    }
};

TEST_F(SasProbe, ProbeWritesAtaControlBeforeReadingIde1) {
    testing::internal::CaptureStdout();
    probeEdition();
    testing::internal::GetCapturedStdout();
    // Asserted before the value is looked at, so a write that never happened is reported as
    // missing and not as a wrong value.
    ASSERT_EQ(unit_->ataControlWrites().count(0x3F6), 1u);
    EXPECT_EQ(unit_->ataControlWrites()[0x3F6], 0x40);
    // The search ends at IDE1 for this edition, so the control port of the next range must stay
    // untouched.
    EXPECT_EQ(unit_->ataControlWrites().count(0x376), 0u);
}

// The drive count is the targets plus the master, as in 4 and 5 for 1-to-4. The last row has no
// flag set and must give the same 5 and 6 as SAS.
TEST(Counts, ByEdition) {
    struct {
        uint8_t a, b, c;
        int targets, drives;
    } cases[] = {{1, 0, 0, 1, 2}, {0, 1, 0, 4, 5}, {0, 0, 1, 5, 6}, {0, 0, 0, 5, 6}};
    for (auto& c : cases) {
        is1to1 = c.a;
        is1to4 = c.b;
        isSAS = c.c;
        setDriveCounts();
        EXPECT_EQ(numTargets, c.targets);
        EXPECT_EQ(numDrives, c.drives);
    }
}

TEST(Banner, NamesTheEditionAndBuild) {
    struct {
        uint8_t a, b;
        const char* welcome;
        const char* version;
    } cases[] = {{1, 0, "Welcome to Tervalon Quendral 1-1!", kVersion1to1},
                 {0, 1, "Welcome to Tervalon Quendral 1-4!", kVersion1to4},
                 {0, 0, "Welcome to Tervalon Pellvar!", kVersionSas}};
    for (auto& c : cases) {
        is1to1 = c.a;
        is1to4 = c.b;
        testing::internal::CaptureStdout();
        printBanner();
        std::string out = testing::internal::GetCapturedStdout();
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: nothing may be printed before the welcome line.
        EXPECT_EQ(out.rfind(std::string("\n                 ") + c.welcome + "\n", 0), 0u) << out;
        // __DATE__ is the day this test file was compiled, so the banner must carry that same day
        // for the text to be found.
        std::string build = std::string("              Version ") + c.version + ", Build " + __DATE__ + " ";
        EXPECT_NE(out.find(build), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - 3), "\n\n\n");
        EXPECT_EQ(std::strlen(c.version), 4u);
    }
}

// ------------------------------------------------------------- records

// initGlobals clears the LCD, so these run on a unit too.
class Records : public test::VirtualUnitTest {
protected:
    // The base SetUp comes first because it installs the backend. The unit stays the default
    // 1-to-4 one; only the program's edition flags and drive counts are switched to SAS.
    void SetUp() override {
        test::VirtualUnitTest::SetUp();
        test::useEdition(virt::Edition::Sas);
    }
};

TEST_F(Records, SettingsDefaultsLeaveSelectedCountAndContrast) {
    // The fill makes untouched bytes visible: after initGlobals only bytes 10 and 14 of the first
    // sixteen may still hold 0xAB. The comparison is by raw bytes, so it also fixes the order of
    // the fields.
    std::memset(&RixSet, 0xAB, sizeof RixSet);
    initGlobals();
    const uint8_t expected[16] = {0, 0, 100, 0, 0, 0, 0, 2, 0, 1, 0xAB, 3, 0, 0, 0xAB, 0};
    EXPECT_EQ(std::memcmp(&RixSet, expected, 16), 0);
    // The value pointer has to refer to the record's own storage, so that a change made through it
    // shows up in storage.
    EXPECT_EQ(valueRange.value, &valueRange.storage);
    EXPECT_EQ(valueRange.storage, 100);
    EXPECT_EQ(valueRange.step, 5);
    EXPECT_EQ(shownProgress.progress, 0xFF);
    EXPECT_STREQ(shownProgress.statusLine, "ZZZZZZ");
}

TEST_F(Records, TargetArrayNumbersAndMaxTargets) {
    tgtDriveArray.tgtMask = 0x15;
    // Stale text in the last of the five records shows that clearing reaches the end of the array.
    std::strcpy(tgtDriveArray.tgtDrives[4].model, "OLD");
    initTargetArray(&tgtDriveArray);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(tgtDriveArray.tgtDrives[k].number, k + 1);
    EXPECT_STREQ(tgtDriveArray.tgtDrives[4].model, "");
    EXPECT_STREQ(tgtDriveArray.tgtDrives[4].prop[95].label, "NO LABEL");
    EXPECT_EQ(tgtDriveArray.tgtMask, 0x15);
    EXPECT_EQ(tgtDriveArray.maxTgts, 2);   // before the drivers are up
    is1to1 = 1;
    isSAS = 0;
    initTargetArray(&tgtDriveArray);
    EXPECT_EQ(tgtDriveArray.maxTgts, 1);
    // Until scsiReady is set the expected limit follows the edition flags: 2 for SAS, 1 for
    // 1-to-1. From here on it has to agree with numTargets.
    scsiReady = 1;
    numTargets = 1;
    initTargetArray(&tgtDriveArray);
    EXPECT_EQ(tgtDriveArray.maxTgts, 1);
    // With no edition flag left set, the 4 expected below has to come from numTargets.
    is1to1 = 0;
    numTargets = 4;
    initTargetArray(&tgtDriveArray);
    EXPECT_EQ(tgtDriveArray.maxTgts, 4);
}

// The number says which drive a record belongs to, so initDriveInfo clears everything checked here
// except that. resetDriveInfos goes further and sets the master's number back to 0.
TEST_F(Records, DriveInfoKeepsNumber) {
    master.number = 3;
    master.partitionIndex = 7;
    master.partMapping[1][23] = 9;
    initDriveInfo(&master);
    EXPECT_EQ(master.number, 3);
    EXPECT_EQ(master.partitionIndex, 0);
    EXPECT_EQ(master.partMapping[1][23], 0);
    resetDriveInfos(&master, &tgtDriveArray);
    EXPECT_EQ(master.number, 0);
}

TEST_F(Records, ClearProgressKeepsTimes) {
    progressInfo.startTime = 11;
    progressInfo.endTime = 22;
    progressInfo.speed = 5;
    std::strcpy(progressInfo.statusLine, "busy");
    clearProgressInfo(&progressInfo);
    EXPECT_EQ(progressInfo.startTime, 11u);
    EXPECT_EQ(progressInfo.endTime, 22u);
    EXPECT_EQ(progressInfo.speed, 0u);
    EXPECT_EQ(progressInfo.statusLine[0], 0);
}

// --------------------------------------------------------------- debug

using Debug = ::testing::Test;

TEST_F(Debug, ConventionByModuleAndDestination) {
    testing::internal::CaptureStdout();
    // The mask is still 0 from the program reset, so no module is enabled.
    DBG(dbgPartitions, "silent\n");
    debugMask = debugBit[dbgPartitions];
    DBG(dbgScsi, "other module\n");
    DBG(dbgPartitions, "shown %d\n", 13);
    logToFile = 1;   // to a log file that did not open: dropped
    DBG(dbgPartitions, "dropped\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown 13\n");

    FILE* f = std::tmpfile();
    logFile = f;
    testing::internal::CaptureStdout();
    DBG(dbgPartitions, "to the file\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // A stream that was just written must be repositioned or flushed before it is read; rewinding
    // does both and goes back to the first byte.
    std::rewind(f);
    char buf[64] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "to the file\n");
    logFile = nullptr;   // the test's own file, not the program's to close
    std::fclose(f);
}

// Each message reads as one line: the output ends the messages whose texts
// have no line end, and leaves pieces of a line as they are.
TEST_F(Debug, EveryMessageEndsItsLine) {
    debugMask = debugBit[dbgPower] | debugBit[dbgScsi];
    testing::internal::CaptureStdout();
    DBG(dbgPower, "turnAllDrivesOn: In");
    DBG(dbgPower, "turning ON drive %d\n", 0);
    // The header, the three bytes and the full stop are pieces of one line, so no line end may be
    // added between them. The two spaces before 00 are the header's last character and the first
    // one of the byte format.
    DBG(dbgScsi, "\n Buffer dump ");
    for (int i = 0; i < 3; ++i) DBG(dbgScsi, " %02X", i);
    DBG(dbgScsi, ".");
    DBG(dbgScsi, "\n");
    DBG(dbgPower, "turnOneDriveOff: exit");
    DBG(dbgPower, "turnAllDrivesOff: detected = %d\n", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "turnAllDrivesOn: In\nturning ON drive 0\n\n Buffer dump  00 01 02.\nturnOneDriveOff: exit\n"
              "turnAllDrivesOff: detected = 1\n");
}

// Twenty bytes at 16 a row give two rows, labelled with hexadecimal offsets: the second starts at
// 0010 with byte 16, whose value is 16 * 3 = 0x30, and ends with 19 * 3 = 0x39.
TEST_F(Debug, MemoryDumpLines) {
    uint8_t bytes[20];
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(i * 3);
    testing::internal::CaptureStdout();
    memoryDump(bytes, 20, 16, dbgDump);   // module off: nothing
    debugMask = debugBit[dbgDump];
    memoryDump(bytes, 20, 16, dbgDump);
    // A length of zero still prints the heading, followed by an empty line and no rows.
    memoryDump(bytes, 0, 16, dbgDump);
    std::string out = testing::internal::GetCapturedStdout();
    char head[64];
    std::snprintf(head, sizeof head, "Memory @ %p: \n", static_cast<void*>(bytes));
    std::string expected = std::string(head) +
                           "\n0000: 0x00 0x03 0x06 0x09 0x0c 0x0f 0x12 0x15 0x18 0x1b 0x1e 0x21 0x24 0x27 0x2a 0x2d "
                           "\n0010: 0x30 0x33 0x36 0x39 \n" +
                           head + "\n";
    EXPECT_EQ(out, expected);
}

TEST_F(UnitTest, LogFileOpensInTheWorkingDirectoryOfTheUnit) {
    testing::internal::CaptureStdout();
    openLogFile();   // logging not asked for: nothing
    logToFile = 1;
    openLogFile();
    debugMask = debugBit[0];
    DBG(0, "hello log\n");
    // Closing comes before the file is read back, since stdio may hold the line in its buffer
    // until then.
    closeLogFile();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\n pellvar.log opened successfully\nClosing log file...\n");
    FILE* f = std::fopen(path("/pellvar.log").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[64] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "hello log\n");
    std::fclose(f);
    logToFile = 0;
    debugMask = 0;
}

// ------------------------------------------------------------- helpers

TEST(Helpers, MinMaxOverMask) {
    struct {
        uint64_t v[8];
        uint8_t mask;
        uint32_t min, max;
    } cases[] = {
        {{7, 3, 3, 9}, 0x0F, 1, 3},
        {{0, 5000000000ull}, 0x02, 1, 1},
        {{4, 4, 4, 4, 4}, 0x1E, 1, 1},        // ties: lowest position
        {{1, 2, 3}, 0x00, 0, 0},              // empty mask
        {{0, 0, 0}, 0x06, 1, 0},              // all zero: no largest found
        {{9, 1, 8, 0, 0, 0, 0, 2}, 0x85, 7, 0},
    };
    for (auto& c : cases) {
        // Starting from 99, which is no valid position, shows that both results are written even
        // when the mask is empty.
        uint32_t mn = 99, mx = 99;
        ulMinMax5(c.v, c.mask, &mn, &mx);
        EXPECT_EQ(mn, c.min);
        EXPECT_EQ(mx, c.max);
    }
    uint8_t small[8] = {5, 2, 9};
    uint32_t mn, mx;
    ucMinMax5(small, 0x07, &mn, &mx);
    EXPECT_EQ(mn, 1u);
    EXPECT_EQ(mx, 2u);
}

TEST(Helpers, Texts) {
    char buf[32];
    EXPECT_STREQ(intToStr(-12, buf, 16), "-12");
    EXPECT_STREQ(ulongToStr(18446744073709551615ull, buf), "18446744073709551615");
    // Characters are swapped in pairs, EM to ME and OD to DO. With an odd length of 9 the last E
    // has no partner and stays in place.
    swabString("EMOD RIVE", buf, 9);
    EXPECT_STREQ(buf, "MEDOR VIE");
    std::strcpy(buf, "  ab  ");
    EXPECT_STREQ(trimTrailingSpaces(buf), "  ab");
    // Works on what the previous call left in buf, so the expected text also shows that the
    // trailing spaces were removed in place.
    EXPECT_STREQ(trimLeadingSpaces(buf), "ab");
}

// The delay is measured on the unit's own clock. It must never be shorter than asked, and may run
// over by less than 10 ms.
TEST_F(UnitTest, DelayMovesTheUnitClock) {
    int64_t before = unit_->nowUs();
    delayUs(250000);
    EXPECT_GE(unit_->nowUs() - before, 250000);
    EXPECT_LT(unit_->nowUs() - before, 260000);
}

// --------------------------------------------------------- screen loop

int visits[kLastScreen + 2];
uint8_t screenTo(uint8_t n) { return n; }
uint8_t s1() { ++visits[1]; return 8; }      // a number no screen has
uint8_t s2() { ++visits[2]; return 20; }     // above 17
uint8_t s5() { ++visits[5]; return 2; }

// runScreen runs one screen and returns the number that screen gives, without checking it; an
// unknown number is turned into screen 1 on the next call. The main stub therefore runs for 20,
// for 8 and for the five numbers of the loop, which makes 7 visits.
TEST(ScreenLoop, UnknownNumbersLeadToMain) {
    ScreenFn saved[kLastScreen + 1];
    std::memcpy(saved, screenTable, sizeof saved);
    std::memset(visits, 0, sizeof visits);
    screenTable[1] = s1;
    screenTable[2] = s2;
    screenTable[5] = s5;
    EXPECT_EQ(runScreen(5), 2);
    EXPECT_EQ(runScreen(2), 20);
    EXPECT_EQ(runScreen(20), 8);
    EXPECT_EQ(runScreen(8), 8);
    for (uint8_t n : {0, 3, 11, 18, 255}) runScreen(n);
    EXPECT_EQ(visits[1], 7);
    EXPECT_EQ(visits[2], 1);
    EXPECT_EQ(visits[5], 1);
    // The stubs must not stay in the global table, where later tests in the same process would run
    // them.
    std::memcpy(screenTable, saved, sizeof saved);
    (void)screenTo;
}

}  // namespace
}  // namespace quendral
