// The virtual unit's planned I/O faults and its command rewriting.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "platform/platform.h"
#include "support/image_unit.h"

namespace quendral {
namespace {

using virt::IoFault;
using virt::IoOp;

TEST(IoFaults, ShortFailedAndUsedUpTransfers) {
    test::ImageUnit u;
    u.addDrive(1, 4);
    int fd = plat::open("/dev/sdb", O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[2048];
    size_t shortOnce = u.faults.add({"/dev/sdb", IoOp::Read, 700, 1, true, 0, 1});
    u.faults.add({"/dev/sdb", IoOp::Write, 1024, IoFault::kToEnd, false, ENOSPC, -1});

    EXPECT_EQ(plat::read(fd, buf, 1024), 700);     // stops before the faulty byte
    EXPECT_EQ(plat::read(fd, buf, 1024), 1024);    // used up
    EXPECT_EQ(u.faults.hits(shortOnce), 1);
    plat::lseek(fd, 512, SEEK_SET);
    EXPECT_EQ(plat::write(fd, buf, 512), 512);     // ends before the range
    for (int i = 0; i < 2; ++i) {
        plat::lseek(fd, 1000, SEEK_SET);
        errno = 0;
        EXPECT_EQ(plat::write(fd, buf, 100), -1);
        EXPECT_EQ(errno, ENOSPC);
    }
    // Other descriptors' paths are not touched.
    int other = plat::open("/dev/sdb", O_RDONLY);
    EXPECT_EQ(u.unit().pathOf(other), "/dev/sdb");
    plat::close(other);
    plat::close(fd);

    auto t = u.faults.trace("/dev/sdb", IoOp::Write);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1].offset, 1000);
    EXPECT_EQ(t[1].result, -1);
}

TEST(IoFaults, NullDeviceStaysTheHostsOwnInCommands) {
    test::ImageUnit u;
    const std::string root = u.unit().root();
    EXPECT_EQ(u.unit().rewriteCommand("sg_inq /dev/sg3 > /dev/null 2>&1"),
              "sg_inq " + root + "/dev/sg3 > /dev/null 2>&1");
    EXPECT_EQ(u.unit().rewriteCommand("cat /dev/nullx"), "cat " + root + "/dev/nullx");
}

}  // namespace
}  // namespace quendral
