// The main screen and the diagnostics screen on the virtual unit's panel.
#include <map>
#include <string>
#include <vector>

#include "panel/help.h"
#include "panel/panel_fixture.h"
#include "screens/main_screens.h"
#include "screens/screens.h"
#include "base/debug.h"

namespace quendral::testing {
namespace {

// Each test feeds a screen function a list of keys, then checks the screen number it returns, the
// globals it leaves and the pixels lit.
class MainScreens : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        // The screens keep their state in globals, which outlive a test; a choice or an armed
        // gesture left by an earlier test would change where the keys lead.
        reset();
    }
    // The main screen as the program starts it, with no redetection due
    // (each case of a test begins so).
    static void reset() {
        resetMainScreenState();
        resetDebugState();
        activeItem[1] = 0;
        redetectDrives = 0;
    }
    // Runs one screen with a key script, its console output in *out.
    uint8_t run(uint8_t (*screen)(), const std::string& keys, std::string* out = nullptr,
                virt::Edition edition = virt::Edition::Scsi1to4) {
        // Each run gets a new unit while the globals stay as they were, so two runs in a row act
        // as two visits to the screen.
        makeUnit(edition, keys);
        ::testing::internal::CaptureStdout();
        uint8_t next = screen();
        std::string text = ::testing::internal::GetCapturedStdout();
        if (out) *out = text;
        // A screen that returns early leaves keys in the queue, so this also shows that no key
        // before the last one closed it.
        EXPECT_EQ(unit->keysLeft(), 0u) << keys;
        return next;
    }
    // An outline's corner and middle of its top edge lit on the display.
    bool outlined(int x0, int y0, int x1, int y1) const {
        // For (12,115)-(50,127) the samples are (12,115), (50,127), (31,115) and (12,121); the
        // inside is not looked at.
        return shownPixel(x0, y0) && shownPixel(x1, y1) && shownPixel((x0 + x1) / 2, y0) && shownPixel(x0, (y0 + y1) / 2);
    }
};

TEST_F(MainScreens, KeysLeadToTheirScreens) {
    struct Case {
        const char* keys;
        uint8_t next;
        uint8_t choice;
    } cases[] = {
        {"SELECT", 6, 0},          {"RIGHT\nSELECT", 4, 1}, {"LEFT\nSELECT", 4, 1}, {"LEFT\nRIGHT\nSELECT", 6, 0},
        {"SET", 13, 0},            {"BACK\nDOWN\nSET", 13, 0},
    };
    for (const auto& c : cases) {
        // The choice would otherwise carry over: after RIGHT has left 1, the LEFT of the third
        // case would go back to 0 and SELECT would give 6, not 4.
        reset();
        EXPECT_EQ(run(setMainScreen, c.keys), c.next) << c.keys;
        EXPECT_EQ(activeItem[1], c.choice) << c.keys;
        EXPECT_EQ(redetectDrives, 1);
    }
    std::string out;
    reset();
    EXPECT_EQ(run(setMainScreen, "START", &out), 9);
    EXPECT_EQ(out, "setMainScreen: pressed CLONE\n") << "printed whatever the debug switch says";
    reset();
    EXPECT_EQ(run(setMainScreen, "HELP"), 17);
    EXPECT_EQ(helpTopic, 1);
    EXPECT_EQ(helpReturn, 1);
}

TEST_F(MainScreens, HighlightFollowsTheChoiceOnEachEdition) {
    // SCSI: About (12,115)-(50,127), Drives (74,115)-(114,127).
    EXPECT_EQ(run(setMainScreen, "SET"), 13);
    EXPECT_TRUE(outlined(12, 115, 50, 127));
    EXPECT_FALSE(shownPixel(74, 115));
    EXPECT_EQ(run(setMainScreen, "RIGHT\nSET"), 13);
    EXPECT_TRUE(outlined(74, 115, 114, 127));
    EXPECT_FALSE(shownPixel(12, 115)) << "the old highlight is erased";
    EXPECT_FALSE(shownPixel(50, 127));
    // The choice is kept between visits; SAS draws its own rectangles.
    EXPECT_EQ(run(setMainScreen, "SET", nullptr, virt::Edition::Sas), 13);
    EXPECT_TRUE(outlined(72, 112, 117, 121));
    EXPECT_EQ(run(setMainScreen, "LEFT\nSET", nullptr, virt::Edition::Sas), 13);
    EXPECT_TRUE(outlined(12, 112, 51, 121));
    EXPECT_FALSE(shownPixel(72, 112));
}

TEST_F(MainScreens, GestureOpensDiagnosticsAcrossVisits) {
    EXPECT_EQ(run(setMainScreen, "DOWN\nSET"), 13) << "the second key alone does nothing";
    EXPECT_EQ(run(setMainScreen, "UP\nRIGHT\nSELECT"), 4);
    // UP arms the gesture and the flag survives leaving for screen 4; a DOWN on a later visit
    // completes it.
    EXPECT_EQ(debugGestureArmed, 1);
    EXPECT_EQ(run(setMainScreen, "LEFT\nDOWN"), 2) << "armed through another screen and other keys";
    EXPECT_EQ(debugGestureArmed, 0);
    EXPECT_EQ(run(setMainScreen, "DOWN\nSELECT"), 6) << "used once, disarmed";
}

TEST_F(MainScreens, AnimationFollowsItsFrameTimes) {
    struct Seen {
        double at;
        uint8_t frame;
        std::vector<uint8_t> lcd;
    };
    // Runs the main screen once and notes, at each shot in the script, the seconds since the
    // start, the frame counter and a copy of the display.
    auto watch = [this](const std::string& keys, virt::Edition edition) {
        std::vector<Seen> seen;
        makeUnit(edition, keys);
        int64_t start = unit->nowUs();
        unit->onShot = [&](const std::string&) {
            auto s = shown();
            seen.push_back({(unit->nowUs() - start) / 1e6, mainFrame, std::vector<uint8_t>(s.begin(), s.end())});
        };
        EXPECT_EQ(setMainScreen(), 13);
        // The callback refers to seen and start, which end with this call, so it must not stay on
        // the unit.
        unit->onShot = nullptr;
        return seen;
    };
    std::string keys;
    // A round takes about 0.5 s, so 40 rounds last some 20 s and reach past the last change
    // expected, at 18 s.
    for (int i = 0; i < 40; ++i) keys += "wait 0.25\nBACK\nshot s\n";  // BACK: ignored here
    keys += "SET";
    // Frame drawn next after each draw: B (next 1), C (2), A (3), C (0), B (1).
    std::vector<Seen> seen = watch(keys, virt::Edition::Scsi1to4);
    ASSERT_EQ(seen.size(), 40u);
    ASSERT_GT(seen.back().at, 19.5);   // 40 times the wait and the key's 0.25 s pause
    std::vector<std::pair<double, uint8_t>> changes;
    std::map<uint8_t, std::vector<uint8_t>> pictureOf;
    for (size_t i = 0; i < seen.size(); ++i) {
        // A change is noticed only at the next shot, up to about half a second late, which the
        // tolerance of 1.1 s below has to cover.
        if (i == 0 || seen[i].frame != seen[i - 1].frame) changes.push_back({seen[i].at, seen[i].frame});
        pictureOf[seen[i].frame] = seen[i].lcd;
    }
    ASSERT_GE(changes.size(), 5u);
    // B stands for 6 s, C for 3, A for 6 and C for 3 again, so B comes round at 18 s.
    const uint8_t frames[5] = {1, 2, 3, 0, 1};
    const double times[5] = {0, 6, 9, 15, 18};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(changes[i].second, frames[i]) << i;
        EXPECT_NEAR(changes[i].first, times[i], 1.1) << i;
    }
    EXPECT_NE(pictureOf[1], pictureOf[2]) << "B and C differ";
    EXPECT_NE(pictureOf[2], pictureOf[3]) << "C and A differ";
    EXPECT_EQ(pictureOf[2], pictureOf[0]) << "C is shown twice";

    // Set by hand to show that the SAS edition neither steps nor restarts the animation: every
    // shot must still find 2 and the same picture.
    mainFrame = 2;
    std::vector<Seen> sas = watch(keys, virt::Edition::Sas);
    ASSERT_FALSE(sas.empty());
    for (const auto& s : sas) {
        EXPECT_EQ(s.frame, 2);
        EXPECT_EQ(s.lcd, sas.front().lcd);
    }
}

TEST_F(MainScreens, DiagnosticsStepsThroughTheDebugLevels) {
    std::vector<uint32_t> masks;
    std::vector<bool> gaugeFull;
    // Three SELECTs go through levels 1 and 2 back to 0, with a shot before the first and after
    // each; LEFT and UP must not move the level again.
    makeUnit(virt::Edition::Scsi1to4, "shot a\nSELECT\nshot b\nSELECT\nshot c\nSELECT\nshot d\nLEFT\nUP\nBACK");
    unit->onShot = [&](const std::string&) {
        masks.push_back(debugMask);
        gaugeFull.push_back(shownPixel(47 + 25, 18 + 5));   // the top of the tube
    };
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(setDebugScreen(), 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    unit->onShot = nullptr;
    EXPECT_EQ(masks, (std::vector<uint32_t>{0, 0x20000, 0xFFFFF, 0}));
    EXPECT_EQ(gaugeFull, (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(debugLevel, 0);
    EXPECT_EQ(out, "*** DEBUG is now enabled !!! ***\n") << "only the step to level 2 prints, level 0 is silent";
    EXPECT_TRUE(outlined(45, 50, 81, 64));

    const std::pair<const char*, uint8_t> exits[] = {{"SET", 13}, {"START", 9}, {"HELP", 17}};
    for (auto [keys, next] : exits) EXPECT_EQ(run(setDebugScreen, keys), next) << keys;
    EXPECT_EQ(helpTopic, 2);
    EXPECT_EQ(helpReturn, 2);
    // HELP was the last exit tried, so the globals still hold the topic and the way back that it
    // set.
    makeUnit(virt::Edition::Scsi1to4, "BACK");
    EXPECT_EQ(showHelp(helpTopic, "", 0, helpReturn), 2) << "the help screen's way back";
}

}  // namespace
}  // namespace quendral::testing
