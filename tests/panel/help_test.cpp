// The help screen: texts, keys and the contrast bar.
#include "panel/bitmaps.h"
#include <map>

#include "panel/help.h"
#include "panel_fixture.h"

namespace quendral::testing {
namespace {

class HelpScreen : public PanelTest {
protected:
    // Opens the help screen on a new unit at a chosen contrast and returns the screen number
    // showHelp gives. ret is the screen that BACK, SELECT and HELP lead to.
    uint8_t run(const char* keys, uint8_t topic, uint8_t contrast, uint8_t ret = 1) {
        makeUnit(virt::Edition::Scsi1to4, keys);
        // Starting at 33, one above the highest setting, 33 steps down bring both the setting and
        // the pot to 0. The steps up then leave the two in agreement at the wanted contrast.
        RixSet.Contrast = 33;
        for (int i = 0; i < 33; ++i) contrastDown();
        for (int i = 0; i < contrast; ++i) contrastUp();
        return showHelp(topic, "", 0, ret);
    }
    // Reads the contrast from byte 14 of the 16-byte settings record. A missing or short file
    // gives -1, which no real contrast can equal.
    int savedContrast() {
        FILE* f = std::fopen((dir / "quendral/settings.bin").c_str(), "rb");
        if (!f) return -1;
        uint8_t record[16] = {};
        size_t n = std::fread(record, 1, 16, f);
        std::fclose(f);
        return n == 16 ? record[14] : -1;
    }
    // The bar's filled end on its last flushed row (113, below the digits).
    int barEnd() {
        // Stays -1 when no pixel is lit, which tells an empty bar from one that ends in column 0.
        int end = -1;
        for (int x = 0; x < 128; ++x)
            if (shownPixel(x, 113)) end = x;
        return end;
    }
};

// UP and DOWN only scroll, so the last script leaves through SET. An empty key queue afterwards
// shows that the screen did not return early.
TEST_F(HelpScreen, KeysReturnTheirScreensAndTheSettingsAreWritten) {
    const std::pair<const char*, int> cases[] = {{"BACK", 1}, {"SELECT", 1}, {"HELP", 1}, {"SET", 13}, {"START", 9},
                                                 {"UP\nDOWN\nSET", 13}};
    for (auto [keys, want] : cases) {
        EXPECT_EQ(run(keys, 1, 22), want) << keys;
        EXPECT_EQ(savedContrast(), 22) << "written although nothing changed";
        EXPECT_EQ(unit->keysLeft(), 0u);
    }
}

TEST_F(HelpScreen, LeftAndRightStepTheContrast) {
    // Five steps down from 22 give 17, and the setting, the pot and the saved file must all agree
    // on it.
    EXPECT_EQ(run("shot before\nLEFT\nLEFT\nLEFT\nLEFT\nLEFT\nshot after\nBACK", 1, 22), 1);
    EXPECT_EQ(RixSet.Contrast, 17);
    EXPECT_EQ(panel->pot().position, 17);
    EXPECT_EQ(savedContrast(), 17);
    // 17 of 32 is 53 %: the bar fills 0 to 126 * 53 / 100.
    EXPECT_EQ(barEnd(), 126 * 53 / 100);

    EXPECT_EQ(run("RIGHT\nRIGHT\nBACK", 1, 32), 1);
    EXPECT_EQ(RixSet.Contrast, 32);
    EXPECT_EQ(panel->pot().position, 32);
    // 33 steps down and 32 up come from run(), and the last 2 are the RIGHT keys pressed at the
    // limit.
    EXPECT_GE(panel->pot().steps, 33u + 32u + 2u) << "the pulses are sent at the limit too";
    EXPECT_EQ(barEnd(), 126);
    EXPECT_EQ(savedContrast(), 32);

    EXPECT_EQ(run("LEFT\nBACK", 1, 0), 1);
    EXPECT_EQ(RixSet.Contrast, 0);
    EXPECT_EQ(barEnd(), -1);
}

TEST_F(HelpScreen, TheBarIsInDisplayMemoryOnlyAndTheTextScrolls) {
    std::map<std::string, uint8_t> first;
    std::map<std::string, bool> down, up;
    makeUnit(virt::Edition::Scsi1to4, "shot a\nDOWN\nDOWN\nshot b\nUP\nUP\nUP\nshot c\nBACK");
    // Runs at each shot in the script, while showHelp is still active, and notes the scroll
    // position and whether the arrows are shown. It is set after makeUnit because it belongs to
    // that unit.
    unit->onShot = [&](const std::string& name) {
        first[name] = textWindow.firstLine;
        // A pixel inside each arrow stands for the whole: (122, 95) for down and (122, 5) for up.
        down[name] = shownPixel(127 - 9 + 4, 100 - 10 + 5);
        up[name] = shownPixel(127 - 9 + 4, 1 + 4);
        // The bar's picture starts at row 112, but the contrast fill is flushed over it down to
        // row 113, so the comparison begins at 114.
        for (int y = 114; y < 128; ++y)
            for (int x = 0; x < 128; ++x) {
                ASSERT_EQ(shownPixel(x, y), (helpBar[(y - 112) * 16 + x / 8] & (0x80 >> (x % 8))) != 0) << x << "," << y;
                // The framebuffer holds no bar (the contrast fill reaches
                // row 115 there, unflushed).
                if (y > 115) {
                    ASSERT_FALSE(fbPixel(x, y));
                }
            }
    };
    RixSet.Contrast = 22;
    EXPECT_EQ(showHelp(20, "", 0, 7), 7);
    EXPECT_EQ(first["a"], 0);
    EXPECT_TRUE(down["a"]);
    EXPECT_FALSE(up["a"]);
    EXPECT_EQ(first["b"], 2);
    EXPECT_TRUE(down["b"] && up["b"]);
    // Three UPs after two DOWNs: the extra one must stop at the first line.
    EXPECT_EQ(first["c"], 0);
}

TEST_F(HelpScreen, TopicsBeyondTheTableShowTheLastRow) {
    run("BACK", 200, 22);
    std::string shown;
    // lineCount is used as the index of the last line, hence <=. Joining with spaces undoes the
    // wrapping, so a phrase split over two lines is still found.
    for (int i = 0; i <= textWindow.lineCount; ++i) shown += std::string(textLines[i]) + " ";
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(shown.rfind("Determines the transfer speed", 0), 0u) << shown;
    EXPECT_NE(shown.find("UDMA3"), std::string::npos);
    EXPECT_STREQ(helpTexts[0], "Using the UP/DOWN arrows, select the value you want to set.  Press SELECT to use the "
                               "displayed value or BACK to return.");
    EXPECT_STREQ(helpTexts[9], "No help available while cloning!");
    EXPECT_STREQ(helpTexts[25], "");
    for (const auto& row : helpTexts) EXPECT_LT(std::strlen(row), 400u);
}

}  // namespace
}  // namespace quendral::testing
