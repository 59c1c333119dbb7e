// The operation driver on a virtual unit whose bays hold disk images: the
// master checks, the erase without a master, the user's abort, and the
// choices that must never start an operation. Every run is fed the keys
// that end its result box, error box or question.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "bays/power.h"
#include "clone/operation.h"
#include "discovery/platform_select.h"
#include "ondisk/partition_table.h"
#include "panel/keypad.h"
#include "panel/msgbox.h"
#include "panel/widgets.h"
#include "partition/partition.h"
#include "platform/virtual/io_faults.h"
#include "platform/virtual/png_writer.h"
#include "screens/clone_now.h"
#include "screens/screen_fixture.h"
#include "support/image_unit.h"
#include "support/shot_ink.h"
#include "base/errors.h"

namespace quendral {
namespace {

class Operation : public test::ScreenUnit {
protected:
    void SetUp() override {
        startUnit(virt::Edition::Scsi1to4);
        selectPlatform();
        initTargetArray(&tgtDriveArray);
        test::prepareTransferBuffers();
    }
    std::string bytes(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A target image that starts blank: it must stay so when nothing is
    // written.
    std::string blankTarget(int drive, int mib = 8) {
        std::string path = makeImage("target" + std::to_string(drive), mib, "", {});
        addImageBay(drive, path);
        return path;
    }
    static bool allBytes(const std::string& data, char value) { return data.find_first_not_of(value) == std::string::npos; }
    // The panel's picture of the last screen (the result or error box,
    // still shown after its key) holds text.
    void expectLastScreenHoldsText(const std::string& name) {
        const std::string png = dir_ + "/" + name + ".png";
        std::string err;
        ASSERT_TRUE(virt::writePng(png, panel_->picture(), err)) << err;
        EXPECT_GT(test::displayInk(png, 0, 111), 300) << png << " looks blank";
    }
    bool msgSays(const char* text) const { return std::string(msgBuf).find(text) != std::string::npos; }
    // A master with a FAT32 partition holding enough data that the copy
    // polls the keypad between its blocks.
    std::string fatMaster() {
        std::string path = makeImage("master", 64, "label: dos\\nstart=2048, size=100352, type=c\\n", {{2048, 100352, 32, "DATA32"}});
        int st = -1;
        test::runCommand("head -c 24M /dev/urandom > " + dir_ + "/big.bin && MTOOLS_SKIP_CHECK=1 mcopy -i " + path +
                       "@@1048576 " + dir_ + "/big.bin ::/BIG.BIN",
                   &st);
        EXPECT_EQ(st, 0);
        addImageBay(0, path);
        return path;
    }
};

TEST_F(Operation, CopyModesWithoutAMasterGive13AndWriteNothing) {
    for (uint8_t mode : {cmCLEVER, cmMIRROR, cmSELECTIVE}) {
        SCOPED_TRACE(static_cast<int>(mode));
        RixSet.CloneMode = mode;
        const std::string target = blankTarget(1 + mode);
        initDriveInfo(&master);
        // A Selective choice from an earlier list, so that the operation
        // itself runs.
        master.allPartitions[0].type = 0x0C;
        master.prop[0].selected = 1;
        msgBuf[0] = 0;
        keys({kKeyBack});
        EXPECT_EQ(CloneNow(&RixSet, &master, &tgtDriveArray), 1);
        EXPECT_TRUE(msgSays(errorText(kErrDriveNotDetected))) << msgBuf;
        EXPECT_TRUE(allBytes(bytes(target), 0));
        EXPECT_EQ(unit_->cpld().poweredBays(), 0) << "the error box powers the drives down";
        expectLastScreenHoldsText("no-master-" + std::to_string(mode));
    }
}

TEST_F(Operation, EraseWithoutAMasterErasesEveryTarget) {
    RixSet.CloneMode = cmERASE;
    RixSet.passes = 0;    // one pass, of the fill value
    RixSet.fillValue = 1; // 0xFF
    const std::string a = blankTarget(1), b = blankTarget(2, 12);
    keys({kPause, kKeySelect});
    EXPECT_EQ(CloneNow(&RixSet, &master, &tgtDriveArray), 1);
    EXPECT_TRUE(msgSays("Drive(s) successfully   erased!")) << msgBuf;
    EXPECT_STREQ(resultMsg, "Drive(s) successfully   erased!");
    EXPECT_TRUE(allBytes(bytes(a), '\xff'));
    EXPECT_TRUE(allBytes(bytes(b), '\xff'));
    expectLastScreenHoldsText("erased");
}

TEST_F(Operation, ScanAndRepairGoStraightToAnEmptyResult) {
    const std::string target = blankTarget(1);
    for (uint8_t mode : {cmSCAN, cmREPAIR}) {
        SCOPED_TRACE(static_cast<int>(mode));
        RixSet.CloneMode = mode;
        std::strcpy(resultMsg, "left over");
        keys({kPause, kKeySelect});
        EXPECT_EQ(CloneNow(&RixSet, &master, &tgtDriveArray), 1);
        EXPECT_STREQ(resultMsg, "");
        EXPECT_EQ(unit_->keysLeft(), 0u);
        EXPECT_EQ(unit_->cpld().poweredBays(), 0) << "the result box powers the drives down";
        EXPECT_TRUE(allBytes(bytes(target), 0));
    }
}

TEST_F(Operation, StartDuringTheCopyAbortsIntoTheErrorBox) {
    RixSet.CloneMode = cmCLEVER;
    const std::string m = fatMaster();
    const std::string before = bytes(m);
    blankTarget(1, 80);
    keys({kKeyStart, kPause, kKeyBack});
    EXPECT_EQ(CloneNow(&RixSet, &master, &tgtDriveArray), 8);
    EXPECT_TRUE(msgSays(errorText(kErrAborted))) << msgBuf;
    EXPECT_EQ(unit_->keysLeft(), 0u);
    EXPECT_EQ(bytes(m), before);
    EXPECT_EQ(unit_->cpld().poweredBays(), 0);
    expectLastScreenHoldsText("aborted");
}

// A target whose writes fail, or whose flush at the end fails (its data
// may not be on the disk), is named on the result box and left dark; the
// other is lit and holds a sound copy.
struct TargetFault {
    const char* name;
    virt::IoFault fault;
};

class OperationTargetFault : public Operation, public testing::WithParamInterface<TargetFault> {};

const TargetFault kTargetFaults[] = {
    // The target that appears as sdc takes its tables, then every write
    // from 8 MiB on fails.
    {"WritesFail", {"/dev/sdc", virt::IoOp::Write, 8 << 20, virt::IoFault::kToEnd, false, EIO, -1}},
    {"FlushFails", {"/dev/sdc", virt::IoOp::Flush, 0, virt::IoFault::kToEnd, false, EIO, -1}},
};

INSTANTIATE_TEST_SUITE_P(Faults, OperationTargetFault, testing::ValuesIn(kTargetFaults),
                         [](const testing::TestParamInfo<TargetFault>& i) { return std::string(i.param.name); });

TEST_P(OperationTargetFault, TheTargetDropsOutAndTheOtherIsStillCorrect) {
    const virt::IoFault& fault = GetParam().fault;
    RixSet.CloneMode = cmCLEVER;
    const std::string m = fatMaster();
    const std::string before = bytes(m);
    const std::string images[2] = {blankTarget(1, 80), blankTarget(2, 80)};
    virt::IoFaults faults;
    faults.add(fault);
    unit_->ioFaults = &faults;
    // HELP leaves the result box with the drive records and LEDs as the
    // operation left them.
    testing::internal::CaptureStdout();
    keys({kPause, kKeyHelp});
    EXPECT_EQ(CloneNow(&RixSet, &master, &tgtDriveArray), 17);
    const std::string console = testing::internal::GetCapturedStdout();
    unit_->ioFaults = nullptr;
    EXPECT_EQ(std::string(resultMsg).rfind("Drive cloned successfully!", 0), 0u) << resultMsg;
    EXPECT_EQ(bytes(m), before);
    if (fault.op == virt::IoOp::Flush) {
        EXPECT_NE(console.find("fsync to drive"), std::string::npos) << console;
    }

    const int bad = tgtDriveArray.tgtDrives[0].errorCode == kErrWriteFailed ? 1 : 2, good = 3 - bad;
    EXPECT_EQ(tgtDriveArray.tgtDrives[bad - 1].errorCode, kErrWriteFailed);
    EXPECT_EQ(tgtDriveArray.tgtDrives[good - 1].errorCode, 0);
    // The result box names the failed target, and only it.
    const std::string shown = msgBuf;
    EXPECT_EQ(shown.rfind("Drive cloned successfully!", 0), 0u) << shown;
    EXPECT_NE(shown.find(std::string(driveNames[bad]) + " - "), std::string::npos) << shown;
    EXPECT_EQ(shown.find(std::string(driveNames[good]) + " - "), std::string::npos) << shown;
    const std::string leds = panel_->ledText();
    EXPECT_NE(leds.find("TARGET " + std::to_string(good)), std::string::npos) << leds;
    EXPECT_EQ(leds.find("TARGET " + std::to_string(bad)), std::string::npos) << leds;

    // The other target holds a sound volume with the master's file.
    const std::string& target = images[good - 1];
    const std::string part = dir_ + "/good-p1.img";
    test::runCommand("sfdisk -d " + target + " | sed -n 's/.*start= *\\([0-9]*\\), size= *\\([0-9]*\\).*/\\1 \\2/p' | head -1 > " +
                     dir_ + "/p1");
    uint64_t start = 0, size = 0;
    std::ifstream(dir_ + "/p1") >> start >> size;
    ASSERT_GT(size, 0u);
    test::runCommand("dd if=" + target + " of=" + part + " bs=512 skip=" + std::to_string(start) + " count=" +
                     std::to_string(size) + " status=none");
    int st = -1;
    std::string out = test::runCommand("fsck.fat -n " + part + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(test::runCommand("MTOOLS_SKIP_CHECK=1 mtype -i " + part + " ::/BIG.BIN | sha256sum"),
              test::runCommand("MTOOLS_SKIP_CHECK=1 mtype -i " + m + "@@1048576 ::/BIG.BIN | sha256sum"));
}

// A master of a FAT32, an NTFS and a FAT16 volume onto two targets; every
// read of the target that appears as sdc fails (the NTFS copy reads a
// target's bitmap to fit it). That target leaves with its own read code
// and is named on the result box; the other holds every volume whole.
TEST_F(Operation, ATargetThatCannotBeReadDuringTheNtfsCopyLeavesAlone) {
    for (const char* tool : {"mkntfs", "ntfscp", "ntfsfix", "fsck.fat"})
        if (test::runCommand(std::string("PATH=$PATH:/usr/sbin:/sbin command -v ") + tool + " >/dev/null; echo $?") != "0\n")
            GTEST_SKIP() << tool << " missing (scripts/setup installs it)";
    RixSet.CloneMode = cmCLEVER;
    const std::string m = dir_ + "/mixed.img";
    int st = -1;
    std::string log = test::runCommand(std::string(QUENDRAL_SOURCE_DIR) + "/scripts/make-master " + m + " 2>&1", &st);
    ASSERT_EQ(st, 0) << log;
    addImageBay(0, m);
    const std::string before = bytes(m);
    const std::string images[2] = {blankTarget(1, 200), blankTarget(2, 200)};
    virt::IoFaults faults;
    faults.add({"/dev/sdc", virt::IoOp::Read, 0, virt::IoFault::kToEnd, false, EIO, -1});
    unit_->ioFaults = &faults;
    keys({kPause, kKeyHelp});
    testing::internal::CaptureStdout();
    EXPECT_EQ(CloneNow(&RixSet, &master, &tgtDriveArray), 17);
    testing::internal::GetCapturedStdout();
    unit_->ioFaults = nullptr;
    EXPECT_EQ(bytes(m), before);
    const int bad = tgtDriveArray.tgtDrives[0].errorCode == kErrReadFailed ? 1 : 2, good = 3 - bad;
    EXPECT_EQ(tgtDriveArray.tgtDrives[bad - 1].errorCode, kErrReadFailed);
    EXPECT_EQ(tgtDriveArray.tgtDrives[good - 1].errorCode, 0);
    const std::string shown = msgBuf;
    EXPECT_EQ(shown.rfind("Drive cloned successfully!", 0), 0u) << shown;
    std::string readFailed = errorMessage(kErrReadFailed);
    while (!readFailed.empty() && readFailed.back() == '\n') readFailed.pop_back();
    EXPECT_NE(shown.find(std::string(driveNames[bad]) + " - " + readFailed), std::string::npos) << shown;
    EXPECT_EQ(shown.find(std::string(driveNames[good]) + " - "), std::string::npos) << shown;

    const std::string& target = images[good - 1];
    const std::string shared = test::sharedDir();
    if (!shared.empty()) {
        // The bays' geometry is not the 255 heads the judge assumes.
        std::string verdict = test::runCommand(shared + "/disktools/checkdisk --lba-twins --skip 'p*.type' "
                                                        "--skip table.chs --tmpdir " +
                                                   dir_ + " " + m + " " + target + " 2>&1",
                                               &st);
        EXPECT_EQ(st, 0) << verdict;
    }
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE("partition " + std::to_string(p + 1));
        const PartitionEntry& e = tgtDriveArray.tgtDrives[good - 1].allPartitions[p];
        const std::string part = dir_ + "/good.img";
        test::runCommand("dd if=" + target + " of=" + part + " bs=512 skip=" + std::to_string(e.startLBA) +
                         " count=" + std::to_string(e.sizeLBA) + " status=none");
        std::string said = test::runCommand((p == 1 ? "ntfsfix -n " : "fsck.fat -n ") + part + " 2>&1", &st);
        EXPECT_EQ(st, 0) << said;
    }
}

// The only target's write of its boot sector fails: it leaves the copy,
// and the copy ends in the error box with that target's own code and
// text, the target named, never as a drive that cannot be detected.
TEST_F(Operation, TheOnlyTargetsFailureEndsTheCopyWithItsOwnCode) {
    RixSet.CloneMode = cmCLEVER;
    const std::string m = fatMaster();
    const std::string before = bytes(m);
    blankTarget(1, 80);
    // The target's partition starts at 1 MiB, as the master's: its boot
    // sector, on whichever node the target appears.
    virt::IoFaults faults;
    for (const char* node : {"/dev/sdb", "/dev/sdc"})
        faults.add({node, virt::IoOp::Write, 1 << 20, 512, false, EIO, -1});
    unit_->ioFaults = &faults;
    keys({kPause, kKeyBack});
    EXPECT_EQ(CloneNow(&RixSet, &master, &tgtDriveArray), 8);
    unit_->ioFaults = nullptr;
    std::string writeFailed = errorMessage(kErrWriteFailed);
    while (!writeFailed.empty() && writeFailed.back() == '\n') writeFailed.pop_back();
    EXPECT_TRUE(msgSays(writeFailed.c_str())) << msgBuf;
    EXPECT_TRUE(msgSays(driveNames[1])) << msgBuf;
    EXPECT_FALSE(msgSays(errorText(kErrDriveNotDetected))) << msgBuf;
    EXPECT_EQ(bytes(m), before);
    EXPECT_EQ(unit_->cpld().poweredBays(), 0);
    expectLastScreenHoldsText("only-target-failed");
}

TEST_F(Operation, ATargetTooSmallForTheCopyIsLeftUntouchedAndTheOtherIsCopied) {
    RixSet.CloneMode = cmCLEVER;
    const std::string m = fatMaster();
    const std::string before = bytes(m);
    // 24 MiB of data cannot go to a 16 MiB disk: it is found before its
    // tables are written.
    const std::string small = blankTarget(1, 16), large = blankTarget(2, 80);
    keys({kPause, kKeyHelp});
    EXPECT_EQ(CloneNow(&RixSet, &master, &tgtDriveArray), 17);
    EXPECT_EQ(bytes(m), before);
    EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, kErrDataDoesNotFit);
    EXPECT_EQ(tgtDriveArray.tgtDrives[1].errorCode, 0);
    EXPECT_TRUE(allBytes(bytes(small), '\0')) << "the small target was written";
    EXPECT_FALSE(allBytes(bytes(large), '\0'));
    const std::string shown = msgBuf;
    EXPECT_EQ(shown.rfind("Drive cloned successfully!", 0), 0u) << shown;
    EXPECT_NE(shown.find(std::string(driveNames[1]) + " - "), std::string::npos) << shown;
    int st = -1;
    std::string out = test::runCommand("sfdisk --verify " + large + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
}

TEST_F(Operation, NoChoiceFromTheListsStartsNothing) {
    struct Case {
        uint8_t mode;
        int mapSource, mapDestination;
        bool destinationSelected;
    } cases[] = {
        {cmSELECTIVE, 0, 0, false},        // no partition selected
        {cmMASTERMANAGER, 0, 0, false},    // nothing chosen at all
        {cmMASTERMANAGER, 1, 0, false},    // a source, no destination
        {cmMASTERMANAGER, 1, 1, false},    // a destination row left unselected
    };
    const std::string target = blankTarget(1);
    addImageBay(0, makeImage("master", 64, "label: dos\\nstart=2048, size=100352, type=c\\n", {{2048, 100352, 32, "DATA32"}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        RixSet.CloneMode = c.mode;
        initDriveInfo(&master);
        initTargetArray(&tgtDriveArray);
        master.allPartitions[0].type = 0x0C;
        master.prop[0].selected = c.mapSource ? 1 : 0;
        master.partMapping[0][0] = static_cast<uint8_t>(c.mapSource);
        master.partMapping[1][0] = static_cast<uint8_t>(c.mapDestination);
        tgtDriveArray.tgtMask = drvBit[0];
        tgtDriveArray.tgtDrives[0].prop[0].selected = c.destinationSelected ? 1 : 0;
        turnAllDrivesOn();   // as the lists leave them
        keys({kKeySelect});
        EXPECT_EQ(CloneNow(&RixSet, &master, &tgtDriveArray), 1);
        EXPECT_TRUE(msgSays("You must select a partition to clone!")) << msgBuf;
        EXPECT_EQ(unit_->keysLeft(), 0u);
        EXPECT_EQ(unit_->cpld().poweredBays(), 0);
        EXPECT_TRUE(allBytes(bytes(target), 0));
    }
}

TEST_F(Operation, MasterManagerAnsweredNoWritesNothingAndPowersDown) {
    RixSet.CloneMode = cmMASTERMANAGER;
    const std::string target = blankTarget(1);
    addImageBay(0, makeImage("master", 64, "label: dos\\nstart=2048, size=100352, type=c\\n", {{2048, 100352, 32, "DATA32"}}));
    master.allPartitions[0].type = 0x0C;
    master.prop[0].selected = 1;
    master.partMapping[0][0] = 1;
    master.partMapping[1][0] = 1;
    tgtDriveArray.tgtMask = drvBit[0];
    tgtDriveArray.tgtDrives[0].prop[0].selected = 1;
    turnAllDrivesOn();
    ASSERT_NE(unit_->cpld().poweredBays(), 0);
    keys({kKeySelect});   // the question starts on No
    EXPECT_EQ(CloneNow(&RixSet, &master, &tgtDriveArray), 1);
    EXPECT_EQ(unit_->keysLeft(), 0u);
    EXPECT_EQ(unit_->cpld().poweredBays(), 0);
    EXPECT_TRUE(allBytes(bytes(target), 0));
}

// Every copy that takes the whole master selects through one helper: it
// counts each real entry once, whatever count the settings held from an
// earlier selection, and leaves the empty and extended entries out.
TEST(SelectEveryPartition, CountsEachRealEntryOnceOverAStaleCount) {
    DriveInfo drive{};
    RixSetRecord settings{};
    settings.selectedCount = 7;
    const uint8_t types[] = {kTypeFat32, kTypeEmpty, kTypeExtendedLba, 0x07, kTypeExtended, 0x83};
    for (size_t i = 0; i < std::size(types); ++i) drive.allPartitions[i * 4].type = types[i];
    selectEveryPartition(&drive, &settings);
    EXPECT_EQ(settings.selectedCount, 3);
    for (size_t i = 0; i < std::size(types); ++i)
        EXPECT_EQ(drive.prop[i * 4].selected, isRealPartitionType(types[i]) ? 1 : 0) << "entry " << i * 4;
    selectEveryPartition(&drive, &settings);
    EXPECT_EQ(settings.selectedCount, 3) << "a second selection counts again from nothing";
}

}  // namespace
}  // namespace quendral
