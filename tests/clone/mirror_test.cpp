// Mirror mode's front and rear portions on image files.
#include <gtest/gtest.h>

#include "clone/mirror.h"
#include "stream/progress.h"
#include "base/errors.h"
#include "base/records.h"
#include "support/image_unit.h"

namespace quendral {
namespace {

using test::ImageUnit;
constexpr uint64_t S = 512;

// What target `k` must hold: the master at the same LBAs in each copied
// range, its own bytes elsewhere.
std::string checkRanges(const ImageUnit& u, int k, std::vector<std::pair<uint64_t, uint64_t>> ranges) {
    auto now = u.contents(k);
    const auto& before = u.original(k);
    if (now.size() != before.size()) return "size changed";
    uint64_t pos = 0;
    ranges.emplace_back(before.size() / S, 0);
    for (auto [from, n] : ranges) {
        if (auto d = ImageUnit::firstDifference(now, pos * S, before, pos * S, (from - pos) * S); !d.empty())
            return "outside the copy: " + d;
        if (auto d = ImageUnit::firstDifference(now, from * S, u.original(0), from * S, n * S); !d.empty())
            return "in the copy: " + d;
        pos = from + n;
    }
    return "";
}

// The Mirror copy of the front and rear percentages onto the targets in
// the mask, its console lines kept out of the test's output.
int32_t mirrorQuietly(uint8_t front, uint8_t rear) {
    RixSetRecord s{};
    s.frontPercent = front;
    s.rearPercent = rear;
    testing::internal::CaptureStdout();
    int32_t rc = clonePercent(&master, &tgtDriveArray, &s);
    testing::internal::GetCapturedStdout();
    return rc;
}

TEST(Mirror, FrontAndRearPortionsGoToTheSameLbas) {
    struct Case {
        uint8_t front, rear;
        uint64_t targetSectors;
        std::vector<std::pair<uint64_t, uint64_t>> copied;
        uint64_t toCopy = 0;   // when the other target (1200 sectors) takes more
    };
    const Case cases[] = {
        {50, 0, 1000, {{0, 501}}},
        {20, 10, 1000, {{0, 201}, {899, 101}}},
        {0, 30, 1200, {{699, 301}}},
        {100, 0, 1200, {{0, 1000}}},
        {100, 0, 600, {{0, 600}}, 1000},   // cut to the target's size, target 2 takes it all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.front) + "/" + std::to_string(c.rear) + " on " +
                     std::to_string(c.targetSectors));
        ImageUnit u;
        u.addDrive(0, 1000);
        u.addDrive(1, c.targetSectors);
        u.addDrive(2, 1200);
        RixSet.CloneMode = cmMIRROR;
        ASSERT_EQ(mirrorQuietly(c.front, c.rear), kOk);
        uint64_t total = 0;
        for (auto [from, n] : c.copied) total += n;
        EXPECT_EQ(sectorsToCopy, c.toCopy ? c.toCopy : total);
        EXPECT_EQ(checkRanges(u, 1, c.copied), "");
        if (c.toCopy) {
            EXPECT_EQ(checkRanges(u, 2, {{0, 1000}}), "");
        }
        EXPECT_EQ(u.checkMasterUntouched(), "");
    }
}

TEST(Mirror, RearPortionNeedsATargetAsLargeAsTheMaster) {
    ImageUnit u;
    u.addDrive(0, 1000);
    u.addDrive(1, 999);
    RixSetRecord s{};
    s.frontPercent = 20;
    s.rearPercent = 10;
    EXPECT_EQ(clonePercent(&master, &tgtDriveArray, &s), kErrDataDoesNotFit);
    EXPECT_EQ(u.contents(1), u.original(1));

    EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, kErrDataDoesNotFit);

    tgtDriveArray.tgtMask = 1;
    u.claimSectors(1, UINT64_MAX);
    EXPECT_EQ(clonePercent(&master, &tgtDriveArray, &s), kErrTargetSizeUnknown);
    EXPECT_EQ(u.contents(1), u.original(1));
}

// The sizes come from the targets present, whichever bays they are in; a
// target too small for the rear portion leaves alone, untouched.
TEST(Mirror, TargetsInAnyBaysAndOneTooSmallForTheRear) {
    struct Case {
        std::vector<std::pair<int, uint64_t>> bays;   // position, sectors
        uint8_t front, rear;
        uint8_t failed;                               // bits of the targets that must fail
    };
    const Case cases[] = {
        {{{2, 1000}, {3, 1200}}, 100, 0, 0},          // bay 1 empty
        {{{1, 999}, {2, 1000}}, 20, 10, 0x01},        // target 1 smaller than the master
        {{{2, 1200}, {3, 900}}, 20, 10, 0x04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "failed bits " << int(c.failed));
        ImageUnit u;
        u.addDrive(0, 1000);
        for (auto [k, n] : c.bays) u.addDrive(k, n);
        if (c.bays.front().first > 1) tgtDriveArray.tgtMask = static_cast<uint8_t>(tgtDriveArray.tgtMask & ~1);
        ASSERT_EQ(mirrorQuietly(c.front, c.rear), kOk);
        EXPECT_EQ(droppedTargets, c.failed);
        for (auto [k, n] : c.bays) {
            SCOPED_TRACE(k);
            if (c.failed & drvBit[k - 1]) {
                EXPECT_EQ(tgtDriveArray.tgtDrives[k - 1].errorCode, kErrDataDoesNotFit);
                EXPECT_EQ(u.contents(k), u.original(k));
            } else if (c.rear) {
                EXPECT_EQ(checkRanges(u, k, {{0, 201}, {899, 101}}), "");
            } else {
                EXPECT_EQ(checkRanges(u, k, {{0, 1000}}), "");
            }
        }
        EXPECT_EQ(u.checkMasterUntouched(), "");
    }
}

}  // namespace
}  // namespace quendral
