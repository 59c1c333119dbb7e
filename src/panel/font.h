// The framebuffer, the drawing primitives and the proportional font of the
// front panel. Drawing changes only the framebuffer unless a flush is
// asked for.
#pragma once

#include <cstdint>

namespace quendral {

// 128 rows of 16 bytes, the display memory's layout; 1 is a dark pixel.
extern uint8_t framebuffer[2048];

// Font state set by initFont.
extern uint8_t (*currentFont)[24];
extern uint8_t lineHeight;
extern uint8_t glyphWidth;

// Text attribute: bit 7 bold, bit 6 italic.
inline constexpr uint8_t kAttrBold = 0x80;
inline constexpr uint8_t kAttrItalic = 0x40;
extern uint8_t attr;
extern uint8_t italicPending;
void resetDrawState();

// In-text codes.
inline constexpr char kChScrollUp = 1;
inline constexpr char kChScrollDown = 2;
inline constexpr char kChEllipsis = 3;
inline constexpr char kChUpDown = 4;
inline constexpr char kChLeft = 5;
inline constexpr char kChRight = 6;
inline constexpr char kChBoldOn = 11;
inline constexpr char kChBoldOff = 12;
inline constexpr char kChItalicOn = 14;
inline constexpr char kChItalicOff = 15;

void initFont(int unused);
int glyphAdvance(uint8_t code);
const uint8_t* glyphBits(uint8_t code);
void applyTextAttr(uint8_t code);
int isAttrChar(uint8_t code);

void drawLine(int x0, int y0, int x1, int y1, uint8_t set, uint8_t dotted);
void fillRect(uint64_t rect, uint8_t dotted, uint8_t flush);
void drawRect(uint64_t rect, uint8_t fill, uint8_t dotted);
void eraseRect(uint64_t rect);
void clearArea(uint64_t rect);
void clearRegion(uint64_t rect, uint8_t flush);
void flushRect(uint64_t rect);
void flushScreen();
void drawBitmap(int x, int y, int rows, int width, const uint8_t* bits, uint8_t flush);
void xorBitmap(int x, int y, int rows, int width, const uint8_t* bits, uint8_t flush);
void drawGlyph(int x, int y, int rows, int width, const uint8_t* bits);

}  // namespace quendral
