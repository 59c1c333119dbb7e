// The FAT machinery on its own: cluster-size tables, the directory queues,
// the master cache and the target FAT windows, the raw partition copy's
// bounds and the dispatch.
#include <gtest/gtest.h>

#include <cstring>

#include "cache/master_cache.h"
#include "clone/dispatch.h"
#include "clone/estimate.h"
#include "stream/progress.h"
#include "fat/fat.h"
#include "ondisk/partition_table.h"
#include "partition/partition.h"
#include "base/errors.h"
#include "support/image_unit.h"

namespace quendral {
namespace {

using test::ImageUnit;

// The rows come in pairs that straddle a step, so each upper bound is shown to be inclusive:
// 0x10000 still gives FAT16 clusters of 1, and 0x10001 gives 2. A result of 0 means no cluster
// size is offered for that n, as for both kinds at 0x8000.
TEST(FatTables, ClusterSizeSteps) {
    struct {
        uint64_t n;
        uint32_t fat16, fat32;
    } rows[] = {{0x8000, 0, 0},   {0x8001, 1, 0},   {0x10000, 1, 0},   {0x10001, 2, 1},
                {0x80000, 16 / 2, 1}, {0x80001, 16, 8}, {0x200000, 32, 8}, {0x200001, 64, 8},
                {0x4000000, 64, 32}, {0x4000001, 64, 64}};
    for (const auto& r : rows) {
        EXPECT_EQ(fat16ClusterSize(r.n), r.fat16) << r.n;
        EXPECT_EQ(fat32ClusterSize(r.n), r.fat32) << r.n;
    }
}

TEST(FatQueues, DirStackOverflowUnderflowAndParentQueue) {
    // The stack takes one entry fewer than dirStackSize; the push after that returns 1 instead of
    // 0.
    for (int i = 0; i < dirStackSize - 1; ++i) ASSERT_EQ(pushDirStack(100 + i), 0);
    EXPECT_EQ(pushDirStack(7), 1);   // the 3200th
    uint64_t c = 0, n = 0;
    while (popDirStack(&c) == 0) ++n;
    // The count shows that the refused push left no entry behind. Draining also matters because
    // the stack is shared state, with no handle passed to it.
    EXPECT_EQ(n, static_cast<uint64_t>(dirStackSize - 1));
    c = 42;
    // Popping an empty stack returns 1 and leaves the caller's variable alone; 42 is there to
    // reveal a stray write.
    EXPECT_EQ(popDirStack(&c), 1);
    EXPECT_EQ(c, 42u);

    // Unlike the stack, parents come back in the order they went in. An empty queue answers 0, so
    // 0 cannot serve as a parent a caller needs to tell from "none".
    pushParent(5);
    pushParent(9);
    EXPECT_EQ(popParent(), 5u);
    EXPECT_EQ(popParent(), 9u);
    EXPECT_EQ(popParent(), 0u);
}

TEST(FatCaches, MasterWindowHitsAndMoves) {
    ImageUnit u;
    u.addDrive(0, 4096);
    const auto& orig = u.original(0);
    uint8_t* p = masterDiskCache(&master, 0, 1);
    EXPECT_EQ(0, std::memcmp(p, orig.data(), 512));
    // Sector 31 is still served by the window loaded at 0, and sector 32 below is not: the window
    // spans 32 sectors, 0 to 31.
    p = masterDiskCache(&master, 31, 0);
    EXPECT_EQ(masterCacheHits, 1u);
    EXPECT_EQ(0, std::memcmp(p, orig.data() + 31 * 512, 512));
    p = masterDiskCache(&master, 32, 0);
    EXPECT_EQ(masterCacheMisses, 1u);
    EXPECT_EQ(masterCacheStart, 32u);
    // One sector before the window is a miss too. The window moves back to begin exactly at the
    // requested sector, rather than at a multiple of 32.
    p = masterDiskCache(&master, 31, 0);
    EXPECT_EQ(masterCacheStart, 31u);
    EXPECT_EQ(0, std::memcmp(p, orig.data() + 31 * 512, 512));
}

TEST(FatCaches, TargetWindowMissWritesBothFatsAndFlushStaysInsideThem) {
    ImageUnit u;
    u.addDrive(0, 64);
    u.addDrive(1, 4096);
    DriveInfo* t = &tgtDriveArray.tgtDrives[0];
    const uint64_t F = 100, size = 30;   // FAT1 100..129, FAT2 130..159
    targetFatCache(t, F, size, kFatOpInit, 0, 0);
    // A FAT16 entry takes 2 bytes, so a sector holds 256 of them: entry 256 * 15 + 3 is word 3 of
    // FAT sector 15.
    targetFatCache(t, F, size, kFatOpSet, 256 * 15 + 3, 0x1234);   // sector 15: a hit
    EXPECT_EQ(tgtFatCacheHits, 1u);
    targetFatCache(t, F, size, kFatOpSet, 256 * 26 + 1, 0xBEEF);    // sector 26: a miss
    EXPECT_EQ(tgtFatCacheMisses, 1u);
    // Read before any flush, so 0x1234 can only have reached the disk through the miss, which
    // writes the old window out to sector 115 in FAT1 and 145 in FAT2.
    auto img = u.contents(1);
    auto word = [&](uint64_t lba, uint64_t i) { return img[lba * 512 + i * 2] | (img[lba * 512 + i * 2 + 1] << 8); };
    EXPECT_EQ(word(F + 15, 3), 0x1234);
    EXPECT_EQ(word(F + size + 15, 3), 0x1234);
    // The window now begins at FAT sector 26, four sectors before FAT1's
    // end: the flush writes four sectors to each FAT and nothing after FAT2.
    targetFatCache(t, F, size, kFatOpFlush, 0, 0);
    img = u.contents(1);
    EXPECT_EQ(word(F + 26, 1), 0xBEEF);
    EXPECT_EQ(word(F + size + 26, 1), 0xBEEF);
    const auto& orig = u.original(1);
    // FAT2 ends at sector 159; everything from 160 to the end of the drive must still hold its
    // original bytes.
    EXPECT_EQ("", ImageUnit::firstDifference(img, (F + 2 * size) * 512, orig, (F + 2 * size) * 512,
                                             (4096 - F - 2 * size) * 512));
    // A FAT32 set changes its 4 bytes only.
    targetFAt32cache(t, F, size, kFatOpInit, 0, 0);
    // Entry 5 lies at bytes 20 to 23 of the FAT. The checks below compare its neighbours, at 16
    // and 24, with the image taken before this set.
    targetFAt32cache(t, F, size, kFatOpSet, 5, 0x0FFFFFFF);
    targetFAt32cache(t, F, size, kFatOpFlush, 0, 0);
    auto after = u.contents(1);
    EXPECT_EQ(0, std::memcmp(after.data() + F * 512 + 16, img.data() + F * 512 + 16, 4));
    EXPECT_EQ(0, std::memcmp(after.data() + F * 512 + 24, img.data() + F * 512 + 24, 4));
}

using test::placePartition;

TEST(RawPartitionCopy, LinuxAndHibernationGoWholeAndUnshifted) {
    for (uint8_t type : {uint8_t{0x83}, kTypeHibernationSave}) {
        ImageUnit u;
        u.addDrive(0, 4096);
        u.addDrive(1, 4096);
        placePartition(&master, 0, type, 63, 1000);
        placePartition(&tgtDriveArray.tgtDrives[0], 0, type, 63, 1000);
        ASSERT_EQ(partstream(&master, &tgtDriveArray, 0, 0), 0);
        // The compared range starts at sector 1, not 63: 62 lead-in sectors plus the 1000 of the
        // partition make 1062. Sector 0, with the partition table, stays out of the copy.
        EXPECT_EQ(u.checkCopy(1, 512, 512, 1062 * 512), "") << int(type);
        EXPECT_EQ(u.checkMasterUntouched(), "");
    }
}

// Primaries laid out back to back: the sectors before the second one are
// the first one's last sectors, on the master and on the target, and the
// raw copy of the second must leave them alone.
TEST(RawPartitionCopy, LeadInNeverTakesThePartitionBefore) {
    ImageUnit u;
    u.addDrive(0, 4096);
    u.addDrive(1, 8192);
    placePartition(&master, 0, 0x07, 63, 1000);
    // The first partition covers sectors 63 to 1062, so this one follows with no gap and there is
    // no lead-in to take.
    placePartition(&master, 1, 0xDA, 1063, 500);
    DriveInfo* t = &tgtDriveArray.tgtDrives[0];
    placePartition(t, 0, 0x07, 63, 3000);   // scaled on the target: its end is elsewhere
    placePartition(t, 1, 0xDA, 3063, 500);
    ASSERT_EQ(partstream(&master, &tgtDriveArray, 1, 1), 0);
    EXPECT_EQ(u.checkCopy(1, 1063 * 512, 3063 * 512, 500 * 512), "");
    EXPECT_EQ(u.checkMasterUntouched(), "");

    // A free gap before the partition still goes along, up to 62 sectors.
    ImageUnit v;
    v.addDrive(0, 4096);
    v.addDrive(1, 8192);
    placePartition(&master, 0, 0x07, 63, 1000);
    placePartition(&master, 1, 0xDA, 1073, 500);
    placePartition(t, 0, 0x07, 63, 3000);
    placePartition(t, 1, 0xDA, 3100, 500);
    ASSERT_EQ(partstream(&master, &tgtDriveArray, 1, 1), 0);
    // The master has 10 free sectors before the partition, 1063 to 1072, and the target has 37.
    // The smaller gap sets the lead-in: the copy lands at 3100 - 10 = 3090 and is 10 + 500 sectors
    // long.
    EXPECT_EQ(v.checkCopy(1, 1063 * 512, 3090 * 512, 510 * 512), "");
}

TEST(RawPartitionCopy, SmallerTargetPartitionRefusesBeforeWriting) {
    ImageUnit u;
    u.addDrive(0, 4096);
    u.addDrive(1, 4096);
    placePartition(&master, 0, 0x83, 63, 1000);
    // One sector short of the master's 1000 is enough for a refusal.
    placePartition(&tgtDriveArray.tgtDrives[0], 0, 0x83, 63, 999);
    EXPECT_EQ(partstream(&master, &tgtDriveArray, 0, 0), kErrDataDoesNotFit);
    EXPECT_EQ(u.checkCopy(1, 0, 0, 0), "");
}

TEST(RawPartitionCopy, CompaqBootSectorWithoutClusterSizeIsLeftAsCopied) {
    ImageUnit u;
    u.addDrive(0, 4096);
    u.addDrive(1, 4096);
    placePartition(&master, 0, kTypeDiagnostic, 63, 1000);
    placePartition(&tgtDriveArray.tgtDrives[0], 0, kTypeDiagnostic, 63, 1000);
    // The master image's boot sector at 63 has random bytes; give it a zero
    // cluster size and a FAT16 type text.
    std::vector<uint8_t> img = u.contents(0);
    // Byte 13 of a FAT boot sector is the sectors per cluster, and the type text of FAT16 starts
    // at byte 54. The sector thus claims to be FAT16 but has no usable cluster size.
    img[63 * 512 + 13] = 0;
    std::memcpy(&img[63 * 512 + 54], "FAT16   ", 8);
    // Opened for update, since a mode that truncates would lose the rest of the image.
    FILE* f = std::fopen(u.hostPath(0).c_str(), "r+b");
    std::fseek(f, 63 * 512, SEEK_SET);
    std::fwrite(&img[63 * 512], 1, 512, f);
    std::fclose(f);
    ASSERT_EQ(partstream(&master, &tgtDriveArray, 0, 0), 0);
    auto t = u.contents(1);
    EXPECT_EQ(0, std::memcmp(&t[63 * 512], &img[63 * 512], 512));
}

TEST(Dispatch, EmptyPairIsSkippedAndFirstFailureStops) {
    ImageUnit u;
    u.addDrive(0, 4096);
    u.addDrive(1, 4096);
    placePartition(&master, 0, 0x83, 63, 500);
    placePartition(&master, 1, 0x83, 1000, 500);
    placePartition(&master, 2, 0x83, 2000, 500);
    for (int i = 0; i < 3; ++i) master.prop[i].copyKind = kCopyLinuxRaw;
    placePartition(&tgtDriveArray.tgtDrives[0], 0, 0x83, 63, 500);
    placePartition(&tgtDriveArray.tgtDrives[0], 1, 0x83, 1000, 400);   // too small
    placePartition(&tgtDriveArray.tgtDrives[0], 2, 0x83, 2000, 500);
    std::memset(master.partMapping, 0, sizeof master.partMapping);
    // Both rows hold partition numbers counted from one, and 0 marks an empty pair. Column 1 stays
    // empty here, between two filled ones.
    master.partMapping[0][0] = 1, master.partMapping[1][0] = 1;
    master.partMapping[0][2] = 3, master.partMapping[1][2] = 3;
    ASSERT_EQ(CloneAll(&master, &tgtDriveArray, &RixSet), 0);
    auto m = u.contents(0), t = u.contents(1);
    EXPECT_EQ(ImageUnit::firstDifference(m, 512, t, 512, 562 * 512), "");
    // The skipped partition starts at 1000, so its range with the lead-in starts at 938; the
    // target must still have its own bytes there.
    EXPECT_EQ(ImageUnit::firstDifference(u.original(1), 938 * 512, t, 938 * 512, 562 * 512), "");
    EXPECT_EQ(ImageUnit::firstDifference(m, 1938 * 512, t, 1938 * 512, 562 * 512), "");
    // Filling the empty pair sends 500 sectors to a partition of 400. Its error is what CloneAll
    // returns, although the pair after it would fit.
    master.partMapping[0][1] = 2, master.partMapping[1][1] = 2;
    EXPECT_EQ(CloneAll(&master, &tgtDriveArray, &RixSet), kErrDataDoesNotFit);
}

TEST(LoadEstimate, InfoLineAndRawPartitionLoad) {
    ImageUnit u;
    u.addDrive(0, 4096);
    for (int i = 0; i < 10; ++i) {
        // The partitions overlap on purpose of the sum only: each starts 100 sectors after the
        // last but is 1000 long, and the estimate counts every one in full.
        placePartition(&master, i, 0x83, 63 + i * 100, 1000);
        master.prop[i].selected = 1;
        master.prop[i].copyKind = kCopyLinuxRaw;
        std::strcpy(master.prop[i].label, "HDA");
    }
    uint64_t total = 0;
    ASSERT_EQ(estimateLoad(&master, 0, &total), 0);
    // Each raw partition adds its 1000 sectors plus 63, which gives 10630 for the ten.
    EXPECT_EQ(total, 10u * 1063);
    EXPECT_EQ(totalData, total);
    EXPECT_STREQ(partitionTypeName(0x83), "LINUX");
}

TEST(LoadEstimate, ZeroClusterSizeIsRefused) {
    ImageUnit u;
    u.addDrive(0, 4096);
    placePartition(&master, 0, 0x06, 63, 2000);
    master.prop[0].selected = 1;
    master.prop[0].copyKind = kCopyFat16;
    // With everything else zero, the cluster size at byte 13 is zero as well, and the estimate has
    // to return an error instead of a load.
    std::vector<uint8_t> boot(512, 0);
    boot[16] = 2;   // two FATs, no cluster size
    FILE* f = std::fopen(u.hostPath(0).c_str(), "r+b");
    std::fseek(f, 63 * 512, SEEK_SET);
    std::fwrite(boot.data(), 1, 512, f);
    std::fclose(f);
    uint64_t total = 0;
    EXPECT_EQ(estimateLoad(&master, 0, &total), kErrInvalidMbr);
}

}  // namespace
}  // namespace quendral
