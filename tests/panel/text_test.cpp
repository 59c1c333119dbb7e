// Text windows: layout, drawing, scrolling, labels, save and restore.
#include <random>
#include <string>
#include <vector>

#include "panel/widgets.h"
#include "panel_fixture.h"

namespace quendral::testing {
namespace {

using TextWindows = PanelTest;

// Returns a copy, so a comparison looks at characters instead of pointers, and a value kept in a
// local variable still holds the old line after later calls overwrite the slot.
std::string slot(int i) { return textLines[i]; }
// Each row takes 16 bytes and the highest bit is the leftmost dot: x = 10 reads byte 1 of its row
// with mask 0x20. There is no range check, so x must stay within 0 to 127.
bool pixel(int x, int y) { return framebuffer[y * 16 + x / 8] & (0x80 >> (x % 8)); }

// The window's laid-out lines, control codes as <n>.
std::string shownSlots() {
    std::string out;
    // lineCount is the index of the last line, not a number of lines, hence the <=. On a full
    // store it reaches 128, and the kTextSlots bound then keeps the loop from reading past the
    // last slot.
    for (int i = textWindow.firstLine; i <= textWindow.lineCount && i < kTextSlots; ++i) {
        for (char ch : std::string(textLines[i]))
            if (ch >= 32 && ch < 127)
                out += ch;
            else
                out.append("<").append(std::to_string(static_cast<unsigned char>(ch))).append(">");
        // The bar marks where the slot ends, which makes trailing blanks visible in a failure
        // message.
        out += "|\n";
    }
    return out;
}

TEST_F(TextWindows, WrapsBeforeAWordThatDoesNotFit) {
    lcdwrite("Hello world", 0, packRect(0, 0, 40, 44));
    EXPECT_EQ(slot(0), "Hello");
    EXPECT_EQ(slot(1), "world");
    // Two lines give 1, because lineCount holds the index of the last one.
    EXPECT_EQ(textWindow.lineCount, 1);
    EXPECT_EQ(textWindow.moreText, 0);
}

// Blanks after a word never count into its fit, and a sign between blanks
// is kept at a wrap; a run of blanks as wide as the row ends the row.
TEST_F(TextWindows, BlanksAfterAWordNeverPushItToTheNextRow) {
    // The count is taken for the same rectangle that the case using it is drawn in, with x1 127.
    // If the two rectangles differed, the blanks would no longer fill that row exactly.
    const std::string rowEnd(static_cast<size_t>(rowEndBlanks(packRect(2, 1, 127, 111), 0)), ' ');
    const struct Case {
        const char* name;
        std::string text;
        int x1;
        std::vector<std::string> rows;
    } cases[] = {
        {"sign before blanks", "Drive cloned successfully!  4.0 MB of data copied. ", 127,
         {"Drive cloned successfully!", "4.0 MB of data copied. "}},
        {"sign between blanks at a wrap", "TARGET 1, TARGET 2 - Cannot fit", 101, {"TARGET 1, TARGET 2", "- Cannot fit"}},
        {"the row ended by blanks", "Done." + rowEnd + "TARGET 2 - Failed drive read!", 127,
         {"Done.", "TARGET 2 - Failed drive", "read!"}},
        {"a lone sign is kept", "0123456789 !\"#$%&'()*+,-./", 127, {"0123456789 !\"#$%&'()*+", ",-./"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a case would start on the last line left by the case before it, and the
        // loop below would also collect that case's rows.
        reset_screen(1);
        lcdwrite(c.text.c_str(), 0, packRect(2, 1, c.x1, 111));
        std::vector<std::string> rows;
        for (int i = 0; i <= textWindow.lineCount; ++i) rows.push_back(slot(i));
        // Comparing the whole list also catches a surplus row at the end, which checks on single
        // slots would miss.
        EXPECT_EQ(rows, c.rows);
    }
}

TEST_F(TextWindows, LeadingSpacesAreDroppedAlsoAfterAWrap) {
    lcdwrite("   one two three four five six", 0, packRect(0, 0, 50, 100));
    EXPECT_EQ(slot(0), "one two");
    EXPECT_EQ(slot(1), "three four");
    EXPECT_EQ(slot(2), "five six");
}

// The bold text's literal is split after \x0b because B is a hexadecimal digit: written together,
// the compiler would read it as part of the escape.
TEST_F(TextWindows, LinesStayInsideTheirWindow) {
    // Many short runs on one line: the drawn glyphs must end inside the
    // window, whatever mix of words and break characters.
    const char* texts[] = {
        "MASTER, TARGET 2 - Failed drive read!",
        "a b c d e f g h i j k l m n o p q r s t u v w x y z 1 2 3 4 5 6 7 8 9 0 - - - / / + + ! !",
        "Error 121: Unable to write data to target drive.\n MASTER, TARGET 1, TARGET 3 - ",
        "\x0b" "Bold words all the way along this line\x0c and \x0e" "italic ones too\x0f at the end.",
    };
    for (const char* text : texts) {
        for (int x1 : {60, 90, 127}) {
            reset_screen(1);
            lcdwrite(text, 0, packRect(2, 1, x1, 111));
            // The scan starts one column right of the window's last column, so x1 = 127 leaves
            // nothing to scan and that width is judged by the memory comparison alone.
            for (int y = 0; y < 128; ++y)
                for (int x = x1 + 1; x < 128; ++x) ASSERT_FALSE(shownPixel(x, y)) << text << " x1 " << x1 << " at " << x << "," << y;
            EXPECT_TRUE(memoryEqualsFramebuffer());
        }
    }
}

// Neither run has a blank to break at. The narrow letters pack many characters into a row and so
// press on the slot's limit of 50, while the wide ones run out of pixels after a few.
TEST_F(TextWindows, OverlongRunsAreSplitAndEveryCharacterKept) {
    std::string word(70, 'i');
    word += "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWW";
    lcdwrite(word.c_str(), 0, packRect(0, 0, 60, 120));
    std::string joined;
    for (int i = 0; i <= textWindow.lineCount; ++i) {
        ASSERT_LE(std::strlen(textLines[i]), 50u);
        joined += slot(i);
    }
    // Joining the slots with nothing between them shows that a split neither drops nor repeats a
    // character, nor adds a blank or hyphen of its own.
    EXPECT_EQ(joined, word);
}

TEST_F(TextWindows, AnyTextInAnyWindowStaysInItsSlotsAndWindow) {
    // The standard fixes the numbers mt19937 gives for a seed, and plain remainders are used in
    // place of library distributions, whose results may differ between libraries. A failing round
    // therefore comes back on every run.
    std::mt19937 rng(42);
    const char pool[] = "aaaaeeeiioouu  WWWmm!!--//__++\\\r\x0b\x0c\x0e\x0f\x01\x03\xE9\xFF.";
    for (int round = 0; round < 80; ++round) {
        std::string text;
        int len = static_cast<int>(rng() % 400);
        // The -1 leaves out the literal's closing zero byte, which would end the text early for
        // lcdwrite.
        for (int i = 0; i < len; ++i) text += pool[rng() % (sizeof pool - 1)];
        int x0 = static_cast<int>(rng() % 60), y0 = static_cast<int>(rng() % 60);
        // The remainders keep the window on the display and large enough for a row of text. With
        // x0 = 59 the last term is 0 to 56, so x1 runs from 71 to 127; y1 ends at 127 in the same
        // way and is at least y0 + 11.
        int x1 = x0 + 12 + static_cast<int>(rng() % (116 - x0)), y1 = y0 + 11 + static_cast<int>(rng() % (117 - y0));
        reset_screen(1);
        ASSERT_EQ(lcdwrite(text.c_str(), static_cast<uint8_t>(rng() % 2), packRect(x0, y0, x1, y1)), 0);
        ASSERT_LE(textWindow.lineCount, 128);
        // Every slot is measured, not just those up to lineCount, so an overlong write into a slot
        // beyond the text is noticed too.
        for (int i = 0; i < kTextSlots; ++i) ASSERT_LE(std::strlen(textLines[i]), 50u);
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x)
                // (Italic draws its rows 9 and 10 one pixel to the left.)
                if (x < x0 - 1 || x > x1 || y < y0 || y > y1) {
                    ASSERT_FALSE(fbPixel(x, y)) << shownSlots() << "window " << x0 << "," << y0 << "-" << x1 << "," << y1 << " at " << x << "," << y;
                }
        // The random text may switch bold or italic on and never off. The style must still be back
        // at 0, or it would carry over into whatever is drawn next.
        EXPECT_EQ(attr, 0);
    }
}

TEST_F(TextWindows, ArrowsFollowTheScrolling) {
    // Seven lines in a window of three.
    lcdwrite("one two three four five six seven", 1, packRect(0, 0, 50, 33));
    ASSERT_EQ(textWindow.visibleLines, 3);
    ASSERT_EQ(textWindow.moreText, 1);
    auto arrowAt = [&](int row) { return shownPixel(45, row); };   // the arrows' stem column
    // Up arrow glyph: its stem at column x1-9+4; the down arrow at the bottom.
    EXPECT_FALSE(arrowAt(3)) << "no up arrow at the top";
    EXPECT_TRUE(arrowAt(28)) << "down arrow";
    // A first argument of 1 moves down the text and 0 moves up.
    scrollText(1, 1);
    EXPECT_EQ(textWindow.firstLine, 1);
    EXPECT_TRUE(arrowAt(3));
    EXPECT_TRUE(arrowAt(28));
    while (textWindow.lineCount >= textWindow.firstLine + textWindow.visibleLines) scrollText(1, 1);
    // The loop above stops as soon as the last line is among the visible ones: with three visible
    // lines and a last index of 6 that is firstLine 4, showing 4 to 6. One more step down must
    // then change nothing.
    uint8_t last = textWindow.firstLine;
    scrollText(1, 1);
    EXPECT_EQ(textWindow.firstLine, last) << "no scrolling past the end";
    EXPECT_TRUE(arrowAt(3));
    EXPECT_FALSE(arrowAt(28)) << "only the up arrow at the end";
    while (textWindow.firstLine) scrollText(0, 1);
    // The loop has already brought firstLine to 0, so this extra step up checks the limit at the
    // top.
    scrollText(0, 1);
    EXPECT_EQ(textWindow.firstLine, 0);
    EXPECT_TRUE(memoryEqualsFramebuffer());
}

// Writes the slots by hand to reach the exact limit of the drawing: 31 characters stop it, 30 are
// drawn. The first lcdwrite is there to set up the window that drawTextWindow then uses.
TEST_F(TextWindows, ASlotOfMoreThanThirtyCharactersStopsTheDrawing) {
    lcdwrite("a b", 0, packRect(0, 0, 127, 60));
    std::memset(textLines[0], 'i', 31);
    textLines[0][31] = 0;
    std::strcpy(textLines[1], "below");
    textWindow.lineCount = 1;
    drawTextWindow();
    // The line below must stay dark as well, which tells stopping at the long slot from merely
    // skipping it.
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 128; ++x) ASSERT_FALSE(shownPixel(x, y));
    // Moves the end of the string from index 31 to 30, leaving 30 characters.
    textLines[0][30] = 0;
    drawTextWindow();
    EXPECT_TRUE(shownPixel(0, 5));
    EXPECT_TRUE(shownPixel(0, 14)) << "the line below shows now";
}

TEST_F(TextWindows, HighBytesShowAsQuestionMarksInsideTheWord) {
    lcdwrite("caf\xE9s bar", 0, packRect(0, 0, 127, 30));
    // The question mark is already in the slot, so the byte is replaced while the text is laid
    // out, not when it is drawn.
    EXPECT_EQ(slot(0), "caf?s bar");
}

TEST_F(TextWindows, ASecondTextReplacesTheLastLineOfTheFirst) {
    lcdwrite("first text here", 0, packRect(0, 0, 40, 100));
    // The narrow window makes the first text wrap, so last is at least 1 and slot(last - 1)
    // exists. The second text then goes into slot last itself, not the one after it.
    uint8_t last = textWindow.lineCount;
    std::string before = slot(last - 1);
    lcdwrite("second", 0, packRect(0, 0, 40, 100));
    EXPECT_EQ(slot(last), "second");
    EXPECT_EQ(slot(last - 1), before);
}

TEST_F(TextWindows, FullStoreAndBadLabelCoordinates) {
    // Sets the full state directly. With lineCount at 128 no slot is left, and lcdwrite answers
    // 60.
    textWindow.lineCount = 128;
    EXPECT_EQ(lcdwrite("x", 0, packRect(0, 0, 127, 100)), 60);
    reset_screen(0);
    // A label starting off the display is refused with 61; this call tests x and the next one y.
    EXPECT_EQ(writeLabel("x", packRect(129, 0, 140, 10), 1), 61);
    EXPECT_EQ(writeLabel("x", packRect(0, 129, 10, 140), 1), 61);
    // A window filling all 128 slots ends, and nothing is written past them.
    std::string many;
    for (int i = 0; i < 300; ++i) many += "word ";
    reset_screen(0);
    // Running out of slots midway still returns 0 and drops the rest of the text. Only the next
    // call, which finds the store full, gets 60.
    EXPECT_EQ(lcdwrite(many.c_str(), 0, packRect(0, 0, 20, 100)), 0);
    EXPECT_EQ(textWindow.lineCount, 128);
    EXPECT_EQ(lcdwrite("more", 0, packRect(0, 0, 20, 100)), 60);
}

// Window text and label must not disturb each other: the label at row 60 is found in slot 60,
// while slot 0 keeps the window's line.
TEST_F(TextWindows, LabelsUseTheirOwnSlotsAndRow) {
    lcdwrite("window text", 0, packRect(0, 0, 127, 30));
    EXPECT_EQ(writeLabel("Label", packRect(10, 60, 100, 71), 1), 0);
    EXPECT_EQ(slot(60), "Label");
    EXPECT_EQ(slot(0), "window text");
    EXPECT_TRUE(shownPixel(10, 62)) << "the L's stem";
    EXPECT_TRUE(memoryEqualsFramebuffer());
}

// A label wider than its box ends at the box's right edge: what shows is
// a part of the label as drawn with room to spare, never a line drawn
// back over its own beginning, and the cut is counted.
TEST_F(TextWindows, LabelWiderThanItsBoxIsCutAtTheEdge) {
    struct Case {
        const char* text;
        int x1;
        bool cut;
    } cases[] = {
        {"Hello", 21, false},   // 22 pixels of ink: exactly its box
        {"Hello", 20, true},
        {"Hit \x0b" "CloneNow!\x0c when done", 80, true},
        {"CHS-2", 30, false},
        {"CHS-2", 29, true},
        {"Clever+V LARGE 8.5 (Skip)", 125, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        reset_screen(0);
        writeLabel(c.text, packRect(0, 20, 127, 31), 0);
        // Holds the 12 rows from 20 to 31 of the label drawn with the full width, as the reference
        // for the narrower drawing.
        std::vector<bool> roomy(128 * 12);
        for (int y = 20; y < 32; ++y)
            for (int x = 0; x < 128; ++x) roomy[(y - 20) * 128 + x] = pixel(x, y);
        reset_screen(0);
        // Read after the reference drawing, so that only the second writeLabel can change the
        // difference.
        const int before = labelOverflow.count;
        writeLabel(c.text, packRect(0, 20, c.x1, 31), 0);
        EXPECT_EQ(labelOverflow.count - before, c.cut ? 1 : 0);
        int shown = 0, outside = 0, foreign = 0;
        for (int y = 20; y < 32; ++y)
            for (int x = 0; x < 128; ++x) {
                if (!pixel(x, y)) continue;
                ++shown;
                outside += x > c.x1;
                // Counts dots lit in the narrow drawing but dark in the reference. A label that
                // started again over its own beginning would light such dots.
                foreign += !roomy[(y - 20) * 128 + x];
            }
        // A label that drew nothing would pass the two checks below, so some ink is required.
        EXPECT_GT(shown, 0);
        EXPECT_EQ(outside, 0) << "past the box";
        EXPECT_EQ(foreign, 0) << "drawn over itself";
    }
}

// A telephone number is kept on one line where the plain layout would
// break it at a hyphen.
TEST_F(TextWindows, NumbersKeptWholeOnRequest) {
    const char* text = "Call us on +1-555-0100 today";
    const uint64_t rect = packRect(0, 0, 90, 60);
    lcdwrite(text, 0, rect);
    EXPECT_EQ(slot(0), "Call us on +1-555") << "the plain layout breaks at the hyphens";
    reset_screen(0);
    lcdwriteKeepingNumbers(text, 0, rect);
    // The whole number no longer fits behind "on", so it moves down as one word and leaves this
    // row shorter than in the plain layout.
    EXPECT_EQ(slot(0), "Call us on");
    EXPECT_EQ(slot(1), "+1-555-0100");
    EXPECT_EQ(slot(2), "today");
    // Hyphens that do not stand before a digit break as before.
    const char* other = "A well-known drive - or not, a long-lived one";
    reset_screen(0);
    lcdwrite(other, 0, packRect(0, 0, 60, 120));
    const std::string plain = shownSlots();
    reset_screen(0);
    lcdwriteKeepingNumbers(other, 0, packRect(0, 0, 60, 120));
    // With no digit after a hyphen, both calls must give the same lines, down to blanks and
    // control codes.
    EXPECT_EQ(shownSlots(), plain);
}

TEST_F(TextWindows, SaveAndRestoreOneLevel) {
    lcdwrite("under the box", 0, packRect(0, 0, 127, 30));
    auto before = shown();
    saveScreen();
    reset_screen(1);
    lcdwrite("box", 0, packRect(0, 0, 127, 30));
    restoreScreen();
    EXPECT_EQ(shown(), before);
    // The text slots have to come back along with the pixels, or a later redraw would show the
    // box's text.
    EXPECT_EQ(slot(0), "under the box");
}

}  // namespace
}  // namespace quendral::testing
