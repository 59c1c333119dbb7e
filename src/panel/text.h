// Text windows of the front panel: word-wrapped text in a rectangle,
// scrolled line by line, with arrow marks when there is more to see.
#pragma once

#include <cstdint>

namespace quendral {

inline constexpr int kTextSlots = 128;
inline constexpr int kTextSlotChars = 50;

extern char textLines[kTextSlots][kTextSlotChars + 1];

struct TextWindow {
    uint16_t x0, y0, x1, y1;
    uint8_t lineCount;     // slot of the last line laid out
    uint8_t firstLine;     // slot shown on the window's first row
    uint8_t visibleLines;  // rows that fit
    uint8_t moreText;      // 1 when there are more lines than fit
};
extern TextWindow textWindow;

int lcdwrite(const char* text, uint8_t reserveArrows, uint64_t rect);
int writeLabel(const char* text, uint64_t rect, uint8_t flush);
void scrollText(uint8_t direction, uint8_t redraw);
void reset_screen(uint8_t clearLcd);
void clearScreenNow();
void saveScreen();
void restoreScreen();
void drawScrollArrows(uint64_t rect, uint8_t which, uint8_t flush);
// UP and DOWN scroll the window one line and redraw the frame around it;
// true when the key was one of them.
bool scrollByKey(int key, uint64_t frame);

// The steps of the above.
int isBreakChar(uint8_t c);
int measureRun(char* text, bool breakRun, int* width);
void layoutText(char* text, uint8_t reserveArrows);
void drawTextWindow();
void drawLabelLines(uint64_t rect, uint8_t flush);

}  // namespace quendral
