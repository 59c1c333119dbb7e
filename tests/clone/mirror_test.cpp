// Mirror mode's front and rear portions on image files.
#include <gtest/gtest.h>

#include "clone/mirror.h"
#include "clone/progress.h"
#include "startup/errors.h"
#include "startup/records.h"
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

TEST(Mirror, FrontAndRearPortionsGoToTheSameLbas) {
    struct Case {
        uint8_t front, rear;
        uint64_t targetSectors;
        std::vector<std::pair<uint64_t, uint64_t>> copied;
    };
    const Case cases[] = {
        {50, 0, 1000, {{0, 501}}},
        {20, 10, 1000, {{0, 201}, {899, 101}}},
        {0, 30, 1200, {{699, 301}}},
        {100, 0, 1200, {{0, 1000}}},
        {100, 0, 600, {{0, 600}}},   // cut to the target's size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.front) + "/" + std::to_string(c.rear) + " on " +
                     std::to_string(c.targetSectors));
        ImageUnit u;
        u.addDrive(0, 1000);
        u.addDrive(1, c.targetSectors);
        u.addDrive(2, 1200);
        RixSet.CloneMode = cmMIRROR;
        RixSetRecord s{};
        s.frontPercent = c.front;
        s.rearPercent = c.rear;
        testing::internal::CaptureStdout();
        ASSERT_EQ(clonePercent(&master, &tgtDriveArray, &s), kOk);
        testing::internal::GetCapturedStdout();
        uint64_t total = 0;
        for (auto [from, n] : c.copied) total += n;
        EXPECT_EQ(sectorsToCopy, total);
        EXPECT_EQ(checkRanges(u, 1, c.copied), "");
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

    u.claimSectors(1, UINT64_MAX);
    EXPECT_EQ(clonePercent(&master, &tgtDriveArray, &s), kErrTargetSizeUnknown);
    EXPECT_EQ(u.contents(1), u.original(1));
}

}  // namespace
}  // namespace quendral
