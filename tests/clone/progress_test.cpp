#include <gtest/gtest.h>

#include "stream/progress.h"
#include "panel/cpld.h"
#include "base/helpers.h"
#include "base/records.h"
#include "test_support.h"

namespace quendral {
namespace {

class Progress : public test::VirtualUnitTest {
protected:
    void SetUp() override {
        test::VirtualUnitTest::SetUp();
        setCpldPorts(unit_->cpld().base());
        resetProgress();
    }
    // Puts the clock past the three-second gate and runs one refresh.
    std::string refresh(uint64_t total, uint64_t done, uint64_t elapsed) {
        // Early in a second, so that the refresh reads the same second.
        int64_t us = unit_->nowUs();
        // From 2,300,000 us this adds 700,000 + 100,000 and lands on 3,100,000, a tenth into the
        // next second.
        unit_->advanceUs(1000000 - us % 1000000 + 100000);
        uint64_t now = getSeconds();
        sectorsToCopy = total;
        sectorsDone = done;
        // The subtraction is unsigned, so the clock must already read at least `elapsed` seconds.
        cloneStartTime = now - elapsed;
        lastProgressTime = now - 10;
        testing::internal::CaptureStdout();
        updateProgress(1);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(Progress, PercentSpeedAndTimeToCompletion) {
    struct {
        uint64_t total, done, elapsed;
        uint8_t percent;
        uint64_t speed;
        uint32_t etcMin, etcSec;
    } cases[] = {
        {1000, 50, 10, 4, 0, 2, 38},                 // 50 / 11; rate 5/s: 950 / 6 s left
        {0, 7, 10, 7, 0, 0, 0},                      // total 0: done / 1
        {0, 700, 10, 100, 2, 0, 0},                  // ... capped at 100
        {2048 * 100, 2048 * 10, 10, 9, 60, 1, 29},   // 2048 sectors/s is 60 MiB/min
        {100, 500, 5, 100, 2, 0, 0},                 // estimate was low
        // No rate measured yet (the start second, or nothing done): no
        // estimate rather than the whole total over a rate of nothing.
        {6000, 0, 0, 0, 0, kNoTimeEstimate, kNoTimeEstimate},
        {6000, 5, 10, 0, 0, kNoTimeEstimate, kNoTimeEstimate},
        // More than 99 hours left shows as 99 hours 59 minutes.
        {1ull << 40, 100, 100, 0, 0, kLongestTimeEstimate, 59},
        {12218, 100, 100, 0, 0, 100, 59},   // rate 1/s: 6059 s, 100 min 59 s, not capped
    };
    for (auto& c : cases) {
        std::string line = refresh(c.total, c.done, c.elapsed);
        EXPECT_EQ(progressInfo.progress, c.percent) << c.total << "/" << c.done;
        EXPECT_EQ(progressInfo.speed, c.speed) << c.total << "/" << c.done;
        EXPECT_EQ(progressInfo.etcMin, c.etcMin) << c.total << "/" << c.done;
        EXPECT_EQ(progressInfo.etcSec, c.etcSec) << c.total << "/" << c.done;
        char expected[96];
        if (c.etcMin == kNoTimeEstimate)
            std::snprintf(expected, sizeof expected, "speed : %lu, progress : %u, ETC : --:--\n",
                          static_cast<unsigned long>(c.speed), static_cast<unsigned>(c.percent));
        else
            std::snprintf(expected, sizeof expected, "speed : %lu, progress : %u, ETC : %02u:%02u\n",
                          static_cast<unsigned long>(c.speed), static_cast<unsigned>(c.percent), c.etcMin, c.etcSec);
        EXPECT_EQ(line, expected);
    }
}

TEST_F(Progress, RefreshesAtMostEveryThreeSeconds) {
    refresh(1000, 100, 10);
    uint8_t shown = progressInfo.progress;
    size_t ledWrites = unit_->cpld().ledWrites().size();
    // Changed without touching the clock, so a refresh slipping through the gate would show 81
    // (900 / 11) instead of 9.
    sectorsDone = 900;
    for (int i = 0; i < 3; ++i) {
        testing::internal::CaptureStdout();
        updateProgress(1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_EQ(progressInfo.progress, shown);
    EXPECT_EQ(unit_->cpld().ledWrites().size(), ledWrites);
    unit_->advanceUs(3000000);
    testing::internal::CaptureStdout();
    updateProgress(1);
    EXPECT_NE(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(progressInfo.progress, 81);
    EXPECT_GT(unit_->cpld().ledWrites().size(), ledWrites);   // the LEDs blinked
}

TEST_F(Progress, ResetClearsCountersAndInvalidatesCache) {
    refresh(1000, 100, 10);
    resetProgress();
    EXPECT_EQ(sectorsDone, 0u);
    EXPECT_EQ(cloneStartTime, 0u);
    EXPECT_EQ(lastProgressTime, 0u);
    EXPECT_EQ(progressInfo.progress, 0);
    EXPECT_EQ(progressInfo.etcMin, kNoTimeEstimate) << "no estimate before a rate is measured";
    EXPECT_EQ(shownProgress.speed, 999u);
}

}  // namespace
}  // namespace quendral
