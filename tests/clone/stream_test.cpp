// The stream engine on image files: what lands on each target, where, in
// which blocks, and what happens when a drive fails.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "clone/progress.h"
#include "clone/stream.h"
#include "discovery/devnodes.h"
#include "drive/buffers.h"
#include "startup/errors.h"
#include "startup/records.h"
#include "support/image_unit.h"

namespace quendral {
namespace {

using test::ImageUnit;
using virt::IoFault;
using virt::IoOp;

constexpr uint64_t S = 512;

std::vector<std::pair<int64_t, size_t>> transfers(const ImageUnit& u, int k, IoOp op) {
    std::vector<std::pair<int64_t, size_t>> out;
    for (const auto& r : u.faults.trace(u.unitPath(k), op))
        if (r.count > 0) out.emplace_back(r.offset, r.count);
    return out;
}

using Blocks = std::vector<std::pair<int64_t, size_t>>;

Blocks sectorBlocks(std::initializer_list<std::pair<uint64_t, uint64_t>> lbaAndCount) {
    Blocks out;
    for (auto [lba, n] : lbaAndCount) out.emplace_back(static_cast<int64_t>(lba * S), static_cast<size_t>(n * S));
    return out;
}

TEST(StreamEngine, RangeOf1000GoesAsBlocksOf512And488AndNothingOutsideIt) {
    ImageUnit u;
    u.addDrive(0, 2000);
    u.addDrive(1, 2000);
    uint64_t starts[5] = {50, 0, 0, 0, 0};

    ASSERT_EQ(streamItAllTgts(0, &tgtDriveArray, 100, starts, 1000), kOk);

    EXPECT_EQ(u.checkCopy(1, 100 * S, 50 * S, 1000 * S), "");
    EXPECT_EQ(u.checkMasterUntouched(), "");
    EXPECT_EQ(transfers(u, 0, IoOp::Read), sectorBlocks({{100, 512}, {612, 488}}));
    EXPECT_EQ(transfers(u, 1, IoOp::Write), sectorBlocks({{50, 512}, {562, 488}}));
    EXPECT_EQ(sectorsDone, 1000u);
    EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, 0);
}

TEST(StreamEngine, BlockSizeFollowsTheNumberOfTargets) {
    const uint64_t expected[6] = {0, 512, 512, 768, 1024, 16384};
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE("targets " + std::to_string(n));
        ImageUnit u;
        const uint64_t size = 40000;
        u.addDrive(0, size + 10);
        uint64_t starts[5] = {};
        for (int k = 1; k <= n; ++k) {
            u.addDrive(k, size + 100);
            starts[k - 1] = static_cast<uint64_t>(k) * 7;
        }
        ASSERT_EQ(streamItAllTgts(0, &tgtDriveArray, 10, starts, size), kOk);
        EXPECT_EQ(Max_Transfer_Block, expected[n]);
        for (int k = 1; k <= n; ++k) {
            EXPECT_EQ(u.checkCopy(k, 10 * S, starts[k - 1] * S, size * S), "");
            auto w = transfers(u, k, IoOp::Write);
            ASSERT_EQ(w.size(), (size + expected[n] - 1) / expected[n]);
            for (size_t b = 0; b + 1 < w.size(); ++b) EXPECT_EQ(w[b].second, expected[n] * S);
        }
        EXPECT_EQ(u.checkMasterUntouched(), "");
    }
}

TEST(StreamEngine, ZeroSizeMovesNothingAndNoTargetGives13) {
    ImageUnit u;
    u.addDrive(0, 100);
    u.addDrive(1, 100);
    uint64_t starts[5] = {};
    EXPECT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 0), kOk);
    EXPECT_TRUE(transfers(u, 0, IoOp::Read).empty());
    EXPECT_TRUE(transfers(u, 1, IoOp::Write).empty());

    tgtDriveArray.tgtMask = 0;
    EXPECT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 50), kErrDriveNotDetected);
    EXPECT_TRUE(transfers(u, 0, IoOp::Read).empty());
}

// A target that stops taking writes leaves the stream with 121; the
// others receive the whole range and the call succeeds.
TEST(StreamEngine, FailingTargetLeavesTheStreamAndTheOthersGetEverything) {
    struct Case {
        const char* name;
        IoFault fault;
    };
    const Case cases[] = {
        {"stops accepting writes", {"/dev/sdc", IoOp::Write, 1300 * S, IoFault::kToEnd, true, 0, -1}},
        {"one write fails", {"/dev/sdc", IoOp::Write, 1300 * S, 1, false, EIO, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageUnit u;
        u.addDrive(0, 3000);
        for (int k = 1; k <= 3; ++k) u.addDrive(k, 3000);
        u.faults.add(c.fault);
        uint64_t starts[5] = {};
        const uint8_t maskBefore = tgtDriveArray.tgtMask;

        ASSERT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 3000), kOk);

        EXPECT_EQ(tgtDriveArray.tgtDrives[1].errorCode, kErrWriteFailed);
        EXPECT_EQ(tgtDriveArray.tgtMask, maskBefore);
        EXPECT_EQ(u.checkCopy(1, 0, 0, 3000 * S), "");
        EXPECT_EQ(u.checkCopy(3, 0, 0, 3000 * S), "");
        EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, 0);
        EXPECT_EQ(tgtDriveArray.tgtDrives[2].errorCode, 0);
        // Nothing was written to the failed target after its failure.
        for (auto [off, n] : transfers(u, 2, IoOp::Write)) EXPECT_LE(off, static_cast<int64_t>(1300 * S));
        EXPECT_EQ(u.checkMasterUntouched(), "");
    }
}

TEST(StreamEngine, TargetSmallerThanTheRangeRetiresAtItsEnd) {
    ImageUnit u;
    u.addDrive(0, 2000);
    u.addDrive(1, 700);
    u.addDrive(2, 2000);
    uint64_t starts[5] = {0, 5, 0, 0, 0};
    ASSERT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 1000), kOk);
    EXPECT_EQ(u.checkCopy(1, 0, 0, 700 * S), "");
    EXPECT_EQ(u.checkCopy(2, 0, 5 * S, 1000 * S), "");
    EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, 0);
    EXPECT_EQ(localMask, 0);   // both finished
}

TEST(StreamEngine, TargetStartNearItsEndTakesOnlyWhatFits) {
    ImageUnit u;
    u.addDrive(0, 2000);
    u.addDrive(1, 1200);
    uint64_t starts[5] = {600, 0, 0, 0, 0};
    ASSERT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 1000), kOk);
    EXPECT_EQ(u.checkCopy(1, 0, 600 * S, 600 * S), "");
    EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, 0);
}

TEST(StreamEngine, StartAbortsAfterTheCurrentCycle) {
    ImageUnit u;
    u.addDrive(0, 5000);
    u.addDrive(1, 5000);
    u.unit().queueKeys({{8, 100}});
    uint64_t starts[5] = {};
    EXPECT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 5000), kErrAborted);
    // The first block was written; the one read beside it never was.
    EXPECT_EQ(u.checkCopy(1, 0, 0, 512 * S), "");
    EXPECT_EQ(transfers(u, 1, IoOp::Write), sectorBlocks({{0, 512}}));
    EXPECT_EQ(transfers(u, 0, IoOp::Read), sectorBlocks({{0, 512}, {512, 512}}));
}

TEST(StreamEngine, FailingMasterReadIsRetriedFourTimes) {
    struct Case {
        int failures;
        int32_t result;
    };
    for (const Case c : {Case{4, kOk}, Case{5, kErrMasterRead}}) {
        SCOPED_TRACE(std::to_string(c.failures) + " failures");
        ImageUnit u;
        u.addDrive(0, 2000);
        u.addDrive(1, 2000);
        size_t f = u.faults.add({"/dev/sda", IoOp::Read, 1100 * S, 1, false, EIO, c.failures});
        uint64_t starts[5] = {};
        EXPECT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 2000), c.result);
        EXPECT_EQ(u.faults.hits(f), c.failures);
        if (c.result == kOk) {
            EXPECT_EQ(u.checkCopy(1, 0, 0, 2000 * S), "");
        } else {
            // Only what was read before the failing block was written.
            for (auto [off, n] : transfers(u, 1, IoOp::Write))
                EXPECT_LE(off + static_cast<int64_t>(n), static_cast<int64_t>(1024 * S));
        }
    }
}

TEST(StreamEngine, FirstMasterReadFailingGives22) {
    ImageUnit u;
    u.addDrive(0, 2000);
    u.addDrive(1, 2000);
    u.faults.add({"/dev/sda", IoOp::Read, 0, 1, false, EIO, 1});
    uint64_t starts[5] = {};
    EXPECT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 2000), kErrMasterRead);
    EXPECT_TRUE(transfers(u, 1, IoOp::Write).empty());
}

// The kernel hands back part of a block: the rest is read, not left as
// whatever the buffer held before.
TEST(StreamEngine, ShortMasterReadInTheMiddleIsCompleted) {
    ImageUnit u;
    u.addDrive(0, 2000);
    u.addDrive(1, 2000);
    u.faults.add({"/dev/sda", IoOp::Read, 1100 * S + 100, 1, true, 0, 1});
    uint64_t starts[5] = {};
    ASSERT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 2000), kOk);
    EXPECT_EQ(u.checkCopy(1, 0, 0, 2000 * S), "");
    EXPECT_EQ(transfers(u, 0, IoOp::Read).size(), 5u);   // four blocks, one of them in two reads
}

// The master's record claims more than the drive holds: what the drive
// does not have never reaches a target, neither stale buffer bytes nor
// anything else.
TEST(StreamEngine, ReadEndingAtTheDrivesEndWritesOnlyWhatWasRead) {
    ImageUnit u;
    u.addDrive(0, 900);
    u.claimSectors(0, 1000);
    u.addDrive(1, 1000);
    test::prepareTransferBuffers(0xEE);
    uint64_t starts[5] = {};
    ASSERT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 1000), kOk);
    EXPECT_EQ(u.checkCopy(1, 0, 0, 900 * S), "");
    EXPECT_EQ(transfers(u, 1, IoOp::Write), sectorBlocks({{0, 512}, {512, 388}}));
}

TEST(StreamEngine, MirrorModePrintsTheTimingLinesWithoutDividingByZero) {
    for (uint8_t mode : {cmMIRROR, cmCLEVER}) {
        ImageUnit u;
        RixSet.CloneMode = mode;
        u.addDrive(0, 100);
        u.addDrive(1, 100);
        uint64_t starts[5] = {};
        testing::internal::CaptureStdout();
        ASSERT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 100), kOk);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Total elapsed time =") != std::string::npos, mode == cmMIRROR) << out;
        EXPECT_EQ(out.find("Average Speed =") != std::string::npos, mode == cmMIRROR) << out;
    }
    EXPECT_EQ(averageMibPerMinute(2048 * 60, 60), 60u);
    EXPECT_EQ(averageMibPerMinute(2048, 0), 60u);
}

// A 520-byte master and a 512-byte target: the blocks go through the two
// transfer files by Debian's sg_dd on images standing in for the nodes.
TEST(StreamEngine, MasterWith520ByteSectorsStreamsThroughTheTransferFiles) {
    ImageUnit u;
    const uint64_t size = 40001, mStart = 3, tStart = 2;
    u.addDrive(0, size + 10, 520, true);
    u.addDrive(1, 41000, 512, true);
    std::vector<std::string> commands;
    std::mutex commandsMutex;
    u.unit().addCommandHandler([&](const std::string& cmd, int&, std::string&) {
        std::lock_guard<std::mutex> lock(commandsMutex);
        commands.push_back(cmd);
        return false;
    });
    uint64_t starts[5] = {tStart, 0, 0, 0, 0};
    ASSERT_EQ(streamItAllTgts(0, &tgtDriveArray, mStart, starts, size), kOk);

    EXPECT_EQ(transferBufferBytes, 8253440u);
    const uint64_t bytes = size * 520;
    const uint64_t padded = (bytes + 511) / 512 * 512;
    auto now = u.contents(1);
    EXPECT_EQ(ImageUnit::firstDifference(now, tStart * S, u.original(0), mStart * 520, bytes), "");
    for (uint64_t i = tStart * S + bytes; i < tStart * S + padded; ++i) ASSERT_EQ(now[i], 0) << i;
    EXPECT_EQ(ImageUnit::firstDifference(now, tStart * S + padded, u.original(1), tStart * S + padded,
                                         now.size() - tStart * S - padded),
              "");
    EXPECT_EQ(ImageUnit::firstDifference(now, 0, u.original(1), 0, tStart * S), "");
    EXPECT_EQ(u.contents(0), u.original(0));

    int reads = 0, writes = 0;
    for (const auto& c : commands) {
        long bs = 0, count = 0;
        if (c.rfind("sg_dd if=/dev/sg0 of=/tervalon/ramdisk/scsi-buf-00", 0) == 0) {
            ++reads;
            ASSERT_EQ(std::sscanf(std::strstr(c.c_str(), "bs="), "bs=%ld", &bs), 1);
            ASSERT_EQ(std::sscanf(std::strstr(c.c_str(), "count="), "count=%ld", &count), 1);
            EXPECT_EQ(bs, 520);
            EXPECT_LE(bs * count, 8253440);
            EXPECT_NE(c.find(" retries=5 > /dev/null 2>&1"), std::string::npos) << c;
        } else if (c.rfind("sg_dd if=/tervalon/ramdisk/scsi-buf-00", 0) == 0) {
            ++writes;
            EXPECT_NE(c.find(" of=/dev/sg1 bs=512 seek="), std::string::npos) << c;
        }
    }
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(writes, 3);
}

TEST(StreamEngine, TargetWithoutGenericNodeFailsOnTheSgDdPath) {
    ImageUnit u;
    u.addDrive(0, 100, 520, true);
    u.addDrive(1, 200, 512, true);
    u.addDrive(2, 200, 512, true);
    vnode[2].sgnode[0] = 0;
    uint64_t starts[5] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 100), kOk);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, 0);
    EXPECT_EQ(tgtDriveArray.tgtDrives[1].errorCode, kErrWriteFailed);
    auto now = u.contents(1);
    EXPECT_EQ(ImageUnit::firstDifference(now, 0, u.original(0), 0, 100 * 520), "");
}

}  // namespace
}  // namespace quendral

namespace quendral {
namespace {

// Real block devices: a write past a device's end is cut short by the
// kernel, so the clipping at each target's end and the failed short write
// both show on loop devices.
TEST(StreamEngineOnLoopDevices, TargetEndsAndWritesPastTheEnd) {
    test::ImageUnit u;
    u.addDrive(0, 4096);
    u.addDrive(1, 2048);
    u.addDrive(2, 2048);
    u.addDrive(3, 4096);
    for (int k = 0; k <= 3; ++k)
        if (!u.attachLoop(k)) GTEST_SKIP() << "loop devices are not available here";
    u.claimSectors(2, 4096);   // claims more than the device holds
    uint64_t starts[5] = {};
    testing::internal::CaptureStdout();
    ASSERT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 4096), kOk);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, 0);
    EXPECT_EQ(u.checkCopy(1, 0, 0, 2048 * 512), "");
    EXPECT_EQ(tgtDriveArray.tgtDrives[1].errorCode, kErrWriteFailed);
    EXPECT_EQ(tgtDriveArray.tgtDrives[2].errorCode, 0);
    EXPECT_EQ(u.checkCopy(3, 0, 0, 4096 * 512), "");
    EXPECT_EQ(u.checkMasterUntouched(), "");
}

}  // namespace
}  // namespace quendral
