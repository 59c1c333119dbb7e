// The virtual unit's planned I/O faults and its command rewriting.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <tuple>

#include "platform/platform.h"
#include "support/image_unit.h"

namespace quendral {
namespace {

using virt::IoFault;
using virt::IoOp;

// Plans faults on an image-backed unit, makes the matching transfers through the plat calls, and
// compares return values and errno with what the fault list recorded as hits and trace. Each test
// that transfers builds its own unit, so no fault count carries over from one test to the next.
// Within a test the order of calls matters, because a fault with a limited count is spent by the
// transfers that hit it. The remaining tests check command rewriting and the text form of a fault,
// the latter with no unit at all.
TEST(IoFaults, ShortFailedAndUsedUpTransfers) {
    test::ImageUnit u;
    u.addDrive(1, 4);
    int fd = plat::open("/dev/sdb", O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[2048];
    // The fault covers the single byte 700, as a short transfer, once. The first read of 1024 from
    // offset 0 runs into it and returns 700. The second read still covers byte 700, so it gets its
    // full 1024 only because the one hit is spent.
    size_t shortOnce = u.faults.add({"/dev/sdb", IoOp::Read, 700, 1, true, 0, 1});
    u.faults.add({"/dev/sdb", IoOp::Write, 1024, IoFault::kToEnd, false, ENOSPC, -1});

    EXPECT_EQ(plat::read(fd, buf, 1024), 700);     // stops before the faulty byte
    EXPECT_EQ(plat::read(fd, buf, 1024), 1024);    // used up
    EXPECT_EQ(u.faults.hits(shortOnce), 1);
    // The reads have moved the position. From 512, a write of 512 ends at byte 1023, just before
    // the fault's first byte, 1024.
    plat::lseek(fd, 512, SEEK_SET);
    EXPECT_EQ(plat::write(fd, buf, 512), 512);     // ends before the range
    for (int i = 0; i < 2; ++i) {
        // Bytes 1000 to 1099 cross into the range at 1024. The fault is not a short one, so the
        // whole write fails instead of returning the 24 bytes before the range. Two rounds show
        // that a count of -1 is not used up.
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

    // Failed writes are traced too: one good write at 512 and two failed ones at 1000, so entry 1
    // is the first failure.
    auto t = u.faults.trace("/dev/sdb", IoOp::Write);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1].offset, 1000);
    EXPECT_EQ(t[1].result, -1);
}

// A flush fault fails the flush of its node only, as many times as told.
TEST(IoFaults, FailedFlushes) {
    test::ImageUnit u;
    u.addDrive(1, 4);
    u.addDrive(2, 4);
    int b = plat::open("/dev/sdb", O_RDWR), c = plat::open("/dev/sdc", O_RDWR);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    size_t twice = u.faults.add({"/dev/sdc", IoOp::Flush, 0, IoFault::kToEnd, false, ENOSPC, 2});
    // This flush comes while the fault on the other node is pending, so a fault matched by
    // operation alone would show here.
    EXPECT_EQ(plat::fsync(b), 0);
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(plat::fsync(c), -1);
        EXPECT_EQ(errno, ENOSPC);
    }
    EXPECT_EQ(plat::fsync(c), 0);
    EXPECT_EQ(u.faults.hits(twice), 2);
    plat::close(b);
    plat::close(c);
}

// A held transfer waits its time, then fails as planned; a transfer the
// fault does not hit is not held.
TEST(IoFaults, HeldTransferWaitsThenFails) {
    test::ImageUnit u;
    u.addDrive(1, 4);
    int fd = plat::open("/dev/sdb", O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[512] = {};
    // The last three values are the count, the starting-inside flag and the hold in milliseconds.
    u.faults.add({"/dev/sdb", IoOp::Write, 1024, 512, false, EIO, 1, false, 300});
    auto timed = [&](int64_t at) {
        plat::lseek(fd, at, SEEK_SET);
        const auto t0 = std::chrono::steady_clock::now();
        ssize_t n = plat::write(fd, buf, sizeof buf);
        return std::make_pair(n, std::chrono::steady_clock::now() - t0);
    };
    auto [n, waited] = timed(1024);
    EXPECT_EQ(n, -1);
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    // Bytes 0 to 511 lie outside the faulty range of 1024 to 1535.
    std::tie(n, waited) = timed(0);
    EXPECT_EQ(n, 512);
    EXPECT_LT(waited, std::chrono::milliseconds(300));
    plat::close(fd);
}

TEST(IoFaults, NullDeviceStaysTheHostsOwnInCommands) {
    test::ImageUnit u;
    const std::string root = u.unit().root();
    EXPECT_EQ(u.unit().rewriteCommand("sg_inq /dev/sg3 > /dev/null 2>&1"),
              "sg_inq " + root + "/dev/sg3 > /dev/null 2>&1");
    // Only the whole name /dev/null is left alone; a longer name that begins with it is moved
    // under the root.
    EXPECT_EQ(u.unit().rewriteCommand("cat /dev/nullx"), "cat " + root + "/dev/nullx");
}

}  // namespace
}  // namespace quendral

namespace quendral {
namespace {

TEST(IoFaults, FaultPlansFromText) {
    using virt::IoFault;
    using virt::IoOp;
    // Options left out of the text fall back to EIO, one hit, no short transfer and no hold. A
    // flush takes no range and is stored as offset 0 to the end.
    struct Good {
        const char* text;
        IoFault want;
    } good[] = {
        {"/dev/sdc,write,45000000+1,times=1", {"/dev/sdc", IoOp::Write, 45000000, 1, false, EIO, 1, false}},
        {"/dev/sda,read,60000000+65536,short", {"/dev/sda", IoOp::Read, 60000000, 65536, true, EIO, 1, false}},
        {"/dev/sdb,write,0+end,times=always,errno=28,inside",
         {"/dev/sdb", IoOp::Write, 0, IoFault::kToEnd, false, 28, -1, true}},
        {"/dev/sdc,flush", {"/dev/sdc", IoOp::Flush, 0, IoFault::kToEnd, false, EIO, 1, false}},
        {"/dev/sdc,flush,times=always,errno=28", {"/dev/sdc", IoOp::Flush, 0, IoFault::kToEnd, false, 28, -1, false}},
        {"/dev/sdc,write,512+512,hold=250", {"/dev/sdc", IoOp::Write, 512, 512, false, EIO, 1, false, 250}},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(g.text);
        IoFault f;
        std::string err;
        ASSERT_TRUE(virt::parseIoFault(g.text, f, err)) << err;
        EXPECT_EQ(f.path, g.want.path);
        EXPECT_EQ(f.op, g.want.op);
        EXPECT_EQ(f.offset, g.want.offset);
        EXPECT_EQ(f.length, g.want.length);
        EXPECT_EQ(f.shortTransfer, g.want.shortTransfer);
        EXPECT_EQ(f.error, g.want.error);
        EXPECT_EQ(f.times, g.want.times);
        EXPECT_EQ(f.startingInside, g.want.startingInside);
        EXPECT_EQ(f.holdMs, g.want.holdMs);
    }
    // The long offset does not fit in 64 bits, and holds of 0 and 60001 are both refused. A flush
    // accepts neither a range nor the words short and inside.
    for (const char* bad : {"", "/dev/sdb", "/dev/sdb,read", "dev/sdb,read,0+1", "/dev/sdb,erase,0+1",
                            "/dev/sdb,read,0", "/dev/sdb,read,-1+1", "/dev/sdb,read,0+0", "/dev/sdb,read,x+1",
                            "/dev/sdb,read,0+1,times=0", "/dev/sdb,read,0+1,times=", "/dev/sdb,read,0+1,errno=0",
                            "/dev/sdb,read,0+1,slow", "/dev/sdb,read,99999999999999999999+1",
                            "/dev/sdb,flush,0+1", "/dev/sdb,flush,short", "/dev/sdb,flush,inside",
                            "/dev/sdb,read,0+1,hold=0",
                            "/dev/sdb,read,0+1,hold=60001", "/dev/sdb,read,0+1,hold="}) {
        SCOPED_TRACE(bad);
        IoFault f;
        std::string err;
        EXPECT_FALSE(virt::parseIoFault(bad, f, err));
        EXPECT_FALSE(err.empty());
    }
}

}  // namespace
}  // namespace quendral
