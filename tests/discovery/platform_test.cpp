/*
 * Checks how the mainboard is chosen from the platform file and what follows from the choice: host
 * numbers, adapter paths and the rescan command. start already runs one selection for the board it
 * is given; select replaces the file and runs another. Both leave their result in the global
 * platformOps, so what a test reads there belongs to the latest selection. The last test covers
 * the add and remove command strings and their length limit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "kernel_fixture.h"

namespace quendral {
namespace {

using test::KernelUnit;
using virt::Edition;
using virt::Mainboard;

class Platform : public KernelUnit {
protected:
    // The platform file as given (nullptr: none), then the selection again.
    std::string select(const char* contents) {
        // Removed first, so that nullptr really means a missing file and not the one left by start
        // or by the case before.
        std::filesystem::remove(path(kPlatformFile));
        if (contents) std::ofstream(path(kPlatformFile)) << contents;
        testing::internal::CaptureStdout();
        selectPlatform();
        return testing::internal::GetCapturedStdout();
    }
};

// Id 2 is the fallback for a missing file, an empty one or one without a key. A key counts
// anywhere in a line, even after a "#". The first line with a key ends the search, so the last
// case stays at 2 although ORIGINAL follows. With two keys on one line the result is 0, even
// though VB8001 stands first.
TEST_F(Platform, FileLinesChooseTheMainboard) {
    start(Edition::Scsi1to1, Mainboard::Original);
    struct {
        const char* file;
        int id;
        bool errorLine;
    } cases[] = {
        {nullptr, 2, true},
        {"", 2, false},
        {"NAME=unit 7\nno key here\n", 2, false},
        {"MODEL=1\nHW=SCSI_1_TO_1_PLATFORM_VB8001\n", 1, false},
        {"#HW=SCSI_1_TO_1_PLATFORM_ORIGINAL\n", 0, false},
        {"HW=SCSI_1_TO_1_PLATFORM_VB8001 HW=SCSI_1_TO_1_PLATFORM_ORIGINAL\n", 0, false},
        {"HW=SCSI_1_TO_1_PLATFORM_EPIA_M840\nHW=SCSI_1_TO_1_PLATFORM_ORIGINAL\n", 2, false},
    };
    for (const auto& c : cases) {
        std::string out = select(c.file);
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        EXPECT_EQ(platformOps.getPlatformId(), c.id);
        EXPECT_STREQ(platformOps.getPlatformName(), platformTable[c.id].key);
        // Only a file that cannot be opened prints anything; "(nil)" is how glibc prints a null
        // pointer.
        EXPECT_EQ(out, c.errorLine ? "***ERROR*** opening /tervalon/platform.txt, fp: (nil)\n" : "");
    }
}

TEST_F(Platform, KeyInsideALongLineIsFoundInItsPiece) {
    start(Edition::Scsi1to1, Mainboard::Original);
    std::string line(1500, 'x');
    line += "HW=SCSI_1_TO_1_PLATFORM_VB8001\n";
    select(line.c_str());
    EXPECT_EQ(platformOps.getPlatformId(), 1);
    int32_t id = -1;
    // The text must contain a whole key. The common beginning of the keys matches nothing, and the
    // id passed in is left untouched.
    EXPECT_EQ(lookupPlatform("HW=SCSI_1_TO_1_PLATFORM", &id), -1);
    EXPECT_EQ(id, -1);
}

TEST_F(Platform, FixedPathBoardsLookTheHostsUpUnderTheirFunctions) {
    for (Mainboard m : {Mainboard::Original, Mainboard::Vb8001}) {
        start(Edition::Scsi1to1, m);
        EXPECT_EQ(platformOps.getPlatformId(), m == Mainboard::Original ? 0 : 1);
        EXPECT_EQ(platformOps.getMasterHost(), 3);
        EXPECT_EQ(platformOps.getTargetHost(), 2);
        EXPECT_STREQ(platformOps.getRescanCommand(), "rescan-scsi-bus -w -c --hosts=3,2");
        EXPECT_STREQ(platformOps.getMasterHostPath(), kOriginalMasterPath);
        EXPECT_STREQ(platformOps.getTargetHostPath(), kOriginalTargetPath);
        // Each pass takes its unit down itself, as the next start would otherwise set up a new one
        // over it.
        TearDown();
    }
}

// A fixed path without an adapter yields -1, and that number goes into the rescan command as it
// is.
TEST_F(Platform, FixedPathsThatHoldNoAdapterGiveNoHostNumber) {
    start(Edition::Scsi1to4, Mainboard::Original);
    EXPECT_EQ(platformOps.getMasterHost(), -1);
    EXPECT_STREQ(platformOps.getRescanCommand(), "rescan-scsi-bus -w -c --hosts=-1,-1");
}

TEST_F(Platform, SearchedBoardTakesFunctionOneForTheMasterAndSkipsRaid) {
    start(Edition::Scsi1to1, Mainboard::Epia);
    EXPECT_EQ(platformOps.getPlatformId(), 2);
    EXPECT_EQ(platformOps.getMasterHost(), 3);
    EXPECT_EQ(platformOps.getTargetHost(), 4);
    // The found hosts are listed twice, master first: 3,4 becomes 3,4,3,4. The paths below end in
    // "host" without the number.
    EXPECT_STREQ(platformOps.getRescanCommand(), "rescan-scsi-bus -w -c --hosts=3,4,3,4");
    EXPECT_STREQ(platformOps.getMasterHostPath(), "/sys/bus/pci/devices/0000:03:00.1/host");
    EXPECT_STREQ(platformOps.getTargetHostPath(), "/sys/bus/pci/devices/0000:03:00.0/host");
    char paths[kMaxPciScsiControllers][1024];
    // The limit of 1 stops the search after function 0, although the board has a second
    // controller.
    EXPECT_EQ(findPciScsiControllers(paths, 1), 1);
    EXPECT_STREQ(paths[0], "/sys/bus/pci/devices/0000:03:00.0");
}

TEST_F(Platform, SearchWithoutScsiControllersLeavesHostZero) {
    start(Edition::Scsi1to4, Mainboard::Unnamed);
    EXPECT_EQ(platformOps.getPlatformId(), 2);
    // Unlike the boards with fixed paths, which report -1, a search that finds nothing leaves host
    // 0 and an empty path.
    EXPECT_EQ(platformOps.getMasterHost(), 0);
    EXPECT_STREQ(platformOps.getMasterHostPath(), "");
    EXPECT_STREQ(platformOps.getRescanCommand(), "rescan-scsi-bus -w -c --hosts=0,0,0,0");
}

TEST_F(Platform, ExtraAdapterIsTheAic7Driver) {
    for (bool hba : {false, true}) {
        start(Edition::Sas, Mainboard::Epia, hba);
        EXPECT_EQ(isScsiHbaAttached(), hba ? 1 : 0);
        TearDown();
    }
}

TEST_F(Platform, CommandSlotsHoldTheirLengthLimits) {
    start(Edition::Scsi1to1, Mainboard::Original);
    char add[kCmdSlotBytes], remove[kCmdSlotBytes];
    setNumericCommands(add, remove, 123, 15, kCmdShortBytes);
    EXPECT_STREQ(remove, "echo \"scsi remove-single-device 123 0 15 0\" > /proc/scsi/scsi");
    EXPECT_STREQ(add, "echo \"scsi add-single-device 123 0 15 0\" > /proc/scsi/scsi");
    // The remove command for host 123 is exactly 61 characters long. A fourth digit would make it
    // 62, so it is cut to 61, which shows that the short limit leaves room for 61 characters and
    // the closing zero.
    setNumericCommands(add, remove, 1234, 15, kCmdShortBytes);
    EXPECT_EQ(std::strlen(remove), 61u);
    setTextCommands(add, remove, "2", "0", "3", "0");
    EXPECT_STREQ(add, "echo \"scsi add-single-device 2 0 3 0\" > /proc/scsi/scsi");
}

}  // namespace
}  // namespace quendral
