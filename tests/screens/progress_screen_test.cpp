/*
 * Checks on a virtual unit that the progress screen sends only changed fields to the display, and
 * that the box ending an operation reports each target rightly. The tests fill the program's
 * globals (progress figures, settings, target mask and error codes), call the screen function,
 * then read back the display memory, text rows, LED register and console. The result tests build
 * on the progress fixture and add open target nodes, which the operation's end flushes and closes.
 * Keys have to be queued before the call, since the box returns only on a key or, in auto repeat,
 * after its wait.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "discovery/devnodes.h"
#include "panel/cpld.h"
#include "panel/font.h"
#include "panel/keypad.h"
#include "panel/text.h"
#include "panel/widgets.h"
#include "platform/platform.h"
#include "screen_fixture.h"
#include "screens/clone_now.h"
#include "screens/progress_screen.h"

namespace quendral {
namespace {

class ProgressScreen : public test::ScreenUnit {
protected:
    void SetUp() override { startUnit(virt::Edition::Scsi1to4); }
    // Copies the display's own memory, 128 rows of 16 bytes, and not the framebuffer, so a
    // comparison shows what was really sent.
    std::array<uint8_t, 2048> shownMemory() const {
        std::array<uint8_t, 2048> m{};
        for (int i = 0; i < 2048; ++i) m[i] = panel_->lcd().memory(static_cast<uint16_t>(i));
        return m;
    }
};

TEST_F(ProgressScreen, DrawsOnlyWhatChanged) {
    std::strcpy(progressInfo.statusLine, "Copying\x03");
    std::strcpy(progressInfo.infoLine, "FAT32 partition");
    progressInfo.speed = 1234;
    progressInfo.etcMin = 3;
    progressInfo.etcSec = 20;
    EXPECT_EQ(updateProgressScreen(&progressInfo), 9);
    EXPECT_GT(shownPixels(0, 117, 127, 127), 0) << "status line";
    EXPECT_GT(shownPixels(4, 6, 52, 22), 0) << "speed";
    EXPECT_GT(shownPixels(66, 7, 113, 22), 0) << "time";

    // Nothing changed: nothing reaches the display, whatever the
    // framebuffer holds.
    auto before = shownMemory();
    // With every framebuffer bit set, sending even one field again would very likely show up as a
    // difference in the display memory.
    std::memset(framebuffer, 0xFF, sizeof framebuffer);
    updateProgressScreen(&progressInfo);
    EXPECT_EQ(shownMemory(), before);
    reset_screen(1);
    // The update compares the figures with this record of what is shown; unless it is made
    // invalid, the unchanged fields would not be drawn again after the reset.
    invalidateShownProgress(&shownProgress);
    updateProgressScreen(&progressInfo);

    // An empty status line clears the bottom line.
    progressInfo.statusLine[0] = 0;
    updateProgressScreen(&progressInfo);
    EXPECT_EQ(shownPixels(0, 117, 127, 127), 0);

    // A new percentage redraws the bar over the info line's band.
    auto withInfo = shownMemory();
    progressInfo.progress = 50;
    updateProgressScreen(&progressInfo);
    auto withBar = shownMemory();
    // At 16 bytes a row, the offset 103 * 16 = 1648 and the length 12 * 16 = 192 cover rows 103 to
    // 114, the band shared by the info line and the bar.
    EXPECT_NE(std::memcmp(withInfo.data() + 103 * 16, withBar.data() + 103 * 16, 12 * 16), 0);
    // The band on the display must equal the framebuffer's, which shows that the new bar was sent
    // whole.
    EXPECT_EQ(std::memcmp(withBar.data() + 103 * 16, framebuffer + 103 * 16, 12 * 16), 0);
}

TEST_F(ProgressScreen, ErrorCountsOnlyInScanAndRepair) {
    struct Case {
        uint8_t mode;
        bool counts, repaired;
    } cases[] = {{cmCLEVER, false, false}, {cmSCAN, true, false}, {cmREPAIR, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        reset_screen(1);
        // The counts are 2 and 1 in every case, so without a fresh start the second and third
        // cases would find nothing changed and draw nothing.
        invalidateShownProgress(&shownProgress);
        RixSet.CloneMode = c.mode;
        progressInfo.badCount = 2;
        progressInfo.repairedCount = 1;
        updateProgressScreen(&progressInfo);
        EXPECT_EQ(shownPixels(11, 75, 116, 83) > 0, c.counts);
        EXPECT_EQ(shownPixels(30, 89, 98, 99) > 0, c.repaired);
    }
}

// Adds four targets with open nodes to the progress fixture, and helpers that run the end of an
// operation and read its box.
class OperationResult : public ProgressScreen {
protected:
    void SetUp() override {
        ProgressScreen::SetUp();
        tgtDriveArray.maxTgts = 4;
        openNodes();
    }
    // The targets' nodes as an operation leaves them open; the result
    // box's power-down closes them.
    void openNodes() {
        for (int k = 1; k <= 4; ++k) {
            // Descriptors 0 to 2 are the standard streams, so only a higher number counts as an
            // open node; a node still open is closed before its slot is filled again.
            if (vnode[k].fd > 2) plat::close(vnode[k].fd);
            const std::string node = "/quendral/target" + std::to_string(k);
            vnode[k].fd = plat::open(node.c_str(), O_RDWR | O_CREAT);
            ASSERT_GT(vnode[k].fd, 2) << node;
        }
    }
    void TearDown() override {
        for (int k = 1; k <= 4; ++k)
            if (vnode[k].fd > 2) plat::close(vnode[k].fd);
        // The nodes are closed first, while the unit they were opened on still exists.
        ProgressScreen::TearDown();
    }
    // Runs the end of an operation with debug bit 0 set and keeps both output streams, since the
    // fsync error text goes to stderr and the other messages to stdout.
    uint8_t run(const char* text) {
        debugMask = debugBit[0];
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        uint8_t next = operation_complete(0, text);
        console_ = testing::internal::GetCapturedStdout();
        errors_ = testing::internal::GetCapturedStderr();
        return next;
    }
    // Finds the register value for a mask by setting the LEDs itself, so the tests need not know
    // how the register is laid out. It leaves the LEDs at that mask, which is why the flush test
    // reads the register beforehand.
    uint8_t ledsFor(uint8_t mask) {
        uint8_t saved = unit_->cpld().ledRegister();
        setLEDs(mask);
        uint8_t reg = unit_->cpld().ledRegister();
        (void)saved;
        return reg;
    }
    // The rows the box shows, each without the blanks after its text.
    static std::vector<std::string> shownRows() {
        std::vector<std::string> rows;
        for (int slot = 0; slot <= textWindow.lineCount && slot < kTextSlots; ++slot) {
            std::string row = textLines[slot];
            // For a row of blanks only, the search gives npos, and npos + 1 wraps to 0, so the
            // whole row is erased.
            row.erase(row.find_last_not_of(' ') + 1);
            rows.push_back(row);
        }
        return rows;
    }
    // Every line starts a row of its own and the rows read as the lines.
    static void expectLinesApart(const std::vector<std::string>& lines) {
        const std::vector<std::string> rows = shownRows();
        std::string joinedRows, joinedLines;
        for (const std::string& r : rows) joinedRows += (joinedRows.empty() ? "" : " ") + r;
        for (const std::string& l : lines) joinedLines += (joinedLines.empty() ? "" : " ") + l;
        // Long lines wrap over several rows; joined with single blanks, both sides must read the
        // same, so no text is lost, added or out of order.
        EXPECT_EQ(joinedRows, joinedLines);
        size_t row = 0;
        // Looks for a row that is the beginning of the line, skipping rows that continue the line
        // before. The row index only moves forward. Had two lines run together, as in "Done 1.0 MB
        // TARGET 3", that row would begin neither of them.
        for (const std::string& line : lines) {
            while (row < rows.size() && line.rfind(rows[row], 0) != 0) ++row;
            ASSERT_LT(row, rows.size()) << "no row begins \"" << line << "\"";
            EXPECT_EQ(line.rfind(rows[row], 0), 0u) << line;
            ++row;
        }
    }
    std::string console_, errors_;
};

// A target whose flush fails holds data that may not be on its disk: it
// failed, as one whose writes failed did, and stays dark.
TEST_F(OperationResult, FlushesAndLightsTheTargetsThatSucceeded) {
    // Targets 1, 2 and 3 of four; 3 failed its writes; 2 cannot be flushed.
    tgtDriveArray.tgtMask = drvBit[0] | drvBit[1] | drvBit[2];
    // The drive records count from 0 and the nodes from 1: index 2 is target 3 here, but target 2
    // in vnode below.
    tgtDriveArray.tgtDrives[2].errorCode = 121;
    plat::close(vnode[2].fd);
    // With -1 the fsync of target 2 fails, and the teardown does not close the old descriptor a
    // second time.
    vnode[2].fd = -1;
    keys({kKeyHelp});
    EXPECT_EQ(run("Drive cloned successfully!"), 17);
    const uint8_t lit = unit_->cpld().ledRegister();
    EXPECT_EQ(lit, ledsFor(drvBit[0]));
    EXPECT_NE(console_.find("operation_complete: fsync'd drive 1\n"), std::string::npos) << console_;
    EXPECT_NE(console_.find("operation_complete: fsync to drive 2 Failed\n"), std::string::npos);
    EXPECT_NE(errors_.find("fsync: "), std::string::npos) << errors_;
    EXPECT_NE(console_.find("operation_complete: errorCode != SUCCESS - drive 3\n"), std::string::npos);
    // Target 3 had already failed its writes, so no flush is tried and no flush failure is
    // reported for it.
    EXPECT_EQ(console_.find("drive 3 Failed"), std::string::npos);
    EXPECT_EQ(console_.find("drive 4"), std::string::npos) << "target 4 took no part";
    EXPECT_NE(console_.find("operation_complete: setLEDs: ledMask = 0x1\n"), std::string::npos);
    expectLinesApart(
        {"Drive cloned successfully!", "TARGET 2, TARGET 3 - Error 121: Unable to write data to target drive."});
    // The failed flush is stored as 121, the code target 3 already had, so the two targets share
    // one line in the box.
    EXPECT_EQ(tgtDriveArray.tgtDrives[1].errorCode, 121);
    EXPECT_EQ(unit_->cpld().poweredBays(), 0);
}

// A target that failed is never shown as a success: the result names it
// with the text of its code, as the error box does, and keeps the summary
// for the targets that succeeded.
TEST_F(OperationResult, NamesTheTargetsThatFailed) {
    // Targets with the same code share a line. Codes {121, 0, 128, 121} give one line for targets
    // 1 and 4 and one for 3, below the summary that target 2 earns. Mask 0x05 takes in targets 1
    // and 3 only; both failed, so the summary is dropped.
    struct Case {
        const char* name;
        uint8_t mask;
        int32_t codes[4];
        std::vector<std::string> shown;   // the lines, each beginning a row
    } cases[] = {
        {"all succeeded", 0x0F, {0, 0, 0, 0}, {"Done 1.0 MB"}},
        {"a failed target outside the operation", 0x07, {0, 0, 0, 121}, {"Done 1.0 MB"}},
        {"two codes", 0x0F, {121, 0, 128, 121},
         {"Done 1.0 MB", "TARGET 1, TARGET 4 - Error 121: Unable to write data to target drive.",
          "TARGET 3 - Error 128: Failed Drive Seek."}},
        {"every target failed", 0x05, {33, 0, 33, 0}, {"TARGET 1, TARGET 3 - Error while writing partition info!"}},
        {"two codes, none succeeded", 0x03, {121, 35, 0, 0},
         {"TARGET 1 - Error 121: Unable to write data to target drive.", "TARGET 2 - Cannot fit data to target drive!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tgtDriveArray.tgtMask = c.mask;
        for (int k = 0; k < 4; ++k) tgtDriveArray.tgtDrives[k].errorCode = c.codes[k];
        // The result box of the case before has closed the nodes, so each case opens them again.
        openNodes();
        keys({kKeySelect});
        EXPECT_EQ(run("Done 1.0 MB"), 1);
        expectLinesApart(c.shown);
    }
    for (auto& d : tgtDriveArray.tgtDrives) d.errorCode = 0;
}

TEST_F(OperationResult, KeysOnTheResult) {
    const std::pair<int, uint8_t> cases[] = {{kKeySelect, 1}, {kKeyBack, 1}, {kKeySet, 13}, {kKeyStart, 9}};
    for (auto [key, next] : cases) {
        SCOPED_TRACE(key);
        tgtDriveArray.tgtMask = drvBit[0];
        // LEFT and DOWN must not close the box; if either did, the screen returned would not come
        // from the key under test.
        keys({kKeyLeft, kKeyDown, key});
        EXPECT_EQ(run("Done"), next);
        EXPECT_EQ(unit_->cpld().ledRegister(), ledsFor(0)) << "status cleared";
    }
}

TEST_F(OperationResult, AutoRepeatCountsTheRunsAndStartsTheNextAfter15s) {
    AutoRun = 1;
    tgtDriveArray.tgtMask = drvBit[0];
    for (int n = 1; n <= 2; ++n) {
        // No key is queued, so the box has to end by itself; the wait is measured on the virtual
        // unit's clock, in microseconds.
        const int64_t t0 = unit_->nowUs();
        EXPECT_EQ(run("Drive cloned successfully!"), 9);
        EXPECT_GE(unit_->nowUs() - t0, 15000000);
        EXPECT_NE(console_.find("\n\n************** AutoRun #" + std::to_string(n) + " ********************\n\n"),
                  std::string::npos)
            << console_;
        // The run number must go up from 1 to 2 across the two calls, and the message buffer must
        // hold the same text as the console banner.
        EXPECT_EQ(std::string(msgBuf), "AutoRun #" + std::to_string(n));
    }
    EXPECT_EQ(autoRunCount, 2);
    EXPECT_EQ(unit_->cpld().ledRegister(), ledsFor(0));
}

}  // namespace
}  // namespace quendral
