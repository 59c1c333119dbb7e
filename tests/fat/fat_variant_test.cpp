// The two FAT variants as the copies use them, and the boot-sector rewrite
// every copy gives each target: which fields change, which sectors are
// written, and that nothing else is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fat/fat.h"
#include "partition/partition.h"
#include "base/debug.h"
#include "base/errors.h"
#include "support/image_unit.h"

namespace quendral {
namespace {

using test::ImageUnit;

TEST(FatVariants, EntriesEndMarksAndBootFieldsPerVariant) {
    struct Row {
        const FatVariant* v;
        uint32_t kind;
        uint32_t stored, read;      // an entry as stored and as its cluster bits
        uint32_t lastNotEnd, end;   // the highest value that is no end mark, the lowest that is one
        uint64_t cluster;           // a first cluster of a directory entry
        uint64_t clusterKept;       // what of it the entry holds
    } rows[] = {
        {&kFat16Variant, kCopyFat16, 0xBEEF, 0xBEEF, 0xFFF7, 0xFFF8, 0x12345, 0x2345},
        {&kFat32Variant, kCopyFat32, 0xF0012345, 0x00012345, 0x0FFFFFF7, 0x0FFFFFF8, 0x12345, 0x12345},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kind);
        const FatVariant& v = *r.v;
        EXPECT_EQ(&fatVariant(r.kind), r.v);
        EXPECT_TRUE(v.isEnd(v.endOfChain));
        EXPECT_FALSE(v.isEnd(r.lastNotEnd));
        EXPECT_TRUE(v.isEnd(r.end));

        // An entry is read and written at its index and width; reading
        // masks the bits above a cluster number.
        uint8_t fat[512] = {};
        const uint64_t i = v.perSector - 1;
        if (v.perSector == kFat16PerSector)
            putLe16(fat + i * 2, static_cast<uint16_t>(r.stored));
        else
            putLe32(fat + i * 4, r.stored);
        EXPECT_EQ(v.entryAt(fat, i), r.read);
        EXPECT_EQ(v.entryAt(fat, i - 1), 0u);
        uint8_t put[512] = {};
        v.putEntry(put, i, r.stored);
        EXPECT_EQ(0, std::memcmp(put, fat, sizeof fat));

        // A directory entry's first cluster: FAT16 keeps the high word
        // (it is not a cluster there) as it was.
        DirEntry e;
        std::memset(&e, 0xA5, sizeof e);
        v.setFirstCluster(e, r.cluster);
        EXPECT_EQ(v.firstCluster(e), r.clusterKept);
        if (&v == &kFat16Variant) {
            EXPECT_EQ(getLe16(e.clusterHigh), 0xA5A5);
        }

        // The FAT size and root cluster land in their own fields only: on
        // FAT16 offset 44 lies inside the volume label.
        uint8_t boot[512];
        std::memset(boot, 0x5A, sizeof boot);
        uint8_t before[512];
        std::memcpy(before, boot, sizeof boot);
        v.setBootFatSize(boot, 0x1234);
        v.setBootRootCluster(boot, 7);
        EXPECT_EQ(v.bootFatSize(boot), 0x1234u);
        EXPECT_EQ(v.bootRootCluster(boot), v.rootInClusters ? 7u : 0u);
        const size_t fatAt = v.rootInClusters ? 36 : 22, fatWidth = v.rootInClusters ? 4 : 2;
        for (size_t b = 0; b < sizeof boot; ++b) {
            bool field = (b >= fatAt && b < fatAt + fatWidth) || (v.rootInClusters && b >= 44 && b < 48);
            if (!field) {
                EXPECT_EQ(boot[b], before[b]) << "byte " << b;
            }
        }
    }
}

// A volume keeps the master's cluster size only where its cluster count
// makes a volume of its kind: a FAT16 partition grown past what 16-bit
// entries name is refused (the copy then rebuilds it or the target leaves).
TEST(FatVolumeLimits, KeptVolumeHoldsOnlyWhatItsKindCounts) {
    struct Row {
        const char* name;
        const FatVariant* v;
        uint32_t spc;
        uint64_t n;
        bool holds;
    } rows[] = {
        {"FAT16, 600 MiB, 16 KiB clusters", &kFat16Variant, 32, 1228800, true},
        {"FAT16, 2047 MiB, 32 KiB clusters", &kFat16Variant, 64, 4192256, true},
        {"FAT16, 2 GiB, 32 KiB clusters: 65527", &kFat16Variant, 64, 4194304, false},
        {"FAT16, 2 GiB, 16 KiB clusters", &kFat16Variant, 32, 4194304, false},
        {"FAT16, 4.7 GiB, 32 KiB clusters", &kFat16Variant, 64, 9828352, false},
        {"FAT16, fewer than 4085 clusters", &kFat16Variant, 32, 65536, false},
        {"FAT32, 4.7 GiB, 4 KiB clusters", &kFat32Variant, 8, 9828352, true},
        {"FAT32, fewer than 65525 clusters", &kFat32Variant, 8, 400000, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FatVolume mv{};
        mv.variant = r.v;
        mv.spc = r.spc;
        mv.reserved = r.v->rootInClusters ? 32 : 1;
        mv.numFats = 2;
        mv.rootEntries = r.v->rootInClusters ? 0 : 512;
        EXPECT_EQ(keptVolumeHolds(mv, r.n), r.holds);
    }
}

// Target 1's boot sector rewritten over a master boot sector: the values
// given, the target's heads and hidden sectors, no 16-bit total; on FAT32
// its backup, the master's FSInfo (free count unknown) and boot code at
// their places and backups, the further boot code only when the reserved
// area reaches it; on FAT16 the boot sector alone.
TEST(FatBootRewrite, FieldsAndTheSectorsWritten) {
    struct Row {
        const FatVariant* v;
        uint32_t reserved;
        std::vector<uint64_t> written;   // sectors from the boot sector on
    } rows[] = {
        {&kFat32Variant, 32, {0, 1, 2, 6, 7, 8, 12}},
        {&kFat32Variant, 12, {0, 1, 2, 6, 7, 8}},
        {&kFat16Variant, 1, {0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reserved);
        ImageUnit u;
        u.addDrive(0, 256);
        u.addDrive(1, 256);
        DriveInfo* t = &tgtDriveArray.tgtDrives[0];
        t->h = 16;
        const auto& m = u.original(0);
        const uint64_t mBoot = 40, tBoot = 70;
        FatVolume mv{};
        mv.variant = r.v;
        mv.boot = mBoot;
        mv.reserved = r.reserved;
        uint8_t masterBoot[512];
        std::memcpy(masterBoot, m.data() + mBoot * 512, 512);

        patchTargetBoot(masterBoot, *r.v, t, 0x11223344,
                        {.spc = 8, .rootCluster = 2, .fatSize = 300, .totalSectors = 0x00ABCDEF});
        ASSERT_EQ(writeTargetBoot(&master, mv, &tgtDriveArray, 0, tBoot, dbgCopy), kOk);
        ASSERT_TRUE(targetActive(&tgtDriveArray, 0));

        const auto img = u.contents(1);
        const auto& orig = u.original(1);
        const uint8_t* boot = img.data() + tBoot * 512;
        EXPECT_EQ(boot[13], 8);
        EXPECT_EQ(getLe16(boot + 19), 0);
        EXPECT_EQ(getLe16(boot + 26), 16);
        EXPECT_EQ(getLe32(boot + 28), 0x11223344u);
        EXPECT_EQ(getLe32(boot + 32), 0x00ABCDEFu);
        EXPECT_EQ(r.v->bootFatSize(boot), 300u);
        EXPECT_EQ(r.v->bootRootCluster(boot), r.v->rootInClusters ? 2u : 0u);
        EXPECT_EQ("", ImageUnit::firstDifference(img, tBoot * 512 + 90, m, mBoot * 512 + 90, 512 - 90));

        for (uint64_t s = 0; s < 16; ++s) {
            SCOPED_TRACE(s);
            const bool written = std::find(r.written.begin(), r.written.end(), s) != r.written.end();
            const uint64_t at = (tBoot + s) * 512;
            if (!written) {
                EXPECT_EQ("", ImageUnit::firstDifference(img, at, orig, at, 512));
            } else if (s == kBackupBootSector) {
                EXPECT_EQ("", ImageUnit::firstDifference(img, at, img, tBoot * 512, 512));
            } else if (s == kFsInfoSector || s == kBackupFsInfo) {
                EXPECT_EQ(getLe32(img.data() + at + 488), kFreeCountUnknown);
                EXPECT_EQ("", ImageUnit::firstDifference(img, at, m, (mBoot + 1) * 512, 488));
            } else if (s != 0) {
                const uint64_t from = s == kBackupThirdBoot ? kThirdBootSector : s;
                EXPECT_EQ("", ImageUnit::firstDifference(img, at, m, (mBoot + from) * 512, 512));
            }
        }
        EXPECT_EQ("", ImageUnit::firstDifference(img, 0, orig, 0, tBoot * 512));
        EXPECT_EQ("", ImageUnit::firstDifference(img, (tBoot + 16) * 512, orig, (tBoot + 16) * 512,
                                                 (256 - tBoot - 16) * 512));
        EXPECT_EQ("", u.checkMasterUntouched());
    }
}

}  // namespace
}  // namespace quendral
