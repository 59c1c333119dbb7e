// Framebuffer drawing and the font.
#include "panel/bitmaps.h"
#include "panel_fixture.h"

namespace quendral::testing {
namespace {

using Drawing = PanelTest;

// Lists the lit framebuffer pixels row by row, left to right. A row takes 16 bytes and the top bit
// is the leftmost pixel: (10, 1) is byte 17, mask 0x20.
std::vector<std::pair<int, int>> setPixels() {
    std::vector<std::pair<int, int>> out;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            if (framebuffer[y * 16 + x / 8] & (0x80 >> (x % 8))) out.push_back({x, y});
    return out;
}

TEST_F(Drawing, LinesRunAlongOneAxis) {
    struct Case {
        int x0, y0, x1, y1, dotted;
        std::vector<std::pair<int, int>> want;
    };
    std::vector<Case> cases = {
        // |dx| 7 is not above |dy| 35: vertical on column 10, rows 5 to 40.
        {10, 5, 3, 40, 0, {}},
        {0, 9, 7, 9, 1, {{0, 9}, {1, 9}, {3, 9}, {4, 9}, {6, 9}, {7, 9}}},
        // Right to left: from the smaller x on the row of that endpoint.
        {20, 3, 15, 5, 0, {{15, 5}, {16, 5}, {17, 5}, {18, 5}, {19, 5}, {20, 5}}},
        {4, 4, 4, 4, 0, {{4, 4}}},
    };
    // The vertical case covers 36 pixels, so its list is filled in here. It must stay the first
    // entry of cases.
    for (int y = 5; y <= 40; ++y) cases[0].want.push_back({10, y});
    for (const auto& c : cases) {
        // Each case needs an empty framebuffer, because setPixels() reports whatever is lit, not
        // just the new line.
        reset_screen(0);
        drawLine(c.x0, c.y0, c.x1, c.y1, 1, static_cast<uint8_t>(c.dotted));
        auto got = setPixels();
        // Both lists are put in row, then column order, so the expected pixels may be written in
        // any order.
        std::sort(got.begin(), got.end(), [](auto a, auto b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
        auto want = c.want;
        std::sort(want.begin(), want.end(), [](auto a, auto b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
        EXPECT_EQ(got, want) << c.x0 << "," << c.y0 << "-" << c.x1 << "," << c.y1;
    }
}

TEST_F(Drawing, EraseRectRemovesADottedOutlineAndKeepsTheInside) {
    // A solid block well inside the outline gives the erase something it must not touch.
    fillRect(packRect(20, 20, 40, 30), 0, 1);
    uint8_t inside[2048];
    drawRect(packRect(10, 10, 50, 40), 0, 1);
    EXPECT_TRUE(shownPixel(10, 10));
    EXPECT_TRUE(shownPixel(11, 10));
    EXPECT_FALSE(shownPixel(12, 10)) << "two on, one off";
    EXPECT_TRUE(memoryEqualsFramebuffer());
    // The snapshot is taken after the outline is drawn and before it is erased. It is compared
    // only on columns 11 to 49 and rows 11 to 39, where erasing the border may change nothing.
    std::memcpy(inside, framebuffer, sizeof inside);
    eraseRect(packRect(10, 10, 50, 40));
    for (int x = 10; x <= 50; ++x) {
        EXPECT_FALSE(shownPixel(x, 10));
        EXPECT_FALSE(shownPixel(x, 40));
    }
    for (int y = 10; y <= 40; ++y) {
        EXPECT_FALSE(shownPixel(10, y));
        EXPECT_FALSE(shownPixel(50, y));
    }
    for (int y = 11; y < 40; ++y)
        for (int x = 11; x < 50; ++x) ASSERT_EQ(fbPixel(x, y), (inside[y * 16 + x / 8] & (0x80 >> (x % 8))) != 0);
    EXPECT_TRUE(shownPixel(30, 25));
    EXPECT_TRUE(memoryEqualsFramebuffer());
}

TEST_F(Drawing, BitmapsAreOpaqueGlyphsTransparentXorInverts) {
    const uint8_t bits[] = {0xF0, 0x90, 0xF0};   // 4 x 3 ring
    fillRect(packRect(0, 0, 127, 10), 0, 0);
    // The sizes are rows before columns: 3 rows of 4 pixels. On a filled background, (6, 3) is the
    // ring's hole, row 1 column 1, where 0x90 has a 0 bit.
    drawBitmap(5, 2, 3, 4, bits, 1);
    EXPECT_TRUE(shownPixel(5, 2));
    EXPECT_FALSE(shownPixel(6, 3)) << "a 0 bit clears, also off the byte grid";
    EXPECT_TRUE(shownPixel(9, 3)) << "beyond the width nothing changes";
    drawBitmap(8, 5, 3, 4, bits, 0);   // byte-aligned copy, no flush
    EXPECT_FALSE(fbPixel(9, 6));
    EXPECT_TRUE(fbPixel(12, 6)) << "bits beyond the width in a row's last byte are ignored";

    reset_screen(0);
    // The area is filled first, so any pixel that the glyph cleared would show up as a gap.
    fillRect(packRect(0, 0, 20, 20), 0, 0);
    const uint8_t* glyph = glyphBits('O');
    drawGlyph(2, 2, 11, 10, glyph);
    for (int y = 0; y <= 20; ++y)
        for (int x = 0; x <= 20; ++x) ASSERT_TRUE(fbPixel(x, y)) << "a glyph never clears";

    reset_screen(0);
    // Drawing the same bitmap twice with xor must cancel out and leave the screen empty.
    xorBitmap(0, 0, 3, 4, bits, 0);
    xorBitmap(0, 0, 3, 4, bits, 0);
    EXPECT_TRUE(setPixels().empty());
}

TEST_F(Drawing, BoldItalicShiftsRowsAndThickens) {
    reset_screen(0);
    const uint8_t* glyph = glyphBits('l');   // one column, rows 2 to 8
    drawGlyph(20, 0, 11, 10, glyph);
    auto plain = setPixels();
    reset_screen(0);
    // attr is a global that drawGlyph reads, so it is put back to 0 straight after the call to
    // keep later drawing plain.
    attr = kAttrBold | kAttrItalic;
    drawGlyph(20, 0, 11, 10, glyph);
    attr = 0;
    for (auto [x, y] : plain) {
        // Italic leans in steps of three rows: row 2 moves right by 2, rows 3 to 5 by 1 and rows 6
        // to 8 by 0. The glyph is drawn at y 0, so y is also its row number.
        int shift = 2 - y / 3;
        EXPECT_TRUE(fbPixel(x + shift, y)) << y;
        EXPECT_TRUE(fbPixel(x + shift + 1, y)) << "bold, row " << y;
        EXPECT_FALSE(fbPixel(x + shift + 2, y));
    }
    // Bold adds one pixel to the right of each plain one. In a one-column letter these never
    // overlap, so the count is exactly double.
    EXPECT_EQ(setPixels().size(), plain.size() * 2);
}

TEST_F(Drawing, FontWidthsAndControlCodes) {
    const std::pair<int, int> widths[] = {{' ', 3}, {'!', 2}, {'%', 11}, {'0', 6}, {'1', 4}, {'@', 10}, {'W', 10},
                                          {'i', 2}, {'m', 8}, {'~', 5}, {127, 0}, {1, 10}, {3, 9}, {6, 10}, {11, 0}};
    for (auto [code, w] : widths) EXPECT_EQ(glyphAdvance(static_cast<uint8_t>(code)), w) << code;
    for (int code = 32; code < 127; ++code) {
        // Every glyph keeps its pixels in the 10 x 11 cell and left of its
        // advance, so that neighbours never touch.
        const uint8_t* g = glyphBits(static_cast<uint8_t>(code));
        int width = glyphAdvance(static_cast<uint8_t>(code));
        for (int r = 0; r < 11; ++r) {
            // A glyph is 11 rows of two bytes, high byte first. Column 0 is bit 15 and column 9 is
            // bit 6, so the low six bits must be 0.
            uint16_t row = static_cast<uint16_t>(g[r * 2] << 8 | g[r * 2 + 1]);
            EXPECT_EQ(row & 0x003F, 0) << code;
            for (int c = 0; c < 10; ++c) {
                if (row & (0x8000 >> c)) {
                    // The last column of the advance stays blank as the gap to the next letter:
                    // 'i' advances by 2 and may use column 0 only.
                    EXPECT_LT(c, code == '%' ? width : width - 1) << static_cast<char>(code);
                }
            }
        }
    }
    // Codes without a drawing still give 22 readable zero bytes, so drawing one changes nothing.
    for (int code : {0, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 31, 127})
        for (int i = 0; i < 22; ++i) EXPECT_EQ(glyphBits(static_cast<uint8_t>(code))[i], 0) << code;
    for (int code = 0; code < 128; ++code)
        EXPECT_EQ(isAttrChar(static_cast<uint8_t>(code)),
                  code == 11 || code == 12 || code == 14 || code == 15 || code == 19 || code == 20 || code == 23 || code == 24);
    attr = 0;
    // Code 11 turns bold on and 14 italic, which also sets italicPending. After 12 and 19 only
    // italic is left, and 15 takes that off.
    applyTextAttr(11);
    applyTextAttr(14);
    EXPECT_EQ(attr, kAttrBold | kAttrItalic);
    EXPECT_EQ(italicPending, 1);
    applyTextAttr(12);
    applyTextAttr(19);
    EXPECT_EQ(attr, kAttrItalic);
    applyTextAttr(15);
    EXPECT_EQ(attr, 0);
}

TEST_F(Drawing, OffScreenCoordinatesNeverWriteOutsideTheFramebuffer) {
    // Callers keep to 0..127; a stray coordinate must not write beyond the
    // 2048 bytes (the neighbours in memory would be overwritten).
    drawLine(120, 127, 140, 127, 1, 0);
    // On row 127, x = 128 would land on byte 127 * 16 + 16 = 2048, the first one past the buffer.
    // This glyph crosses both the right and the bottom edge.
    drawGlyph(125, 125, 11, 10, glyphBits('W'));
    const uint8_t big[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // The xor may switch off a pixel of row 127 that the line had lit, so the check below accepts
    // either corner pixel.
    xorBitmap(126, 126, 4, 8, big, 0);
    EXPECT_TRUE(fbPixel(127, 127) || fbPixel(126, 126));
}

}  // namespace
}  // namespace quendral::testing
