// The LCD driver against the controller model: what the model's display
// memory holds after the driver's byte sequences.
#include <random>

#include "panel_fixture.h"
#include "base/settings.h"

namespace quendral::testing {
namespace {

using LcdDriver = PanelTest;

// Drives the LCD code on the fixture's virtual unit, then asks the controller model what its
// memory, mode flags and counters hold. The framebuffer is filled from a fixed seed, so a failing
// byte comes out the same on the next run. Some calls copy the framebuffer to display memory,
// while others write display memory directly, and the tests tell the two apart by comparing both
// sides. The last two tests follow the contrast level together with the potentiometer position
// behind it.
void randomFill(uint8_t* p, size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

TEST_F(LcdDriver, PowerUpLeavesABlankGraphicsScreen) {
    const auto& lcd = panel->lcd();
    EXPECT_TRUE(lcd.graphicsOn());
    EXPECT_FALSE(lcd.textOn());
    EXPECT_EQ(lcd.graphicArea(), 16);
    EXPECT_EQ(lcd.graphicHome(), 0);
    EXPECT_FALSE(lcd.autoWrite());
    // One data byte and 2048 strobes: 2049 zero bytes over power-on noise.
    for (int i = 0; i < 2049; ++i) ASSERT_EQ(lcd.memory(static_cast<uint16_t>(i)), 0) << i;
    // The graphics area is 16 bytes by 128 rows, 2048 in all, and the strobes reach one byte
    // further. Nonzero bytes after that show that the zeros above come from clearing, not from a
    // model that starts out blank.
    EXPECT_NE(lcd.memory(2049) | lcd.memory(2050) | lcd.memory(3000), 0) << "noise beyond the cleared area";
    EXPECT_TRUE(lcd.faults.empty()) << lcd.faults.front();
    EXPECT_GE(lcd.resets, 1u);
}

TEST_F(LcdDriver, PowerUpReturnsFromTextModeToBlankGraphics) {
    // What a text-mode screen leaves behind: text on, characters in memory.
    lcdWriteData(0x10);
    lcdWriteData(0x00);
    lcdWriteCmd(kLcdTextArea);
    lcdWriteCmd(0x94);   // text only
    lcdWriteData(0x00);
    lcdWriteData(0x00);
    lcdWriteCmd(kLcdSetAddress);
    lcdWriteCmd(kLcdAutoWrite);
    // Character codes in text mode start at the space, so 'S' (0x53) is sent as 0x33.
    for (char c : std::string("SETUP")) lcdWriteData(static_cast<uint8_t>(c - 0x20));
    lcdWriteCmd(kLcdAutoReset);
    ASSERT_TRUE(panel->lcd().textOn());
    // One lit pixel among three is enough, so the check does not depend on the exact shape of the
    // first glyph.
    ASSERT_TRUE(panel->lcd().pixel(1, 1) || panel->lcd().pixel(2, 1) || panel->lcd().pixel(3, 1));

    initLcdController();
    EXPECT_TRUE(panel->lcd().graphicsOn());
    EXPECT_FALSE(panel->lcd().textOn());
    auto picture = panel->lcd().picture();
    for (uint8_t b : picture) ASSERT_EQ(b, 0);
    EXPECT_TRUE(panel->lcd().faults.empty());
}

TEST_F(LcdDriver, FullFlushCopiesTheFramebuffer) {
    randomFill(framebuffer, sizeof framebuffer, 1);
    flushScreen();
    EXPECT_TRUE(memoryEqualsFramebuffer());
    EXPECT_EQ(panel->lcd().picture(), shown());
    EXPECT_TRUE(panel->lcd().faults.empty());
}

TEST_F(LcdDriver, PartialFlushTouchesOnlyItsByteColumnsAndRows) {
    struct Case {
        int x0, y0, x1, y1;
        int c0, c1;   // byte columns expected, inclusive
    } cases[] = {
        {0, 0, 8, 0, 0, 0},       // x1 a multiple of 8 stops before its column
        {0, 0, 9, 0, 0, 1},
        {10, 20, 50, 30, 1, 6},
        {3, 127, 127, 127, 0, 15},
        {120, 5, 127, 5, 15, 15},
    };
    // The last column is that of the pixel before x1: 8 gives 7 / 8 = 0, 9 gives 1, 50 gives 49 /
    // 8 = 6. Rows include y1.
    for (const auto& c : cases) {
        reset_screen(1);
        // Display memory has to be zero before the framebuffer gets new noise, because 0 is what
        // every byte outside the rectangle is compared with.
        flushScreen();
        randomFill(framebuffer, sizeof framebuffer, static_cast<unsigned>(c.x0 * 7 + c.y0));
        flushRect(packRect(c.x0, c.y0, c.x1, c.y1));
        for (int y = 0; y < 128; ++y)
            for (int col = 0; col < 16; ++col) {
                bool inside = y >= c.y0 && y <= c.y1 && col >= c.c0 && col <= c.c1;
                uint8_t want = inside ? framebuffer[y * 16 + col] : 0;
                ASSERT_EQ(panel->lcd().memory(static_cast<uint16_t>(y * 16 + col)), want)
                    << "rect " << c.x0 << "," << c.y0 << "-" << c.x1 << "," << c.y1 << " at column " << col
                    << " row " << y;
            }
    }
    EXPECT_TRUE(panel->lcd().faults.empty());
}

// The last row, 9, lies above the first, 10. The write counter would catch even a lone address
// command.
TEST_F(LcdDriver, FlushWithRowsReversedSendsNothing) {
    uint64_t before = panel->lcd().writeCycles;
    lcdFlushRect(packRect(0, 10, 127, 9), framebuffer);
    EXPECT_EQ(panel->lcd().writeCycles, before);
}

TEST_F(LcdDriver, ClearAndDirectPixels) {
    randomFill(framebuffer, sizeof framebuffer, 7);
    flushScreen();
    std::array<uint8_t, 2048> kept;
    std::memcpy(kept.data(), framebuffer, 2048);
    lcdClear();
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(panel->lcd().memory(static_cast<uint16_t>(i)), 0);
    EXPECT_EQ(std::memcmp(kept.data(), framebuffer, 2048), 0) << "the framebuffer is not touched";

    lcdSetPixel(13, 7, 0);
    lcdSetPixel(127, 127, 0);
    // Pixel (13, 7) is byte 7 * 16 + 13 / 8 = 113, bit 0x80 >> 5 = 0x04.
    EXPECT_TRUE(shownPixel(13, 7));
    EXPECT_TRUE(shownPixel(127, 127));
    EXPECT_FALSE(shownPixel(12, 7));
    lcdClearPixel(13, 7, 0);
    EXPECT_FALSE(shownPixel(13, 7));
    // An address given explicitly wins over x and y (the bit still by x).
    lcdSetPixel(3, 0, 100);
    // The bit for x = 3 is 0x80 >> 3 = 0x10.
    EXPECT_EQ(panel->lcd().memory(100), 0x10);

    const uint8_t bits[] = {0xA0, 0x40};   // 3 wide: #.# then .#.
    lcdSetPixel(40, 40, 0);                // a 0 bit clears what was there
    // Starting at x = 39 puts the first pixel in byte column 4 and the other two in column 5, so
    // the drawing crosses a byte boundary.
    lcdDrawBitmap(39, 40, 2, 3, bits);
    EXPECT_TRUE(shownPixel(39, 40));
    EXPECT_FALSE(shownPixel(40, 40));
    EXPECT_TRUE(shownPixel(41, 40));
    EXPECT_TRUE(shownPixel(40, 41));
    EXPECT_EQ(framebuffer[40 * 16 + 4], kept[40 * 16 + 4]) << "drawn straight into display memory";
    EXPECT_TRUE(panel->lcd().faults.empty());
}

TEST_F(LcdDriver, ContrastStepsMoveThePotentiometerAndStopAtTheLimits) {
    RixSet.Contrast = 33;
    // The wiper runs from 0 to 32, so 33 steps down reach 0 from wherever it stood, and the level
    // counts down from 33 to 0 alongside.
    for (int i = 0; i < 33; ++i) contrastDown();
    EXPECT_EQ(RixSet.Contrast, 0);
    EXPECT_EQ(panel->pot().position, 0);
    uint64_t steps = panel->pot().steps;
    contrastDown();   // pulses at the limit, level stays
    EXPECT_EQ(panel->pot().steps, steps + 1);
    EXPECT_EQ(RixSet.Contrast, 0);
    for (int i = 0; i < 22; ++i) contrastUp();
    EXPECT_EQ(RixSet.Contrast, 22);
    EXPECT_EQ(panel->pot().position, 22);
    // LED writes after a step do not move the wiper.
    setLEDs(0x01);
    setLEDs(0);
    blinkLeds(0);
    EXPECT_EQ(panel->pot().position, 22);
    contrastDown();
    EXPECT_EQ(panel->pot().position, 21);
    EXPECT_EQ(unit->cpld().ledRegister(), 0xC0) << "the LEDs stay dark until the next LED write";
    EXPECT_EQ(ledByte, 0);

    // Only the level is set here; the wiper is still at 21. Eleven pulses take it to 32 while the
    // level stays at its limit, and the remaining ones find it at the end.
    RixSet.Contrast = 32;
    for (int i = 0; i < 12; ++i) contrastUp();
    steps = panel->pot().steps;
    contrastUp();
    EXPECT_EQ(panel->pot().steps, steps + 1);
    EXPECT_EQ(RixSet.Contrast, 32);
    EXPECT_EQ(panel->pot().position, 32);
}

TEST_F(LcdDriver, StartUpStepsToTheSavedLevelAndWritesTheSettings) {
    // The start-up's own stepping, with the settings file holding 0 (22).
    std::memset(&RixSet, 0, sizeof RixSet);
    save_user_settings();
    // Position 29 is neither 0 nor 22, so ending at 22 shows that the wiper was really moved.
    panel->pot().position = 29;
    init_SCSI_(0);
    EXPECT_EQ(RixSet.Contrast, 22);
    EXPECT_EQ(panel->pot().position, 22);
    FILE* f = std::fopen((dir / "quendral/settings.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t record[16] = {};
    EXPECT_EQ(std::fread(record, 1, 16, f), 16u);
    std::fclose(f);
    // Byte 14 of the record is the contrast level. It was saved as 0 and must now hold the level
    // in use.
    EXPECT_EQ(record[14], 22);
    // And the screen is blank and in graphics mode.
    EXPECT_TRUE(panel->lcd().graphicsOn());
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(panel->lcd().memory(static_cast<uint16_t>(i)), 0);
}

}  // namespace
}  // namespace quendral::testing
