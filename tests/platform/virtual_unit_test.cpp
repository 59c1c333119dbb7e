/*
 * Checks the plat calls on a virtual unit whose file tree lives under dir_. Paths and commands are
 * written as the unit sees them, and the tests look for their effect under the real directory.
 * Commands go first to handlers a test has added, then to a shell. Sleeps and the timer ports run
 * on the unit's own clock.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>

#include "platform/platform.h"
#include "test_support.h"

namespace quendral {
namespace {

using Virtual = test::VirtualUnitTest;

TEST_F(Virtual, PathsResolveUnderTheUnitRoot) {
    EXPECT_EQ(plat::resolve("/quendral/settings.bin"), dir_ + "/quendral/settings.bin");
    EXPECT_EQ(plat::resolve("pellvar.log"), dir_ + "/pellvar.log");
    int fd = plat::open("/dev/sdz", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(unit_->pathOf(fd), "/dev/sdz");
    plat::close(fd);
    EXPECT_EQ(unit_->pathOf(fd), "");
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/dev/sdz"));
}

TEST_F(Virtual, ShellCommandsSeeUnitPaths) {
    EXPECT_EQ(unit_->rewriteCommand("cat /proc/scsi/scsi > /dev/null 2>&1"),
              "cat " + dir_ + "/proc/scsi/scsi > /dev/null 2>&1");   // the host's own null device
    EXPECT_EQ(unit_->rewriteCommand("sg_dd if=/dev/sg1 of=/tervalon/ramdisk/scsi-buf-001 bs=520"),
              "sg_dd if=" + dir_ + "/dev/sg1 of=" + dir_ + "/tervalon/ramdisk/scsi-buf-001 bs=520");
    // A longer name, a host directory and a /dev in the middle of a word must all stay as they
    // are.
    EXPECT_EQ(unit_->rewriteCommand("ls /mntx /usr/bin a/dev/x"), "ls /mntx /usr/bin a/dev/x");
    std::ofstream(dir_ + "/tervalon/platform.txt") << "HW=X\n";
    FILE* p = plat::popen("grep HW= /tervalon/platform.txt", "r");
    ASSERT_NE(p, nullptr);
    char buf[32] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    EXPECT_STREQ(buf, "HW=X\n");
    plat::pclose(p);
}

TEST_F(Virtual, CommandHandlersComeFirst) {
    // Returning false passes the command on, as for "exit 3" below; returning true makes status
    // and out the command's whole result.
    unit_->addCommandHandler([](const std::string& cmd, int& status, std::string& out) {
        if (cmd.rfind("rescan-scsi-bus", 0) != 0) return false;
        status = 0;
        out = "rescanned\n";
        return true;
    });
    FILE* p = plat::popen("rescan-scsi-bus -a", "r");
    char buf[32] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    EXPECT_STREQ(buf, "rescanned\n");
    EXPECT_EQ(plat::pclose(p), 0);
    EXPECT_NE(plat::system("exit 3"), 0);
}

// The LCD driver's busy wait: load channel 2, then latch and read until the
// count has run through 0 and wrapped.
TEST_F(Virtual, TimerTwoCountsDownAndWraps) {
    // 0xB0 is 10 11 000 0 in binary: channel 2, low byte then high byte, count down from the
    // loaded value.
    plat::outb(0x43, 0xB0);
    plat::outb(0x42, 40);
    plat::outb(0x42, 0);
    int64_t t0 = unit_->nowUs();
    uint16_t value = 0;
    int reads = 0;
    // Going below 0 gives 0xFFFF, which is above 40 and ends the loop; the limit on reads ends it
    // if the clock stands still.
    do {
        plat::outb(0x43, 0x80);
        value = plat::inb(0x42);
        value |= static_cast<uint16_t>(plat::inb(0x42) << 8);
        ++reads;
    } while (value <= 40 && reads < 100000);
    EXPECT_LT(reads, 100000);
    int64_t waited = unit_->nowUs() - t0;
    EXPECT_GE(waited, 30);   // 40 ticks are about 34 microseconds
    EXPECT_LE(waited, 60);
}

TEST_F(Virtual, SleepsMoveTimeAtOnce) {
    // The host's clock is read beside the unit's: 50 seconds pass on the unit in under one real
    // second.
    auto t0 = std::chrono::steady_clock::now();
    int64_t before = plat::time();
    plat::sleep(50);
    EXPECT_GE(plat::time() - before, 50);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
}  // namespace quendral
