// The clone-mode, settings and clone-now screens on the virtual unit: keys
// in, the settings record and file, what the LCD shows, the next screen.
#include <gtest/gtest.h>

#include "discovery/platform_select.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clone/operation.h"
#include "drive/bringup.h"
#include "drive/commands.h"
#include "drive/transport.h"
#include "drive/scsi_fixture.h"
#include "panel/help.h"
#include "panel/keypad.h"
#include "panel/widgets.h"
#include "panel/panel_fixture.h"
#include "screens/clone_now.h"
#include "screens/mode_screens.h"
#include "screens/screens.h"

namespace quendral {
namespace {

// Fixture for the three screens that share the RixSet record. The tests set its fields and the
// remembered menu positions, queue keys, run a screen and check the record, the saved file and the
// pixels. The unit has no drive, so an operation that really starts shows itself by its error box.
class Screens : public testing::PanelTest {
protected:
    // What the error box of an operation says in this unit, which has no drive.
    static constexpr const char* kNoDriveText = "Failed to initialize drives!";
    // What an operation needs of the start-up: the platform's commands and
    // the SCSI request buffer.
    void prepareOperations() {
        selectPlatform();
        scsiBuffer = test::lowRequestBuffer();
        hostAdapterCount = 1;
        turDelaySeconds = 30;
    }
    void SetUp() override {
        PanelTest::SetUp();
        // Any value but 0 would do: starting an operation is expected to set the page back to 0.
        statusPage = 5;
        RixSet.frontPercent = 100;
        RixSet.passes = 1;
        // Not 0, because the settings screen fills in a speed of 0 in some modes; the scan case
        // below sets 0 on purpose.
        RixSet.transferSpeed = 3;
    }
    // Keys are added behind those still waiting, so a script may be queued in several calls, and a
    // key left over from one screen is read by the next.
    void keys(const std::string& text) {
        std::vector<virt::KeyPress> k;
        std::string err;
        ASSERT_TRUE(virt::parseKeys(text, k, err)) << err;
        unit->queueKeys(k);
    }
    std::filesystem::path settingsFile() const { return dir / "quendral/settings.bin"; }
    // A missing file also reads as an empty string, so tests that expect no file ask the file
    // system instead.
    std::string settingsBytes() const {
        std::ifstream in(settingsFile(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // An outline box is shown when its four corners are dark on the LCD.
    bool boxShown(int x0, int y0, int x1, int y1) const {
        // Besides the corners, the middles of the top and left edges must be dark, so that a few
        // stray dots in the corners do not pass for a box.
        return shownPixel(x0, y0) && shownPixel(x1, y0) && shownPixel(x0, y1) && shownPixel(x1, y1) &&
               shownPixel((x0 + x1) / 2, y0) && shownPixel(x0, (y0 + y1) / 2);
    }
    // The LCD in a rectangle equals what drawing `paint` on a clean
    // framebuffer gives there.
    template <typename Paint>
    bool regionShows(int x0, int y0, int x1, int y1, Paint paint) {
        // The picture wanted is painted into the shared framebuffer, which is saved and restored
        // around it. The paint function must not send anything to the LCD, or the display would be
        // compared with itself. All pixels are visited, but just the first difference is reported,
        // with its position.
        std::array<uint8_t, 2048> before;
        std::memcpy(before.data(), framebuffer, 2048);
        std::memset(framebuffer, 0, 2048);
        paint();
        bool same = true;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                if (fbPixel(x, y) != shownPixel(x, y)) {
                    if (same) ADD_FAILURE() << "first difference at " << x << "," << y << " lcd " << shownPixel(x, y);
                    same = false;
                }
        std::memcpy(framebuffer, before.data(), 2048);
        return same;
    }
    // Both corners belong to the rectangle, as in regionShows.
    bool regionBlank(int x0, int y0, int x1, int y1) const {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                if (shownPixel(x, y)) return false;
        return true;
    }
};

// ------------------------------------------------------------ clone mode

TEST_F(Screens, CloneModeFirstVisitAndMovesWithinTheCloneTab) {
    // Item 0 is the tab header. The keys move down two items and up one, which ends on item 1, and
    // the boxes of the places left behind must be gone.
    keys("DOWN,DOWN,UP");
    keys("BACK");
    EXPECT_EQ(setCloneModeScreen(), 13);
    EXPECT_EQ(CloneTab, CLONE_TAB);
    EXPECT_EQ(activeItem[12], 1);   // Selective, then UP to Clever
    EXPECT_TRUE(boxShown(7, 20, 50, 61));
    EXPECT_FALSE(boxShown(36, 62, 90, 109));
    EXPECT_FALSE(boxShown(6, 3, 39, 15));
    EXPECT_EQ(RixSet.CloneMode, cmCLEVER);   // BACK keeps the mode
}

TEST_F(Screens, CloneModeTabsAcrossAndBackShowTheStoredOnErrorIcon) {
    RixSet.OnError = 1;
    // Two RIGHTs pass over the middle tab. Items are numbered across the tabs: 7 is the header of
    // the last one, as 0 is the header of the first.
    keys("RIGHT,RIGHT,BACK");
    EXPECT_EQ(setCloneModeScreen(), 13);
    EXPECT_EQ(CloneTab, DIAGS_TAB);
    EXPECT_EQ(activeItem[12], 7);
    EXPECT_TRUE(boxShown(92, 3, 119, 15));
    EXPECT_FALSE(boxShown(48, 3, 81, 15));
    EXPECT_TRUE(regionShows(72, 23, 117, 59, [] { drawCaptionedIcon(72, 23, 37, 46, "Skip", "On Error"); }));

    // The next visit opens on the tab left last.
    keys("LEFT,LEFT,SET");
    EXPECT_EQ(setCloneModeScreen(), 13);
    EXPECT_EQ(CloneTab, CLONE_TAB);
    EXPECT_EQ(activeItem[12], 0);
    EXPECT_TRUE(boxShown(6, 3, 39, 15));
    EXPECT_TRUE(memoryEqualsFramebuffer());
}

TEST_F(Screens, CloneModeSelectAndStartByItem) {
    // SELECT stores the item's mode and goes to the settings (13), except that Selective goes on
    // to 14. START stores the mode and goes straight to the clone screen (9).
    struct Case {
        const char* keys;
        uint8_t mode;
        uint8_t next;
    } cases[] = {
        {"DOWN,SELECT", cmCLEVER, 13},          {"DOWN,RIGHT,START", cmMIRROR, 9},
        {"DOWN,DOWN,SELECT", cmSELECTIVE, 14},  {"DOWN,DOWN,START", cmSELECTIVE, 9},
        {"RIGHT,DOWN,SELECT", cmMASTERMANAGER, 13}, {"RIGHT,RIGHT,DOWN,DOWN,SELECT", cmERASE, 13},
        {"RIGHT,RIGHT,DOWN,DOWN,START", cmERASE, 9}, {"START", 6, 9},   // a header: mode kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // The tab and the item are remembered between visits, so each case has to put both back
        // before its keys make sense. CloneMode starts at 6, which the last case expects to find
        // unchanged.
        CloneTab = CLONE_TAB;
        activeItem[12] = 0;
        RixSet.CloneMode = 6;
        RixSet.frontPercent = 30;
        keys(c.keys);
        EXPECT_EQ(setCloneModeScreen(), c.next);
        EXPECT_EQ(RixSet.CloneMode, c.mode);
        EXPECT_EQ(RixSet.frontPercent, 30);   // no picker on START
        EXPECT_EQ(unit->keysLeft(), 0u);
    }
}

TEST_F(Screens, CloneModeMirrorPercentagePickers) {
    // The percentages move in steps of 5, and front and rear together may not exceed 100. With
    // front 60 a rear of 70 is first cut to 100 - 60 = 40, and DOWN then makes it 35. At front 100
    // nothing is left, so the rear becomes 0 without being asked for.
    struct Case {
        uint8_t front, rear;
        const char* pickerKeys;
        uint8_t wantFront, wantRear;
    } cases[] = {
        {95, 30, "UP,SELECT", 100, 0},              // front 100: no rear picker
        {60, 70, "SELECT,DOWN,SELECT", 60, 35},     // rear lowered to 40 first
        {5, 0, "DOWN,SELECT,UP,SELECT", 0, 5},      // front 0: rear from 5
        {0, 100, "SELECT,UP,SELECT", 0, 100},       // rear at most 100
        {50, 50, "SELECT,UP,BACK", 50, 50},         // BACK keeps the rear
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pickerKeys);
        CloneTab = CLONE_TAB;
        activeItem[12] = 2;
        RixSet.frontPercent = c.front;
        RixSet.rearPercent = c.rear;
        // The leading SELECT chooses Mirror and opens the front picker; the keys after it belong
        // to the pickers.
        keys(std::string("SELECT,") + c.pickerKeys);
        EXPECT_EQ(setCloneModeScreen(), 13);
        EXPECT_EQ(RixSet.CloneMode, cmMIRROR);
        EXPECT_EQ(RixSet.frontPercent, c.wantFront);
        EXPECT_EQ(RixSet.rearPercent, c.wantRear);
        EXPECT_EQ(unit->keysLeft(), 0u);
    }
}

TEST_F(Screens, CloneModeOnErrorAlternatesAbortAndSkip) {
    CloneTab = DIAGS_TAB;
    activeItem[12] = 10;
    // SELECT does not step through all the values: 3 becomes 0, and the next SELECT makes it 1. It
    // changes the item in place, so the screen stays open and reads the following key.
    RixSet.OnError = 3;   // Recover from the file
    keys("SELECT");
    keys("HELP");
    EXPECT_EQ(setCloneModeScreen(), 17);
    EXPECT_EQ(RixSet.OnError, 0);
    EXPECT_EQ(helpTopic, 32);
    EXPECT_TRUE(regionShows(72, 23, 117, 59, [] { drawCaptionedIcon(72, 23, 37, 46, "Abort", "On Error"); }));
    // The tab and the item were kept when HELP left the screen, so this SELECT acts on the same
    // item.
    keys("SELECT,BACK");
    EXPECT_EQ(setCloneModeScreen(), 13);
    EXPECT_EQ(RixSet.OnError, 1);
}

// Goes through runScreen instead of calling the function, which also checks that 12 leads to this
// screen and that 17, the help, returns to the number in helpReturn.
TEST_F(Screens, CloneModeHelpOnMasterManagerAndBackFromHelp) {
    keys("RIGHT,DOWN,HELP");
    EXPECT_EQ(runScreen(12), 17);
    EXPECT_EQ(helpTopic, 17);
    EXPECT_EQ(helpReturn, 12);
    keys("BACK");
    EXPECT_EQ(runScreen(17), 12);
}

// ------------------------------------------------------------ settings

TEST_F(Screens, SettingsTranslationCyclesThroughEightWithItsChsLabel) {
    RixSet.CloneMode = cmCLEVER;
    RixSet.LBAMode = 3;
    // Eight SELECTs go from 3 up to 7, then through 0 and back to 3. SET is read but does nothing
    // on this screen.
    keys("DOWN,RIGHT,SELECT,SELECT,SELECT,SELECT,SELECT,SELECT,SELECT,SELECT,SET,BACK");
    EXPECT_EQ(setSettingsScreen(), 1);   // SET did not leave
    EXPECT_EQ(RixSet.LBAMode, 3);
    EXPECT_EQ(activeItem[13], 2);
    EXPECT_TRUE(boxShown(75, 110, 108, 124));
    EXPECT_FALSE(boxShown(18, 110, 51, 124));

    // A null text means that the label's place must be blank. Modes 4 and 6 share one label, and 5
    // and 7 the other.
    struct Label {
        uint8_t lba;
        const char* text;
    } labels[] = {{0, nullptr}, {3, nullptr}, {4, "CHS-1"}, {5, "CHS-2"}, {6, "CHS-1"}, {7, "CHS-2"}};
    for (const Label& l : labels) {
        SCOPED_TRACE(l.lba);
        RixSet.LBAMode = l.lba;
        keys("BACK");
        EXPECT_EQ(setSettingsScreen(), 1);
        if (l.text)
            EXPECT_TRUE(regionShows(77, 112, 107, 123, [&] { writeLabel(l.text, packRect(77, 112, 107, 123), 0); }));
        else
            EXPECT_TRUE(regionBlank(77, 112, 107, 123));
    }
}

TEST_F(Screens, SettingsHighlightMovesByMode) {
    // Which items can be reached depends on the mode. Item 0 is the mode itself and 1 its own
    // option. Clever and Selective add item 2, Erase adds item 3 and skips 2, while Mirror and
    // Master Manager have no neighbour, so RIGHT stays on 1.
    struct Case {
        uint8_t mode;
        const char* keys;
        uint8_t item;
    } cases[] = {
        {cmCLEVER, "DOWN,RIGHT", 2},     {cmSELECTIVE, "DOWN,RIGHT,LEFT", 1}, {cmMIRROR, "DOWN,RIGHT", 1},
        {cmMASTERMANAGER, "DOWN,RIGHT,RIGHT", 1}, {cmERASE, "DOWN,RIGHT", 3}, {cmERASE, "DOWN,RIGHT,LEFT", 1},
        {cmCLEVER, "DOWN,RIGHT,UP", 0},  {cmSCAN, "DOWN", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        RixSet.CloneMode = c.mode;
        // The item is remembered between visits, so each case starts again from the mode item.
        activeItem[13] = 0;
        keys(std::string(c.keys) + ",BACK");
        EXPECT_EQ(setSettingsScreen(), 1);
        EXPECT_EQ(activeItem[13], c.item);
    }
}

TEST_F(Screens, SettingsSelectChangesTheOptionAndBackSavesTheFile) {
    RixSet.CloneMode = cmERASE;
    // Three SELECTs over four values: 2, 3, 0 and then 1.
    RixSet.fillValue = 2;
    keys("DOWN,RIGHT,SELECT,SELECT,SELECT");
    keys("BACK");
    EXPECT_EQ(setSettingsScreen(), 1);
    EXPECT_EQ(RixSet.fillValue, 1);   // F6, Rand, 00, FF
    EXPECT_TRUE(boxShown(87, 110, 121, 124));
    EXPECT_TRUE(regionShows(89, 78, 127, 109, [] { drawCaptionedIcon(89, 78, 32, 35, "FF", "Value"); }));
    // The file is the start of the record as it lies in memory, 16 bytes long, and is compared
    // with the record after the visit.
    EXPECT_EQ(settingsBytes(), std::string(reinterpret_cast<const char*>(&RixSet), 16));
    EXPECT_EQ(RixSet.transferSpeed, 3);

    RixSet.CloneMode = cmMIRROR;
    RixSet.verify = 1;
    RixSet.transferSpeed = 0;
    activeItem[13] = 1;
    // START on the screen itself saves the file too, before it leads to the clone screen.
    keys("SELECT,START");
    EXPECT_EQ(setSettingsScreen(), 9);
    EXPECT_EQ(RixSet.verify, 2);
    EXPECT_EQ(settingsBytes(), std::string(reinterpret_cast<const char*>(&RixSet), 16));

    RixSet.CloneMode = cmSCAN;
    // A speed of 0 is replaced by 1 here, whereas the 3 in the erase case above came through
    // unchanged.
    RixSet.transferSpeed = 0;
    activeItem[13] = 1;
    keys("SELECT,BACK");
    EXPECT_EQ(setSettingsScreen(), 1);
    EXPECT_EQ(RixSet.scanSpeed, 1);
    EXPECT_EQ(RixSet.transferSpeed, 1);   // modes 3 and above
    EXPECT_EQ(SetupChanged, 1);
}

TEST_F(Screens, SettingsPassesPickerStartLeavesTheFileUnwritten) {
    RixSet.CloneMode = cmERASE;
    RixSet.passes = 9;
    activeItem[13] = 1;
    // START inside the picker stores the number, 9 + 2 = 11, and leaves for the clone screen
    // without writing the file, unlike START on the settings screen.
    keys("SELECT,UP,UP,START");
    EXPECT_EQ(setSettingsScreen(), 9);
    EXPECT_EQ(RixSet.passes, 11);
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));

    // A new visit shows the stored 11 as two separate digits at x 10 and 23.
    keys("BACK");
    EXPECT_EQ(setSettingsScreen(), 1);
    EXPECT_TRUE(regionShows(6, 78, 50, 109, [] {
        drawCaptionedIcon(6, 78, 32, 45, "", "Passes");
        drawSmallDigit(10, 87, 1);
        drawSmallDigit(23, 87, 1);
    }));

    keys("SELECT,DOWN,BACK");   // BACK in the picker: not stored, screen 13
    EXPECT_EQ(setSettingsScreen(), 13);
    EXPECT_EQ(RixSet.passes, 11);
}

TEST_F(Screens, SettingsHelpTopicsAndModeItemOpensTheCloneModeScreen) {
    // For item 1 the help topic follows the clone mode, as the option shown there differs: 19 for
    // Mirror, 21 for Erase and 22 for Scan.
    struct Case {
        uint8_t mode, item, topic;
    } cases[] = {{cmCLEVER, 0, 10}, {cmMIRROR, 1, 19}, {cmERASE, 1, 21}, {cmSCAN, 1, 22}, {cmSELECTIVE, 2, 20}, {cmERASE, 3, 34}};
    for (const Case& c : cases) {
        RixSet.CloneMode = c.mode;
        activeItem[13] = c.item;
        keys("HELP");
        EXPECT_EQ(setSettingsScreen(), 17);
        EXPECT_EQ(helpTopic, c.topic);
        EXPECT_EQ(helpReturn, 13);
    }
    RixSet.CloneMode = cmCLEVER;
    activeItem[13] = 0;
    // SELECT on the mode item runs the clone-mode screen within the same call. Its keys choose
    // Mirror, and the 9 from START is handed back through the settings screen, with no file
    // written.
    keys("SELECT,DOWN,RIGHT,START");
    EXPECT_EQ(setSettingsScreen(), 9);
    EXPECT_EQ(RixSet.CloneMode, cmMIRROR);
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
}

// Mode, translation, fill value and item are all far beyond what the keys can produce. The first
// visit has to survive a move and a SELECT with them and still leave on BACK; the second has a
// known mode again and must move as usual.
TEST_F(Screens, SettingsWithValuesNoScreenProducesStayInBounds) {
    RixSet.CloneMode = 200;
    RixSet.LBAMode = 200;
    RixSet.fillValue = 200;
    activeItem[13] = 77;
    keys("DOWN,RIGHT,SELECT,BACK");
    EXPECT_EQ(setSettingsScreen(), 1);
    RixSet.CloneMode = cmERASE;
    activeItem[13] = 0;
    keys("DOWN,RIGHT,BACK");
    EXPECT_EQ(setSettingsScreen(), 1);
    EXPECT_EQ(activeItem[13], 3);
}

// ------------------------------------------------------------ clone now

TEST_F(Screens, CloneNowStatusLines) {
    // The columns are the fields of the record, and text is the whole line expected. Clever with
    // lba 3 and onError 1 is built from "Clever ", "LARGE 8.5" and " (Skip)". Erase shows its
    // passes and leaves out verify and the error choice. Numbers without a name become "?", among
    // them the scan speed 99 that the auto-repeat gesture sets.
    struct Case {
        uint8_t mode, verify, lba, onError, front, passes, scan;
        const char* text;
    } cases[] = {
        {cmCLEVER, 0, 0, 0, 0, 0, 0, "Clever LBA"},
        {cmCLEVER, 2, 0, 0, 0, 0, 0, "Clever+V LBA"},
        {cmCLEVER, 1, 0, 0, 0, 0, 0, "CleverLBA"},
        {cmCLEVER, 0, 3, 1, 0, 0, 0, "Clever LARGE 8.5 (Skip)"},
        {cmMIRROR, 0, 0, 0, 100, 0, 0, "100 %  Mirror"},
        {cmMIRROR, 2, 0, 0, 80, 0, 0, "80 %+V  Mirror"},
        {cmMIRROR, 2, 0, 0, 100, 0, 0, "100 %+V  Mirror"},
        {cmSELECTIVE, 0, 0, 1, 0, 0, 0, "Select LBA (Skip)"},
        {cmMASTERMANAGER, 0, 0, 0, 0, 0, 0, "Master Mgr "},
        {cmMASTERMANAGER, 0, 0, 1, 0, 0, 0, "Master Mgr  (Skip)"},
        {cmERASE, 2, 0, 1, 0, 3, 0, "ScrubPass 3 passes"},
        {cmERASE, 0, 0, 0, 0, 0, 0, "ScrubPass 0 passes"},
        {cmSCAN, 0, 0, 0, 0, 0, 1, "THOROUGH Scan "},
        {cmSCAN, 0, 0, 0, 0, 0, 99, "? Scan "},
        {cmCLEVER, 0, 99, 9, 0, 0, 0, "Clever ? (?)"},
        {77, 0, 0, 0, 0, 0, 0, "? "},
    };
    for (const Case& c : cases) {
        // Fields that are not assigned below stay 0, so no case depends on the one before it. The
        // function returns the length without the closing null.
        RixSetRecord set{};
        set.CloneMode = c.mode;
        set.verify = c.verify;
        set.LBAMode = c.lba;
        set.OnError = c.onError;
        set.frontPercent = c.front;
        set.passes = c.passes;
        set.scanSpeed = c.scan;
        char out[100];
        EXPECT_EQ(buildCloneStatusLine(set, out, sizeof out), std::strlen(c.text));
        EXPECT_STREQ(out, c.text);
    }
}

TEST_F(Screens, CloneNowPromptShowsTheStatusLineWhereItsLengthPutsIt) {
    // Characters are 6 pixels wide. "Clever LBA" has 10 and is centred: (120 - 60) / 2 + 8 = 38.
    // The longer line has 23, or 138 pixels, which is more than 120, so it starts at the left
    // margin of 2.
    struct Case {
        uint8_t lba, onError;
        int left;
    } cases[] = {{0, 0, ((120 - 6 * 10) >> 1) + 8}, {3, 1, 2}};   // "Clever LBA", "Clever LARGE 8.5 (Skip)"
    for (const Case& c : cases) {
        RixSet.LBAMode = c.lba;
        RixSet.OnError = c.onError;
        // Lit beforehand, so that the 0 checked at the end shows that the prompt turned the lights
        // off.
        ledByte = 0x0F;
        // The BACK of the case before leaves the flag set, and without this reset the screen would
        // start an operation instead of showing its prompt.
        secondPass = 0;
        keys("BACK");
        EXPECT_EQ(setCloneNowScreen(), 1);
        char text[100];
        buildCloneStatusLine(RixSet, text, sizeof text);
        EXPECT_TRUE(regionShows(0, 104, 127, 113, [&] { writeLabel(text, packRect(c.left, 104, 125, 113), 0); }));
        EXPECT_TRUE(regionShows(0, 117, 127, 127, [] { writeLabel("Hit Start/Stop to begin\x03", packRect(0, 117, 127, 127), 0); }));
        EXPECT_EQ(ledByte, 0);
    }
}

// The flag secondPass makes arrivals alternate: at 0 the screen asks and sets it to 1, at 1 it
// starts at once and clears it. The five arrivals here ask, start, ask, start and ask.
TEST_F(Screens, CloneNowAsksOnceThenStartsAtTheNextArrival) {
    prepareOperations();
    // First arrival asks; START runs the operation, which finds no drive in
    // this unit: its error box is left with BACK.
    keys("START,BACK");
    EXPECT_EQ(runScreen(9), 1);
    EXPECT_EQ(unit->keysLeft(), 0u);
    EXPECT_NE(std::string(msgBuf).find(kNoDriveText), std::string::npos) << msgBuf;
    EXPECT_EQ(helpTopic, 8);
    EXPECT_EQ(helpReturn, 9);
    EXPECT_EQ(statusPage, 0);
    EXPECT_EQ(secondPass, 1u);

    // The next arrival starts without reading a key: only the error box
    // takes one.
    SetupChanged = 0;
    // Cleared so that the error text checked below must come from this arrival.
    msgBuf[0] = 0;
    // One more BACK than the error box needs. If the screen had asked first, the prompt would have
    // taken a key as well and none would be left.
    keys("BACK,BACK");
    EXPECT_EQ(runScreen(9), 1);
    EXPECT_EQ(unit->keysLeft(), 1u);
    EXPECT_EQ(secondPass, 0u);
    EXPECT_EQ(SetupChanged, 1);
    EXPECT_NE(std::string(msgBuf).find(kNoDriveText), std::string::npos) << msgBuf;

    // The one after asks again: BACK leaves the flag set ...
    EXPECT_EQ(runScreen(9), 1);
    EXPECT_EQ(unit->keysLeft(), 0u);
    keys("BACK,BACK");
    EXPECT_EQ(runScreen(9), 1);   // ... so this arrival starts at once
    EXPECT_EQ(unit->keysLeft(), 1u);
    EXPECT_EQ(runScreen(9), 1);   // takes the BACK: asking again
    EXPECT_EQ(unit->keysLeft(), 0u);
}

// Asking has already set secondPass when HELP is pressed, so the key that closes the help decides
// what happens next: START lets the next arrival begin the operation, and the three other keys
// make it ask again.
TEST_F(Screens, CloneNowBackFromHelpAsksAgainStartFromHelpStarts) {
    prepareOperations();
    keys("HELP");
    EXPECT_EQ(runScreen(9), 17);
    EXPECT_EQ(helpTopic, 8);
    EXPECT_EQ(helpReturn, 9);
    for (const char* leave : {"BACK", "SELECT", "HELP"}) {
        SCOPED_TRACE(leave);
        keys(leave);
        EXPECT_EQ(runScreen(17), 9);
        // HELP serves as a probe: the answer 17 can come from the prompt, while an operation in
        // this unit ends in its error box and returns 1.
        keys("HELP");
        EXPECT_EQ(runScreen(9), 17);   // asked again, nothing started
        EXPECT_EQ(unit->keysLeft(), 0u);
        EXPECT_EQ(secondPass, 1u);
    }
    keys("START");
    EXPECT_EQ(runScreen(17), 9);
    keys("BACK,BACK");   // the operation's error box takes the first
    EXPECT_EQ(runScreen(9), 1);
    EXPECT_EQ(unit->keysLeft(), 1u);   // started without asking
    EXPECT_EQ(secondPass, 0u);
    // Takes the BACK left over; the flag is 0 again, so this arrival asks.
    EXPECT_EQ(runScreen(9), 1);
}

TEST_F(Screens, CloneNowAutoRepeatGesture) {
    prepareOperations();
    // LEFT followed later by RIGHT is the gesture, and other keys may come between them. RIGHT by
    // itself changes nothing.
    keys("RIGHT,UP,DOWN,BACK");   // the second key alone does nothing
    EXPECT_EQ(runScreen(9), 1);
    EXPECT_EQ(AutoRun, 0);

    // The prompt just left with BACK has set the flag, so it is cleared to make the next arrival
    // ask.
    secondPass = 0;
    RixSet.scanSpeed = 0;
    keys("LEFT,UP,DOWN,RIGHT");
    EXPECT_EQ(runScreen(9), 9);
    EXPECT_EQ(AutoRun, 1);
    EXPECT_EQ(RixSet.scanSpeed, 99);
    // With AutoRun set the arrivals no longer alternate between asking and starting.
    for (int i = 0; i < 3; ++i) {   // every arrival starts at once; its error box takes one key
        keys("BACK,BACK");
        EXPECT_EQ(runScreen(9), 1);
        EXPECT_EQ(unit->keysLeft(), 1u);
        EXPECT_EQ(waitKey(), kKeyBack);   // the key is still there for the next screen
    }
    // Master Manager always asks; the gesture arms again and turns the speed back.
    RixSet.CloneMode = cmMASTERMANAGER;
    // The prompt reads these keys although AutoRun is set. The gesture works as a switch for the
    // scan speed, from 0 to 99 and now back to 0.
    keys("LEFT,RIGHT");
    EXPECT_EQ(runScreen(9), 9);
    EXPECT_EQ(RixSet.scanSpeed, 0);
}

TEST_F(Screens, CloneNowMasterManagerAlwaysAsksAndOpensTheLists) {
    RixSet.CloneMode = cmMASTERMANAGER;
    // In the other modes tested this value starts an operation without asking. Here START is still
    // read by a prompt and BACK by the error box, which is why no key is left.
    secondPass = 1;
    selectPlatform();
    // The source list finds no drives in this unit: its error box is left
    // with BACK.
    keys("START,BACK");
    EXPECT_EQ(runScreen(9), 1);
    EXPECT_EQ(unit->keysLeft(), 0u);
    // An operation started from this screen leaves topic 8 behind, as the earlier test checks.
    EXPECT_EQ(helpTopic, 0);      // no operation was started
}

}  // namespace
}  // namespace quendral
