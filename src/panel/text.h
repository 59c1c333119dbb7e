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

// Labels cut at their box's edge because their text was wider than the
// box: how many since start, and the last one's text and box. Every
// label of the screens is meant to fit; the screen tests read this.
struct LabelOverflow {
    int count;
    char text[kTextSlotChars + 1];
    uint64_t rect;
};
extern LabelOverflow labelOverflow;
void resetTextState();

int lcdwrite(const char* text, uint8_t reserveArrows, uint64_t rect);
// The pixels a one-row text spans from its first column: the advances
// of its characters (bold ones a pixel wider) less the last one's gap.
int labelWidth(const char* text);
// lcdwrite, with a '-' or '+' that stands before a digit taken as part
// of the word, so that a telephone number is never split across lines.
int lcdwriteKeepingNumbers(const char* text, uint8_t reserveArrows, uint64_t rect);
int writeLabel(const char* text, uint64_t rect, uint8_t flush);
void scrollText(uint8_t direction, uint8_t redraw);
void reset_screen(uint8_t clearLcd);
void clearScreenNow();
void saveScreen();
void restoreScreen();
void drawScrollArrows(uint64_t rect, uint8_t which, uint8_t flush);
// How many blanks end a row in a window of rect: a run of them is wider
// than the row (or longer than a slot), so the layout drops it at the
// wrap and what follows starts a row of its own.
int rowEndBlanks(uint64_t rect, uint8_t reserveArrows);
// UP and DOWN scroll the window one line and redraw the frame around it;
// true when the key was one of them.
bool scrollByKey(int key, uint64_t frame);

// The steps of the above.
int isBreakChar(uint8_t c);
int measureRun(char* text, bool breakRun, int* width);
void layoutText(char* text, uint8_t reserveArrows);
// layoutText, or with oneRow the runs of a label, wrapped only where a
// slot is full.
void layoutRuns(char* text, uint8_t reserveArrows, bool oneRow);
void drawTextWindow();
void drawLabelLines(uint64_t rect, uint8_t flush);

}  // namespace quendral
