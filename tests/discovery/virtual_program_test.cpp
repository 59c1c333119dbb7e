// The virtual-unit program with the kernel's view of its bays.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"

namespace quendral {
namespace {

namespace fs = std::filesystem;

// Both tests run the real quendral-virtual program through a shell command and then look at the
// tree it leaves under the unit directory. The options choose edition, bays and mainboard, stdin
// supplies the operator's input, and the exit status and merged output come back from runCommand.
// What the kernel would show is checked as symlinks and files below that directory, so the tree
// must outlive the program and is removed only at the end.
TEST(VirtualKernel, PoweredSasBaysAppearAndTheAdapterMasterWaitsForAScan) {
    std::string base = test::makeTempDir("kview");
    std::ofstream(base + "/in") << "1\n";
    int status = -1;
    std::string out = test::runCommand(std::string(QUENDRAL_BIN_DIR) + "/quendral-virtual --unit " + base +
                                           "/u --edition sas --master-bus hba --bay 0 --bay 1:size=1M --bay 2:nodrive"
                                           " --seconds 60 TURNON <" + base + "/in 2>&1",
                                       &status);
    EXPECT_EQ(status, 0) << out;
    std::string u = base + "/u";
    // The system disk is sda; the SAS bay on phy 1 came up as sdb by itself.
    EXPECT_EQ(fs::read_symlink(u + "/dev/sda"), u + "/bays/system.img");
    EXPECT_EQ(fs::read_symlink(u + "/dev/sdb"), u + "/bays/bay1");
    // The link has to pass through the SAS port of bay 1, so a disk that merely has the right name
    // in /dev isn't enough.
    EXPECT_NE(fs::read_symlink(u + "/sys/block/sdb/device").string().find("/host2/port-2:0/end_device-2:0/"),
              std::string::npos);
    // The empty bay and the master on the parallel adapter show nothing.
    EXPECT_FALSE(fs::exists(u + "/dev/sdc"));
    // Bay 2 was given nodrive, so its phy has no port.
    EXPECT_FALSE(fs::exists(u + "/sys/bus/pci/devices/0000:02:00.0/host2/phy-2:2/port"));
    EXPECT_TRUE(fs::exists(u + "/sys/bus/pci/devices/0000:02:04.1/host4"));
    std::ifstream name(u + "/sys/class/scsi_host/host4/proc_name");
    std::string driver;
    name >> driver;
    EXPECT_EQ(driver, "aic7xxx");
    // With an error_code, remove_all reports a failure instead of throwing, so cleanup can't fail
    // the test.
    std::error_code ec;
    fs::remove_all(base, ec);
}

TEST(VirtualKernel, MainboardOptionLaysOutItsAdaptersAndPlatformFile) {
    std::string base = test::makeTempDir("kview");
    int status = -1;
    std::string out = test::runCommand(std::string(QUENDRAL_BIN_DIR) + "/quendral-virtual --unit " + base +
                                           "/u --edition 1-1 --mainboard vb8001 --seconds 5 </dev/null 2>&1",
                                       &status);
    EXPECT_EQ(status, 0) << out;
    std::ifstream file(base + "/u/tervalon/platform.txt");
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line, "HW=SCSI_1_TO_1_PLATFORM_VB8001");
    EXPECT_EQ(out.find("***ERROR*** opening"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(base + "/u/sys/bus/pci/devices/0000:00:02.0/0000:01:00.0/0000:02:04.1/host3"));
    // This run uses the same unit directory again; a bad option value ends the program with status
    // 2.
    out = test::runCommand(std::string(QUENDRAL_BIN_DIR) + "/quendral-virtual --unit " + base +
                               "/u --mainboard foo 2>&1",
                           &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("bad value 'foo' for --mainboard"), std::string::npos) << out;
    std::error_code ec;
    fs::remove_all(base, ec);
}

}  // namespace
}  // namespace quendral
