#include "panel/text.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "panel/font.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "base/errors.h"

namespace quendral {

char textLines[kTextSlots][kTextSlotChars + 1];
TextWindow textWindow;
LabelOverflow labelOverflow;

namespace {

constexpr int kArrowColumn = 9;
constexpr int kMaxDrawnChars = 30;
// A label is one row: its runs are laid out as for a window but never
// wrapped for width, only where a slot is full.
constexpr int kUnboundedWidth = 0x7FFF;

// Set while lcdwriteKeepingNumbers lays its text out.
bool joinNumbers = false;

struct SavedScreen {
    uint8_t framebuffer[2048];
    char lines[kTextSlots][kTextSlotChars + 1];
    uint8_t lineCount;
    uint8_t firstLine;
};
SavedScreen saved;

// The line being built by the layout.
struct LineBuild {
    char chars[kTextSlotChars + 1];
    int count;
    int width;
    void clear() {
        std::memset(chars, ' ', kTextSlotChars);
        chars[kTextSlotChars] = 0;
        count = 0;
        width = 0;
    }
};

void storeInSlot(const LineBuild& line, int slot) {
    if (slot < 0 || slot >= kTextSlots) return;
    std::memcpy(textLines[slot], line.chars, sizeof line.chars);
}

void storeLine(const LineBuild& line) {
    if (textWindow.lineCount >= kTextSlots) return;   // slot 127 is the last
    storeInSlot(line, textWindow.lineCount);
    ++textWindow.lineCount;
}

void addChars(LineBuild& line, const char* from, int n, int width) {
    std::memcpy(line.chars + line.count, from, static_cast<size_t>(n));
    line.count += n;
    line.chars[line.count] = 0;
    line.width += width;
}

// How many characters of the run at text, at most n of them, fit into
// room pixels (at least one, so that the layout always moves on); their
// advances go to advance.
int fittingPrefix(char* text, int n, int room, int* advance) {
    uint8_t keepAttr = attr;
    int width = 0;
    int taken = 0;
    while (taken < n) {
        uint8_t c = static_cast<uint8_t>(text[taken]);
        if (isAttrChar(c)) applyTextAttr(c);
        int w = glyphAdvance(c) + ((attr & kAttrBold) ? 1 : 0);
        if (taken > 0 && width + w - 1 > room) break;
        width += w;
        ++taken;
    }
    attr = keepAttr;
    *advance = width;
    return taken;
}

void drawLineAt(const char* slot, int x, int y) {
    for (const char* p = slot; *p; ++p) {
        uint8_t c = static_cast<uint8_t>(*p);
        if (isAttrChar(c)) applyTextAttr(c);
        drawGlyph(x, y, 11, 10, glyphBits(c));
        x += glyphAdvance(c) + ((attr & kAttrBold) ? 1 : 0);
    }
}

uint64_t windowRect() { return packRect(textWindow.x0, textWindow.y0, textWindow.x1, textWindow.y1); }

void setWindow(uint64_t rect) {
    Rect r = unpackRect(rect);
    textWindow.x0 = static_cast<uint16_t>(r.x0);
    textWindow.y0 = static_cast<uint16_t>(r.y0);
    textWindow.x1 = static_cast<uint16_t>(r.x1);
    textWindow.y1 = static_cast<uint16_t>(r.y1);
    textWindow.moreText = 0;
    attr = 0;
    textWindow.visibleLines = static_cast<uint8_t>((r.y1 - r.y0) / 11);
}

}  // namespace

// No text laid out, no label overflowed, no screen saved.
void resetTextState() {
    std::memset(textLines, 0, sizeof textLines);
    textWindow = TextWindow{};
    labelOverflow = LabelOverflow{};
    joinNumbers = false;
    std::memset(&saved, 0, sizeof saved);
}

int isBreakChar(uint8_t c) {
    switch (c) {
    case ' ': case '!': case '_': case '+': case '/': case '\\': case '-': case 13: case 0: return 1;
    default: return 0;
    }
}

int measureRun(char* text, bool breakRun, int* width) {
    int n = 0;
    for (;; ++n) {
        uint8_t c = static_cast<uint8_t>(text[n]);
        if (c == 0) break;
        if (c >= 0x80) {
            text[n] = '?';
            c = '?';
        }
        bool isBreak = isBreakChar(c) != 0;
        // A sign or hyphen inside a number (a telephone number) does not
        // end the word when the caller asked to keep numbers whole.
        if (isBreak && joinNumbers && (c == '-' || c == '+') && text[n + 1] >= '0' && text[n + 1] <= '9')
            isBreak = false;
        if (isBreak != breakRun) break;
        // Blanks and the other break characters are runs of their own: a
        // sign before blanks stays with the word before it, and the blanks
        // after a word never count into its fit.
        if (breakRun && n > 0 && (c == ' ') != (text[0] == ' ')) break;
        if (isAttrChar(c)) applyTextAttr(c);
        *width += glyphAdvance(c) + ((attr & kAttrBold) ? 1 : 0);
        if (italicPending) {
            *width += 3;
            italicPending = 0;
        }
    }
    *width -= 1;
    return n;
}

// Run widths are kept as whole advances (what the drawing moves by): a
// run fits when the line's advances plus the run's, less the last glyph's
// trailing gap, are within the window. Counting each run one or two
// pixels short would let a line of many runs run off the window.
void layoutText(char* text, uint8_t reserveArrows) { layoutRuns(text, reserveArrows, false); }

void layoutRuns(char* text, uint8_t reserveArrows, bool oneRow) {
    const int available =
        oneRow ? kUnboundedWidth : (textWindow.x1 - textWindow.x0 - kArrowColumn * reserveArrows) & 0xFF;
    LineBuild line;
    line.clear();
    attr = 0;
    italicPending = 0;
    char* pos = text;
    while (*pos) {
        int width = 0;
        int n = measureRun(pos, false, &width);
        int advance = width + 1;
        if (n == 0) {
            n = measureRun(pos, true, &width);
            advance = width + 2;
        }
        bool spaceRun = *pos == ' ';
        // A slanted last glyph reaches up to 2 pixels past its advance.
        const int slant = (attr & kAttrItalic) ? 2 : 0;
        if (line.count == 0 && spaceRun) {
            // Leading spaces are dropped.
        } else if (line.width + advance - 1 + slant > available || line.count + n > kTextSlotChars) {
            if (line.count > 0) {
                storeLine(line);
                line.clear();
                if (textWindow.lineCount >= kTextSlots) break;
                continue;   // the same run again, on a new line
            }
            // A run wider than the whole window, or longer than a slot:
            // split it where it stops fitting.
            int partWidth = 0;
            int take = fittingPrefix(pos, n < kTextSlotChars ? n : kTextSlotChars, available - slant, &partWidth);
            addChars(line, pos, take, partWidth);
            n = take;
        } else {
            bool skip = false;
            if (spaceRun) {
                int next = 0;
                int m = measureRun(pos + n, false, &next);
                int nextAdvance = next + 1;
                if (m == 0) {
                    measureRun(pos + n, true, &next);
                    nextAdvance = next + 2;
                }
                skip = line.width + nextAdvance - 1 > available;
            }
            if (!skip) addChars(line, pos, n, advance);
        }
        pos += n;
        if (*pos == 0) storeInSlot(line, textWindow.lineCount);
    }
    if (textWindow.visibleLines <= textWindow.lineCount) textWindow.moreText = 1;
    attr = 0;
}

// The layout and the drawing each start from a plain attribute: what the
// layout met last must not carry over to the first lines drawn.
void drawTextWindow() {
    attr = 0;
    clearRegion(windowRect(), 1);
    int rows = textWindow.visibleLines;
    if (rows > textWindow.lineCount + 1) rows = textWindow.lineCount + 1;
    for (int i = 0; i < rows; ++i) {
        int slot = textWindow.firstLine + i;
        if (slot >= kTextSlots) break;
        if (std::strlen(textLines[slot]) > kMaxDrawnChars) break;
        drawLineAt(textLines[slot], textWindow.x0, textWindow.y0 + i * 11);
    }
    attr = 0;
    if (textWindow.moreText == 1) {
        bool up = textWindow.firstLine > 0;
        bool down = textWindow.lineCount >= textWindow.firstLine + textWindow.visibleLines;
        if (up || down)
            drawScrollArrows(packRect(textWindow.x1 - kArrowColumn, textWindow.y0, textWindow.x1, textWindow.y1),
                             up && down ? 2 : up ? 0 : 1, 0);
    }
    flushRect(windowRect());
}

// A label's slots follow one another along its row; a glyph that would
// reach past the right edge of the rectangle ends the label there, so a
// label too long for its box is cut at the box's edge rather than drawn
// over its own beginning or over what lies beside the box.
void drawLabelLines(uint64_t rect, uint8_t flush) {
    Rect r = unpackRect(rect);
    clearArea(rect);
    attr = 0;
    int x = r.x0;
    bool cut = false;
    for (int slot = textWindow.firstLine; slot <= textWindow.lineCount && slot < kTextSlots && !cut; ++slot) {
        for (const char* p = textLines[slot]; *p; ++p) {
            uint8_t c = static_cast<uint8_t>(*p);
            if (isAttrChar(c)) applyTextAttr(c);
            int w = glyphAdvance(c) + ((attr & kAttrBold) ? 1 : 0);
            if (w > 0 && x + w - 1 > r.x1 + 1) {
                if (c != ' ') {
                    ++labelOverflow.count;
                    std::snprintf(labelOverflow.text, sizeof labelOverflow.text, "%s", textLines[slot]);
                    labelOverflow.rect = rect;
                }
                cut = true;
                break;
            }
            drawGlyph(x, r.y0, 11, 10, glyphBits(c));
            x += w;
        }
    }
    attr = 0;
    if (flush) flushRect(rect);
}

int lcdwrite(const char* text, uint8_t reserveArrows, uint64_t rect) {
    if (textWindow.lineCount >= kTextSlots) return kErrBufferFull;
    setWindow(rect);
    std::string copy = text ? text : "";
    layoutText(copy.data(), reserveArrows);
    drawTextWindow();
    return 0;
}

int labelWidth(const char* text) {
    const uint8_t keep = attr;
    attr = 0;
    int width = 0;
    for (const char* p = text; *p; ++p) {
        const uint8_t c = static_cast<uint8_t>(*p);
        if (isAttrChar(c)) applyTextAttr(c);
        width += glyphAdvance(c) + ((attr & kAttrBold) ? 1 : 0);
    }
    attr = keep;
    return width > 0 ? width - 1 : 0;
}

int rowEndBlanks(uint64_t rect, uint8_t reserveArrows) {
    const Rect r = unpackRect(rect);
    const int available = (r.x1 - r.x0 - kArrowColumn * reserveArrows) & 0xFF;
    const int blanks = available / glyphAdvance(' ') + 2;
    return blanks < kTextSlotChars + 1 ? blanks : kTextSlotChars + 1;
}

int lcdwriteKeepingNumbers(const char* text, uint8_t reserveArrows, uint64_t rect) {
    joinNumbers = true;
    int result = lcdwrite(text, reserveArrows, rect);
    joinNumbers = false;
    return result;
}

int writeLabel(const char* text, uint64_t rect, uint8_t flush) {
    Rect r = unpackRect(rect);
    if (r.x0 > 128 || r.y0 > 128) return kErrInvalidCoordinates;
    setWindow(rect);
    textWindow.lineCount = textWindow.firstLine = static_cast<uint8_t>(r.y0);
    std::string copy = text ? text : "";
    layoutRuns(copy.data(), 0, true);
    drawLabelLines(rect, flush);
    return 0;
}

void scrollText(uint8_t direction, uint8_t redraw) {
    bool moved = false;
    if (direction == 1) {
        if (textWindow.lineCount >= textWindow.firstLine + textWindow.visibleLines) {
            ++textWindow.firstLine;
            moved = true;
        }
    } else if (textWindow.firstLine > 0) {
        --textWindow.firstLine;
        moved = true;
    }
    if (moved && redraw && textWindow.moreText == 1) drawTextWindow();
}

void reset_screen(uint8_t clearLcd) {
    for (auto& slot : textLines) {
        std::memset(slot, ' ', kTextSlotChars);
        slot[kTextSlotChars] = 0;
    }
    textWindow.lineCount = 0;
    textWindow.firstLine = 0;
    std::memset(framebuffer, 0, sizeof framebuffer);
    if (clearLcd) lcdClear();
}

void clearScreenNow() { reset_screen(1); }

void saveScreen() {
    std::memcpy(saved.framebuffer, framebuffer, sizeof framebuffer);
    std::memcpy(saved.lines, textLines, sizeof textLines);
    saved.lineCount = textWindow.lineCount;
    saved.firstLine = textWindow.firstLine;
}

void restoreScreen() {
    std::memcpy(framebuffer, saved.framebuffer, sizeof framebuffer);
    std::memcpy(textLines, saved.lines, sizeof textLines);
    textWindow.lineCount = saved.lineCount;
    textWindow.firstLine = saved.firstLine;
    flushScreen();
}

void drawScrollArrows(uint64_t rect, uint8_t which, uint8_t flush) {
    Rect r = unpackRect(rect);
    clearArea(rect);
    int left = r.x1 - kArrowColumn;
    int right = r.x1 - 1;
    int bottom = r.y1;
    if (which == 0 || which == 2) drawGlyph(left, r.y0, 11, 10, glyphBits(kChScrollUp));
    if (which == 1 || which == 2) drawGlyph(left, r.y1 - 10, 11, 10, glyphBits(kChScrollDown));
    drawLine(left, r.y0, left, bottom, 1, 0);
    drawLine(right, r.y0, right, bottom, 1, 0);
    drawLine(left, r.y0, right, r.y0, 1, 0);
    drawLine(left, r.y1, right, r.y1, 1, 0);
    if (flush) flushRect(rect);
}

bool scrollByKey(int key, uint64_t frame) {
    if (key != kKeyUp && key != kKeyDown) return false;
    scrollText(key == kKeyDown ? 1 : 0, 1);
    drawRect(frame, 0, 0);
    return true;
}

}  // namespace quendral
