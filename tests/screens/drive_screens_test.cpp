// The drives map, drive text, partition list and About screens on a
// virtual unit with SCSI bays and its panel.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "discovery/kernel_fixture.h"
#include "drive/scsi_fixture.h"
#include "drive/bringup.h"
#include "drive/sector.h"
#include "panel/font.h"
#include "panel/help.h"
#include "panel/lcd.h"
#include "panel/text.h"
#include "platform/virtual/front_panel.h"
#include "screens/drive_screens.h"
#include "screens/main_screens.h"
#include "screens/selection_lists.h"
#include "panel/widgets.h"
#include "screens/screens.h"
#include "entry/entry.h"

namespace quendral {
namespace {

// Runs the screen functions on a virtual unit with a scripted queue of keys, then checks the
// number of the next screen, the shared globals and the pixels on the display. The screens keep
// cursors, detected drives and texts in globals, so startUnit resets these and queues the keys
// before a screen is called. Screen calls made without another startUnit carry on from the state
// and the keys the last one left. The partition list test calls the drawing function directly and
// needs no keys.
class DriveScreens : public test::KernelUnit {
protected:
    // A unit of the edition with the given bays holding drives.
    void startUnit(virt::Edition edition, std::initializer_list<int> bays, const std::string& keys) {
        // A test may start several units in turn. The panel refers to the unit, so it has to go
        // before the fixture takes the unit down; TearDown keeps the same order.
        if (unit_) {
            panel_.reset();
            test::KernelUnit::TearDown();
        }
        start(edition, virt::Mainboard::Epia, false, true);
        scsiReady = 1;
        // The master's bay is counted too: one master with one, four or five targets. Bays not in
        // the list are still added, but without a drive.
        const int drives = edition == virt::Edition::Scsi1to1 ? 2 : edition == virt::Edition::Scsi1to4 ? 5 : 6;
        for (int k = 0; k < drives; ++k) addBay(k, std::find(bays.begin(), bays.end(), k) != bays.end());
        panel_ = std::make_unique<virt::FrontPanel>(*unit_);
        scsiBuffer = test::lowRequestBuffer();
        hostAdapterCount = 1;
        initSectorSizes();
        initDriveInfo(&master);
        initDriveInfo(&masterCopy);
        initTargetArray(&tgtDriveArray);
        tgtDriveArray.tgtMask = 0;
        // Cursors start at the first position, so the key scripts can be counted from there.
        for (auto& a : activeItem) a = 0;
        resetMainScreenState();
        resetDriveScreenState();
        initFont(1);
        initLcdController();
        reset_screen(0);
        keys_ = keys;
        std::vector<virt::KeyPress> presses;
        std::string err;
        ASSERT_TRUE(virt::parseKeys(keys, presses, err)) << err;
        unit_->queueKeys(presses);
    }
    void TearDown() override {
        panel_.reset();
        test::KernelUnit::TearDown();
    }
    bool shownPixel(int x, int y) const {
        // A row is 16 bytes of 8 pixels, the leftmost in the highest bit. Pixel (123, 15) is byte
        // 15 * 16 + 15 = 255, mask 0x80 >> 3 = 0x10.
        return panel_->lcd().memory(static_cast<uint16_t>(y * 16 + x / 8)) & (0x80 >> (x % 8));
    }
    // What a label drawn alone at (x, y) would put there, compared with
    // the display over the label's width.
    bool showsText(const char* text, int x, int y, int x1) const {
        uint8_t keep[2048];
        // The label is drawn into the program's own framebuffer, so its contents are kept and put
        // back; otherwise the next screen update could send the trial drawing to the display.
        std::memcpy(keep, framebuffer, sizeof keep);
        std::memset(framebuffer, 0, sizeof framebuffer);
        writeLabel(text, packRect(x, y, x1, y + 9), 0);
        bool same = true;
        // Compares all pixels of the ten rows up to x1, not just the lit ones, so remains of an
        // earlier, longer text also make the result false.
        for (int yy = y; yy < y + 10 && same; ++yy)
            for (int xx = x; xx <= x1 && same; ++xx)
                same = ((framebuffer[yy * 16 + xx / 8] & (0x80 >> (xx % 8))) != 0) == shownPixel(xx, yy);
        std::memcpy(framebuffer, keep, sizeof keep);
        return same;
    }
    std::string keys_;
    std::unique_ptr<virt::FrontPanel> panel_;
};

TEST_F(DriveScreens, SasMapShowsPresentTargetsAndSelectsTheirText) {
    startUnit(virt::Edition::Sas, {0, 1, 3}, "RIGHT\nDOWN\nSELECT\nSELECT\nBACK");
    // RIGHT: position 3 (target 3); DOWN: position 4 (target 4, absent):
    // SELECT there does nothing; the cursor goes back up below.
    EXPECT_EQ(setDriveInfoScreen(), 1);
    EXPECT_EQ(redetectDrives, 1);
    // Bit 0 stands for target 1, so the drives in bays 1 and 3 give 0x01 + 0x04 = 0x05.
    EXPECT_EQ(tgtDriveArray.tgtMask, 0x05);
    // The cursor's position is kept even though its target is absent.
    EXPECT_EQ(partInfoDrive, 4);
    EXPECT_TRUE(showsText("Not", 73, 57, 126)) << "target 4";
    EXPECT_TRUE(showsText("Detected", 2, 107, 59)) << "target 2";
    EXPECT_TRUE(showsText("BAY 0", 2, 17, 59)) << "the master's model";
    EXPECT_TRUE(showsText("\x0bMASTER\x0c", 2, 37, 59));
    EXPECT_TRUE(showsText("BAY 3", 73, 17, 126));
    EXPECT_TRUE(showsText("\x0bTARGET5\x0c", 73, 117, 126));
    EXPECT_EQ(unit_->cpld().poweredBays(), 0) << "BACK powers the drives down";

    // SELECT on a present drive opens its text within the same call. The first BACK leaves that
    // text with 4, the number of the map; the second is left for the next call, which leaves the
    // map with 1.
    startUnit(virt::Edition::Sas, {0, 1, 3}, "RIGHT\nSELECT\nBACK\nBACK");
    EXPECT_EQ(setDriveInfoScreen(), 4);
    EXPECT_EQ(partInfoDrive, 3);
    EXPECT_EQ(std::string(infoText).rfind("Model: BAY 3", 0), 0u) << infoText;
    EXPECT_NE(std::string(infoText).find("Total physical sectors: 8192."), std::string::npos) << infoText;
    EXPECT_NE(unit_->cpld().poweredBays(), 0) << "the drive text keeps the drives powered";
    // Back on the map: no second power-up.
    std::strcpy(masterCopy.model, "KEPT");
    EXPECT_EQ(setDriveInfoScreen(), 1);
    EXPECT_STREQ(masterCopy.model, "KEPT");
    EXPECT_TRUE(showsText("KEPT", 2, 17, 59));
    EXPECT_EQ(unit_->keysLeft(), 0u);
}

TEST_F(DriveScreens, OneToOneMapAndItsKeys) {
    startUnit(virt::Edition::Scsi1to1, {0, 1}, "DOWN\nDOWN\nSELECT\nRIGHT\nSELECT\nUP\nSELECT\nHELP");
    EXPECT_EQ(setDriveInfoScreen(), 17);
    EXPECT_EQ(helpTopic, 3);
    EXPECT_EQ(helpReturn, 4);
    EXPECT_EQ(partInfoDrive, 0) << "positions 2 and 5 hold no drive of this edition";
    // Positions run down the left column as 0 to 2 and down the right as 3 to 5. The keys go 0, 1,
    // 2, then right to 5 and up to 4, where HELP is pressed. None of the three SELECTs opens a
    // drive text.
    EXPECT_EQ(activeItem[4], 4);
    EXPECT_TRUE(showsText("BAY 1", 2, 57, 59));
    EXPECT_TRUE(showsText("\x0bTARGET1\x0c", 2, 77, 59));
    EXPECT_FALSE(shownPixel(73, 77)) << "no target 2 on this edition";
    EXPECT_NE(unit_->cpld().poweredBays(), 0) << "the help screen keeps them powered";

    // Unlike HELP, these keys power the drives down and ask for a new detection. Each leaves the
    // screen, so each needs a fresh unit.
    for (auto [keys, next] : {std::pair<const char*, uint8_t>{"SET", 13}, {"START", 9}}) {
        startUnit(virt::Edition::Scsi1to1, {0, 1}, keys);
        EXPECT_EQ(setDriveInfoScreen(), next) << keys;
        EXPECT_EQ(unit_->cpld().poweredBays(), 0) << keys;
        EXPECT_EQ(redetectDrives, 1);
    }
}

TEST_F(DriveScreens, NoDrivesAtAllShowsTheErrorBox) {
    // No bay holds a drive; the SELECT answers the error box.
    startUnit(virt::Edition::Scsi1to4, {}, "SELECT");
    EXPECT_EQ(setDriveInfoScreen(), 1);
    EXPECT_EQ(unit_->cpld().poweredBays(), 0);
}

TEST_F(DriveScreens, DriveTextKeys) {
    struct Case {
        const char* keys;
        // Where the text was entered from decides what BACK does: 1 leads to 4, the map, and 0
        // leads to 11. RIGHT moves to the choice that gives 7, while two LEFTs end on the one a
        // plain SELECT takes.
        uint8_t from;
        uint8_t next;
    } cases[] = {
        {"SELECT", 1, 4}, {"BACK", 1, 4}, {"BACK", 0, 11}, {"RIGHT\nSELECT", 1, 7}, {"LEFT\nLEFT\nSELECT", 1, 4},
        {"DOWN\nUP\nHELP", 1, 17}, {"SET", 1, 13}, {"START", 1, 9},
    };
    for (const auto& c : cases) {
        startUnit(virt::Edition::Scsi1to4, {0}, c.keys);
        // The map normally fills this text, but it is not run here.
        std::snprintf(infoText, sizeof infoText, "Model: X, Capacity: 1.00 GB");
        activeItem[5] = 0;
        EXPECT_EQ(setDrivesScreen(c.from), c.next) << c.keys;
        EXPECT_EQ(unit_->keysLeft(), 0u) << c.keys;
    }
    // Left by the HELP case; the SET and START cases after it do not change them.
    EXPECT_EQ(helpTopic, 4);
    EXPECT_EQ(helpReturn, 5);
}

TEST_F(DriveScreens, AboutShowsSerialNumberAndVersion) {
    startUnit(virt::Edition::Scsi1to4, {0}, "SELECT");
    std::filesystem::create_directories(path("/tervalon"));
    // The file holds the number with its low byte first: 0x30 * 256 + 0x39 = 12345.
    const uint8_t serial[8] = {0x39, 0x30, 0, 0, 0, 0, 0, 0};  // 12345
    std::ofstream(path("/tervalon/serial.num"), std::ios::binary).write(reinterpret_cast<const char*>(serial), 8);
    EXPECT_EQ(get_unit_sernum(), 12345u);
    EXPECT_EQ(setUnitInfoScreen(), 1);
    std::string all;
    // The lines are joined without a separator, so a text wrapped over two lines is still found.
    // The last line's index is included, within the limit of the slots.
    for (int i = 0; i <= textWindow.lineCount && i < kTextSlots; ++i) all += textLines[i];
    EXPECT_NE(all.find("Serial#:"), std::string::npos) << all;
    EXPECT_NE(all.find("12345."), std::string::npos) << all;
    EXPECT_NE(all.find(std::string("V") + kVersion1to4), std::string::npos) << all;

    for (auto [keys, next] : {std::pair<const char*, uint8_t>{"BACK", 1}, {"SET", 13}, {"START", 9}, {"HELP", 17}}) {
        startUnit(virt::Edition::Scsi1to4, {0}, keys);
        testing::internal::CaptureStderr();
        EXPECT_EQ(setUnitInfoScreen(), next) << keys;
        // Each new unit starts without the serial file. The failed open is reported on the error
        // output, but the screen still runs and obeys its keys.
        EXPECT_NE(testing::internal::GetCapturedStderr().find("get_unit_sernum: open"), std::string::npos);
    }
    EXPECT_EQ(helpTopic, 5);
    EXPECT_EQ(helpReturn, 6);
    std::filesystem::create_directories(path("/tervalon"));
    // Leaves an empty file, so the open now succeeds and it is the read that fails, giving 0.
    std::ofstream(path("/tervalon/serial.num"), std::ios::binary).close();
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_unit_sernum(), 0u) << "an empty file";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("get_unit_sernum: read"), std::string::npos);
}

TEST_F(DriveScreens, PartitionListScrollsWithTheArrowAtTopOrBottom) {
    startUnit(virt::Edition::Scsi1to4, {0}, "");
    listRowCount = 5;
    for (int r = 0; r < 5; ++r) {
        // A row holds three texts at fixed places: the number at 0, the size at 3 and the label at
        // 23. Clearing it first leaves no remains between them.
        std::memset(listRows[r], 0, kListRowBytes);
        std::snprintf(listRows[r], 4, "%d", r + 1);
        std::snprintf(listRows[r] + 3, 20, "SIZE%d", r + 1);
        std::snprintf(listRows[r] + 23, 20, "LABEL%d", r + 1);
    }
    activeItem[7] = 0;
    arrowTop = 23;
    auto rowsShown = [this](int first) {
        for (int i = 0; i < 3; ++i) {
            // Three rows are visible, 33 pixels apart, with tops at 14, 47 and 80. The arrow's
            // tops 23, 56 and 89 keep the same distance.
            const int base = 14 + 33 * i;
            const std::string n = std::to_string(first + i);
            if (!showsText(n.c_str(), 106, base, 118)) return false;
            if (!showsText(("SIZE" + n).c_str(), 20, base + 18, 100)) return false;
        }
        return true;
    };
    // Besides the lit arrow, one other place must be dark: 56 when the arrow is at 23, otherwise
    // 23. This catches an arrow that was not erased.
    auto arrowAt = [this](int top) { return shownPixel(8, top + 8) && !shownPixel(8, (top == 23 ? 56 : 23) + 8); };
    // The scroll marks in the column at x 119: the up arrow's stem at
    // (123, 15), the down arrow's at (123, 110); "U", "D", "UD" or "".
    auto marks = [this] {
        return std::string(shownPixel(123, 15) ? "U" : "") + (shownPixel(123, 110) ? "D" : "");
    };
    // The value 9 is no movement key, so this draws the list as it stands.
    drawPartitionList(9, 3);
    EXPECT_TRUE(rowsShown(1));
    EXPECT_TRUE(arrowAt(23));
    EXPECT_EQ(marks(), "D");
    // The marks are set from the state before the key, so they foretell
    // the scrolling of the next UP at the top or DOWN at the bottom.
    struct Step {
        // Key 1 moves down and 0 up; 2 changes nothing. In each step the cursor equals first - 1 +
        // (top - 23) / 33. The third DOWN finds the arrow already at 89, so the list scrolls
        // instead: first becomes 2 and the cursor 2 - 1 + 2 = 3. The repeated steps show that
        // nothing moves beyond either end.
        uint8_t key;
        int cursor, top, first;
        const char* marks;
    } steps[] = {
        {1, 1, 56, 1, "D"}, {1, 2, 89, 1, "D"}, {1, 3, 89, 2, "UD"}, {1, 4, 89, 3, "U"}, {1, 4, 89, 3, "U"},
        {0, 3, 56, 3, "U"}, {0, 2, 23, 3, "U"}, {0, 1, 23, 2, "UD"}, {0, 0, 23, 1, "D"}, {0, 0, 23, 1, "D"},
        {2, 0, 23, 1, "D"},
    };
    int i = 0;
    // The steps build on each other, since cursor, arrow and first row stay between calls. After
    // one failure the later ones may fail too, so look at the lowest index first.
    for (const auto& s : steps) {
        drawPartitionList(s.key, 3);
        EXPECT_EQ(activeItem[7], s.cursor) << i;
        EXPECT_EQ(arrowTop, s.top) << i;
        EXPECT_TRUE(arrowAt(s.top)) << i;
        EXPECT_TRUE(rowsShown(s.first)) << i;
        EXPECT_EQ(marks(), s.marks) << i;
        ++i;
    }
    EXPECT_TRUE(showsText("LABEL1", 20, 14 + 4, 100));
}

TEST_F(DriveScreens, PartitionScreenOfADriveWithoutPartitions) {
    startUnit(virt::Edition::Scsi1to4, {0, 1}, "DOWN\nSELECT\nRIGHT\nSELECT\nSELECT");
    // DOWN and SELECT open the text of target 1, then RIGHT and SELECT choose its partitions, all
    // within this one call, which returns the partition screen's number.
    EXPECT_EQ(setDriveInfoScreen(), 7);
    EXPECT_EQ(partInfoDrive, 1);
    // The last SELECT answers the message box, and the screen goes back to the map.
    EXPECT_EQ(setPartInfoScreen(), 4);
    EXPECT_NE(std::string(msgBuf).find("Check cables and/or drive contents and try again."), std::string::npos) << msgBuf;
    EXPECT_NE(unit_->cpld().poweredBays(), 0) << "the drives stay powered for the map";
    EXPECT_EQ(unit_->keysLeft(), 0u);
}

}  // namespace
}  // namespace quendral
