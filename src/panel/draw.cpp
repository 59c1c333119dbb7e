/*
 * Draws lines, rectangles, bitmaps and glyphs into a 128 x 128 one-bit framebuffer and sends parts
 * of it to the display. Single-pixel work goes through putPixel and flipPixel, which clip at the
 * screen edge; drawBitmap also has a path that copies whole bytes. Changes reach the display
 * through flushRect, either by a flush argument or, in drawRect and eraseRect, without being
 * asked. Glyph drawing depends on the shared currentFont and attr, so initFont and applyTextAttr
 * affect later text.
 */
#include <cstdlib>

#include "ondisk/byte_order.h"
#include "panel/bitmaps.h"
#include "panel/font.h"
#include "panel/lcd.h"

namespace quendral {

uint8_t framebuffer[2048];
uint8_t (*currentFont)[24] = fontTable;
uint8_t lineHeight = 11;
uint8_t glyphWidth = 10;
uint8_t attr = 0;
uint8_t italicPending = 0;

namespace {

// Pixels outside the screen are dropped: drawing never writes beyond the
// framebuffer whatever coordinates it is given.
void putPixel(int x, int y, bool on) {
    if (x < 0 || x > 127 || y < 0 || y > 127) return;
    // Sixteen bytes a row, leftmost pixel in the top bit: x = 10, y = 2 is byte 33, bit 0x20.
    uint8_t& b = framebuffer[y * 16 + x / 8];
    uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
    b = on ? static_cast<uint8_t>(b | bit) : static_cast<uint8_t>(b & ~bit);
}

void flipPixel(int x, int y) {
    if (x < 0 || x > 127 || y < 0 || y > 127) return;
    framebuffer[y * 16 + x / 8] ^= static_cast<uint8_t>(0x80 >> (x % 8));
}

bool bitAt(const uint8_t* bits, int stride, int row, int col) {
    return bits[row * stride + col / 8] & (0x80 >> (col % 8));
}

void outline(uint64_t rect, uint8_t set, uint8_t dotted) {
    Rect r = unpackRect(rect);
    drawLine(r.x0, r.y0, r.x1, r.y0, set, dotted);
    drawLine(r.x0, r.y0, r.x0, r.y1, set, dotted);
    drawLine(r.x1, r.y0, r.x1, r.y1, set, dotted);
    drawLine(r.x0, r.y1, r.x1, r.y1, set, dotted);
}

}  // namespace

void initFont(int /*unused*/) {
    currentFont = fontTable;
    lineHeight = 11;
    glyphWidth = 10;
}

// The advance follows 11 rows of 2 bytes, hence offset 22. The mask keeps the index within the 128
// glyphs, so code 0xC1 shares the glyph of 0x41.
int glyphAdvance(uint8_t code) {
    const uint8_t* g = currentFont[code & 0x7F];
    return getLe16(g + 22);
}

const uint8_t* glyphBits(uint8_t code) { return currentFont[code & 0x7F]; }

void applyTextAttr(uint8_t code) {
    switch (code) {
    case kChBoldOn: attr |= kAttrBold; break;
    case kChBoldOff: attr &= static_cast<uint8_t>(~kAttrBold); break;
    case kChItalicOn:
        attr |= kAttrItalic;
        italicPending = 1;
        break;
    case kChItalicOff: attr &= static_cast<uint8_t>(~kAttrItalic); break;
    default: break;
    }
}

// Wider than applyTextAttr: codes 19, 20, 23 and 24 count as attribute characters here but leave
// attr unchanged there.
int isAttrChar(uint8_t code) {
    switch (code) {
    case 11: case 12: case 14: case 15: case 19: case 20: case 23: case 24: return 1;
    default: return 0;
    }
}

// Draws along one axis, the longer one, at the fixed coordinate of the end where the line starts:
// (0,5) to (20,9) becomes row 5, columns 0 to 20. Both ends are included, and equal ends give one
// pixel.
void drawLine(int x0, int y0, int x1, int y1, uint8_t set, uint8_t dotted) {
    bool horizontal = std::abs(x0 - x1) > std::abs(y0 - y1);
    int from, to, fixed;
    if (horizontal) {
        from = x0 <= x1 ? x0 : x1;
        to = x0 <= x1 ? x1 : x0;
        fixed = x0 <= x1 ? y0 : y1;
    } else {
        from = y0 <= y1 ? y0 : y1;
        to = y0 <= y1 ? y1 : y0;
        fixed = y0 <= y1 ? x0 : x1;
    }
    for (int p = from; p <= to; ++p) {
        // Two pixels drawn, one skipped; a skipped pixel keeps its old value.
        if (dotted && (p - from) % 3 == 2) continue;
        if (horizontal)
            putPixel(p, fixed, set);
        else
            putPixel(fixed, p, set);
    }
}

void fillRect(uint64_t rect, uint8_t dotted, uint8_t flush) {
    Rect r = unpackRect(rect);
    for (int y = r.y0; y <= r.y1; ++y) drawLine(r.x0, y, r.x1, y, 1, dotted);
    if (flush) flushRect(rect);
}

void drawRect(uint64_t rect, uint8_t /*fill*/, uint8_t dotted) {
    outline(rect, 1, dotted);
    flushRect(rect);
}

void eraseRect(uint64_t rect) {
    outline(rect, 0, 0);
    flushRect(rect);
}

void clearArea(uint64_t rect) {
    Rect r = unpackRect(rect);
    for (int y = r.y0; y <= r.y1; ++y)
        for (int x = r.x0; x <= r.x1; ++x) putPixel(x, y, false);
}

void clearRegion(uint64_t rect, uint8_t flush) {
    clearArea(rect);
    if (flush) flushRect(rect);
}

void flushRect(uint64_t rect) { lcdFlushRect(rect, framebuffer); }

void flushScreen() { flushRect(kFullScreen); }

void drawBitmap(int x, int y, int rows, int width, const uint8_t* bits, uint8_t flush) {
    int stride = (width + 7) / 8;
    // Whole bytes can be copied only if both x and width are multiples of 8. A 100-pixel-wide
    // bitmap has a 13-byte stride, and copying it would overwrite 4 pixels to its right. Either
    // path also clears pixels where the bitmap has 0.
    if (x % 8 == 0 && width % 8 == 0 && x >= 0 && x + width <= 128) {
        for (int r = 0; r < rows; ++r) {
            if (y + r < 0 || y + r > 127) continue;
            for (int c = 0; c < stride; ++c) framebuffer[(y + r) * 16 + x / 8 + c] = bits[r * stride + c];
        }
    } else {
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < width; ++c) putPixel(x + c, y + r, bitAt(bits, stride, r, c));
    }
    if (flush) flushRect(packRect(x, y, x + width, y + rows));
}

// Flips the pixels under the 1 bits, so a second call with the same arguments restores the
// picture.
void xorBitmap(int x, int y, int rows, int width, const uint8_t* bits, uint8_t flush) {
    int stride = (width + 7) / 8;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < width; ++c)
            if (bitAt(bits, stride, r, c)) flipPixel(x + c, y + r);
    if (flush) flushRect(packRect(x, y, x + width, y + rows));
}

// Sets pixels and clears none, so the background shows through. The row stride is fixed at 2
// bytes, as in the font table.
void drawGlyph(int x, int y, int rows, int width, const uint8_t* bits) {
    for (int r = 0; r < rows; ++r) {
        // Slants by thirds: rows 0-2 move right by 2, 3-5 by 1, 6-8 stay, and 9-10 move left by 1.
        int shift = (attr & kAttrItalic) ? 2 - r / 3 : 0;
        for (int c = 0; c < width; ++c) {
            if (!bitAt(bits, 2, r, c)) continue;
            putPixel(x + c + shift, y + r, true);
            // Bold doubles each pixel to the right, making the glyph one pixel wider.
            if (attr & kAttrBold) putPixel(x + c + shift + 1, y + r, true);
        }
    }
}

}  // namespace quendral
