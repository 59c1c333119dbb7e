// Erase passes and the multi-target writer on image files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "clone/erase.h"
#include "stream/progress.h"
#include "drive/buffers.h"
#include "base/errors.h"
#include "base/records.h"
#include "support/image_unit.h"

namespace quendral {
namespace {

using test::ImageUnit;
using virt::IoFault;
using virt::IoOp;

constexpr uint64_t S = 512;

// Checks the half-open byte range from..to; callers turn sectors into bytes with S. An empty range
// passes, so tests check the image size where it matters.
bool allBytes(const std::vector<uint8_t>& v, uint64_t from, uint64_t to, uint8_t b) {
    return std::all_of(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to),
                       [b](uint8_t x) { return x == b; });
}

// Sums the results of the traced writes to drive k. Failed writes have no positive result and add
// nothing.
uint64_t bytesWritten(const ImageUnit& u, int k) {
    uint64_t n = 0;
    for (const auto& r : u.faults.trace(u.unitPath(k), IoOp::Write)) n += r.result > 0 ? static_cast<uint64_t>(r.result) : 0;
    return n;
}

// With N = 2 there are 2 * 2 + 1 = 5 passes: 0 to 3 alternate 0x00 and 0xFF whatever the fill
// value, and pass 4 takes the fill. The last argument is a selector, not the byte itself: 0 gives
// 0x00, 1 gives 0xFF, 2 gives 0xF6.
TEST(ErasePattern, PassesAlternateZeroAndOnesThenTheFillValue) {
    std::vector<uint8_t> p(kErasePatternBytes);
    const int passes = 5;   // N = 2
    const uint8_t expected[] = {0x00, 0xFF, 0x00, 0xFF};
    for (int pass = 0; pass < 4; ++pass) {
        fillErasePattern(p.data(), pass, passes, 2);
        EXPECT_TRUE(allBytes(p, 0, p.size(), expected[pass])) << pass;
    }
    const uint8_t fills[] = {0x00, 0xFF, 0xF6};
    for (uint8_t v = 0; v < 3; ++v) {
        fillErasePattern(p.data(), 4, passes, v);
        EXPECT_TRUE(allBytes(p, 0, p.size(), fills[v])) << int(v);
    }
    // 0xF6 is passed as the selector here, which is outside the known values, and the pattern
    // falls back to zeros.
    fillErasePattern(p.data(), 0, 1, 0xF6);   // one pass, a damaged fill value
    EXPECT_TRUE(allBytes(p, 0, p.size(), 0x00));
}

// Selector 3 fills with random data. Two fills must differ from each other, and one fill must not
// be a single repeated byte.
TEST(ErasePattern, RandomWordsDifferFromOneEraseToTheNext) {
    std::vector<uint8_t> a(kErasePatternBytes), b(kErasePatternBytes);
    fillErasePattern(a.data(), 0, 1, 3);
    fillErasePattern(b.data(), 0, 1, 3);
    EXPECT_NE(a, b);
    EXPECT_FALSE(allBytes(a, 0, a.size(), a[0]));
}

// Drives 1 and up are targets: drive k has index k - 1 in tgtDrives, starts and drvBit, while
// drive 0 is the master. The erase calls work on the global master and tgtDriveArray, so the
// drives must be added first.
class EraseTest : public ::testing::Test {
protected:
    ImageUnit u;
    uint64_t starts[8] = {};
    RixSetRecord settings{};

    // Runs cloneErase with n as the pass setting, which means 2n + 1 passes, and with fill as the
    // selector. Printed output goes to lastOutput for the tests to search.
    int32_t erase(int n, uint8_t fill) {
        settings.passes = static_cast<uint8_t>(n);
        settings.fillValue = fill;
        testing::internal::CaptureStdout();
        int32_t rc = cloneErase(&master, &tgtDriveArray, starts, 0, 0, &settings);
        lastOutput = testing::internal::GetCapturedStdout();
        return rc;
    }
    std::string lastOutput;
};

TEST_F(EraseTest, TargetsOfDifferentSizesAreErasedToTheirEndsInEveryPass) {
    u.addDrive(0, 100);
    u.addDrive(1, 1000);
    u.addDrive(2, 3000);
    for (int n : {0, 2}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        u.faults.clear();
        u.faults.setTracing(true);
        ASSERT_EQ(erase(n, 2), kOk);
        const uint64_t passes = 2 * static_cast<uint64_t>(n) + 1;
        auto t1 = u.contents(1), t2 = u.contents(2);
        EXPECT_EQ(t1.size(), 1000 * S);
        EXPECT_EQ(t2.size(), 3000 * S);
        EXPECT_TRUE(allBytes(t1, 0, t1.size(), 0xF6));
        EXPECT_TRUE(allBytes(t2, 0, t2.size(), 0xF6));
        // Pass by pass: 0x00 and 0xFF alternate, the last pass writes the fill.
        std::vector<int> expected;
        for (uint64_t p = 0; p + 1 < passes; ++p) expected.push_back(p % 2 ? 0xFF : 0x00);
        expected.push_back(0xF6);
        for (int k : {1, 2}) {
            std::vector<int> seen;
            // A new entry starts when the byte changes or a write begins at offset 0, so the many
            // chunks of one pass collapse into one entry. For N = 2 the list is 00 FF 00 FF F6,
            // for N = 0 just F6.
            for (const auto& r : u.faults.trace(u.unitPath(k), IoOp::Write))
                if (seen.empty() || seen.back() != r.firstByte || r.offset == 0) seen.push_back(r.firstByte);
            EXPECT_EQ(seen, expected) << "target " << k;
        }
        EXPECT_EQ(bytesWritten(u, 1), passes * 1000 * S);
        EXPECT_EQ(bytesWritten(u, 2), passes * 3000 * S);
        // Progress follows the largest target, not the sum of both: with N = 2 it is 3000 * 5 =
        // 15000 sectors.
        EXPECT_EQ(sectorsToCopy, 3000 * passes);
        EXPECT_EQ(sectorsDone, 3000 * passes);
        EXPECT_EQ(tgtDriveArray.tgtMask, drvBit[0] | drvBit[1]);
        EXPECT_EQ(u.checkMasterUntouched(), "");
        EXPECT_NE(lastOutput.find("Average Speed ="), std::string::npos) << lastOutput;
    }
}

TEST_F(EraseTest, EraseStartsAtEachTargetsStartLba) {
    u.addDrive(0, 100);
    u.addDrive(1, 3000);
    // Index 0 is drive 1. Its first 100 sectors, 51200 bytes, must keep their original contents.
    starts[0] = 100;
    ASSERT_EQ(erase(0, 1), kOk);
    auto t = u.contents(1);
    EXPECT_EQ(ImageUnit::firstDifference(t, 0, u.original(1), 0, 100 * S), "");
    EXPECT_TRUE(allBytes(t, 100 * S, t.size(), 0xFF));
}

TEST_F(EraseTest, FailingTargetIsSkippedAndTheOthersAreErasedCompletely) {
    struct Case {
        const char* name;
        int failing;                 // target that stops taking writes
        uint64_t sizes[3];
    };
    const Case cases[] = {
        {"equal sizes", 2, {3000, 3000, 3000}},
        // The largest fails in the stage it has to itself: the smaller ones
        // still get their later passes.
        {"largest fails alone", 3, {1000, 2000, 5000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own drives, so the write counts and images of one case cannot mix
        // with those of the next.
        ImageUnit v;
        v.addDrive(0, 100);
        for (int k = 1; k <= 3; ++k) v.addDrive(k, c.sizes[k - 1]);
        std::string path = v.unitPath(c.failing);
        // The fault sits 500 sectors before the failing target's end: sector 2500 of 3000, or 4500
        // of 5000. The latter lies beyond the 2000 sectors of the next largest target, so only the
        // failing one is still being written there.
        v.faults.add({path, IoOp::Write, static_cast<int64_t>(c.sizes[c.failing - 1] - 500) * 512, 1, false, EIO, 1});
        RixSetRecord s{};
        s.passes = 1;
        s.fillValue = 1;
        testing::internal::CaptureStdout();
        int32_t rc = cloneErase(&master, &tgtDriveArray, starts, 0, 0, &s);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, kErrWriteFailed);
        EXPECT_EQ(tgtDriveArray.tgtDrives[c.failing - 1].errorCode, kErrWriteFailed);
        // The failed target's bit is back in the mask after the erase; its errorCode is what tells
        // it apart.
        EXPECT_EQ(tgtDriveArray.tgtMask, 0x07);
        for (int k = 1; k <= 3; ++k) {
            if (k == c.failing) continue;
            auto t = v.contents(k);
            EXPECT_TRUE(allBytes(t, 0, t.size(), 0xFF)) << k;
            // A pass setting of 1 means 3 passes, so each healthy target must take three times its
            // size.
            EXPECT_EQ(bytesWritten(v, k), 3 * c.sizes[k - 1] * S) << k;
            EXPECT_EQ(tgtDriveArray.tgtDrives[k - 1].errorCode, 0);
        }
    }
}

TEST_F(EraseTest, StartAbortsAndRestoresTheTargetSet) {
    u.addDrive(0, 100);
    u.addDrive(1, 3 * kEraseChunkSectors);
    u.addDrive(2, 3 * kEraseChunkSectors);
    u.unit().queueKeys({{8, 100}});
    EXPECT_EQ(erase(0, 0), kErrAborted);
    // The set must be whole again after an abort, in localMask as well as in the array.
    EXPECT_EQ(tgtDriveArray.tgtMask, drvBit[0] | drvBit[1]);
    EXPECT_EQ(localMask, drvBit[0] | drvBit[1]);
    // Keys are first read before the second chunk.
    EXPECT_EQ(bytesWritten(u, 1), kEraseChunkSectors * S);
}

TEST_F(EraseTest, ProgressCountsAtMostFifteenPassesOfLargeTargets) {
    u.addDrive(0, 100);
    u.addDrive(1, 8192);
    // The drive claims 500000000 sectors while its image holds only 8192, which gives a large
    // total without a large file.
    u.claimSectors(1, 500000000);
    // The queued key ends the run early; only the total computed beforehand is of interest.
    u.unit().queueKeys({{8, 100}});
    EXPECT_EQ(erase(10, 0), kErrAborted);
    // A setting of 10 means 21 passes, but 15 are counted: 15 * 500000000 = 7500000000, which does
    // not fit in 32 bits.
    EXPECT_EQ(sectorsToCopy, 7500000000u);
}

TEST_F(EraseTest, EveryTargetFailingGives123) {
    u.addDrive(0, 100);
    u.addDrive(1, 3000);
    // The fault covers the only target from its first byte to its end, so no target remains.
    u.faults.add({"/dev/sdb", IoOp::Write, 0, IoFault::kToEnd, false, EIO, -1});
    EXPECT_EQ(erase(0, 0), kErrNoTargetLeft);
    EXPECT_EQ(tgtDriveArray.tgtMask, drvBit[0]);
}

TEST(WriteSectorsFast, WritesEveryTargetAtItsStartAndRetiresThemOnACountOfZero) {
    ImageUnit u;
    u.addDrive(0, 100);
    u.addDrive(1, 100);
    u.addDrive(3, 100);
    std::vector<uint8_t> buf(10 * S, 0x5A);
    // Entries go by target index, so drive 1 starts at sector 10 and drive 3 at sector 20. Drive 2
    // does not exist and its entry is unused.
    const uint64_t starts[8] = {10, 0, 20, 0, 0};
    EXPECT_EQ(writeSectorsFast(&tgtDriveArray, starts, 10, buf.data()), kOk);
    auto t1 = u.contents(1), t3 = u.contents(3);
    EXPECT_TRUE(allBytes(t1, 10 * S, 20 * S, 0x5A));
    EXPECT_TRUE(allBytes(t3, 20 * S, 30 * S, 0x5A));
    EXPECT_EQ(ImageUnit::firstDifference(t1, 0, u.original(1), 0, 10 * S), "");
    // Sectors 20 to 99 lie past the 10 written ones and must still match the original.
    EXPECT_EQ(ImageUnit::firstDifference(t1, 20 * S, u.original(1), 20 * S, 80 * S), "");

    testing::internal::CaptureStdout();
    // This call must come last: a count of zero retires the targets and leaves the mask at 0, with
    // no restore as after cloneErase.
    EXPECT_EQ(writeSectorsFast(&tgtDriveArray, starts, 0, buf.data()), kErrNoTargetLeft);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Target 1 Done. Retiring...\n"), std::string::npos);
    EXPECT_NE(out.find("Target 3 Done. Retiring...\n"), std::string::npos);
    EXPECT_EQ(tgtDriveArray.tgtMask, 0);
}

// A target of another sector size is written through its generic node in
// whole sectors of its own: the erase's 512-byte units it was given, the
// sectors they begin and end inside of, never past its last sector. The
// 512-byte target beside it takes its units exactly.
TEST(WriteSectorsFast, TargetsOfOtherSectorSizesTakeWholeSectorsOfTheirOwn) {
    struct Case {
        const char* name;
        uint32_t bps;
        uint64_t sectors, start, count;
        uint64_t from, to;   // bytes written on that target
    };
    for (const Case& c : {Case{"520 inside", 520, 100, 3, 5, 2 * 520, 8 * 520},
                          Case{"520 at its end", 520, 100, 100, 10, 98 * 520, 100 * 520},
                          Case{"4096 whole sectors", 4096, 10, 8, 16, 4096, 3 * 4096},
                          Case{"4096 at its end", 4096, 10, 72, 16, 9 * 4096, 10 * 4096}}) {
        SCOPED_TRACE(c.name);
        ImageUnit u;
        u.addDrive(1, 200);
        u.addDrive(2, c.sectors, c.bps, true);
        std::vector<uint8_t> buf(c.count * S, 0x5A);
        const uint64_t starts[8] = {c.start, c.start};
        EXPECT_EQ(writeSectorsFast(&tgtDriveArray, starts, static_cast<int32_t>(c.count), buf.data()), kOk);
        const auto t1 = u.contents(1), t2 = u.contents(2);
        EXPECT_TRUE(allBytes(t1, c.start * S, (c.start + c.count) * S, 0x5A));
        EXPECT_EQ(ImageUnit::firstDifference(t1, 0, u.original(1), 0, c.start * S), "");
        ASSERT_EQ(t2.size(), c.sectors * c.bps);
        EXPECT_TRUE(allBytes(t2, c.from, c.to, 0x5A));
        EXPECT_EQ(ImageUnit::firstDifference(t2, 0, u.original(2), 0, c.from), "");
        EXPECT_EQ(ImageUnit::firstDifference(t2, c.to, u.original(2), c.to, t2.size() - c.to), "");
        EXPECT_EQ(tgtDriveArray.tgtMask, drvBit[0] | drvBit[1]);
    }
}

}  // namespace
}  // namespace quendral
