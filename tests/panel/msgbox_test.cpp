// Success and error boxes, and the texts of the error numbering.
#include <cstring>
#include <string>

#include "drive/scsi.h"
#include "drive/transport.h"
#include "panel/bitmaps.h"
#include "panel/msgbox.h"
#include "panel/widgets.h"
#include "panel_fixture.h"
#include "base/debug.h"
#include "base/errors.h"

namespace quendral::testing {
namespace {

// Runs the success and error boxes on a virtual unit with scripted keys, then checks the composed
// text, the returned code, the screen and the LEDs. A test sets the fields for the target mask,
// error codes, dropped targets and clone mode, and runError copies them into the globals that
// displayError works from. Every such run starts on a freshly made unit, so a test can call it
// repeatedly in a loop. LED changes are recorded with the unit's own clock, which lets blinking be
// measured in its time. The remaining tests call the text lookups, the drive list builder and the
// success box directly.
class MessageBoxes : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        tgtDriveArray.maxTgts = 4;
    }
    // Run the error box with the given keys; record the LED register over
    // the unit's time.
    uint8_t runError(const char* keys, uint8_t code, const char* text, uint8_t mode, uint8_t ret = 4) {
        // The unit has to be made first: makeUnit resets the drive records and RixSet, which would
        // wipe out the values set below.
        makeUnit(virt::Edition::Scsi1to4, keys);
        tgtDriveArray.maxTgts = 4;
        tgtDriveArray.tgtMask = mask;
        for (int i = 0; i < 4; ++i) tgtDriveArray.tgtDrives[i].errorCode = failed[i];
        master.errorCode = masterFailed;
        droppedTargets = dropped;
        RixSet.CloneMode = cloneMode;
        leds.clear();
        // The handler already installed is kept and called first, so whatever it does with a
        // register write still happens during the recording.
        auto pot = unit->cpld().ledWrite;
        unit->cpld().ledWrite = [this, pot](uint8_t v) {
            pot(v);
            // Only changes are stored, so two neighbouring entries differ and the gap between
            // their times is how long a value was held.
            if (leds.empty() || leds.back().second != v) leds.push_back({unit->nowUs(), v});
        };
        return displayError(code, text, mode, ret);
    }
    // By default targets 1 and 2 take part and target 2 has failed with driver code 121, hence the
    // "TARGET 2 - " in many expected texts.
    uint8_t mask = 0x03;
    uint8_t failed[4] = {0, 121, 0, 0};
    uint8_t masterFailed = 0;
    uint8_t dropped = 0;   // targets that left the operation
    uint8_t cloneMode = cmCLEVER;
    // Time in microseconds and the LED register value written at that time.
    std::vector<std::pair<int64_t, uint8_t>> leds;
};

TEST_F(MessageBoxes, ErrorTextLookups) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "Operation completed successfully.\n"},
        {42, "Unknown error.\n"},
        {110, "Unknown error.\n"},
        {111, "Error 111: Scsi Driver initialization failed.\n"},
        {113, "Error 113: Unable to retreive Aspi driver entry point.\n"},
        {122, "Error 122: Drive had 'Check Condition'.\n"},
        {128, "Error 128: Failed Drive Seek.\n"},
        {129, "Unknown error.\n"},
        {-2, "Unknown error.\n"},
        {100000, "Unknown error.\n"},
    };
    for (const auto& c : cases) EXPECT_STREQ(getErrorText(c.code), c.text) << c.code;
    // The code -1 stands for the driver's last error, so the global is set by hand for these
    // lookups and put back afterwards for later tests.
    uint32_t keep = gScsiDrvrLastError;
    gScsiDrvrLastError = 121;
    EXPECT_STREQ(getErrorText(-1), "Error 121: Unable to write data to target drive.\n");
    gScsiDrvrLastError = 0;
    EXPECT_STREQ(getErrorText(-1), "Operation completed successfully.\n");
    gScsiDrvrLastError = keep;

    // The rows include gaps in the numbering, such as 4, 37 and 79, which have a text of their own
    // instead of a null pointer.
    const std::pair<int, const char*> rows[] = {
        {0, ""}, {1, "Operation aborted by user!"}, {3, "Drives Not Detected!"}, {4, "UNDEFINED ERROR!"},
        {13, "Cannot detect drive. Check connections, jumper settings and try again!"},
        {36, "Drive sector size not supported in this mode!"}, {37, "UNDEFINED ERROR!"},
        {44, "Too many directories on master"}, {60, "Buffer full!"}, {61, "Invalid coordinate values!"},
        {79, "UNDEFINED ERROR!"}, {80, "LINUX ERROR!"}, {89, "LINUX ERROR!"},
        {90, "An unexpected error occurred! Contact technical support for assistance."}};
    for (auto [code, text] : rows) EXPECT_STREQ(errorText(code), text) << code;
    // This also needs a text for every code in the range, as strlen cannot take a null pointer.
    for (int code = kOk; code <= kErrUnexpected; ++code) EXPECT_LT(std::strlen(errorText(code)), 80u) << code;
    // Outside the numbering there is no text; the box reads such a code as
    // the unexpected error, the driver as an unknown one.
    for (int code : {-1, 91, 110, 129}) {
        EXPECT_EQ(errorText(code), nullptr) << code;
        EXPECT_STREQ(errorMessage(code), errorText(kErrUnexpected)) << code;
    }
    for (int code = kErrDriverFirst; code <= kErrDriverLast; ++code) {
        EXPECT_STREQ(errorMessage(code), getErrorText(code)) << code;
        // A position of 0 from rfind means the text begins with its own number, so an entry
        // shifted by one in the table would fail here.
        EXPECT_EQ(std::string(errorText(code)).rfind("Error " + std::to_string(code) + ": ", 0), 0u) << code;
    }
}

// The mode decides where the caller's text goes: 0 puts it before the drive list and error, 1
// after them, and 2 leaves it out. Codes without a text, such as 100 and 200, fall back to the
// unexpected error.
TEST_F(MessageBoxes, ErrorBoxComposesItsText) {
    struct Case {
        uint8_t code;
        const char* text;
        uint8_t mode;
        const char* want;
    } cases[] = {
        {22, "", 0, "TARGET 2 - Failed drive read!"},
        {22, "Copying partition 2.", 0, "Copying partition 2. TARGET 2 - Failed drive read!"},
        {22, "Copying partition 2.", 1, "TARGET 2 - Failed drive read! Copying partition 2."},
        {22, "Copying partition 2.", 2, "TARGET 2 - Failed drive read!"},
        {200, "", 0, "TARGET 2 - An unexpected error occurred! Contact technical support for assistance."},
        {100, "", 0, "TARGET 2 - An unexpected error occurred! Contact technical support for assistance."},
        {111, "", 0, "TARGET 2 - Error 111: Scsi Driver initialization failed.\n"},
        {128, "", 0, "TARGET 2 - Error 128: Failed Drive Seek.\n"},
        {3, "", 0, "TARGET 2 - Drives Not Detected!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runError("SELECT", c.code, c.text, c.mode), 4);
        EXPECT_STREQ(msgBuf, c.want) << int(c.code) << " mode " << int(c.mode);
    }
    // What the display shows: the text's first line, the Done bar, the frame.
    EXPECT_EQ(std::string(textLines[0]).rfind("TARGET 2 - ", 0), 0u);
    // The bar's bitmap starts at row 112 with 16 bytes a row, so screen row 114 is compared from
    // doneBar[32]. Its top two rows are left out of the comparison.
    for (int y = 114; y < 128; ++y)
        for (int x = 0; x < 128; ++x) ASSERT_EQ(shownPixel(x, y), (doneBar[(y - 112) * 16 + x / 8] & (0x80 >> (x % 8))) != 0);
    EXPECT_TRUE(shownPixel(0, 50) && shownPixel(127, 50));

    // A long caller text is cut to 410 characters; nothing overflows.
    std::string longText(1000, 'a');
    runError("SELECT", 22, longText.c_str(), 0);
    // The cut applies to the caller's text alone; the drive list and the error text follow it
    // whole.
    EXPECT_EQ(std::string(msgBuf), std::string(410, 'a') + " TARGET 2 - Failed drive read!");
}

// A target that left the operation (out of tgtMask, with its code) is
// named with the failed ones; an absent target with a bring-up code is not.
TEST_F(MessageBoxes, ErrorBoxNamesTargetsThatLeftTheOperation) {
    mask = 0x02;                        // target 1 left, target 2 copied, target 3 absent
    failed[0] = kErrDataDoesNotFit;
    failed[1] = 0;
    failed[2] = kErrDriveNotDetected;
    // Bit 0 is target 1, which gets named although tgtMask no longer holds it. Target 3 is in
    // neither mask, so its code is passed over.
    dropped = 0x01;
    runError("SELECT", kErrDataDoesNotFit, "", 0);
    EXPECT_STREQ(msgBuf, "TARGET 1 - Cannot fit data to target drive!");
    EXPECT_EQ(droppedTargets, 0) << "cleared with the drives' status";
}

TEST_F(MessageBoxes, AbortInEraseModeNamesAndBlinksAllTargets) {
    // With no error code on any target, the names can come only from the mask: 0x03 gives targets
    // 1 and 2.
    failed[1] = 0;
    cloneMode = cmERASE;
    // The wait before the key keeps the box open long enough for the LEDs to go on and off again.
    runError("wait 8\nBACK", kErrAborted, "", 0);
    EXPECT_STREQ(msgBuf, "TARGET 1, TARGET 2 - Operation aborted by user!");
    bool bothOn = false, bothOff = false;
    for (auto [t, v] : leds) {
        // On this edition target 1 is LED 0x04 and target 2 is 0x10, together 0x14. The dark state
        // counts only once both have been lit, so LEDs that were dark from the start prove
        // nothing.
        if ((v & 0x14) == 0x14) bothOn = true;
        if ((v & 0x14) == 0 && bothOn) bothOff = true;
    }
    EXPECT_TRUE(bothOn);
    EXPECT_TRUE(bothOff);
}

TEST_F(MessageBoxes, FailedTargetBlinksLongThenFiveShort) {
    runError("wait 30\nSELECT", 22, "", 0);
    // Target 2 is LED 0x10 on this edition: phases of lit and dark.
    std::vector<std::pair<int64_t, bool>> phases;
    // Writes that change only other LEDs are merged, leaving phases that alternate between lit and
    // dark for target 2.
    for (auto [t, v] : leds) {
        bool on = v & 0x10;
        if (phases.empty() || phases.back().second != on) phases.push_back({t, on});
    }
    ASSERT_GE(phases.size(), 8u);
    size_t i = 0;
    while (i < phases.size() && !phases[i].second) ++i;   // to the first lit phase
    // A phase ends where the next begins, so measuring the seven phases from i to i + 6 needs the
    // start of phase i + 7 as well.
    ASSERT_LT(i + 7, phases.size());
    auto length = [&](size_t k) { return phases[k + 1].first - phases[k].first; };
    EXPECT_GE(length(i), 4000000) << "long lit phase";
    // The five short phases are dark, lit, dark, lit, dark: odd k is dark and even k lit.
    for (size_t k = 1; k <= 5; ++k) {
        EXPECT_EQ(phases[i + k].second, k % 2 == 0);
        EXPECT_GE(length(i + k), 1000000);
        EXPECT_LT(length(i + k), 3000000);
    }
    EXPECT_TRUE(phases[i + 6].second) << "then lit again";
    EXPECT_GE(length(i + 6), 4000000);
}

TEST_F(MessageBoxes, ErrorBoxReturnsAndClearsTheDrives) {
    // SELECT and BACK give back the caller's ret, here runError's default of 4, while SET and
    // START have results of their own. The last script shows that the other keys leave the box
    // open until START arrives.
    const std::pair<const char*, int> keys[] = {{"SELECT", 4}, {"BACK", 4}, {"SET", 13}, {"START", 9},
                                                {"LEFT\nRIGHT\nHELP\nUP\nDOWN\nSTART", 9}};
    for (auto [k, want] : keys) {
        // A code on the master as well as on target 2 lets the checks below see both being
        // cleared.
        masterFailed = 12;
        EXPECT_EQ(runError(k, 22, "", 0), want) << k;
        EXPECT_EQ(tgtDriveArray.tgtDrives[1].errorCode, 0);
        EXPECT_EQ(master.errorCode, 0);
        EXPECT_EQ(unit->cpld().ledRegister() & 0x3F, 0) << "LEDs off";
        // No key may be left over, or the next screen would take it as its own.
        EXPECT_EQ(unit->keysLeft(), 0u) << k;
    }
    masterFailed = 12;
    failed[1] = 0;
    runError("SELECT", 22, "", 0);
    EXPECT_STREQ(msgBuf, "MASTER - Failed drive read!") << "a failed master is named alone";
}

TEST_F(MessageBoxes, SuccessBoxCutsLongTexts) {
    std::string text(600, 'y');
    uint32_t keepMask = debugMask;
    debugMask = debugBit[dbgGeneral];
    ::testing::internal::CaptureStdout();
    // The complaint about the length goes to stdout under the general debug bit, so the bit is set
    // and the capture started before this call.
    displaySuccess(text.c_str());
    std::string out = ::testing::internal::GetCapturedStdout();
    debugMask = keepMask;
    // The count includes the terminator: 600 characters make 601 bytes. After the cut, 549
    // characters and the terminator take up 550.
    EXPECT_NE(out.find("displaySuccess: text is too long (601 bytes). Truncated."), std::string::npos) << out;
    EXPECT_EQ(std::strlen(msgBuf), 549u);
    // A short text straight after the long one must replace it completely in the first line.
    displaySuccess("All done.");
    EXPECT_STREQ(textLines[0], "All done.");
    EXPECT_TRUE(memoryEqualsFramebuffer());
    EXPECT_TRUE(shownPixel(0, 0) && shownPixel(127, 112));
}

TEST_F(MessageBoxes, DriveList) {
    char buf[200];
    tgtDriveArray.maxTgts = 4;
    const struct {
        bool master;
        uint8_t mask;
        const char* want;
    } cases[] = {
        {true, 0, "MASTER - "},
        {false, 0, ""},
        {true, 0x0D, "MASTER, TARGET 1, TARGET 3, TARGET 4 - "},
        {false, 0x0D, "TARGET 1, TARGET 3, TARGET 4 - "},
        {false, 0x10, ""},   // positions beyond maxTgts are not named
    };
    // Mask 0x0D has bits 0, 2 and 3 set, which are targets 1, 3 and 4. Without any drive the
    // buffer becomes an empty string, with no separator in it.
    for (const auto& c : cases) {
        buildDriveList(c.master, c.mask, buf);
        EXPECT_STREQ(buf, c.want) << int(c.mask);
    }
}

// The box names the drives a failure belongs to, with the text of what
// happened to them, and blinks only the targets among them.
TEST_F(MessageBoxes, ErrorBoxNamesOnlyTheDrivesAtFault) {
    const std::string notDetected = errorText(kErrDriveNotDetected);
    // A drive's recorded code takes precedence over the code passed in: two targets with 121 are
    // reported as write failures even when the call says not detected. Without a record, the
    // passed code selects both the text and the drives it concerns. Targets outside both masks
    // with code 13 are absent and stay unnamed, unless there is no target at all; then all four
    // are listed.
    const struct Case {
        const char* name;
        uint8_t code, mask, dropped, masterCode;
        uint8_t failed[4];
        std::string want;
        uint8_t blinking;   // the targets whose LEDs blink
    } cases[] = {
        {"no master, target 1 good", kErrDriveNotDetected, 0x01, 0, kErrDriveNotDetected, {0, 13, 13, 13},
         "MASTER - " + notDetected, 0},
        {"master, no target", kErrDriveNotDetected, 0, 0, 0, {13, 13, 13, 13},
         "TARGET 1, TARGET 2, TARGET 3, TARGET 4 - " + notDetected, 0x0F},
        {"every target's writes failed", kErrDriveNotDetected, 0, 0x03, 0, {121, 121, 13, 13},
         "TARGET 1, TARGET 2 - Error 121: Unable to write data to target drive.\n", 0x03},
        {"the last target's write failed", kErrWriteFailed, 0, 0x03, 0, {121, 121, 13, 13},
         "TARGET 1, TARGET 2 - Error 121: Unable to write data to target drive.\n", 0x03},
        {"target too small, no record", kErrDataDoesNotFit, 0x01, 0, 0, {0, 13, 13, 13},
         "TARGET 1 - Cannot fit data to target drive!", 0x01},
        {"master read, no record", kErrMasterRead, 0x03, 0, 0, {0, 0, 13, 13}, "MASTER - Failed drive read!", 0},
        {"nobody's fault", 31, 0x03, 0, 0, {0, 0, 13, 13}, "No partitions selected!", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mask = c.mask;
        dropped = c.dropped;
        masterFailed = c.masterCode;
        std::memcpy(failed, c.failed, sizeof failed);
        runError("wait 8\nSELECT", c.code, "", 0);
        EXPECT_EQ(std::string(msgBuf), c.want);
        uint8_t seen = 0;
        // All register values are combined, so a target that lit up even once counts. Targets not
        // at fault therefore have to stay dark for the whole time the box is open.
        for (auto [t, v] : leds) seen |= v;
        // SCSI 1-4's LEDs of targets 1 to 4.
        const uint8_t led[4] = {0x04, 0x10, 0x08, 0x20};
        uint8_t want = 0;
        // For example, blinking 0x03 means targets 1 and 2 and gives 0x04 | 0x10 = 0x14.
        for (int k = 0; k < 4; ++k)
            if (c.blinking & (1 << k)) want |= led[k];
        // The mask 0x3C keeps the four target LEDs and drops the two lowest bits, which belong to
        // the masters.
        EXPECT_EQ(seen & 0x3C, want);
    }
}

}  // namespace
}  // namespace quendral::testing
