// The stream engine on image files: what lands on each target, where, in
// which blocks, and what happens when a drive fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

#include "stream/progress.h"
#include "stream/stream.h"
#include "discovery/devnodes.h"
#include "drive/buffers.h"
#include "panel/keypad.h"
#include "base/errors.h"
#include "base/records.h"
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

constexpr uint64_t B = kStreamBlockSectors;

// count sectors from lba as the stream's blocks: whole blocks, the last
// one cut at the end.
Blocks streamBlocks(uint64_t lba, uint64_t count) {
    Blocks out;
    for (uint64_t at = 0; at < count; at += B)
        out.emplace_back(static_cast<int64_t>((lba + at) * S), static_cast<size_t>(std::min(B, count - at) * S));
    return out;
}

// The first sector of the block that holds the range's sector lba.
constexpr uint64_t blockStart(uint64_t lba) { return lba / B * B; }


TEST(StreamEngine, RangeGoesAsWholeBlocksAndNothingOutsideIt) {
    ImageUnit u;
    u.addDrive(0, 30000);
    u.addDrive(1, 30000);
    uint64_t starts[5] = {50, 0, 0, 0, 0};

    ASSERT_EQ(streamItAllTgts(0, &tgtDriveArray, 100, starts, 20000), kOk);

    EXPECT_EQ(u.checkCopy(1, 100 * S, 50 * S, 20000 * S), "");
    EXPECT_EQ(u.checkMasterUntouched(), "");
    EXPECT_EQ(transfers(u, 0, IoOp::Read), streamBlocks(100, 20000));
    EXPECT_EQ(transfers(u, 1, IoOp::Write), streamBlocks(50, 20000));
    EXPECT_EQ(sectorsDone, 20000u);
    EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, 0);
}

TEST(StreamEngine, EveryTargetCountStreamsInBlocksOfOneSize) {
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
        EXPECT_EQ(Max_Transfer_Block, B);
        for (int k = 1; k <= n; ++k) {
            EXPECT_EQ(u.checkCopy(k, 10 * S, starts[k - 1] * S, size * S), "");
            const uint64_t t = starts[k - 1];
            EXPECT_EQ(transfers(u, k, IoOp::Write), streamBlocks(t, size));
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

// A target that stops taking writes leaves the stream with 121, and the
// operation with it (out of the target set, named as dropped); the others
// receive the whole range and the call succeeds.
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
        EXPECT_EQ(tgtDriveArray.tgtMask, maskBefore & ~drvBit[1]);
        EXPECT_EQ(droppedTargets, drvBit[1]);
        EXPECT_EQ(u.checkCopy(1, 0, 0, 3000 * S), "");
        EXPECT_EQ(u.checkCopy(3, 0, 0, 3000 * S), "");
        EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, 0);
        EXPECT_EQ(tgtDriveArray.tgtDrives[2].errorCode, 0);
        // Nothing was written to the failed target after its failure.
        for (auto [off, n] : transfers(u, 2, IoOp::Write)) EXPECT_LE(off, static_cast<int64_t>(1300 * S));
        EXPECT_EQ(u.checkMasterUntouched(), "");
    }
}

// A failing write that is held lets the engine hand that target's later
// blocks to its writer before the failure is known. Those queued blocks
// are never written: the target's one write is the failed one, and the
// other target receives the whole range.
TEST(StreamEngine, BlocksQueuedForATargetThatFailsAreNotWritten) {
    ImageUnit u;
    const uint64_t size = 3 * B;
    u.addDrive(0, size);
    u.addDrive(1, size);
    u.addDrive(2, size);
    const size_t fault = u.faults.add({"/dev/sdc", IoOp::Write, 0, 1, false, EIO, 1, false, 500});
    uint64_t starts[5] = {};

    testing::internal::CaptureStdout();
    ASSERT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, size), kOk);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(u.faults.hits(fault), 1);
    EXPECT_EQ(transfers(u, 2, IoOp::Write), streamBlocks(0, B));
    EXPECT_EQ(u.checkCopy(2, 0, 0, 0), "");
    EXPECT_EQ(tgtDriveArray.tgtDrives[1].errorCode, kErrWriteFailed);
    EXPECT_EQ(u.checkCopy(1, 0, 0, size * S), "");
    EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, 0);
    EXPECT_EQ(u.checkMasterUntouched(), "");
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

// START ends the stream within one block in every mode: a transfer under
// way is finished, no later one begins, and the blocks read beside the
// first are never written. Each target holds whole blocks, correct.
TEST(StreamEngine, StartAbortsAfterTheCurrentBlock) {
    for (uint8_t mode : {cmCLEVER, cmMIRROR}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ImageUnit u;
        RixSet.CloneMode = mode;
        u.addDrive(0, 60000);
        u.addDrive(1, 60000);
        u.addDrive(2, 60000);
        u.unit().queueKeys({{8, 100}});
        uint64_t starts[5] = {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 60000), kErrAborted);
        testing::internal::GetCapturedStdout();
        for (int k = 1; k <= 2; ++k) {
            auto w = transfers(u, k, IoOp::Write);
            if (!w.empty()) {
                EXPECT_EQ(w, streamBlocks(0, B));
            }
            EXPECT_EQ(u.checkCopy(k, 0, 0, w.size() * B * S), "");
        }
        // The reader runs ahead by up to two blocks; what it had not begun
        // is never read.
        auto r = transfers(u, 0, IoOp::Read);
        Blocks ahead = streamBlocks(0, 3 * B);
        ASSERT_GE(r.size(), 1u);
        ASSERT_LE(r.size(), ahead.size());
        EXPECT_EQ(r, Blocks(ahead.begin(), ahead.begin() + static_cast<long>(r.size())));
    }
}

// A master read that fails is read again, the first block of the range as
// much as any later one: four retries may fail, a fifth failure ends the
// stream with 22 and nothing of the failing block or after it is written.
TEST(StreamEngine, FailingMasterReadIsRetriedFourTimesInEveryBlock) {
    struct Case {
        uint64_t lba;
        int failures;
        int32_t result;
    };
    const Case cases[] = {
        {0, 4, kOk},
        {0, 5, kErrMasterRead},
        {20000, 4, kOk},
        {20000, 5, kErrMasterRead},
    };
    for (const Case c : cases) {
        SCOPED_TRACE("LBA " + std::to_string(c.lba) + ", " + std::to_string(c.failures) + " failures");
        ImageUnit u;
        u.addDrive(0, 40000);
        u.addDrive(1, 40000);
        size_t f = u.faults.add({"/dev/sda", IoOp::Read, static_cast<int64_t>(c.lba * S), 1, false, EIO, c.failures});
        uint64_t starts[5] = {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 40000), c.result);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(u.faults.hits(f), c.failures);
        if (c.result == kOk) {
            EXPECT_EQ(u.checkCopy(1, 0, 0, 40000 * S), "");
        } else {
            const int64_t failingBlock = static_cast<int64_t>(blockStart(c.lba) * S);
            for (auto [off, n] : transfers(u, 1, IoOp::Write)) EXPECT_LE(off + static_cast<int64_t>(n), failingBlock);
        }
        EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, 0);
    }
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
    EXPECT_EQ(transfers(u, 0, IoOp::Read).size(), 2u);   // one block, in two reads
}

// Only the drive's own end, by its recorded sector count, may cut a read
// short. A master that gives no more bytes before that end is failing: its
// read is retried and then reported, never taken as the end of the data
// with zeros written in its place.
TEST(StreamEngine, MasterReadEndingEarlyIsAFailureUnlessItIsTheDrivesEnd) {
    struct Case {
        const char* name;
        uint64_t holds;        // sectors in the image
        uint64_t recorded;     // sectors in the master's record
        int shortHits;         // reads from sector 20000 on give nothing (-1: every one)
        int32_t result;
        uint64_t copied;       // sectors the target receives
    };
    const Case cases[] = {
        {"the range runs past the drive's end", 30000, 30000, 0, kOk, 30000},
        {"the drive holds less than it said", 30000, 40000, 0, kErrMasterRead, blockStart(30000)},
        {"the drive stops giving data", 40000, 40000, -1, kErrMasterRead, blockStart(20000)},
        {"the drive stops giving data once", 40000, 40000, 2, kOk, 40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageUnit u;
        u.addDrive(0, c.holds);
        u.claimSectors(0, c.recorded);
        u.addDrive(1, 40000);
        if (c.shortHits) u.faults.add({"/dev/sda", IoOp::Read, 20000 * S, IoFault::kToEnd, true, 0, c.shortHits});
        test::prepareTransferBuffers(0xEE);
        uint64_t starts[5] = {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 40000), c.result);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(u.checkCopy(1, 0, 0, c.copied * S), "");
        EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, 0);
    }
}

// The transfer threads outlive a stream. A process forked after one (the
// program restarting, a death test) and ending with exit runs the static
// destructors without those threads: it must end, not wait for them.
TEST(StreamEngine, ForkedProcessEndsWithoutTheTransferThreads) {
    {
        ImageUnit u;
        u.addDrive(0, 40000);
        u.addDrive(1, 40000);
        uint64_t starts[5] = {};
        ASSERT_EQ(streamItAllTgts(0, &tgtDriveArray, 0, starts, 40000), kOk);
    }
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) std::exit(7);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && done == 0; ++i) {
        done = ::waitpid(child, &status, WNOHANG);
        if (done == 0) ::usleep(10000);
    }
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the forked process did not end within 10 s";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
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


// The keys a copy reads between its blocks: UP and DOWN turn the status
// page back and on around its three pages, START asks for the end and
// leaves the page, no key changes nothing.
TEST(CopyKeys, UpAndDownTurnTheStatusPageAndStartAsksForTheEnd) {
    struct Case {
        int key;   // -1: none pressed
        uint8_t page, after;
        bool start;
    };
    const Case cases[] = {{kKeyUp, 0, 2, false},   {kKeyUp, 2, 1, false},   {kKeyDown, 2, 0, false},
                          {kKeyDown, 0, 1, false}, {kKeyStart, 1, 1, true}, {-1, 1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key) + " on page " + std::to_string(c.page));
        ImageUnit u;
        if (c.key >= 0) u.unit().queueKeys({{c.key, 100}});
        statusPage = c.page;
        EXPECT_EQ(readCopyKeys(), c.start);
        EXPECT_EQ(statusPage, c.after);
    }
}

}  // namespace
}  // namespace quendral
