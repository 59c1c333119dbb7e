// The virtual unit's pictures of the panel: PNG files, the text view, and
// a whole run of the virtual-unit program with a key script.
#include <fstream>
#include <iterator>
#include <set>

#include "panel/widgets.h"
#include "panel_fixture.h"
#include "platform/virtual/png_writer.h"
#include "support/pictures.h"

namespace quendral::testing {
namespace {

using test::decodePng;

// Checks the pictures the virtual unit makes of its panel, from the PNG encoder up to whole
// programs. The first tests work inside the process: an image is encoded and decoded, and the
// panel is drawn as a picture and as text. The last two start the built programs with a shell
// command, then read the PNG files they wrote and decode them. readFile feeds the decoder in both
// kinds of test; a file that cannot be opened comes back as an empty vector.
std::vector<uint8_t> readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

using VirtualPanel = PanelTest;

TEST_F(VirtualPanel, PngRoundTrip) {
    // The corner dots (0, 0) and (36, 4) get colours of their own, so swapped channels or mixed-up
    // rows would show.
    virt::RgbImage img(37, 5, 0x102030);
    img.set(0, 0, 0xFF0000);
    img.set(36, 4, 0x00FF00);
    virt::RgbImage back(1, 1, 0);
    std::string err;
    ASSERT_TRUE(decodePng(virt::encodePng(img), back, err)) << err;
    EXPECT_EQ(back.width, 37);
    EXPECT_EQ(back.height, 5);
    EXPECT_EQ(back.rgb, img.rgb);
}

TEST_F(VirtualPanel, PictureShowsPixelsContrastAndLeds) {
    fillRect(packRect(0, 0, 7, 7), 0, 1);
    // The display starts 12 pixels in and a dot is 3 pixels wide; the + 1 hits its middle, so dot
    // 3 is read at 12 + 9 + 1 = 22.
    auto at = [](const virt::RgbImage& img, int x, int y) { return img.get(12 + x * 3 + 1, 12 + y * 3 + 1); };
    // Taken before the wiper moves and with the LEDs dark, as the picture to compare with.
    auto lowImg = panel->picture();
    panel->pot().position = 32;
    setLEDs(0x01);   // target 1 on this edition: LED bit 0x04
    auto highImg = panel->picture();
    EXPECT_NE(at(highImg, 3, 3), at(highImg, 20, 20)) << "a dark pixel";
    EXPECT_EQ(at(lowImg, 20, 20), at(highImg, 20, 20)) << "the background keeps its colour";
    EXPECT_NE(at(lowImg, 3, 3), at(highImg, 3, 3)) << "contrast changes the dark pixels";
    EXPECT_NE(lowImg.rgb, highImg.rgb);
    EXPECT_EQ(panel->ledText(), "TARGET 1");

    std::string err;
    ASSERT_TRUE(panel->shot("pic", err)) << err;
    virt::RgbImage back(1, 1, 0);
    // The shot lands in dir because the fixture sets shotsDir to it.
    ASSERT_TRUE(decodePng(readFile(dir / "pic.png"), back, err)) << err;
    EXPECT_EQ(back.rgb, highImg.rgb);
}

TEST_F(VirtualPanel, TextViewShowsTheDisplayMemory) {
    lcdSetPixel(0, 0, 0);
    lcdSetPixel(1, 1, 0);
    lcdSetPixel(2, 0, 0);
    lcdSetPixel(2, 1, 0);
    std::string view = panel->textView(false);
    // A character covers two rows: column 0 has its upper dot, column 1 its lower, column 2 both
    // and column 3 none, which gives the blank.
    EXPECT_EQ(view.rfind("\u2580\u2584\u2588 ", 0), 0u);
    EXPECT_NE(view.find("contrast"), std::string::npos);
    std::string compact = panel->textView(true);
    // A braille cell is two dots wide: the first has bits 0x01 and 0x10, hence U+2811, and the
    // second has 0x01 and 0x02, hence U+2803.
    EXPECT_EQ(compact.rfind("\u2811\u2803", 0), 0u) << "braille: dots 1+5, then 1+2";
}

TEST_F(VirtualPanel, WholeRunWithAKeyScriptWritesItsShots) {
    std::filesystem::path script = dir / "keys.txt";
    {
        // The block closes the stream, so the script is on disk before the program starts.
        std::ofstream f(script);
        f << "# boot, then one key\nshot boot\nUP\nwait 2\nshot later\n";
    }
    std::filesystem::path shots = dir / "shots";
    std::filesystem::create_directories(shots);
    std::string cmd = std::string(QUENDRAL_BIN_DIR) + "/quendral-virtual --unit " + (dir / "unit").string() +
                      " --keys " + script.string() + " --shots " + shots.string() + " --seconds 600 >" +
                      (dir / "out.txt").string() + " 2>&1";
    int status = std::system(cmd.c_str());
    auto bytes = readFile(dir / "out.txt");
    std::string out(bytes.begin(), bytes.end());
    // The program's output is streamed into the message, so a failed run explains itself.
    EXPECT_EQ(status, 0) << out;
    for (const char* name : {"boot.png", "later.png"}) {
        virt::RgbImage img(1, 1, 0);
        std::string err;
        EXPECT_TRUE(decodePng(readFile(shots / name), img, err)) << name << ": " << err;
    }
    EXPECT_NE(out.find("input used up"), std::string::npos) << out;
}

// The pictures are those kept in tests/panel/shots, pixel for pixel, and
// none shows a blank display.
TEST_F(VirtualPanel, ThePanelShotsToolMakesItsPictures) {
    std::filesystem::path out = dir / "pictures";
    std::string cmd = "timeout 120 " + std::string(QUENDRAL_BIN_DIR) + "/panel-shots " + out.string() + " >/dev/null 2>&1";
    // timeout returns a nonzero status when it has to stop the tool, so a hang fails here too.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::filesystem::path kept = std::filesystem::path(QUENDRAL_SOURCE_DIR) / "tests/panel/shots";
    for (const char* name : {"message", "question", "error", "help", "busy", "picker", "font"}) {
        SCOPED_TRACE(name);
        virt::RgbImage img(1, 1, 0);
        std::string err;
        ASSERT_TRUE(decodePng(readFile(out / (std::string(name) + ".png")), img, err)) << err;
        // An empty string from the comparison means that the pictures match; otherwise it is
        // printed as the reason.
        EXPECT_EQ(test::compareWithGolden(img, (kept / (std::string(name) + ".png")).string()), "");
        // The display, from (12, 12) at 3 pixels a dot, holds more than
        // one colour.
        std::set<uint32_t> colours;
        // 384 is 128 dots of 3 pixels, and steps of 3 take one sample a dot.
        for (int y = 12; y < 12 + 384; y += 3)
            for (int x = 12; x < 12 + 384; x += 3) colours.insert(img.get(x, y));
        EXPECT_GT(colours.size(), 1u) << "a blank display";
    }
}

}  // namespace
}  // namespace quendral::testing
