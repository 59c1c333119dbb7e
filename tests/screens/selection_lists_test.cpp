#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bays/power.h"
#include "panel/keypad.h"
#include "panel/msgbox.h"
#include "panel/widgets.h"
#include "screens/screens.h"
#include "screens/selection_lists.h"
#include "partition/partition_support.h"
#include "screen_fixture.h"

namespace quendral {
namespace {

using test::ScreenUnit;

class SelectionList : public ScreenUnit {
protected:
    // A master with a FAT32 and a FAT16 partition.
    void masterWithTwoFats() {
        addImageBay(0, makeImage("master", 96,
                                 "label: dos\\nstart=2048, size=81920, type=c\\nstart=83968, size=40960, type=6\\n",
                                 {{2048, 81920, 32, "DATA32"}, {83968, 40960, 16, "DATA16"}}));
    }
    std::string rowText(int r, int at) const { return listRows[r] + at; }
    bool capAt(int row) const { return shownPixel(4 + 8, 19 + 33 * row + 2); }

    std::string console_;
    uint8_t run(uint8_t from) {
        debugMask = getenv("DBGALL") ? ~0u : debugBit[0];
        if (getenv("DBGALL")) {
            setvbuf(stdout, nullptr, _IONBF, 0);
            return setSelectiveScreen(from);
        }
        testing::internal::CaptureStdout();
        uint8_t next = setSelectiveScreen(from);
        console_ = testing::internal::GetCapturedStdout();
        return next;
    }
};

TEST(CloneMethods, EachMaskCyclesThroughItsChoices) {
    struct Case {
        uint8_t mask;
        std::vector<uint8_t> cycle;
    } cases[] = {
        {15, {99, 15, 16, 17, 18, 99}},  // FAT16
        {7, {99, 15, 16, 17, 19, 99}},   // FAT32
        {3, {99, 15, 16, 19, 99}},       // NTFS, Linux
        {1, {99, 16, 19, 99}},           // anything else
        {2, {99, 15, 99}},               // the destination list
        {0, {99, 99}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        for (size_t i = 0; i + 1 < c.cycle.size(); ++i) EXPECT_EQ(nextCloneMethod(c.cycle[i], c.mask), c.cycle[i + 1]);
    }
}

TEST_F(SelectionList, SelectiveListReadsTheMasterAndRecordsEachRowsChoice) {
    startUnit();
    masterWithTwoFats();
    // Row 1 (FAT32): Selected. Row 2 (FAT16): Selected, Mirror, Defrag.
    keys({kKeySelect, kKeyDown, kKeySelect, kKeySelect, kKeySelect, kKeyStart});
    EXPECT_EQ(run(13), 9) << console_ << msgBuf;

    ASSERT_EQ(listRowCount, 2);
    EXPECT_EQ(rowText(0, 0), "1");
    EXPECT_EQ(rowText(0, 3), "\x0b" "40 MB FAT32\x0c");
    EXPECT_EQ(rowText(0, 23), "\x0b" "DATA32     \x0c");
    EXPECT_EQ(rowText(1, 3), "\x0b" "20 MB FAT16\x0c");
    EXPECT_EQ(listChoice[0], 15);
    EXPECT_EQ(listChoice[1], 17);

    EXPECT_EQ(master.prop[0].selected, 1);
    EXPECT_EQ(master.prop[0].copyKind, kCopyFat32);
    EXPECT_EQ(master.prop[0].scalable, 1);
    EXPECT_EQ(master.prop[1].selected, 1);
    EXPECT_EQ(master.prop[1].copyKind, kCopyFat16Defrag);
    EXPECT_EQ(master.partMapping[0][0], 2);
    // The list read the master and let the drives go.
    EXPECT_EQ(unit_->cpld().poweredBays(), 0);
    // Row 1 shows the cap of the automatic choice, on the panel itself.
    EXPECT_TRUE(capAt(0));
    EXPECT_GT(shownPixels(27, 18, 100, 30), 0) << "label of row 1";
    EXPECT_NE(console_.find("setSelectiveScreen: SELECTIVE\n"), std::string::npos) << console_;
    EXPECT_NE(console_.find("master.partMapping[0][0] = 2\n"), std::string::npos);
    EXPECT_NE(console_.find("1) \x0b" "40 MB FAT32\x0c - \x0b" "DATA32     \x0c - Selected\n"), std::string::npos) << console_;
}

TEST_F(SelectionList, StartWithNothingSelectedAsksAndKeepsTheListOpen) {
    startUnit();
    masterWithTwoFats();
    // Row 1 cycled back to not selected: FAT32 has five steps.
    keys({kKeySelect, kKeySelect, kKeySelect, kKeySelect, kKeySelect, kKeyStart, kKeySelect, kKeyBack});
    EXPECT_EQ(run(13), 13);
    EXPECT_EQ(listChoice[0], 99);
    EXPECT_EQ(master.prop[0].selected, 0);
    EXPECT_EQ(master.prop[0].copyKind, kCopyFat32) << "the last choice before NOT Selected was KeepSize";
    EXPECT_EQ(master.prop[0].scalable, 0);
    // The list was drawn again after the message: its frame and highlight.
    EXPECT_TRUE(shownPixel(2, 17));
    EXPECT_TRUE(shownPixel(0, 13));
    EXPECT_FALSE(capAt(0));
}

TEST_F(SelectionList, MasterManagerListsChooseOneSourceAndTheFreeSpaceOfABlankTarget) {
    startUnit();
    masterWithTwoFats();
    addImageBay(1, makeImage("target", 128, "", {}));
    // Source: row 2, then row 1; START. Destination: the free-space row.
    keys({kKeyDown, kKeySelect, kKeyUp, kKeySelect, kKeyStart, kPause, kKeySelect, kKeyStart});
    EXPECT_EQ(run(1), 9);

    EXPECT_EQ(master.prop[0].selected, 1);
    EXPECT_EQ(master.prop[1].selected, 0) << "one source partition at a time";
    EXPECT_EQ(master.partMapping[0][0], 1);
    EXPECT_EQ(master.partMapping[1][0], 1);
    EXPECT_EQ(chosenData, master.prop[0].data);
    EXPECT_EQ(chosenExtent, master.prop[0].extent);
    EXPECT_GT(chosenExtent, 0u);

    DriveInfo& target = tgtDriveArray.tgtDrives[0];
    ASSERT_EQ(listRowCount, 1);
    EXPECT_EQ(rowText(0, 3), "\x0b" "0.12 GB  FREE\x0c");
    EXPECT_EQ(rowText(0, 23), "\x0b" "Add partition\x0c");
    EXPECT_EQ(listRowPart[0], 0);
    EXPECT_EQ(target.partitionIndex, 0);
    EXPECT_EQ(target.prop[0].selected, 1);
    EXPECT_EQ(listChoice[0], 15);
    EXPECT_EQ(RixSet.selectedCount, 1);
    EXPECT_EQ(tgtDriveArray.tgtMask, drvBit[0]);
    EXPECT_EQ(localMask, drvBit[0]);
    // Master Manager keeps the drives powered for the copy.
    EXPECT_NE(unit_->cpld().poweredBays(), 0);
    EXPECT_NE(console_.find("setSelectiveScreen: MASTERMANAGER2\n"), std::string::npos);
    EXPECT_NE(console_.find("No real partitions found but enough free space available to add new partition\n"),
              std::string::npos)
        << console_;
}

// The free space is offered only where the build takes the copy: a FAT32
// source with 1 KiB clusters needs a 64 MiB volume for its clusters, and
// rebuilt with 512-byte clusters behind the first track still some 40 MiB,
// whatever little data it holds, so 30 MiB behind a target's partition
// are not offered, while the partition itself is.
TEST_F(SelectionList, FreeSpaceTooSmallForTheClusterKeepingCopyIsNotOffered) {
    startUnit();
    const std::string m = makeImage("master", 200, "label: dos\\nstart=2048, size=407552, type=c\\n", {});
    int st = -1;
    test::runCommand("mkfs.fat -F 32 -s 2 -n DATA32 --offset=2048 " + m + " 203776 >/dev/null 2>&1 && head -c 8M "
                     "/dev/urandom > " + dir_ + "/data.bin && MTOOLS_SKIP_CHECK=1 mcopy -i " + m + "@@1048576 " + dir_ +
                     "/data.bin ::/DATA.BIN",
                     &st);
    ASSERT_EQ(st, 0);
    addImageBay(0, m);
    addImageBay(1, makeImage("target", 200, "label: dos\\nstart=2048, size=348160, type=6\\n",
                             {{2048, 348160, 16, "HERE16"}}));
    keys({kKeySelect, kKeyStart, kPause, kKeyBack, kKeyBack, kKeyBack, kKeyBack});
    run(1);
    ASSERT_NE(console_.find("setSelectiveScreen: MASTERMANAGER2\n"), std::string::npos) << console_ << msgBuf;
    EXPECT_NE(console_.find("Master Mgr - NOT enough free space detected to add partition!\n"), std::string::npos)
        << console_;
    EXPECT_EQ(console_.find("Master Mgr - enough free space detected"), std::string::npos) << console_;
    EXPECT_EQ(console_.find("AND enough free space available"), std::string::npos) << console_;
    EXPECT_NE(console_.find("HERE16"), std::string::npos) << "the partition itself is offered\n" << console_;
}

TEST_F(SelectionList, BackOnTheSourceListPowersDownAndGoesHome) {
    startUnit();
    masterWithTwoFats();
    addImageBay(1, makeImage("target", 64, "", {}));
    keys({kKeyBack});
    EXPECT_EQ(run(1), 1);
    EXPECT_EQ(unit_->cpld().poweredBays(), 0);
}

TEST_F(SelectionList, DestinationWaitsForTarget1) {
    startUnit();
    masterWithTwoFats();
    addImageBay(1, makeImage("target", 64, "", {}), true);
    keys({kKeySelect, kKeyStart, kPause, kKeySelect});
    const int64_t t0 = unit_->nowUs();
    EXPECT_EQ(run(1), 1);
    EXPECT_GE(unit_->nowUs() - t0, 320000000);
    EXPECT_EQ(std::string(msgBuf).find("Drive is not available. Check connections"), 0u) << msgBuf;
    EXPECT_EQ(unit_->cpld().poweredBays(), 0);
}

TEST_F(SelectionList, UnreadableMasterEndsInTheErrorBox) {
    startUnit();
    addImageBay(0, makeImage("master", 16, "", {}));
    keys({kKeySelect});
    EXPECT_EQ(run(13), 1);
    EXPECT_EQ(std::string(msgBuf).find("There was an error reading the partition info from the Master. Check cables"),
              0u)
        << msgBuf;
    EXPECT_EQ(unit_->cpld().poweredBays(), 0);
}

// A source-list estimate that fails, or that START stops, ends in the
// error box with its code: the destination list never opens.
TEST_F(SelectionList, EstimateThatFailsOrIsStoppedEndsInItsCode) {
    struct Case {
        const char* name;
        const char* script;
        std::vector<Fat> fats;
        std::vector<int> keys;
        const char* text;
    } cases[] = {
        // START right behind the list's START is the estimate's own key poll.
        {"stopped", "label: dos\\nstart=2048, size=81920, type=c\\n", {{2048, 81920, 32, "DATA32"}},
         {kKeySelect, kKeyStart, kKeyStart, kPause, kKeySelect}, "Operation aborted by user!"},
        {"no volume to measure", "label: dos\\nstart=2048, size=81920, type=c\\n", {},
         {kKeySelect, kKeyStart, kPause, kKeySelect}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startUnit();
        addImageBay(0, makeImage(std::string("master-") + c.name[0], 64, c.script, c.fats));
        addImageBay(1, makeImage(std::string("target-") + c.name[0], 64, "", {}));
        keys(c.keys);
        msgBuf[0] = 0;
        EXPECT_EQ(run(1), 1);
        EXPECT_EQ(console_.find("setSelectiveScreen: MASTERMANAGER2"), std::string::npos) << console_;
        EXPECT_NE(msgBuf[0], 0) << "the error box was shown";
        if (c.text) {
            EXPECT_NE(std::string(msgBuf).find(c.text), std::string::npos) << msgBuf;
        }
        EXPECT_EQ(unit_->cpld().poweredBays(), 0);
        TearDown();
    }
}

// The Master Manager lists run from the clone-now screen: no way out of
// them starts the operation without a source and a destination, and every
// way that does not go on to the operation lets the drives go.
TEST_F(SelectionList, MasterManagerListsOnlyHandOverACompleteChoice) {
    struct Case {
        const char* name;
        int targetMiB;                 // holding only an empty extended partition when 2
        std::vector<int> keys;         // from the clone-now screen's first pass
        uint8_t next;
        int sourceLists;               // times the source list opened
        const char* message;           // the last message or error text shown, or null
    } cases[] = {
        {"SET on the help screen", 64, {kKeyStart, kKeyHelp, kKeySet}, 13, 1, nullptr},
        {"START on the help screen before a choice", 64, {kKeyStart, kKeyHelp, kKeyStart, kKeyBack}, 1, 2, nullptr},
        {"START on an error box inside the lists", 2, {kKeyStart, kKeySelect, kKeyStart, kPause, kKeyStart}, 9, 1,
         "No recognizable partitions were found or the partitions are too small"},
        {"a destination chosen before the help screen is no choice after it", 64,
         {kKeyStart, kKeySelect, kKeyStart, kPause, kKeySelect, kKeyHelp, kKeyBack, kKeyStart, kKeySelect, kKeyBack,
          kKeyBack},
         1, 2, "You must select a partition to clone!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startUnit();
        masterWithTwoFats();
        addImageBay(1, makeImage("target", c.targetMiB,
                                 c.targetMiB == 2 ? "label: dos\\nstart=2048, size=1000, type=5\\n" : "", {}));
        RixSet.CloneMode = cmMASTERMANAGER;
        // Whatever the lists do, enough BACK presses behind the script
        // lead out of them, so that a fault ends the run, never hangs it.
        std::vector<int> script = c.keys;
        script.insert(script.end(), 12, kKeyBack);
        keys(script);
        msgBuf[0] = 0;
        debugMask = debugBit[0];
        testing::internal::CaptureStdout();
        const uint8_t next = setCloneNowScreen();
        console_ = testing::internal::GetCapturedStdout();
        EXPECT_EQ(next, c.next);
        int opened = 0;
        for (size_t p = 0; (p = console_.find("setSelectiveScreen: MASTERMANAGER\n", p)) != std::string::npos; ++p)
            ++opened;
        EXPECT_EQ(opened, c.sourceLists);
        if (c.message) {
            EXPECT_EQ(std::string(msgBuf).find(c.message), 0u) << msgBuf;
        }
        EXPECT_EQ(unit_->cpld().poweredBays(), 0) << "the drives were left powered";
        TearDown();
    }
}

// The panel alone, for the list drawing.
class ScreenUnitRows : public ScreenUnit {
protected:
    void SetUp() override { startUnit(); }
};

// ---- rows of a record built by hand
PartitionEntry entry(uint8_t type, uint64_t start, uint64_t size) { return ptest::partitionEntry(type, start, size); }

class Rows : public ::testing::Test {
protected:
    void SetUp() override {
        initDriveInfo(&master);
        initDriveInfo(&target_);
        target_.number = 1;
        master.allPartitions[0] = entry(0x0C, 2048, 40960);
        master.prop[0].data = 20000;
        master.prop[0].extent = 30000;
        master.prop[0].copyKind = kCopyFat32;
        chosenData = 20000;
        chosenExtent = 30000;
    }
    void part(int k, uint8_t type, uint64_t start, uint64_t size) {
        target_.allPartitions[k] = entry(type, start, size);
    }
    std::string size(int r) const { return listRows[r] + 3; }
    DriveInfo target_;
};

TEST_F(Rows, TwoPrimariesGetTheFreeSpaceBehindThem) {
    target_.totalSectors = 1000000;
    target_.partitionIndex = 4;
    part(0, 0x0C, 2048, 100000);
    part(1, 0x07, 600000, 200000);
    std::strcpy(target_.prop[1].label, "SYSTEM");
    formatPartitions(&target_, 1);
    ASSERT_EQ(listRowCount, 3);
    EXPECT_EQ(listRowPart[0], 0);
    // Only the 200000 sectors behind the second partition, less the new
    // EBR's track: never the gap between the two, nor both together.
    EXPECT_EQ(size(1), "\x0b" "0.10 GB  FREE\x0c");
    EXPECT_EQ(listRowPart[1], 4);
    EXPECT_EQ(target_.prop[4].scalable, 0);
    EXPECT_EQ(listRows[2][0], '3');
    EXPECT_EQ(size(2), "\x0b" "97 MB NTFS\x0c");
    EXPECT_EQ(std::string(listRows[2] + 23), "\x0b" "SYSTEM\x0c");
    EXPECT_EQ(listRowPart[2], 1);
}

// The destination rows of target layouts, for a source that needs 20000
// sectors: the entries offered for replacement and the free space offered
// for an addition (its size text, or none).
TEST_F(Rows, DestinationRowsOfTargetLayouts) {
    struct Part {
        int k;
        uint8_t type;
        uint64_t start, size;
    };
    struct Case {
        const char* name;
        uint64_t total;
        int32_t entries;   // the record's partitionIndex
        std::vector<Part> parts;
        std::vector<int> offered;   // entries with a row, in order, -1 the free-space row
        const char* freeText;
    } cases[] = {
        {"partitions ending beyond the need but smaller than it are not offered", 1000000, 4,
         {{0, 0x0C, 63, 10000}, {1, 0x07, 600000, 19999}, {2, 0x06, 700000, 20000}},
         {2, -1}, "\x0b" "0.13 GB  FREE\x0c"},
        {"a full MBR leaves no slot for an extended entry", 1000000, 4,
         {{0, 0x0C, 63, 30000}, {1, 0x07, 40000, 30000}, {2, 0x06, 80000, 30000}, {3, 0x83, 120000, 30000}},
         {0, 1, 2, 3}, nullptr},
        {"space behind the extended partition is not inside it", 1000000, 8,
         {{0, 0x0C, 63, 30000}, {1, 0x05, 40000, 100000}, {4, 0x0B, 63, 30000}},
         {0, 4, -1}, "\x0b" "0.03 GB  FREE\x0c"},
        {"an extended partition whose last table holds no partition", 1000000, 8,
         {{0, 0x0C, 63, 30000}, {1, 0x05, 40000, 900000}},
         {0}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        initDriveInfo(&target_);
        target_.number = 1;
        target_.totalSectors = c.total;
        for (const Part& p : c.parts) part(p.k, p.type, p.start, p.size);
        target_.partitionIndex = c.entries;
        formatPartitions(&target_, 1);
        std::vector<int> rows;
        std::string freeText;
        for (int r = 0; r < listRowCount; ++r) {
            const bool free = std::string(listRows[r] + 23) == "\x0b" "Add partition\x0c";
            rows.push_back(free ? -1 : listRowPart[r]);
            if (free) freeText = size(r);
        }
        EXPECT_EQ(rows, c.offered);
        EXPECT_EQ(freeText, c.freeText ? c.freeText : "");
    }

    // A copy as it is takes the master's whole partition (40960 sectors),
    // whatever data it holds.
    master.prop[0].copyKind = kCopyRawAsIs;
    initDriveInfo(&target_);
    target_.number = 1;
    target_.totalSectors = 100000;
    target_.partitionIndex = 4;
    part(0, 0x0C, 63, 40959);
    part(1, 0x0C, 41022, 40960);
    formatPartitions(&target_, 1);
    ASSERT_EQ(listRowCount, 1);
    EXPECT_EQ(listRowPart[0], 1);
}

TEST_F(Rows, FreeSpaceThresholds) {
    // Partitions all ending before the need (20000 sectors for FAT32 data).
    struct Case {
        uint64_t total;
        uint8_t rows;
    } cases[] = {
        // Behind the partition the new EBR's track is not free space.
        {1000 + 63 + 67584, 1},  // exactly the smallest free space offered
        {1000 + 63 + 67583, 0},  // one sector less
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        initDriveInfo(&target_);
        target_.totalSectors = c.total;
        target_.partitionIndex = 4;
        part(0, 0x06, 63, 937);
        formatPartitions(&target_, 1);
        EXPECT_EQ(listRowCount, c.rows);
        if (c.rows) {
            EXPECT_EQ(std::string(listRows[0] + 23), "\x0b" "Add partition\x0c");
        }
    }
    // The whole capacity too small for the need: nothing to offer.
    initDriveInfo(&target_);
    target_.totalSectors = 19999;
    formatPartitions(&target_, 1);
    EXPECT_EQ(listRowCount, 0);
}

TEST_F(Rows, SizeTextsAndPartitionSize) {
    master.partitionIndex = 4;
    master.allPartitions[0] = entry(0x07, 63, (3ull << 21) - 63);
    master.allPartitions[1] = entry(0x05, 3ull << 21, 4096);
    master.allPartitions[2] = entry(0x99, 7ull << 21, 4096);
    master.prop[0].label[0] = 0;
    formatPartitions(&master, 0);
    ASSERT_EQ(listRowCount, 2) << "the extended entry has no row";
    EXPECT_EQ(size(0), "\x0b" "3.0 GB NTFS\x0c");
    EXPECT_EQ(listRows[0][23], 0) << "no label";
    EXPECT_EQ(size(1), "\x0b" "2 MB ???\x0c");
    EXPECT_EQ(listRowPart[1], 2);

    // What the chosen master partition needs on the target.
    EXPECT_EQ(partitionSize(), 30100u) << "NTFS: the extent";
    master.allPartitions[0].type = 0x0C;
    master.prop[0].copyKind = kCopyFat32;
    EXPECT_EQ(partitionSize(), 20000u) << "FAT: the data";
    master.prop[0].copyKind = kCopyFat16To32;
    EXPECT_EQ(partitionSize(), 30100u) << "converted: the extent";
}

}  // namespace
}  // namespace quendral

namespace quendral {
namespace {

// The window of five rows scrolls by one row at the bottom and back at
// the top; the rows drawn are logged in order.
TEST_F(ScreenUnitRows, FiveRowsScrollByOne) {
    resetSelection();
    listRowCount = 5;
    for (int r = 0; r < 5; ++r) {
        std::snprintf(listRows[r], 3, "%d", r + 1);
        listRowPart[r] = static_cast<uint8_t>(r);
    }
    activeItem[kListSelective] = 0;
    listHighlight = packRect(2, 17, 25, 39);
    debugMask = debugBit[0];
    auto drawn = [](uint8_t key) {
        testing::internal::CaptureStdout();
        drawSelectiveList(key, 3, kListSelective);
        std::string out = testing::internal::GetCapturedStdout();
        std::string rows;
        for (size_t p = 0; (p = out.find(") ", p)) != std::string::npos; p += 2) rows += out[p - 1];
        return rows;
    };
    EXPECT_EQ(drawn(4), "123");
    EXPECT_EQ(drawn(kKeyDown), "");
    EXPECT_EQ(drawn(kKeyDown), "");
    EXPECT_EQ(unpackRect(listHighlight).y0, 83);
    EXPECT_EQ(drawn(kKeyDown), "234") << "scrolled down by one";
    EXPECT_EQ(activeItem[kListSelective], 3);
    EXPECT_EQ(unpackRect(listHighlight).y0, 83);
    EXPECT_EQ(drawn(kKeyUp), "");
    EXPECT_EQ(drawn(kKeyUp), "");
    EXPECT_EQ(unpackRect(listHighlight).y0, 17);
    EXPECT_EQ(drawn(kKeyUp), "123") << "scrolled back up";
    EXPECT_EQ(activeItem[kListSelective], 0);
    EXPECT_TRUE(shownPixel(2, 17)) << "the highlight on the panel";
    EXPECT_FALSE(shownPixel(2, 50));
    // The down mark shows at the top of a longer list.
    EXPECT_GT(shownPixels(119, 100, 127, 111), 0);
}

}  // namespace
}  // namespace quendral
