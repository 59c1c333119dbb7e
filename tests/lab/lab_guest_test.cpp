// Drive discovery and the kernel add and remove commands on a real Linux
// kernel: these cases run inside the SCSI lab's guest (tests/lab/run_lab.sh
// starts them there with QUENDRAL_LAB_GUEST set to the layout) and skip
// everywhere else.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bays/power.h"
#include "discovery/devnodes.h"
#include "discovery/discovery.h"
#include "discovery/kernel_commands.h"
#include "discovery/platform_select.h"
#include "drive/transport.h"
#include "drive/slots.h"
#include "panel/cpld.h"
#include "platform/platform.h"
#include "base/debug.h"
#include "entry/entry.h"

namespace quendral {
namespace {

namespace fs = std::filesystem;

// The guest's own kernel and shell, with the front panel's ports left out
// (the guest has no CPLD: its drives are powered all the time) and the
// unit's long waits shortened twenty times.
class LabBackend final : public plat::Backend {
public:
    plat::Backend& real = plat::linuxBackend();
    std::string resolve(const char* path) override { return real.resolve(path); }
    int iopl(int) override { return 0; }
    uint8_t inb(uint16_t) override { return 0; }
    void outb(uint16_t, uint8_t) override {}
    int sgIo(int fd, void* hdr) override { return real.sgIo(fd, hdr); }
    int system(const char* command) override { return real.system(command); }
    FILE* popen(const char* command, const char* mode) override { return real.popen(command, mode); }
    int pclose(FILE* stream) override { return real.pclose(stream); }
    int run(const char* const argv[]) override { return real.run(argv); }
    int64_t time() override { return real.time(); }
    void sleep(unsigned seconds) override { real.usleep(static_cast<uint64_t>(seconds) * 50000); }
    void usleep(uint64_t us) override { real.usleep(us / 20); }
    void sync() override { real.sync(); }
    int reboot() override { return -1; }
};

const char* guestLayout() { return std::getenv("QUENDRAL_LAB_GUEST"); }

// The block node the guest's kernel gives the drive at address, or "".
std::string blockNodeOf(const std::string& address) {
    for (const auto& e : fs::directory_iterator("/sys/block")) {
        std::error_code ec;
        fs::path link = fs::read_symlink(e.path() / "device", ec);
        if (!ec && link.filename() == address) return "/dev/" + e.path().filename().string();
    }
    return "";
}

std::string genericNodeOf(const std::string& address) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/bus/scsi/devices/" + address + "/scsi_generic", ec))
        return "/dev/" + e.path().filename().string();
    return "";
}

bool present(const std::string& address) { return fs::exists("/sys/bus/scsi/devices/" + address); }

class LabGuest : public testing::Test {
protected:
    void SetUp() override {
        if (!guestLayout()) GTEST_SKIP() << "runs inside the SCSI lab only (tests/lab/run_lab.sh)";
        // The unit's rescan utility makes the drives on the hosts it is
        // given visible; here the kernel's own scan of each host does it
        // (Debian's rescan-scsi-bus.sh scans only existing targets, or
        // with -a takes minutes under emulation).
        std::ofstream("/usr/bin/rescan-scsi-bus")
            << "#!/bin/sh\n"
               "for a in \"$@\"; do case $a in --hosts=*) hosts=${a#--hosts=} ;; esac; done\n"
               "for h in $(echo \"$hosts\" | tr , '\\n' | sort -un); do\n"
               "  [ -e /sys/class/scsi_host/host$h/scan ] && echo '- - -' > /sys/class/scsi_host/host$h/scan\n"
               "done\nexit 0\n";
        ::chmod("/usr/bin/rescan-scsi-bus", 0755);
        plat::setBackend(&backend_);
    }
    void TearDown() override { plat::setBackend(nullptr); }

    void edition(bool oneToOne) {
        is1to1 = oneToOne;
        is1to4 = !oneToOne;
        isSAS = 0;
        hbaAttached = 0;
        setDriveCounts();
    }
    void platformFile(const char* key) {
        fs::create_directories("/tervalon");
        fs::remove(kPlatformFile);
        if (key) std::ofstream(kPlatformFile) << key << "\n";
        selectPlatform();
    }
    // The drive's block node, and its generic node whichever position.
    void expectFound(int drive, const std::string& address) {
        SCOPED_TRACE("drive " + std::to_string(drive) + " at " + address);
        std::string node = blockNodeOf(address);
        ASSERT_NE(node, "");
        EXPECT_EQ(vnode[drive].devnode, node);
        EXPECT_GT(vnode[drive].fd, 2);
        ASSERT_NE(genericNodeOf(address), "");
        EXPECT_EQ(vnode[drive].sgnode, genericNodeOf(address));
    }
    LabBackend backend_;
};

// Targets' adapter on function 0 (host 1), master's on function 1 (host 2),
// the system disk on a RAID controller (host 0).
TEST_F(LabGuest, OneToOne) {
    const std::string layout = guestLayout();
    if (layout != "original" && layout != "epia") GTEST_SKIP();
    edition(true);
    platformFile(layout == "original" ? "HW=SCSI_1_TO_1_PLATFORM_ORIGINAL" : nullptr);
    ASSERT_EQ(platformOps.getPlatformId(), layout == "original" ? 0 : 2);
    EXPECT_EQ(platformOps.getMasterHost(), 2);
    EXPECT_EQ(platformOps.getTargetHost(), 1);
    EXPECT_STREQ(platformOps.getRescanCommand(), layout == "original" ? "rescan-scsi-bus -w -c --hosts=2,1"
                                                                      : "rescan-scsi-bus -w -c --hosts=2,1,2,1");

    ASSERT_EQ(turnAllDrivesOn(), 0);
    expectFound(0, "2:0:0:0");
    expectFound(1, "1:0:3:0");
    EXPECT_EQ(scsiMasterPresent, 1);
    EXPECT_STREQ(masterRemoveCmd, "echo \"scsi remove-single-device 2 0 0 0\" > /proc/scsi/scsi");

    turnAllDrivesOff(1);
    EXPECT_FALSE(present("2:0:0:0"));
    EXPECT_FALSE(present("1:0:3:0"));
    EXPECT_EQ(vnode[0].fd, -1);

    // After a power-down the rescan presents both again.
    ASSERT_EQ(turnAllDrivesOn(), 0);
    expectFound(0, "2:0:0:0");
    expectFound(1, "1:0:3:0");

    // Detached with no power-down in between (nodes closed, so that the
    // kernel frees their names): the stored add commands bring them back
    // at the same addresses; the block node follows a moment later.
    closeAspi();
    plat::system(masterRemoveCmd);
    plat::system(targetRemoveCmd[0]);
    EXPECT_FALSE(present("2:0:0:0"));
    EXPECT_FALSE(present("1:0:3:0"));
    ASSERT_EQ(turnAllDrivesOn(), 0);
    expectFound(0, "2:0:0:0");
    expectFound(1, "1:0:3:0");
    turnAllDrivesOff(1);
}

// The SCSI 1-4 hosts: the IDE master's stand-in on host 1, the SCSI master
// on host 2, host 3 empty, targets on hosts 4 to 7.
TEST_F(LabGuest, OneToFour) {
    if (std::string(guestLayout()) != "1to4") GTEST_SKIP();
    edition(false);
    platformFile(nullptr);
    ASSERT_EQ(turnAllDrivesOn(), 0);
    expectFound(0, "2:0:0:0");
    for (int t = 1; t <= 4; ++t) expectFound(t, std::to_string(3 + t) + ":0:0:0");
    EXPECT_STREQ(targetAddCmd[3], "echo \"scsi add-single-device 7 0 0 0\" > /proc/scsi/scsi");

    turnAllDrivesOff(1);
    for (const char* a : {"2:0:0:0", "4:0:0:0", "5:0:0:0", "6:0:0:0", "7:0:0:0"}) EXPECT_FALSE(present(a)) << a;
    EXPECT_TRUE(present("1:0:0:0"));

    // Up again with the SCSI master gone: the IDE master at 1:0:0:0 takes
    // position 0. The rescan names only the hosts the PCI search found
    // (here the last adapter, host 7), so of the targets on these parallel
    // SCSI adapters only target 4 comes back.
    ASSERT_EQ(turnAllDrivesOn(), 0);
    EXPECT_STREQ(platformOps.getRescanCommand(), "rescan-scsi-bus -w -c --hosts=0,7,0,7");
    EXPECT_EQ(ideMasterPresent, 1);
    EXPECT_EQ(scsiMasterPresent, 0);
    expectFound(0, "1:0:0:0");
    expectFound(4, "7:0:0:0");
    for (int t = 1; t <= 3; ++t) EXPECT_STREQ(vnode[t].devnode, "") << t;
    turnAllDrivesOff(1);
}

}  // namespace
}  // namespace quendral
