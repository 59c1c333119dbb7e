// The routes by which a target reaches the master that sysfs tells: the
// disk a partition belongs to, and the device a file system lives on.
// Block nodes made with mknod carry the device numbers; a sysfs tree of our
// own says what those numbers are, so no real device is opened or needed.
// Skipped where nodes cannot be made. What a loop device is backed by is
// the kernel's to tell, by device and inode: real loop devices, where this
// machine gives them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "platform/virtual/drive_images.h"
#include "test_support.h"

namespace quendral {
namespace {

namespace fs = std::filesystem;

class DriveImages : public test::TempDirTest {
protected:
    DriveImages() : TempDirTest("images") {}
    std::string file(const std::string& name) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p) << std::string(4096, 'x');
        return p;
    }
    bool node(const std::string& name, unsigned ma, unsigned mi) {
        return ::mknod((dir_ + "/" + name).c_str(), S_IFBLK | 0600, makedev(ma, mi)) == 0;
    }
    // sysfs entry MA:MI, a directory under devices/ that /sys/dev/block links to.
    void sysDevice(const std::string& at, unsigned ma, unsigned mi) {
        fs::create_directories(dir_ + "/sys/devices/" + at);
        std::ofstream(dir_ + "/sys/devices/" + at + "/dev") << ma << ":" << mi << "\n";
        fs::create_directories(dir_ + "/sys/dev/block");
        fs::create_symlink("../../devices/" + at,
                           dir_ + "/sys/dev/block/" + std::to_string(ma) + ":" + std::to_string(mi));
    }
    std::string check(std::vector<std::string> paths) {
        for (auto& p : paths)
            if (p[0] != '/') p = dir_ + "/" + p;
        return virt::checkDriveImages(paths, dir_ + "/sys");
    }
};

TEST_F(DriveImages, PartitionsOfADiskAndTheDiskHoldingAFile) {
    const std::string m = file("m.img");
    file("t.img");
    struct stat st{};
    ASSERT_EQ(::stat(m.c_str(), &st), 0);
    // Disk 240:100 with partitions 259:1 and 259:2; disk 240:200 apart.
    if (!node("p1", 259, 1) || !node("p2", 259, 2) || !node("disk", 240, 100) || !node("other", 240, 200) ||
        !node("fsdisk", major(st.st_dev), minor(st.st_dev)))
        GTEST_SKIP() << "block nodes cannot be made here (mknod refused)";
    sysDevice("disk100", 240, 100);
    for (unsigned k : {1u, 2u}) {
        sysDevice("disk100/p" + std::to_string(k), 259, k);
        std::ofstream(dir_ + "/sys/devices/disk100/p" + std::to_string(k) + "/partition") << k << "\n";
    }
    sysDevice("disk200", 240, 200);

    struct Case {
        std::vector<std::string> drives;
        const char* says;   // "" when the drives may be used
    } cases[] = {
        {{"p1", "disk"}, "disk reaches the master"},            // the disk a master partition lies on
        {{"disk", "p2"}, "p2 reaches the master"},              // a partition of the master disk
        {{"m.img", "fsdisk"}, "fsdisk reaches the master"},     // the device holding the master's file system
        {{"fsdisk", "t.img"}, "t.img reaches the master"},      // a target file on the master's file system
        {{"t.img", "p1", "p2"}, ""},                            // two partitions of one disk are apart
        {{"disk", "other"}, ""},
        {{"m.img", "t.img"}, ""},
    };
    for (const Case& c : cases) {
        std::string names;
        for (const auto& d : c.drives) names += d + " ";
        SCOPED_TRACE(names);
        std::string said = check(c.drives);
        if (!*c.says) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(c.says), std::string::npos) << said;
        }
    }
}

// Loop devices over the master, over a file of the master's inode under a
// name the kernel shows cut or changed (a line end in it, " (deleted)" at
// its end, a name since removed), and over other files of like names:
// every loop device is known by its backing file's device and inode. Runs
// as root where losetup attaches loop devices.
TEST_F(DriveImages, LoopDevicesAreKnownByTheirBackingFilesDeviceAndInode) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    const std::string m = file("m.img"), nl = file("m\nx.img"), del = file("n.img (deleted)"), plain = file("n.img");
    file("m");
    const std::string gone = file("gone.img"), kept = dir_ + "/kept.img";
    ASSERT_EQ(::link(gone.c_str(), kept.c_str()), 0);
    std::vector<std::string> loops;
    auto loop = [&](const std::string& path) {
        int st = -1;
        std::string dev = test::runCommand("losetup -f --show '" + path + "' 2>/dev/null", &st);
        while (!dev.empty() && dev.back() == '\n') dev.pop_back();
        if (st == 0 && !dev.empty()) loops.push_back(dev);
        return st == 0 ? dev : std::string();
    };
    const std::string overNl = loop(nl), overDel = loop(del), overPlain = loop(plain), overGone = loop(gone),
                      overMaster = loop(m);
    struct Detach {
        std::vector<std::string>& l;
        ~Detach() {
            for (const auto& d : l) test::runCommand("losetup -d " + d + " 2>/dev/null");
        }
    } detach{loops};
    if (overNl.empty() || overDel.empty() || overPlain.empty() || overGone.empty() || overMaster.empty())
        GTEST_SKIP() << "losetup cannot attach loop devices here";
    ASSERT_EQ(::unlink(gone.c_str()), 0);   // the kernel now names it ".../gone.img (deleted)"

    struct Case {
        const char* name;
        std::vector<std::string> drives;
        bool refused;
    } cases[] = {
        {"loop over the master", {m, overMaster}, true},
        {"master a loop over the target", {overMaster, m}, true},
        {"name with a line end", {nl, overNl}, true},
        {"name ending in (deleted)", {del, overDel}, true},
        {"removed name, the inode kept under another", {kept, overGone}, true},
        {"the plain name's file is another", {plain, overDel}, false},
        {"the (deleted) name's file is another", {del, overPlain}, false},
        {"the name before the line end is another file", {dir_ + "/m", overNl}, false},
        {"loop over another file", {m, overPlain}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string said = virt::checkDriveImages(c.drives);
        if (c.refused) {
            EXPECT_NE(said.find("reaches the master"), std::string::npos) << said;
        } else {
            EXPECT_EQ(said, "");
        }
    }
}

}  // namespace
}  // namespace quendral
