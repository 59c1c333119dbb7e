// The routes by which a target reaches the master that only sysfs tells:
// a partition of a loop device over it, and the device its file system
// lives on. Block nodes made with mknod carry the device numbers; a sysfs
// tree of our own says what those numbers are, so no real device is
// opened or needed. Skipped where nodes cannot be made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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

TEST_F(DriveImages, PartitionsOfALoopDeviceAndTheDiskHoldingAFile) {
    const std::string m = file("m.img");
    file("t.img");
    struct stat st{};
    ASSERT_EQ(::stat(m.c_str(), &st), 0);
    // Loop device 7:100 over the master, with partitions 259:1 and 259:2;
    // loop device 7:200 over nothing.
    if (!node("p1", 259, 1) || !node("p2", 259, 2) || !node("loop", 7, 100) || !node("other", 7, 200) ||
        !node("fsdisk", major(st.st_dev), minor(st.st_dev)))
        GTEST_SKIP() << "block nodes cannot be made here (mknod refused)";
    sysDevice("loop100", 7, 100);
    fs::create_directories(dir_ + "/sys/devices/loop100/loop");
    std::ofstream(dir_ + "/sys/devices/loop100/loop/backing_file") << m << "\n";
    for (unsigned k : {1u, 2u}) {
        sysDevice("loop100/p" + std::to_string(k), 259, k);
        std::ofstream(dir_ + "/sys/devices/loop100/p" + std::to_string(k) + "/partition") << k << "\n";
    }
    sysDevice("loop200", 7, 200);

    struct Case {
        std::vector<std::string> drives;
        const char* says;   // "" when the drives may be used
    } cases[] = {
        {{"m.img", "p1"}, "p1 reaches the master"},             // a partition of a loop device over it
        {{"p2", "m.img"}, "m.img reaches the master"},          // the master a partition of a loop over the target
        {{"m.img", "loop"}, "loop reaches the master"},
        {{"p1", "loop"}, "loop reaches the master"},            // the disk a master partition lies on
        {{"m.img", "fsdisk"}, "fsdisk reaches the master"},     // the device holding the master's file system
        {{"fsdisk", "t.img"}, "t.img reaches the master"},      // a target file on the master's file system
        {{"m.img", "t.img", "p2"}, "p2 reaches the master"},
        {{"t.img", "p1", "p2"}, ""},                            // two partitions of one disk are apart
        {{"m.img", "other"}, ""},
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

}  // namespace
}  // namespace quendral
