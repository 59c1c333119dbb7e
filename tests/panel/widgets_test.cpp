// Dialogs and widgets: placements in display memory, keys and returns.
#include <map>
#include <set>

#include "panel/bitmaps.h"
#include "panel/widgets.h"
#include "panel_fixture.h"
#include "base/helpers.h"

namespace quendral::testing {
namespace {

// Checks what the widgets draw and what they return, mostly by comparing display memory with the
// bitmaps they are built from. Tests of dialogs hand makeUnit a script of keys, one to a line,
// then call the dialog, which reads the keys until one of them ends it. The widgets share global
// state such as valueRange, busyFrame and minutesLabelShown, so a test sets what it depends on
// before drawing. Some drawing calls need flushScreen before shows() can find their result.
class Widgets : public PanelTest {
protected:
    // Whether display memory shows the bitmap at (x, y), pixel for pixel.
    bool shows(int x, int y, int rows, int width, const uint8_t* bits) const {
        // Rows are padded to whole bytes: 12 dots take 2 bytes and 17 take 3.
        int stride = (width + 7) / 8;
        // Dark dots are compared as well as lit ones, so stray ink inside the rectangle also fails
        // the match.
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < width; ++c)
                if (shownPixel(x + c, y + r) != ((bits[r * stride + c / 8] & (0x80 >> (c % 8))) != 0)) return false;
        return true;
    }
    // A big digit is 14 rows of 2 bytes, 28 in all; index 10 is the blank digit.
    const uint8_t* big(int d) const { return bigDigits + d * 28; }
    // A small digit is 12 rows of a single byte.
    const uint8_t* small(int d) const { return smallDigits + d * 12; }
};

TEST_F(Widgets, BigNumbersAreCentredByTheirDigitCount) {
    // The number is centred in a space of four digits, 48 pixels: one digit starts (48 - 12) / 2 =
    // 18 in, at x = 28. The return value is the column after the last thing drawn, 28 + 12 = 40,
    // and the percent sign adds 17 to it.
    EXPECT_EQ(drawBigNumber(10, 5, 7, 0), 40);
    EXPECT_TRUE(shows(28, 5, 14, 12, big(7)));
    reset_screen(1);
    EXPECT_EQ(drawBigNumber(10, 5, 7, 1), 57);
    EXPECT_TRUE(shows(40, 5, 14, 17, bigPercent));
    reset_screen(1);
    EXPECT_EQ(drawBigNumber(0, 30, 1234, 0), 48);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(shows(i * 12, 30, 14, 12, big(i + 1))) << i;
    reset_screen(1);
    EXPECT_EQ(drawBigNumber(0, 30, 56, 0), 36);
    EXPECT_TRUE(shows(12, 30, 14, 12, big(5)));
    EXPECT_TRUE(shows(24, 30, 14, 12, big(6)));
    drawBigDigit(60, 60, 42);
    EXPECT_TRUE(shows(60, 60, 14, 12, big(10))) << "other values draw the blank digit";
    drawBigDigit(80, 60, kBigPercent);
    EXPECT_TRUE(shows(80, 60, 14, 17, bigPercent));
}

TEST_F(Widgets, ProgressBarAndSmallPercent) {
    drawProgressBar(0, 103, 126, 0);
    // shows() reads display memory, and the bar has to be flushed there first.
    flushScreen();
    EXPECT_TRUE(shows(64, 103, 12, 8, small(0)));
    EXPECT_TRUE(shows(72, 103, 12, 11, smallPercent));
    EXPECT_FALSE(shownPixel(1, 110));

    reset_screen(1);
    drawProgressBar(0, 103, 126, 100);
    flushScreen();
    // The frame's side edges are columns 0 and 126, both inclusive, so column 127 has to stay
    // clear.
    for (int y = 103; y <= 115; ++y) {
        EXPECT_TRUE(fbPixel(0, y));
        EXPECT_TRUE(fbPixel(126, y));
        EXPECT_FALSE(fbPixel(127, y));
    }
    // Digits at 51, 59, 67 and the sign at 75, inverted over the bar.
    EXPECT_FALSE(fbPixel(51 + 3, 104)) << "the 1's top pixel shows light on the dark bar";

    reset_screen(1);
    drawSmallPercent(0, 0, 42);
    flushScreen();
    // Two digits start 4 pixels in and stand 8 apart, which puts the sign at 4 + 2 * 8 = 20.
    EXPECT_TRUE(shows(4, 0, 12, 8, small(4)));
    EXPECT_TRUE(shows(12, 0, 12, 8, small(2)));
    EXPECT_TRUE(shows(20, 0, 12, 11, smallPercent));
}

// Digits stand 11 pixels apart: a digit's blank last columns may be
// overdrawn by its neighbour, so only its first 10 columns are compared.
TEST_F(Widgets, TimeFieldSwitchesItsLabel) {
    // Starts from the opposite state, so the 0 expected below can only come from the call.
    minutesLabelShown = 1;
    // From 60 minutes on the field shows hours and minutes: 125 minutes read 2:05. The digits sit
    // at offsets 0, 11, 26 and 37, with the separator at 22.
    drawTimeField(66, 40, 125, 0);
    EXPECT_EQ(minutesLabelShown, 0);
    EXPECT_TRUE(shows(64, 23, 10, 52, hoursLabel));
    EXPECT_TRUE(shows(66 + 11, 40, 14, 10, big(2)));
    EXPECT_TRUE(shows(66 + 26, 40, 14, 10, big(0))) << "the right pair keeps its leading zero";
    EXPECT_TRUE(shows(66 + 37, 40, 14, 10, big(5)));
    EXPECT_TRUE(shows(66 + 22, 40, 14, 3, timeSeparator));
    EXPECT_FALSE(shownPixel(66 + 4, 45)) << "no left tens digit for 2";

    // Below one hour it shows minutes and seconds, here 59:30, and the label changes with it.
    drawTimeField(66, 40, 59, 30);
    EXPECT_EQ(minutesLabelShown, 1);
    EXPECT_TRUE(shows(64, 23, 10, 52, minutesLabel));
    EXPECT_TRUE(shows(66, 40, 14, 10, big(5)));
    EXPECT_TRUE(shows(66 + 26, 40, 14, 10, big(3)));
}

// No estimate shows the separator alone; more than 99 hours shows 99:59,
// never the hours with their hundreds cut off.
TEST_F(Widgets, TimeFieldWithoutAndBeyondItsDigits) {
    minutesLabelShown = 0;
    drawTimeField(66, 40, kNoTimeEstimate, kNoTimeEstimate);
    EXPECT_EQ(minutesLabelShown, 1);
    EXPECT_TRUE(shows(66 + 22, 40, 14, 3, timeSeparator));
    for (int x : {66, 66 + 11, 66 + 26, 66 + 37}) EXPECT_TRUE(shows(x, 40, 14, 10, big(10))) << x;

    // 11278 minutes are 187 hours and 58 minutes; cut to two digits, the hours would read as a
    // believable 87.
    for (uint32_t minutes : {kLongestTimeEstimate, 187u * 60 + 58, 11278u}) {
        // Wipes the previous round's 99:59, which would otherwise satisfy the checks even if
        // nothing were drawn.
        clearRegion(packRect(60, 20, 127, 60), 1);
        drawTimeField(66, 40, minutes, 41);
        EXPECT_EQ(minutesLabelShown, 0);
        for (auto [x, d] : {std::pair{66, 9}, {66 + 11, 9}, {66 + 26, 5}, {66 + 37, 9}})
            EXPECT_TRUE(shows(x, 40, 14, 10, big(d))) << minutes << " at " << x;
    }
}

TEST_F(Widgets, BusyBoxSavesAndRestoresTheScreen) {
    lcdwrite("the screen below", 0, packRect(2, 1, 127, 111));
    auto before = shown();
    showBusyBox("Powering", "drives\x03");
    // The two parts are joined with one blank, and the trailing control code is kept in both the
    // buffer and the slot.
    EXPECT_STREQ(shortTextBuf, "Powering drives\x03");
    EXPECT_STREQ(textLines[92], "Powering drives\x03");
    EXPECT_TRUE(memoryEqualsFramebuffer());
    EXPECT_NE(shown(), before);
    hideBusyBox();
    EXPECT_EQ(shown(), before);
}

TEST_F(Widgets, MessageShowsItsFirst220CharactersAndReturnsOnAnyKey) {
    std::string text(300, 'x');
    // Puts a blank after every seven letters so that the text can wrap. Character 220 falls inside
    // a word, so the cut is made by count and not at a blank.
    for (size_t i = 7; i < text.size(); i += 8) text[i] = ' ';
    makeUnit(virt::Edition::Scsi1to4, "LEFT\nDOWN\nUP\nHELP");
    EXPECT_EQ(showMessage(text.c_str(), 6), 6);
    EXPECT_EQ(std::string(msgBuf), text.substr(0, 220) + " \x03Press any key to return");
    // All four keys were used up, so LEFT, DOWN and UP did not close the message and HELP did. Had
    // LEFT closed it, three keys would be left.
    EXPECT_EQ(unit->keysLeft(), 0u);
    EXPECT_TRUE(shows(0, 112, 16, 128, messageBar));
    EXPECT_TRUE(shownPixel(0, 0) && shownPixel(127, 112)) << "the frame";

    for (const char* key : {"SELECT", "BACK", "SET", "START"}) {
        makeUnit(virt::Edition::Scsi1to4, key);
        EXPECT_EQ(showMessage("hi", 4), 4) << key;
    }
}

// The answer starts at No, so SELECT alone gives 0. LEFT moves to Yes and RIGHT to No, where a
// second RIGHT changes nothing; BACK, START and HELP are read but neither answer nor move the
// choice.
TEST_F(Widgets, YesNoQuestion) {
    struct Case {
        const char* keys;
        int answer;
    } cases[] = {{"SELECT", 0}, {"LEFT\nSELECT", 1}, {"RIGHT\nRIGHT\nSELECT", 0}, {"BACK\nSTART\nHELP\nLEFT\nSELECT", 1}};
    for (const auto& c : cases) {
        makeUnit(virt::Edition::Scsi1to4, c.keys);
        lcdwrite("screen behind", 0, packRect(2, 1, 127, 111));
        auto before = shown();
        EXPECT_EQ(askYesNo(0, "Erase all targets?"), c.answer) << c.keys;
        EXPECT_EQ(shown(), before) << "the screen comes back";
        EXPECT_EQ(unit->keysLeft(), 0u);
    }
    // The dotted box sits around the chosen word while the question waits.
    makeUnit(virt::Edition::Scsi1to4, "shot a\nLEFT\nshot b\nSELECT");
    std::map<std::string, std::pair<bool, bool>> boxes;   // Yes box, No box corners
    // Called at each "shot" line of the script, while askYesNo is still waiting, because the box
    // is gone once it returns. It must be set after makeUnit, on the unit that will run the
    // script.
    unit->onShot = [&](const std::string& name) { boxes[name] = {shownPixel(17, 114), shownPixel(82, 114)}; };
    EXPECT_EQ(askYesNo(0, "Erase?"), 1);
    EXPECT_EQ(boxes["a"], std::make_pair(false, true));
    EXPECT_EQ(boxes["b"], std::make_pair(true, false));
}

TEST_F(Widgets, ValuePicker) {
    RixSet.frontPercent = 100;
    valueRange.value = &RixSet.frontPercent;
    valueRange.min = 0;
    valueRange.max = 100;
    valueRange.step = 5;
    makeUnit(virt::Edition::Scsi1to4, "UP\nDOWN\nDOWN\nSELECT");
    RixSet.frontPercent = 100;
    // UP at the maximum leaves 100, then two steps down give 95 and 90. SELECT returns the second
    // argument, 13.
    EXPECT_EQ(setValueScreen(kPickFront, 13), 13);
    EXPECT_EQ(RixSet.frontPercent, 90);
    // The picture has 16 bytes a row, so this offset skips to its row 112, the bar at the bottom.
    EXPECT_TRUE(shows(0, 112, 16, 128, pickerPictures + 112 * 16));

    struct Case {
        const char* keys;
        uint8_t start, min, max, step;
        int ret;
        uint8_t value;
    } cases[] = {
        {"DOWN\nSET", 3, 0, 100, 5, 13, 0},
        {"UP\nUP\nSTART", 95, 5, 100, 5, 9, 100},
        {"UP\nBACK", 10, 0, 100, 5, 13, 10},
        {"UP\nUP\nUP\nSELECT", 97, 0, 99, 1, 13, 99},
    };
    // Steps stop at the limits instead of wrapping: 3 - 5 gives 0, where a bare uint8_t would hold
    // 254, and 97 raised three times stops at 99. START keeps the value but returns 9. BACK puts
    // the starting 10 back and still returns 13.
    for (const auto& c : cases) {
        makeUnit(virt::Edition::Scsi1to4, c.keys);
        RixSet.passes = c.start;
        valueRange.value = &RixSet.passes;
        valueRange.min = c.min;
        valueRange.max = c.max;
        valueRange.step = c.step;
        EXPECT_EQ(setValueScreen(kPickPasses, 13), c.ret) << c.keys;
        EXPECT_EQ(RixSet.passes, c.value) << c.keys;
    }
}

TEST_F(Widgets, PickerArrowsFollowTheLimits) {
    valueRange.min = 0;
    valueRange.max = 100;
    // 100 %: three digits from 44 and the sign: end 44+24+12+17 = 97.
    drawValuePicker(100, kPickFront);
    // The arrows lie to the right of the number, so their place moves with its digit count. Here
    // left is 99 and the stem is column 103; one digit ends at 85 and two at 91.
    int left = 97 + 11 - 9;
    EXPECT_FALSE(shownPixel(left + 4, 58)) << "no up arrow at the maximum";
    EXPECT_TRUE(shownPixel(left + 4, 71)) << "down arrow";
    drawValuePicker(0, kPickFront);
    left = 85 + 11 - 9;
    EXPECT_TRUE(shownPixel(left + 4, 58));
    EXPECT_FALSE(shownPixel(left + 4, 71));
    drawValuePicker(50, kPickFront);
    left = 91 + 11 - 9;
    EXPECT_TRUE(shownPixel(left + 4, 58));
    EXPECT_TRUE(shownPixel(left + 4, 71));
}

TEST_F(Widgets, BusyAnimationSteps) {
    busyFrame = 0;
    // Starts the wait now, so the first tick comes too early to step.
    busyTick = getSeconds();
    tickBusyAnimation(0);
    EXPECT_EQ(busyFrame, 0) << "not before more than 2 s";
    plat::sleep(3);
    tickBusyAnimation(0);
    EXPECT_EQ(busyFrame, 1);
    // The picture is that of frame 0 although busyFrame is already 1: the tick draws the current
    // frame and then moves the counter on.
    EXPECT_TRUE(shows(32, 37, 65, 64, busyFrames));
    busyFrame = 15;
    plat::sleep(3);
    tickBusyAnimation(15);
    EXPECT_EQ(busyFrame, 15) << "the step to the sixteenth frame waits longer";
    // Together with the 3 seconds before, 73 have passed since the last step, enough to leave
    // frame 15 and go round to 0.
    plat::sleep(70);
    tickBusyAnimation(15);
    EXPECT_EQ(busyFrame, 0);
    // First and last pictures repeat: 14 distinct among 16 frames.
    std::set<std::vector<uint8_t>> distinct;
    // One frame is 65 rows of 8 bytes, 520 in all. Equal frames fall together in the set.
    for (int f = 0; f < 16; ++f) distinct.insert(std::vector<uint8_t>(busyFrames + f * 520, busyFrames + (f + 1) * 520));
    EXPECT_EQ(distinct.size(), 14u);
}

TEST_F(Widgets, DriveIcons) {
    drawDriveIcons();
    EXPECT_TRUE(shows(0, 46, 27, 32, masterDrivePicture)) << "below the speed field's frame and its label";
    // With 36 columns from x = 91 the icon ends at column 126, one short of the display's edge.
    EXPECT_TRUE(shows(91, 60, 31, 36, targetDrivePicture));
}

}  // namespace
}  // namespace quendral::testing
