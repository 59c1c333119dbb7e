// Partition tables on drive images of a virtual unit: the chain walk and
// its bad inputs, properties, scaling, translation and the target build.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "discovery/devnodes.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "partition/partition.h"
#include "partition/table_format.h"
#include "partition_support.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_unit.h"
#include "base/debug.h"
#include "entry/entry.h"
#include "base/errors.h"
#include "base/records.h"
#include "test_support.h"

namespace quendral {
namespace {

// This is 16,065 sectors, the cylinder that most layouts below are built from. The 64-bit type
// matters: products such as 300 * kCyl go straight into LBAs and byte offsets, and must not be
// computed in int.
constexpr uint64_t kCyl = 255 * 63;

// The default end head 254 stands for 255 heads, matching the default geometry of bringUp.
// GeometryFollowsTheFirstEntrysEndHead is the test that passes other values.
PartitionEntry entry(uint8_t type, uint64_t start, uint64_t size, uint8_t active = 0, uint8_t eHd = 254) {
    return ptest::partitionEntry(type, start, size, active, eHd);
}

// Drive images at the unit's /dev/sda (master) and /dev/sdb, /dev/sdc
// (targets 1 and 2), opened as the power-up opens the device nodes.
class TableTest : public test::VirtualUnitTest {
protected:
    virt::Config unitConfig() override { return virt::Config{}; }
    // The base fixture comes up first because dir_ is used right after it. The global drive
    // records are then initialised again, so a test does not start with partitions, selections or
    // error codes left by the test before it.
    void SetUp() override {
        test::VirtualUnitTest::SetUp();
        std::filesystem::create_directories(dir_ + "/dev");
        numTargets = 2;
        numDrives = 3;
        initSectorSizes();
        initDriveInfo(&master);
        initDriveInfo(&masterCopy);
        initTargetArray(&tgtDriveArray);
    }
    // The descriptors are closed before the base fixture goes down. A test that closes one itself
    // without reopening the drive must set fd to -1, or the same number would be closed a second
    // time here.
    void TearDown() override {
        for (int k = 0; k < 3; ++k)
            if (vnode[k].fd >= 0) plat::close(vnode[k].fd);
        test::VirtualUnitTest::TearDown();
    }

    static const char* node(int k) { return k == 0 ? "/dev/sda" : k == 1 ? "/dev/sdb" : "/dev/sdc"; }
    // Each drive has two paths: node() is what plat::open gets, host() is the image file behind
    // it. The helpers write and read through host(), while the code under test goes through the
    // descriptor in vnode.
    std::string host(int k) const { return dir_ + node(k); }

    // A sparse image of the given size, opened as drive k.
    void disk(int k, uint64_t sectors, int flags = O_RDWR) {
        // The image must exist before it is opened. Drive k also gets slot k, so the drive number
        // given to bringUp has to be the same k. A failed ASSERT leaves only this helper, not the
        // calling test.
        ptest::sparseImage(host(k), sectors * 512);
        vnode[k].fd = plat::open(node(k), flags);
        ASSERT_GE(vnode[k].fd, 0);
        driveSlot[k] = {0, k};
    }
    void putSector(int k, uint64_t lba, const uint8_t* sector) {
        // Opening for both input and output keeps the rest of the image; output alone would
        // truncate it. This mode does not create a file either, so disk() has to run first.
        std::fstream f(host(k), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(lba * 512));
        f.write(reinterpret_cast<const char*>(sector), 512);
    }
    void getSector(int k, uint64_t lba, uint8_t* sector) {
        std::ifstream f(host(k), std::ios::binary);
        f.seekg(static_cast<std::streamoff>(lba * 512));
        f.read(reinterpret_cast<char*>(sector), 512);
    }
    // The sector starts out as zeros, so writing a table over sector 0 also clears any boot code
    // there. With signature false only the last two bytes differ from a good table, which lets a
    // test fail the walk on the signature alone.
    void putTable(int k, uint64_t lba, std::vector<PartitionEntry> entries, bool signature = true) {
        uint8_t s[512] = {};
        // Missing slots become empty entries, so callers list just the leading ones; a slot to be
        // skipped in between is given as PartitionEntry{}.
        entries.resize(4);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(encodeEntry(s, i, entries[i]));
        if (signature) setTableSignature(s);
        putSector(k, lba, s);
    }
    // A chain of logical partitions, each 63 sectors behind its EBR, EBRs
    // one after the other from ext.
    void putChain(int k, uint64_t ext, const std::vector<uint64_t>& sizes) {
        // Two bases are in play: a logical partition starts relative to its own EBR, a link
        // relative to ext. For ext 10000 and sizes 1000, 2000 the second EBR lies at 10000 + 63 +
        // 1000 = 11063; the link to it says start 1063 and size 63 + 2000 = 2063. The last EBR
        // gets no link, which ends the chain.
        uint64_t ebr = ext;
        for (size_t n = 0; n < sizes.size(); ++n) {
            uint64_t next = ebr + 63 + sizes[n];
            std::vector<PartitionEntry> t{entry(0x83, 63, sizes[n])};
            if (n + 1 < sizes.size()) t.push_back(entry(0x05, next - ext, 63 + sizes[n + 1]));
            putTable(k, ebr, t);
            ebr = next;
        }
    }
    void bringUp(DriveInfo* d, int k, uint64_t sectors, uint8_t heads = 255) {
        // Initialising comes first, since it would undo the fields set below. It also means that
        // bringing up a record again discards the partitions and properties read into it, so
        // analyzePartitions must follow, not precede.
        initDriveInfo(d);
        d->number = k;
        d->totalSectors = sectors;
        d->s = 63;
        d->h = heads;
        // The division rounds down, so sectors behind the last whole cylinder are not counted: a
        // drive of 10 sectors has 0 cylinders. The ull suffix keeps the divisor 64 bits wide.
        d->c = sectors / (heads * 63ull);
    }
    // Extended entries are passed over both in the MBR and as links inside the EBR groups, because
    // only data partitions are copied. The count must agree with the flags set, as the build
    // receives it in RixSet.
    void selectAll(DriveInfo* d) {
        RixSet.selectedCount = 0;
        for (int i = 0; i < kMaxPartitions; ++i) {
            uint8_t t = d->allPartitions[i].type;
            if (t == 0 || isExtendedType(t)) continue;
            d->prop[i].selected = 1;
            ++RixSet.selectedCount;
        }
    }
    // Reads the master (drive 0, of mSize sectors), selects every partition
    // and builds target 1 of tSize sectors; the build's result.
    int32_t buildOne(uint64_t mSize, uint64_t tSize) {
        // The order is fixed: bringUp clears the master's properties, the walk fills the list, and
        // only then can entries be selected. The checks here are EXPECT because ASSERT cannot be
        // used in a function that returns a value.
        bringUp(&master, 0, mSize);
        EXPECT_EQ(analyzePartitions(&master), 0);
        selectAll(&master);
        bringUp(&tgtDriveArray.tgtDrives[0], 1, tSize);
        // Bit 0 stands for target 1, which is tgtDrives[0] and drive number 1. The build clears
        // the bit of a target it gives up, so the mask has to be set again before every run.
        tgtDriveArray.tgtMask = 1;
        tgtDriveArray.maxTgts = 1;
        return processPartitionsAllTgts(&master, &tgtDriveArray, &RixSet);
    }
    // What the target's table reads back as.
    DriveInfo readBack(int k, uint64_t sectors) {
        // The record is filled from the disk alone, so comparing it with the target's in-memory
        // record shows that what was planned was really written.
        DriveInfo d;
        bringUp(&d, k, sectors);
        EXPECT_EQ(analyzePartitions(&d), 0);
        return d;
    }

};

// ------------------------------------------------------------ helpers

TEST(BootSectorHelpers, BaseLbaOfEveryKindOfEntry) {
    // The base is the absolute start less the 63 sectors of a track, so callers add d.s to get the
    // start. Entries 4 to 7 hold the first EBR and 8 to 11 the second, which makes entry 5 the
    // link that leads to entry 8.
    DriveInfo d{};
    d.s = 63;
    d.allPartitions[0] = entry(0x0B, 63, 1000);
    d.allPartitions[1] = entry(0x07, 2048, 1000);
    d.allPartitions[2] = entry(0x0F, 100000, 900000);
    d.allPartitions[4] = entry(0x83, 63, 5000);
    d.allPartitions[5] = entry(0x05, 20000, 5063);
    d.allPartitions[8] = entry(0x06, 2048, 8000);
    struct {
        uint32_t k;
        uint64_t base;
    } cases[] = {{0, 0}, {1, 1985}, {2, 100000 - 63}, {4, 100000}, {8, 100000 + 20000 + 2048 - 63}};
    // Entry 8 adds up three parts: the extended start 100000, the link 20000 relative to it, and
    // 2048 behind that EBR, less 63, giving 121985. Entry 4 needs no link: 100000 + 63 - 63 =
    // 100000.
    for (auto c : cases) EXPECT_EQ(getBaseLBAaddr(&d, c.k), c.base) << "entry " << c.k;

    // A logical partition 2048 sectors behind its EBR at 1,050,624.
    DriveInfo v{};
    v.s = 63;
    v.allPartitions[0] = entry(0x0F, 1050624, 1000000);
    v.allPartitions[4] = entry(0x0C, 2048, 5000);
    // 1050624 + 2048 - 63 = 1052609. The track taken off is 63 sectors even where the partition
    // lies 2048 sectors behind its EBR.
    EXPECT_EQ(getBaseLBAaddr(&v, 4), 1052609u);

    // Entry 3 before a hibernation partition at entry 4: its own start.
    DriveInfo h{};
    h.s = 63;
    h.allPartitions[3] = entry(0x07, 5000, 100);
    h.allPartitions[4] = entry(0xA0, 0, 0);
    // No track is taken off here; the ordinary rule for a primary would give 5000 - 63 = 4937.
    EXPECT_EQ(getBaseLBAaddr(&h, 3), 5000u);
}

// With two extended entries the chain hangs from the lower one, which the
// walk follows; the logical partitions are found behind it.
TEST(BootSectorHelpers, BaseLbaFollowsTheExtendedEntryTheWalkFollows) {
    DriveInfo d{};
    d.s = 63;
    d.allPartitions[1] = entry(0x05, 10000, 1000);
    d.allPartitions[3] = entry(0x0F, 90000, 1000);
    d.allPartitions[4] = entry(0x83, 63, 100);
    // Entry 1 gives 10000 + 63 - 63 = 10000; hanging the chain from entry 3 would give 90000.
    EXPECT_EQ(getBaseLBAaddr(&d, 4), 10000u);
}

// An entry holds 32-bit starts and sizes: a wider value is refused, not cut.
TEST(BootSectorHelpers, EntriesBeyond32BitsAreRefused) {
    uint8_t s[512] = {};
    // 0x100000000 is one more than 32 bits can hold. Cut to 32 bits it would become 0, a size or
    // start that looks harmless in the table, so the encoder has to report it.
    EXPECT_FALSE(encodeEntry(s, 0, entry(0x0C, 2048, 0x100000000ull)));
    EXPECT_FALSE(encodeEntry(s, 1, entry(0x0C, 0x100000000ull, 1)));
    // A refused entry leaves the sector untouched, with no half-written fields.
    for (uint8_t b : s) ASSERT_EQ(b, 0);
    // The largest values still pass: start 0xFFFFFFFE with size 1 ends exactly at 0xFFFFFFFF.
    ASSERT_TRUE(encodeEntry(s, 3, entry(0x0C, 0xFFFFFFFFull - 1, 1, 0x80)));
    PartitionEntry back{};
    decodeEntry(s, 3, &back);
    EXPECT_EQ(back.startLBA, 0xFFFFFFFEull);
    EXPECT_EQ(back.active, 0x80);
    // The entries begin at byte 446 and take 16 bytes each, so entry 3 starts at 446 + 48 = 494,
    // and its type is the fifth byte, at 498.
    EXPECT_EQ(s[446 + 48 + 4], 0x0C);
    EXPECT_FALSE(hasTableSignature(s));
    setTableSignature(s);
    EXPECT_EQ(s[510], 0x55);
    EXPECT_EQ(s[511], 0xAA);
}

TEST(BootSectorHelpers, ExpandAndCondenseCopyOnlyTheThreeFamilies) {
    uint8_t src[512], dst[512];
    // The two patterns differ in every byte, so a destination still zero shows that nothing was
    // copied and an equal one that all 512 bytes were. Type 0x83 is no error: the call returns 0
    // and leaves dst alone.
    std::memset(src, 0xA5, sizeof src);
    std::memset(dst, 0, sizeof dst);
    EXPECT_EQ(expandBPB(src, dst, 0x83), 0);
    EXPECT_EQ(dst[0], 0);
    for (uint8_t type : {0x06, 0x0E, 0x12, 0x0B, 0x0C, 0x07, 0x27}) {
        std::memset(dst, 0, sizeof dst);
        EXPECT_EQ(expandBPB(src, dst, type), 0);
        EXPECT_EQ(std::memcmp(src, dst, 512), 0) << int(type);
        // The destination is cleared again between the calls; otherwise condenseBPB could pass on
        // what expandBPB left there.
        std::memset(dst, 0, sizeof dst);
        EXPECT_EQ(condenseBPB(src, dst, type), 0);
        EXPECT_EQ(std::memcmp(src, dst, 512), 0) << int(type);
    }
}

// --------------------------------------------------------- table walk

TEST_F(TableTest, ChainsThatReadAndChainsThatAreRefused) {
    const uint64_t kDisk = 2000000;
    // The entry count shows how far the walk came. Each table read adds four, empty slots
    // included, so an MBR with three EBRs gives 4 + 3 * 4 = 16. On a refusal, the count tells
    // whether the fault was found before or after the table in question was taken in.
    struct Case {
        const char* name;
        std::function<void()> make;
        int32_t rc;
        int32_t entries;
    } cases[] = {
        {"no signature", [&] { putTable(0, 0, {entry(0x0B, 63, 1000)}, false); }, kErrInvalidMbr, 0},
        {"primaries only", [&] { putTable(0, 0, {entry(0x0B, 63, 1000), entry(0x07, 2000, 1000)}); }, 0, 4},
        {"three logical partitions",
         [&] {
             putTable(0, 0, {entry(0x0B, 63, 1000), entry(0x05, 10000, 100000)});
             putChain(0, 10000, {1000, 2000, 3000});
         },
         0, 16},
        {"an EBR without signature", [&] {
             // The EBR at 10000 is refused before its entries are counted, so just the four of the
             // MBR remain.
             putTable(0, 0, {entry(0x0B, 63, 1000), entry(0x05, 10000, 100000)});
             putTable(0, 10000, {entry(0x83, 63, 100)}, false);
         }, kErrInvalidMbr, 4},
        {"extended of another type is not followed",
         [&] {
             // Type 0x85 does not count as a chain to walk. The valid EBRs put behind it prove
             // that they are left unread: following them would give 12 entries instead of 4.
             putTable(0, 0, {entry(0x0B, 63, 1000), entry(0x85, 10000, 100000)});
             putChain(0, 10000, {1000, 2000});
         },
         0, 4},
        {"two extended entries: the lower one",
         [&] {
             // The chains differ in length to tell them apart: one EBR at 10000 gives 8 entries,
             // the two at 500000 would give 12.
             putTable(0, 0, {entry(0x0F, 10000, 100000), entry(0x05, 500000, 100000)});
             putChain(0, 10000, {1000});
             putChain(0, 500000, {1000, 1000});
         },
         0, 8},
        {"link back at its own EBR",
         [&] {
             // Links count from the extended start, so start 0 leads back to 10000, the EBR just
             // read. Without a check the walk would repeat it until the list was full.
             putTable(0, 0, {entry(0x05, 10000, 100000)});
             putTable(0, 10000, {entry(0x83, 63, 1000), entry(0x05, 0, 1063)});
         },
         kErrInvalidMbr, 8},
        {"link back at an earlier EBR",
         [&] {
             // The link 5000 leads to 15000, whose own link 0 leads back to 10000. Both EBRs are
             // taken in before the loop is seen, hence 12 entries; comparing a link with its own
             // EBR alone would miss this.
             putTable(0, 0, {entry(0x05, 10000, 100000)});
             putTable(0, 10000, {entry(0x83, 63, 1000), entry(0x05, 5000, 1063)});
             putTable(0, 15000, {entry(0x83, 63, 1000), entry(0x05, 0, 1063)});
         },
         kErrInvalidMbr, 12},
        {"extended pointing at the MBR", [&] { putTable(0, 0, {entry(0x05, 0, 100000)}); }, kErrInvalidMbr, 4},
        {"EBR beyond the disk", [&] { putTable(0, 0, {entry(0x05, kDisk + 5, 100)}); }, kErrInvalidMbr, 4},
        {"partition beyond the disk", [&] { putTable(0, 0, {entry(0x0B, 63, kDisk)}); }, kErrInvalidMbr, 4},
        {"logical beyond the disk",
         [&] {
             // The EBR lies on the disk and is counted, then its partition is found to end at
             // 10000 + 63 + 2000000, past the last sector. That makes 8 entries, where the same
             // fault in a primary gives 4.
             putTable(0, 0, {entry(0x05, 10000, 100000)});
             putTable(0, 10000, {entry(0x83, 63, kDisk)});
         },
         kErrInvalidMbr, 8},
        {"23 EBRs fill the list", [&] {
             // 23 EBRs are the most the list takes: 4 + 23 * 4 = 96 entries. Each needs only 163
             // sectors, so the chain ends at 13749 and neither the disk nor the extended partition
             // sets the limit.
             putTable(0, 0, {entry(0x05, 10000, 1000000)});
             putChain(0, 10000, std::vector<uint64_t>(23, 100));
         }, 0, 96},
        {"24 EBRs do not fit", [&] {
             // The first 23 EBRs are kept in the list and the one that follows is refused, so the
             // count stays at 96 while the result is an error.
             putTable(0, 0, {entry(0x05, 10000, 1000000)});
             putChain(0, 10000, std::vector<uint64_t>(24, 100));
         }, kErrInvalidMbr, 96},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The drive is opened anew for each case and before make(), since the table helpers write
        // into an existing image.
        disk(0, kDisk);
        c.make();
        bringUp(&master, 0, kDisk);
        EXPECT_EQ(analyzePartitions(&master), c.rc);
        EXPECT_EQ(master.partitionIndex, c.entries);
        plat::close(vnode[0].fd);
        vnode[0].fd = -1;
    }
}

// An entry of no sectors is an empty slot whatever its type says: it is
// not listed as a partition, not followed as a link, and a target built
// from the table gets exactly the master's other partitions.
TEST_F(TableTest, EntriesOfNoSectorsAreEmpty) {
    const uint64_t mSize = 100 * kCyl, tSize = 150 * kCyl;
    struct Case {
        const char* name;
        std::function<void()> make;
        int32_t entries;
        std::vector<std::pair<uint8_t, uint64_t>> partitions;   // type and size of each real entry, in order
    } cases[] = {
        {"a primary of no sectors",
         [&] { putTable(0, 0, {entry(0x0B, 63, 20 * kCyl - 63), entry(0x07, 30 * kCyl, 0)}); },
         4, {{0x0B, 20 * kCyl - 63}}},
        {"an extended entry of no sectors is not followed",
         [&] {
             putTable(0, 0, {entry(0x0B, 63, 20 * kCyl - 63), entry(0x05, 20 * kCyl, 0)});
             putChain(0, 20 * kCyl, {10 * kCyl});
         },
         4, {{0x0B, 20 * kCyl - 63}}},
        {"a logical of no sectors keeps the chain and its order",
         [&] {
             putTable(0, 0, {entry(0x0B, 63, 20 * kCyl - 63), entry(0x05, 20 * kCyl, 80 * kCyl)});
             putTable(0, 20 * kCyl, {entry(0x06, 63, 0), entry(0x05, 10 * kCyl, 30 * kCyl)});
             putTable(0, 30 * kCyl, {entry(0x0B, 63, 30 * kCyl - 63)});
         },
         12, {{0x0B, 20 * kCyl - 63}, {0x0B, 30 * kCyl - 63}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        disk(0, mSize);
        disk(1, tSize);
        c.make();
        ASSERT_EQ(buildOne(mSize, tSize), 0);
        EXPECT_EQ(master.partitionIndex, c.entries);
        std::vector<std::pair<uint8_t, uint64_t>> real;
        for (int i = 0; i < master.partitionIndex; ++i) {
            const PartitionEntry& e = master.allPartitions[i];
            if (e.sizeLBA == 0) {
                EXPECT_EQ(e.type, kTypeEmpty) << i;
            }
            if (isRealPartitionType(e.type)) real.emplace_back(e.type, e.sizeLBA);
        }
        EXPECT_EQ(real, c.partitions);
        DriveInfo t = readBack(1, tSize);
        int onTarget = 0;
        for (int i = 0; i < t.partitionIndex; ++i)
            if (isRealPartitionType(t.allPartitions[i].type)) {
                ++onTarget;
                EXPECT_GT(t.allPartitions[i].sizeLBA, 0u) << i;
            }
        EXPECT_EQ(onTarget, static_cast<int>(c.partitions.size()));
        for (int k = 0; k < 2; ++k) {
            plat::close(vnode[k].fd);
            vnode[k].fd = -1;
        }
    }
}

TEST_F(TableTest, ThreeLogicalPartitionsStandWhereTheListSays) {
    disk(0, 2000000);
    putTable(0, 0, {entry(0x0B, 63, 1000), entry(0x05, 10000, 100000)});
    putChain(0, 10000, {1000, 2000, 3000});
    bringUp(&master, 0, 2000000);
    ASSERT_EQ(analyzePartitions(&master), 0);
    EXPECT_EQ(master.allPartitions[4].sizeLBA, 1000u);
    EXPECT_EQ(master.allPartitions[8].sizeLBA, 2000u);
    EXPECT_EQ(master.allPartitions[12].sizeLBA, 3000u);
    EXPECT_TRUE(isExtendedType(master.allPartitions[5].type));
    EXPECT_TRUE(isExtendedType(master.allPartitions[9].type));
    EXPECT_EQ(master.allPartitions[13].type, 0);
    // The EBRs follow each other at 10000, 11063 and 13126, so the third logical partition starts
    // at 13189. Entry 13, the last link, is empty and ends the chain.
    EXPECT_EQ(getBaseLBAaddr(&master, 12) + 63, 10000u + 1063 + 2063 + 63);
}

// A chain whose EBRs do not lie directly behind the logical partitions
// (alignment gaps, as partitioning tools leave them) is read by its links.
TEST_F(TableTest, LinksAreFollowedAcrossAlignmentGaps) {
    const uint64_t ext = 2048;
    disk(0, 409600);
    putTable(0, 0, {entry(0x05, ext, 407552)});
    // The first logical partition covers 4096 up to 34097. Its link 32768 counts from 2048 and
    // leads to 34816, so 719 sectors lie unused in front of the next EBR. Likewise 61440 leads to
    // 63488.
    putTable(0, 2048, {entry(0x83, 2048, 30001), entry(0x05, 32768, 27049)});
    putTable(0, 34816, {entry(0x83, 2048, 25001), entry(0x05, 61440, 346112)});
    putTable(0, 63488, {entry(0x83, 2048, 344064)});
    // Where the sector directly behind the first logical partition would be
    // read, old data that looks like a table.
    putTable(0, 2048 + 2048 + 30001, {entry(0x06, 1, 5)});
    bringUp(&master, 0, 409600);
    ASSERT_EQ(analyzePartitions(&master), 0);
    // Following sizes instead of links would end up at the old table at 34097 and read its type
    // 0x06 entry; the 16 entries and the type 0x83 at entry 8 rule that out.
    ASSERT_EQ(master.partitionIndex, 16);
    EXPECT_EQ(master.allPartitions[12].sizeLBA, 344064u);
    EXPECT_EQ(master.allPartitions[8].sizeLBA, 25001u);
    EXPECT_EQ(master.allPartitions[8].type, 0x83);
    EXPECT_EQ(getBaseLBAaddr(&master, 8) + 63, 34816u + 2048);
    EXPECT_EQ(getBaseLBAaddr(&master, 4) + 63, 4096u);
}

TEST_F(TableTest, UnreadableMbrLeavesTheListAlone) {
    master.number = 0;
    // A count of 8 from an earlier read must survive: the list may be reset only once the MBR has
    // been read.
    master.partitionIndex = 8;
    EXPECT_EQ(analyzePartitions(&master), kErrSeekFailed);   // no slot, no node
    EXPECT_EQ(master.partitionIndex, 8);
}

// The first entry's end head plus one gives the number of heads, at most 255, and the cylinders
// are recomputed from the same capacity: 20000 * 16 / 255 = 1254, and for end head 63, 2000 * 16 /
// 64 = 500. A drive of 1024 cylinders keeps its geometry.
TEST_F(TableTest, GeometryFollowsTheFirstEntrysEndHead) {
    struct {
        uint64_t c;
        uint8_t h, eHd;
        uint64_t wantC;
        uint8_t wantH;
    } cases[] = {{20000, 16, 254, 1254, 255}, {1024, 16, 254, 1024, 16}, {20000, 16, 255, 1254, 255}, {2000, 16, 63, 500, 64}};
    for (auto c : cases) {
        disk(0, 400000);
        putTable(0, 0, {entry(0x0B, 63, 1000, 0, c.eHd)});
        bringUp(&master, 0, 400000);
        // These replace the values bringUp derived from the drive's size, so the geometry under
        // test need not agree with the image's 400000 sectors.
        master.c = c.c;
        master.h = c.h;
        ASSERT_EQ(analyzePartitions(&master), 0);
        EXPECT_EQ(master.c, c.wantC) << c.c << "/" << int(c.eHd);
        EXPECT_EQ(master.h, c.wantH);
        plat::close(vnode[0].fd);
        vnode[0].fd = -1;
    }
}

// ----------------------------------------------------------- properties

TEST_F(TableTest, PropertiesByTypeAndLabels) {
    disk(0, 400000);
    // The MBR fills entries 0 to 3 and the six EBRs at 10000 to 20000 the groups from 4, 8, 12,
    // 16, 20 and 24. Links count from 10000, so 2000 leads to 12000.
    putTable(0, 0, {entry(0x0C, 63, 1000), entry(0x83, 2000, 1000), entry(0x06, 4000, 1000), entry(0x05, 10000, 100000)});
    putTable(0, 10000, {entry(0x0B, 63, 1000), entry(0x05, 2000, 1063)});
    putTable(0, 12000, {entry(0x82, 63, 1000), entry(0x05, 4000, 1063)});
    putTable(0, 14000, {entry(0x27, 63, 1000), entry(0x05, 6000, 1063)});
    putTable(0, 16000, {entry(0x12, 63, 1000), entry(0x05, 8000, 1063)});
    putTable(0, 18000, {entry(0x04, 63, 1000), entry(0x05, 10000, 1063)});
    putTable(0, 20000, {entry(0x01, 63, 1000)});
    uint8_t boot[512] = {};
    std::memcpy(boot + 71, "DATA       ", 11);   // FAT32 label of the logical partition at 4
    // The logical partition at entry 4 starts 63 sectors behind its EBR at 10000, so its boot
    // sector is 10063. The FAT32 label is read from byte 71, the FAT16 one from byte 43.
    putSector(0, 10063, boot);
    std::memset(boot, 0, sizeof boot);
    std::memcpy(boot + 43, "MASTER16   ", 11);   // FAT16 label
    putSector(0, 4000, boot);
    std::memset(boot, 0, sizeof boot);
    std::memcpy(boot + 71 + 1, "IGNORED", 7);   // FAT32 label beginning with a zero byte
    putSector(0, 63, boot);

    bringUp(&master, 0, 400000);
    ASSERT_EQ(analyzePartitions(&master), 0);
    // Labels read from a boot sector keep their padding to 11 characters. Types 0x83 and 0x82 get
    // a name from their place in the list plus one, so entry 8 is HDA9. The copy kinds are
    // decimal: type 0x0C gives 11, which is 0x0B, and 0x27 gives 7. Extended entries and links
    // keep zeros throughout.
    struct {
        int i;
        const char* label;
        uint16_t scalable;
        uint8_t copyKind, choiceMask;
    } want[] = {
        {0, "NO LABEL", 1, 11, 7},      {1, "HDA2", 1, 131, 3},   {2, "MASTER16   ", 1, 6, 15},
        {3, "NO LABEL", 0, 0, 0},       {4, "DATA       ", 1, 11, 7}, {5, "NO LABEL", 0, 0, 0},
        {8, "HDA9", 0, 243, 1},         {12, "NO LABEL", 0, 7, 3},  {16, "NO LABEL", 0, 243, 1},
        {20, "NO LABEL", 0, 243, 1},    {24, "NO LABEL", 0, 243, 1},
    };
    for (auto w : want) {
        SCOPED_TRACE("entry " + std::to_string(w.i));
        const PartitionProp& p = master.prop[w.i];
        EXPECT_STREQ(p.label, w.label);
        EXPECT_EQ(p.scalable, w.scalable);
        EXPECT_EQ(p.copyKind, w.copyKind);
        EXPECT_EQ(p.choiceMask, w.choiceMask);
    }
}

// ------------------------------------------------------------- scaling

TEST_F(TableTest, CylinderScalingOfTheWorkedExamples) {
    DriveInfo& t = tgtDriveArray.tgtDrives[0];
    auto one = [&](uint8_t type, uint64_t size, uint16_t scalable, uint8_t copyKind) {
        initDriveInfo(&master);
        master.s = 63;
        master.partitionIndex = 4;
        master.allPartitions[0] = entry(type, 63, size);
        master.prop[0] = PartitionProp{};
        master.prop[0].selected = 1;
        master.prop[0].scalable = scalable;
        master.prop[0].copyKind = copyKind;
        master.allPartitions[1] = entry(0x0B, 63 + size, 1000000);
        master.prop[1].selected = 1;
        master.prop[1].scalable = 1;
        master.prop[1].copyKind = 11;
    };
    // One FAT32 partition of 1,000,000 sectors onto 10,000 cylinders.
    initDriveInfo(&master);
    master.s = 63;
    master.partitionIndex = 4;
    master.allPartitions[0] = entry(0x0B, 63, 1000000);
    master.prop[0].selected = 1;
    master.prop[0].scalable = 1;
    bringUp(&t, 1, 10000 * kCyl);
    ASSERT_EQ(computeRollingFactor(&master, &t), 0);
    EXPECT_EQ(t.prop[0].size, 9881u);

    struct {
        const char* name;
        uint8_t type;
        uint64_t size;
        uint16_t scalable;
        uint8_t copyKind;
        uint64_t targetCyls;
        uint64_t wantCyls;
        bool big, small;
    } cases[] = {
        {"FAT16 grown past 4194304", 0x06, 500000, 1, 6, 20000, 4194303 / kCyl, true, false},
        {"FAT16 shrunk below 65536", 0x0E, 100000, 1, 6, 30, 5, false, true},
        {"FAT16 copied as is keeps its size", 0x06, 500000, 1, 243, 20000, (500000 + 63 + kCyl - 1) / kCyl, true, false},
        {"diagnostic partition keeps size plus a track", 0x12, 100000, 0, 243, 20000, (100000 + 63 + kCyl - 1) / kCyl, false, false},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        one(c.type, c.size, c.scalable, c.copyKind);
        bringUp(&t, 1, c.targetCyls * kCyl);
        ASSERT_EQ(computeRollingFactor(&master, &t), 0);
        EXPECT_EQ(t.prop[0].size, c.wantCyls);
        EXPECT_EQ(master.prop[0].tooBig, c.big);
        EXPECT_EQ(master.prop[0].tooSmall, c.small);
        // The FAT32 partition takes about the rest of the target (the
        // cylinders to scale are rounded up, so it falls a little short).
        EXPECT_LE(t.prop[0].size + t.prop[1].size, c.targetCyls);
        EXPECT_GE(t.prop[0].size + t.prop[1].size, c.targetCyls * 97 / 100);
    }

    // Kept partitions larger than the target.
    one(0x12, 1000000, 0, 243);
    bringUp(&t, 1, 30 * kCyl);
    EXPECT_EQ(computeRollingFactor(&master, &t), kErrDataDoesNotFit);
    // A target 1600 times the selection (two FAT32 partitions of 100000
    // sectors): the partitions grow at most a thousand times (up to the
    // rounding of the cylinders to scale), the rest of the target is left
    // free.
    one(0x0B, 100000, 1, 11);
    master.allPartitions[1].sizeLBA = 100000;
    bringUp(&t, 1, 20000 * kCyl);
    ASSERT_EQ(computeRollingFactor(&master, &t), 0);
    EXPECT_LE((t.prop[0].size + t.prop[1].size) * kCyl, 1000u * 2 * (100000 + 63) + kCyl);
    for (int i : {0, 1}) EXPECT_GE(t.prop[i].size * kCyl, 900u * 100000);
}

TEST_F(TableTest, MibScalingKeepsWholeMibAndRoomForTheEbr) {
    DriveInfo& t = tgtDriveArray.tgtDrives[0];
    initDriveInfo(&master);
    master.s = 63;
    master.partitionIndex = 12;
    master.allPartitions[0] = entry(0x82, 2048, 1000001);
    master.allPartitions[1] = entry(0x12, 1002049, 2048 * 300);
    master.allPartitions[2] = entry(0x05, 1700000, 1000000);
    master.allPartitions[4] = entry(0x82, 2048, 2048 * 300);
    master.allPartitions[8] = entry(0x0C, 2048, 2000000);
    for (int i : {0, 1, 4, 8}) master.prop[i].selected = 1;
    master.prop[8].scalable = 1;
    bringUp(&t, 1, 8000000);
    ASSERT_EQ(computeRollingFactorVista(&master, &t), 0);
    EXPECT_EQ(t.prop[0].size, 489u);
    EXPECT_EQ(t.prop[1].size, 300u);
    EXPECT_EQ(t.prop[4].size, 301u);   // its own 300 MiB behind the EBR's MiB
    // 2815 MiB left, shared by 979 MiB to scale: floor(2000000 x 2815 / 979 / 2048).
    EXPECT_EQ(t.prop[8].size, 2807u);
    bringUp(&t, 1, 2048 * 1000);
    EXPECT_EQ(computeRollingFactorVista(&master, &t), kErrDataDoesNotFit);

    // Kept partitions only, one of them logical, on a target over a
    // thousand times the gap in front of the logical one: no factor is
    // formed, each keeps its own size.
    initDriveInfo(&master);
    master.s = 63;
    master.partitionIndex = 8;
    master.allPartitions[1] = entry(0x07, 83968, 163840);
    master.allPartitions[2] = entry(0x05, 247808, 2048 * 100);
    master.allPartitions[4] = entry(0x82, 2048, 16384);
    for (int i : {1, 4}) master.prop[i].selected = 1;
    bringUp(&t, 1, 2457600);
    ASSERT_EQ(computeRollingFactorVista(&master, &t), 0);
    EXPECT_EQ(t.prop[1].size, 80u);
    EXPECT_EQ(t.prop[4].size, 9u);   // its own 8 MiB behind the EBR's MiB

    // A FAT16 volume holds no more than 4194304 sectors: grown past them it
    // is held at 2047 MiB and the FAT32 beside it takes the rest; below
    // 65536 it is left its share.
    struct {
        const char* name;
        uint64_t fat16, targetSectors, wantFat16;
        bool big;
    } cases[] = {
        {"FAT16 grown past 4194304", 1228800, 16777216, 4194303 / 2048, true},
        // floor(1228800 x 2047 / 1024 / 2048) of a 2 GiB target's 2047 MiB.
        {"FAT16 grown below the limit", 1228800, 4194304, 1199, false},
        // floor(81920 x 511 / 1024 / 2048) of a 512 MiB target's 511 MiB.
        {"FAT16 shrunk below 65536", 81920, 1048576, 19, false},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        initDriveInfo(&master);
        master.s = 63;
        master.partitionIndex = 4;
        master.allPartitions[0] = entry(0x06, 2048, c.fat16);
        master.allPartitions[1] = entry(0x0C, 2048 + c.fat16, 2097152 - 2048 - c.fat16);
        for (int i : {0, 1}) master.prop[i].selected = master.prop[i].scalable = 1;
        master.prop[0].copyKind = kCopyFat16;
        master.prop[1].copyKind = kCopyFat32;
        bringUp(&t, 1, c.targetSectors);
        ASSERT_EQ(computeRollingFactorVista(&master, &t), 0);
        EXPECT_EQ(t.prop[0].size, c.wantFat16);
        EXPECT_EQ(master.prop[0].tooBig, c.big);
        EXPECT_EQ(master.prop[0].tooSmall, 0);
        EXPECT_LE(t.prop[0].size + t.prop[1].size, c.targetSectors / 2048 - 1);
        EXPECT_GE(t.prop[0].size + t.prop[1].size, c.targetSectors / 2048 - 3);
    }
}

TEST(Geometry, TranslationsOfEveryMode) {
    // The new cylinder count is c * h divided by the new heads, rounded down: 20000 * 16 / 255 =
    // 1254, with 240 heads 1333. Modes 4 and 5 take one and two cylinders off the first, 6 and 7
    // off the second; 2 and 3 stop at 1024. With 5000 cylinders, doubling 16 heads to 128 gives
    // 625, within 1024, so 255 heads are not needed. 1000 cylinders, 200 heads or mode 9 change
    // nothing.
    struct {
        uint8_t mode;
        uint64_t c;
        uint8_t h;
        uint64_t wantC;
        uint8_t wantH;
    } cases[] = {
        {0, 20000, 16, 1254, 255}, {0, 20000, 64, 5019, 255}, {1, 20000, 16, 1333, 240}, {0, 5000, 16, 625, 128},
        {1, 5000, 16, 625, 128},   {0, 1000, 16, 1000, 16},   {2, 20000, 16, 1024, 255}, {3, 20000, 16, 1024, 240},
        {4, 20000, 16, 1253, 255}, {5, 20000, 16, 1252, 255}, {6, 20000, 16, 1332, 240}, {7, 20000, 16, 1331, 240},
        {9, 20000, 16, 20000, 16}, {0, 3000, 200, 3000, 200},
        // 3 TiB: the table reaches 2^32 - 1 sectors only.
        {0, 6442450944ull / (255 * 63), 255, 0xFFFFFFFFull / (255 * 63), 255},
    };
    for (auto c : cases) {
        DriveInfo t{};
        t.c = c.c;
        t.h = c.h;
        t.s = 63;
        translateTargetGeometry(&t, c.mode);
        EXPECT_EQ(t.c, c.wantC) << "mode " << int(c.mode) << " from " << c.c << "/" << int(c.h);
        EXPECT_EQ(t.h, c.wantH) << "mode " << int(c.mode) << " from " << c.c << "/" << int(c.h);
        EXPECT_EQ(t.s, 63);
    }
}

TEST(Geometry, CylinderSectorWords) {
    DriveInfo t{};
    t.h = 255;
    t.s = 63;
    t.totalSectors = 2000 * kCyl;
    // The high byte holds the low eight bits of the cylinder; the low byte holds the sector in
    // bits 0 to 5 and cylinder bits 8 and 9 above it. Cylinder 5, sector 63 therefore gives 0x05
    // and 0x3F.
    EXPECT_EQ(makeCylSector(0, 1, &t, kChsWrap), 0x0001);
    EXPECT_EQ(makeCylSector(5, 63, &t, kChsWrap), 0x053F);
    EXPECT_EQ(makeCylSector(0x3FF, 63, &t, kChsWrap), 0xFFFF);
    // Ten bits reach cylinder 1023. Clamping turns 1500 into 1023, giving 0xFF and 0xC0 | 1.
    // Wrapping keeps 1500 - 1024 = 476, or 0x1DC, giving 0xDC41.
    EXPECT_EQ(makeCylSector(1500, 1, &t, kChsClamp), 0xFFC1);
    EXPECT_EQ(makeCylSector(1500, 1, &t, kChsWrap), (((1500 % 1024) & 0xFF) << 8) | ((((1500 % 1024) >> 8) & 3) << 6) | 1);
    t.totalSectors = 100 * kCyl;   // beyond the drive's cylinders: its last one
    // The drive has cylinders 0 to 99, so 500 becomes 99 before any wrapping; wrapping alone would
    // leave 500 as it is.
    EXPECT_EQ(makeCylSector(500, 1, &t, kChsWrap), (99 << 8) | 1);
}

// ------------------------------------------------------- target tables

TEST_F(TableTest, CylinderTargetOfPrimaryAndTwoLogicals) {
    const uint64_t mSize = 100 * kCyl, tSize = 300 * kCyl;
    disk(0, mSize);
    disk(1, tSize);
    // The extended partition starts at cylinder 20, and the link of 30 cylinders counts from
    // there, which puts the second EBR at cylinder 50.
    putTable(0, 0, {entry(0x0B, 63, 20 * kCyl - 63, 0x80), entry(0x05, 20 * kCyl, 80 * kCyl)});
    putTable(0, 20 * kCyl, {entry(0x0B, 63, 30 * kCyl - 63), entry(0x05, 30 * kCyl, 50 * kCyl)});
    putTable(0, 50 * kCyl, {entry(0x06, 63, 50 * kCyl - 63)});
    ASSERT_EQ(buildOne(mSize, tSize), 0);
    // Row 0 of the plan names master entries and row 1 the target entries they go to, both counted
    // from 1 so that 0 can end the list. Entries 0, 4 and 8 thus appear as 1, 5 and 9.
    const uint8_t pairs[2][3] = {{1, 5, 9}, {1, 5, 9}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(master.partMapping[0][k], pairs[0][k]);
        EXPECT_EQ(master.partMapping[1][k], pairs[1][k]);
    }
    EXPECT_EQ(master.partMapping[0][3], 0);

    const DriveInfo& t = tgtDriveArray.tgtDrives[0];
    // Target sizes are whole cylinders including the track in front of each partition. The primary
    // fills cylinders 0 to c0 - 1 from sector 63 on, and the extended partition follows without a
    // gap.
    uint64_t c0 = t.prop[0].size, c4 = t.prop[4].size;
    EXPECT_EQ(t.allPartitions[0].startLBA, 63u);
    EXPECT_EQ(t.allPartitions[0].active, 0x80);
    EXPECT_EQ(t.allPartitions[1].startLBA, c0 * kCyl);
    EXPECT_EQ(t.allPartitions[1].startLBA + t.allPartitions[1].sizeLBA, 300 * kCyl);
    // The link counts from the extended start, so it is c4 cylinders and not c0 + c4; the absolute
    // place of that EBR is read below.
    EXPECT_EQ(t.allPartitions[5].startLBA, c4 * kCyl);
    EXPECT_EQ(t.allPartitions[4].sizeLBA, c4 * kCyl - 63);
    // Together the three sizes use the target's 300 cylinders exactly, with nothing lost to
    // rounding.
    EXPECT_EQ(c0 + c4 + t.prop[8].size, 300u);

    // The EBRs lie at the extended start and behind the first logical one,
    // and the target reads back with the same partitions.
    uint8_t s[512];
    getSector(1, c0 * kCyl, s);
    EXPECT_TRUE(hasTableSignature(s));
    getSector(1, (c0 + c4) * kCyl, s);
    EXPECT_TRUE(hasTableSignature(s));
    DriveInfo back = readBack(1, tSize);
    EXPECT_EQ(back.partitionIndex, 12);
    for (int i : {0, 4, 8}) {
        EXPECT_EQ(back.allPartitions[i].startLBA, t.allPartitions[i].startLBA);
        EXPECT_EQ(back.allPartitions[i].sizeLBA, t.allPartitions[i].sizeLBA);
        EXPECT_EQ(back.allPartitions[i].type, i == 8 ? 0x06 : 0x0B);   // at most 1024 cylinders: 0x0B
    }
    // The master's boot code went along; the master was not written.
    uint8_t m0[512], t0[512];
    getSector(0, 0, m0);
    getSector(1, 0, t0);
    EXPECT_EQ(std::memcmp(m0, t0, 446), 0);
}

TEST_F(TableTest, SlotsOfPrimariesExtendedAndSelectiveCopies) {
    const uint64_t size = 200 * kCyl;
    disk(0, size);
    disk(1, size);
    // The extended entry is in slot 2 behind two primaries and has to stay in that slot on the
    // target. The logical partitions then follow as the third and fourth pair of the plan.
    putTable(0, 0, {entry(0x0C, 63, 20 * kCyl - 63), entry(0x07, 20 * kCyl, 20 * kCyl), entry(0x0F, 40 * kCyl, 160 * kCyl)});
    putTable(0, 40 * kCyl, {entry(0x83, 63, 30 * kCyl - 63), entry(0x05, 30 * kCyl, 50 * kCyl)});
    putTable(0, 70 * kCyl, {entry(0x0B, 63, 50 * kCyl - 63)});
    ASSERT_EQ(buildOne(size, size), 0);
    DriveInfo& t = tgtDriveArray.tgtDrives[0];
    EXPECT_TRUE(isExtendedType(t.allPartitions[2].type));
    EXPECT_EQ(t.allPartitions[4].type, 0x83);
    EXPECT_EQ(t.allPartitions[8].type, 0x0B);
    EXPECT_EQ(master.partMapping[1][2], 5);
    EXPECT_EQ(master.partMapping[1][3], 9);

    // Selective copy of the logical partition at 8 alone: an active
    // primary in slot 0, no extended entry.
    for (auto& p : master.prop) p.selected = 0;
    // All flags were cleared, so the selection and its count have to be set together again. The
    // logical partition at entry 8 becomes target entry 0: its pair in the plan is 9 and 1, and
    // the plan ends there.
    master.prop[8].selected = 1;
    RixSet.CloneMode = cmSELECTIVE;
    RixSet.selectedCount = 1;
    ptest::sparseImage(host(1), size * 512);
    bringUp(&t, 1, size);
    ASSERT_EQ(processPartitionsAllTgts(&master, &tgtDriveArray, &RixSet), 0);
    EXPECT_EQ(master.partMapping[0][0], 9);
    EXPECT_EQ(master.partMapping[1][0], 1);
    EXPECT_EQ(master.partMapping[0][1], 0);
    EXPECT_EQ(t.allPartitions[0].active, 0x80);
    EXPECT_EQ(t.allPartitions[0].startLBA, 63u);
    for (int k = 1; k < 4; ++k) EXPECT_EQ(t.allPartitions[k].type, 0) << k;
    // Four entries mean that the walk found an MBR and no chain.
    EXPECT_EQ(readBack(1, size).partitionIndex, 4);
}

TEST_F(TableTest, DiagnosticPartitionIsPlacedFirstAndKeepsItsSize) {
    const uint64_t size = 200 * kCyl;
    disk(0, size);
    disk(1, 2 * size);
    // Slot order and disk order differ: the diagnostic partition is in slot 1 but starts at sector
    // 63, before the one in slot 0. It ends 100 sectors short of cylinder 20, which shows the
    // rounding on the target.
    putTable(0, 0, {entry(0x0B, 20 * kCyl, 180 * kCyl, 0x80), entry(0x12, 63, 20 * kCyl - 63 - 100)});
    ASSERT_EQ(buildOne(size, 2 * size), 0);
    DriveInfo& t = tgtDriveArray.tgtDrives[0];
    EXPECT_EQ(master.partMapping[0][0], 2);   // the diagnostic partition first, in its own slot
    EXPECT_EQ(master.partMapping[1][0], 2);
    EXPECT_EQ(t.allPartitions[1].startLBA, 63u);
    // The size goes up to the cylinder boundary, 100 sectors more than on the master, but does not
    // grow with the doubled target. The FAT32 partition takes everything from cylinder 20 to the
    // end.
    EXPECT_EQ(t.allPartitions[1].sizeLBA, 20 * kCyl - 63);
    EXPECT_EQ(t.allPartitions[0].startLBA, 20 * kCyl);
    EXPECT_EQ(t.allPartitions[0].active, 0x80);
    EXPECT_EQ(t.allPartitions[0].startLBA + t.allPartitions[0].sizeLBA, t.c * kCyl);
}

TEST_F(TableTest, Fat32TypesOnLargerTargets) {
    const uint64_t mSize = 1000 * kCyl, tSize = 2000 * kCyl;
    disk(0, mSize);
    disk(1, tSize);
    putTable(0, 0, {entry(0x0B, 63, 100 * kCyl - 63), entry(0x05, 100 * kCyl, 900 * kCyl)});
    putTable(0, 100 * kCyl, {entry(0x0C, 63, 900 * kCyl - 63)});
    ASSERT_EQ(buildOne(mSize, tSize), 0);
    DriveInfo& t = tgtDriveArray.tgtDrives[0];
    // The master's type was 0x0B. The target partition reaches beyond cylinder 1024, and for the
    // same reason the extended entry goes from 0x05 to 0x0F.
    EXPECT_EQ(t.allPartitions[0].type, 0x0C);   // a primary on more than 1024 cylinders
    EXPECT_EQ(t.allPartitions[4].type, 0x0C);   // a logical one keeps the master's type
    EXPECT_EQ(t.allPartitions[1].type, 0x0F);
}

TEST_F(TableTest, MibTargetOfALogicalPartition) {
    const uint64_t size = 1024 * 2048;   // 1 GiB
    disk(0, size);
    disk(1, size);
    // The first partition starts at sector 2048 and not 63, and the target below is laid out in
    // whole MiB to match. The EBRs lie at 102 MiB and 202 MiB, each with its partition one MiB
    // behind it.
    putTable(0, 0, {entry(0x0C, 2048, 100 * 2048), entry(0x05, 102 * 2048, size - 102 * 2048)});
    putTable(0, 102 * 2048, {entry(0x07, 2048, 99 * 2048), entry(0x05, 100 * 2048, 200 * 2048)});
    putTable(0, 202 * 2048, {entry(0x83, 2048, 199 * 2048)});
    ASSERT_EQ(buildOne(size, size), 0);
    DriveInfo& t = tgtDriveArray.tgtDrives[0];
    EXPECT_EQ(t.allPartitions[0].startLBA, 2048u);
    // The size in MiB includes the one in front that holds the EBR. The partition is therefore
    // 2048 sectors shorter than mib4 * 2048, while the link to the next EBR uses the full amount.
    const uint64_t mib4 = t.prop[4].size;
    EXPECT_EQ(t.allPartitions[4].startLBA, 2048u);
    EXPECT_EQ(t.allPartitions[4].sizeLBA, mib4 * 2048 - 2048);
    EXPECT_EQ(t.allPartitions[5].startLBA, mib4 * 2048);
    uint8_t s[512];
    getSector(1, t.allPartitions[1].startLBA + mib4 * 2048, s);
    EXPECT_TRUE(hasTableSignature(s));
    EXPECT_EQ(readBack(1, size).partitionIndex, 12);
}

TEST_F(TableTest, FailuresOfTheBuild) {
    const uint64_t size = 100 * kCyl;
    disk(0, size);
    putTable(0, 0, {entry(0x0B, 63, 20 * kCyl - 63), entry(0x05, 20 * kCyl, 80 * kCyl)});
    // Each size is a track short of 10 cylinders, so every EBR with its partition fills 10 whole
    // cylinders and the EBRs lie at cylinders 20 and 30.
    putChain(0, 20 * kCyl, {10 * kCyl - 63, 10 * kCyl - 63});
    bringUp(&master, 0, size);
    ASSERT_EQ(analyzePartitions(&master), 0);
    selectAll(&master);

    // A target that cannot be written: 33 and nothing more written.
    disk(1, size, O_RDONLY);
    bringUp(&tgtDriveArray.tgtDrives[0], 1, size);
    tgtDriveArray.tgtMask = 1;
    tgtDriveArray.maxTgts = 2;
    EXPECT_EQ(processPartitionsAllTgts(&master, &tgtDriveArray, &RixSet), kErrTablesNotWritten);
    EXPECT_TRUE(ptest::sfdiskDump(host(1)).empty());
    EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, kErrTablesNotWritten);
    // The failed target is taken out of the mask, so later steps that go by the mask pass it over.
    EXPECT_EQ(tgtDriveArray.tgtMask, 0);

    // Target 1 is too small for the selection, target 2 can be built: the
    // small one leaves the operation untouched with its code, the other
    // gets its table and the master the plan.
    plat::close(vnode[1].fd);
    disk(1, 10);
    disk(2, size);
    for (int k : {1, 2}) bringUp(&tgtDriveArray.tgtDrives[k - 1], k, k == 1 ? 10 : size);
    // Bits 0 and 1 bring in both targets again, as the failure above had cleared the first one.
    tgtDriveArray.tgtMask = 3;
    droppedTargets = 0;
    // The plan is emptied so that the entry checked below must come from this run and not from the
    // failed one.
    std::memset(master.partMapping, 0, sizeof master.partMapping);
    EXPECT_EQ(processPartitionsAllTgts(&master, &tgtDriveArray, &RixSet), 0);
    EXPECT_EQ(readBack(2, size).partitionIndex, 12);
    EXPECT_EQ(master.partMapping[0][0], 1);
    // Only bit 1, target 2, is left. Losing one target does not fail the operation as long as
    // another can be built.
    EXPECT_EQ(tgtDriveArray.tgtMask, 2);
    EXPECT_EQ(droppedTargets, 1);
    EXPECT_EQ(tgtDriveArray.tgtDrives[0].errorCode, kErrDataDoesNotFit);
    uint8_t s[512];
    getSector(1, 0, s);
    EXPECT_FALSE(hasTableSignature(s));

    // Neither fits: the operation ends with the code, nothing written.
    disk(2, 10);
    bringUp(&tgtDriveArray.tgtDrives[1], 2, 10);
    // The mask is set for both once more. Target 1 still has its record of 10 sectors from above,
    // so neither has room.
    tgtDriveArray.tgtMask = 3;
    EXPECT_EQ(processPartitionsAllTgts(&master, &tgtDriveArray, &RixSet), kErrDataDoesNotFit);
    getSector(2, 0, s);
    EXPECT_FALSE(hasTableSignature(s));
}

TEST_F(TableTest, MoreSelectedPartitionsThanTheCopyPlanHolds) {
    const uint64_t size = 4000000;
    disk(0, size);
    disk(1, size);
    putTable(0, 0, {entry(0x0B, 63, 1000), entry(0x0B, 2000, 1000), entry(0x0B, 4000, 1000), entry(0x05, 10000, 1000000)});
    // 22 EBRs give 4 + 88 = 92 entries, within the list's 96, so the walk succeeds and the refusal
    // comes from the build. Room is not the reason: 25 partitions of 1000 sectors would fit easily
    // on 4,000,000 sectors.
    putChain(0, 10000, std::vector<uint64_t>(22, 1000));
    EXPECT_EQ(buildOne(size, size), kErrDataDoesNotFit);
    // 3 primaries and 22 logical partitions were selected, and the refusal leaves that count as it
    // was.
    EXPECT_EQ(RixSet.selectedCount, 25);
}

}  // namespace
}  // namespace quendral

namespace quendral {
namespace {

// ------------------------------------------------- Master Manager tables

// One master FAT32 partition (1,000,000 sectors of data) added to or put
// in place of a partition of target 1, judged by sfdisk and by the
// target's tables read back.
class MasterManagerTables : public TableTest {
protected:
    void SetUp() override {
        TableTest::SetUp();
        disk(0, 200 * kCyl);
        putTable(0, 0, {entry(0x0B, 63, 150 * kCyl - 63, 0x80), entry(0x06, 150 * kCyl, 50 * kCyl)});
        bringUp(&master, 0, 200 * kCyl);
        ASSERT_EQ(analyzePartitions(&master), 0);
        // Data sizes and copy kinds are set after the walk, because the walk fills the properties.
        // In this mode the new partition is sized by the data it must hold, not by the size of the
        // master's partition.
        master.prop[0].data = 1000000;
        master.prop[0].copyKind = kCopyFat32;
        master.prop[1].data = 30000;
        RixSet.CloneMode = cmMASTERMANAGER;
    }
    // Reads target 1 as the destination list does and runs the build with
    // the chosen master entry and target entry (-1: the next free one).
    int32_t run(uint64_t tSize, int mslot = 0, int tslot = -1) {
        DriveInfo& t = tgtDriveArray.tgtDrives[0];
        bringUp(&t, 1, tSize);
        // A target without a valid table counts as having no entries, so the addition goes to
        // entry 0.
        if (analyzePartitions(&t) != 0) t.partitionIndex = 0;
        std::memset(master.partMapping, 0, sizeof master.partMapping);
        master.partMapping[0][0] = static_cast<uint8_t>(mslot + 1);
        // The next free entry is the one behind the groups already read. With just an MBR that is
        // entry 4, written as 5: the first logical partition. A target with two logical partitions
        // has 12 entries and gets 13.
        master.partMapping[1][0] = static_cast<uint8_t>((tslot < 0 ? t.partitionIndex : tslot) + 1);
        tgtDriveArray.tgtMask = 1;
        tgtDriveArray.maxTgts = 1;
        return processPartitionsAllTgts(&master, &tgtDriveArray, &RixSet);
    }
    // Target 1 made anew: a FAT16 primary and an extended partition of 400
    // cylinders holding two logicals, room behind them.
    void primariesAndTwoLogicals(uint64_t tSize) {
        // Called once per case, so the descriptor of the previous image is given back before
        // disk() overwrites it.
        if (vnode[1].fd >= 0) plat::close(vnode[1].fd);
        disk(1, tSize);
        // The extended partition covers cylinders 100 to 500 and the logical ones end at 300,
        // leaving 200 cylinders inside it for an addition.
        putTable(1, 0, {entry(0x06, 63, 100 * kCyl - 63), entry(0x05, 100 * kCyl, 400 * kCyl)});
        putTable(1, 100 * kCyl, {entry(0x07, 63, 100 * kCyl - 63), entry(0x05, 100 * kCyl, 100 * kCyl)});
        putTable(1, 200 * kCyl, {entry(0x83, 63, 100 * kCyl - 63)});
    }
    // Every table sector of the target: the MBR and the EBRs sfdisk finds.
    std::vector<std::string> tables(uint64_t tSize) {
        std::vector<std::string> out;
        DriveInfo d;
        bringUp(&d, 1, tSize);
        uint8_t s[512];
        getSector(1, 0, s);
        out.emplace_back(reinterpret_cast<char*>(s), 512);
        // If the walk fails, as on a blank target, the MBR alone is returned; it can still be
        // compared.
        if (analyzePartitions(&d) != 0) return out;
        for (int k = 4; k < d.partitionIndex; k += 4) {
            // Base plus d.s is the partition's absolute start, and taking off its start relative
            // to the EBR leaves the EBR. For an EBR at 10000 with its partition 63 behind: 10000 +
            // 63 - 63.
            getSector(1, getBaseLBAaddr(&d, k) + d.s - d.allPartitions[k].startLBA, s);
            out.emplace_back(reinterpret_cast<char*>(s), 512);
        }
        return out;
    }
};

using ptest::SfPart;

// Number and boot flag are left out on purpose; callers that care about them compare them
// separately.
bool samePart(const SfPart& a, const SfPart& b) { return a.start == b.start && a.size == b.size && a.type == b.type; }

TEST_F(MasterManagerTables, AdditionsBehindEveryKindOfTargetLayout) {
    if (!ptest::haveTool("sfdisk")) GTEST_SKIP() << "sfdisk missing (scripts/setup installs fdisk)";
    const uint64_t need = 1100000, needCyl = 69;   // ceil(1100000 / 16065)
    struct Case {
        const char* name;
        uint64_t cyls;                                  // target size
        std::vector<std::vector<PartitionEntry>> make;  // MBR, then EBRs in chain order (links included)
        std::vector<uint64_t> ebrAt;                    // LBAs of the EBRs
        uint64_t newStart;                              // absolute start of the added partition (0: refused)
        unsigned extType;                               // type of the extended entry afterwards (0: none)
    } cases[] = {
        {"blank target: an active primary in slot 0", 300, {}, {}, 63, 0},
        {"one primary in slot 0: extended entry in slot 1 behind it", 300,
         {{entry(0x07, 63, 10 * kCyl - 63)}}, {}, 10 * kCyl + 63, 0x05},
        {"primaries with a gap, slot 1 not extended: extended in slot 2 behind both", 300,
         {{entry(0x07, 63, 10 * kCyl - 63), entry(0x83, 50 * kCyl, 10 * kCyl)}}, {}, 60 * kCyl + 63, 0x05},
        {"slot 0 empty, a primary in slot 2: extended in slot 0 behind it", 300,
         {{PartitionEntry{}, PartitionEntry{}, entry(0x06, 20 * kCyl, 20 * kCyl)}}, {}, 40 * kCyl + 63, 0x05},
        {"full MBR: refused", 300,
         {{entry(0x07, 63, 10 * kCyl - 63), entry(0x83, 10 * kCyl, 10 * kCyl), entry(0x06, 20 * kCyl, 10 * kCyl),
           entry(0x0B, 30 * kCyl, 10 * kCyl)}},
         {}, 0, 0},
        {"extended with two logicals: the third behind the second", 300,
         {{entry(0x07, 63, 10 * kCyl - 63), entry(0x05, 10 * kCyl, 290 * kCyl)},
          {entry(0x83, 63, 20 * kCyl - 63), entry(0x05, 20 * kCyl, 30 * kCyl)},
          {entry(0x0B, 63, 30 * kCyl - 63)}},
         {10 * kCyl, 30 * kCyl}, 60 * kCyl + 63, 0x05},
        {"extended ending before the disk: the addition stays inside it", 300,
         {{entry(0x07, 63, 10 * kCyl - 63), entry(0x05, 10 * kCyl, 60 * kCyl)},
          {entry(0x83, 63, 20 * kCyl - 63)}},
         {10 * kCyl}, 0, 0},
        {"no room behind the partitions: refused", 100,
         {{entry(0x07, 63, 40 * kCyl - 63)}}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t tSize = c.cyls * kCyl;
        if (vnode[1].fd >= 0) plat::close(vnode[1].fd);
        disk(1, tSize);
        if (!c.make.empty()) putTable(1, 0, c.make[0]);
        for (size_t e = 1; e < c.make.size(); ++e) putTable(1, c.ebrAt[e - 1], c.make[e]);
        uint8_t bootCode[512];
        getSector(1, 0, bootCode);
        std::memset(bootCode, 0x5A, 440);   // the target's own boot code
        putSector(1, 0, bootCode);
        const std::vector<SfPart> before = ptest::sfdiskDump(host(1));
        const std::vector<std::string> tablesBefore = tables(tSize);

        const int32_t rc = run(tSize);
        const std::vector<SfPart> after = ptest::sfdiskDump(host(1));
        if (c.newStart == 0) {
            EXPECT_EQ(rc, kErrDataDoesNotFit);
            EXPECT_EQ(tables(tSize), tablesBefore) << "nothing of a refused addition is written";
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(ptest::sfdiskVerify(host(1)), "");
        // Every partition the target had is still there, unchanged; the
        // new one is where it was expected, of the size the data needs.
        for (const SfPart& b : before) {
            bool kept = false;
            for (const SfPart& a : after) kept |= a.number == b.number && (samePart(a, b) || (b.extended() && a.extended()));
            EXPECT_TRUE(kept) << "partition " << b.number;
        }
        const SfPart* added = nullptr;
        for (const SfPart& a : after) {
            bool old = false;
            for (const SfPart& b : before) old |= samePart(a, b) || (a.extended() && b.extended());
            if (!old && !a.extended()) {
                EXPECT_EQ(added, nullptr) << "one partition added";
                added = &a;
            }
        }
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->start, c.newStart);
        EXPECT_EQ(added->type, 0x0Bu);
        EXPECT_GE(added->size, need);
        EXPECT_EQ(added->start + added->size, (c.newStart / kCyl + needCyl) * kCyl);
        EXPECT_LE(added->end(), tSize);
        const bool primary = c.extType == 0;
        EXPECT_EQ(added->number, primary ? 1 : 5 + static_cast<int>(c.ebrAt.size()));
        EXPECT_EQ(added->boot, primary);
        unsigned extType = 0;
        for (const SfPart& a : after)
            if (a.extended()) extType = a.type;
        EXPECT_EQ(extType, c.extType);
        // The target's MBR keeps its boot code when it only gains an
        // extended entry; a blank target gets the master's.
        uint8_t mbr[512], mmbr[512];
        getSector(1, 0, mbr);
        getSector(0, 0, mmbr);
        EXPECT_EQ(std::memcmp(mbr, primary ? mmbr : bootCode, 440), 0);
        // The copy plan names the new entry; the target reads it back there.
        const DriveInfo back = readBack(1, tSize);
        const int tslot = master.partMapping[1][0] - 1;
        EXPECT_EQ(back.allPartitions[tslot].type, 0x0B);
        EXPECT_EQ(getBaseLBAaddr(&back, tslot) + back.s, c.newStart);
    }
}

TEST_F(MasterManagerTables, AdditionNearThe32BitLimit) {
    if (!ptest::haveTool("sfdisk")) GTEST_SKIP() << "sfdisk missing (scripts/setup installs fdisk)";
    // A 2.5 TiB target whose one partition ends a few cylinders below the
    // limit of the table's 32-bit fields. 30000 data sectors ask for
    // floor(72088 / 16065) + 1 = 5 cylinders and need 2.
    const uint64_t tSize = 5ull << 31;
    const uint64_t limitCyl = 0xFFFFFFFFull / kCyl;
    struct Case {
        uint64_t freeCyls, data;
        uint64_t cyls;   // of the new partition, 0 refused
    } cases[] = {
        {60, 1000000, 0},   // 69 cylinders do not fit below the limit
        {60, 30000, 5},
        {3, 30000, 3},      // less than asked, enough for the data
        {1, 30000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freeCyls);
        if (vnode[1].fd >= 0) plat::close(vnode[1].fd);
        disk(1, tSize);
        putTable(1, 0, {entry(0x07, 63, (limitCyl - c.freeCyls) * kCyl - 63)});
        master.prop[0].data = c.data;
        const int32_t rc = run(tSize);
        if (c.cyls == 0) {
            EXPECT_EQ(rc, kErrDataDoesNotFit);
            EXPECT_EQ(readBack(1, tSize).partitionIndex, 4);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(ptest::sfdiskVerify(host(1)), "");
        const DriveInfo back = readBack(1, tSize);
        ASSERT_EQ(back.partitionIndex, 8);
        const PartitionEntry& ext = back.allPartitions[1];
        EXPECT_EQ(ext.type, 0x0F);
        EXPECT_EQ(ext.startLBA, (limitCyl - c.freeCyls) * kCyl);
        EXPECT_LE(ext.startLBA + ext.sizeLBA, 0xFFFFFFFFull);
        EXPECT_EQ(back.allPartitions[4].sizeLBA, c.cyls * kCyl - 63);
    }
}

TEST_F(MasterManagerTables, ReplacementChangesOnlyTheType) {
    if (!ptest::haveTool("sfdisk")) GTEST_SKIP() << "sfdisk missing (scripts/setup installs fdisk)";
    // Target entries are list places: 0 the first primary, 1 the extended entry, 2 an empty slot,
    // 4 the first logical partition and 5 the link beside it. The last two of these cases must be
    // refused like the extended entry, as overwriting a link would cut off the partitions behind
    // it.
    struct Case {
        const char* name;
        uint64_t cyls;
        int mslot, tslot;
        uint8_t copyKind;   // of the master partition
        int32_t rc;
        uint8_t type;       // of the target entry afterwards
    } cases[] = {
        {"FAT32 onto a FAT16 primary beyond 1024 cylinders", 1200, 0, 0, kCopyFat32, 0, 0x0C},
        {"FAT16 to be converted, onto a logical partition", 1000, 1, 4, kCopyFat16To32, 0, 0x0B},
        {"FAT16 as it is, onto a logical partition", 1000, 1, 4, kCopyFat16, 0, 0x06},
        {"onto the extended entry: refused", 1000, 0, 1, kCopyFat32, kErrTablesNotWritten, 0x05},
        {"onto an empty MBR slot: refused", 1000, 0, 2, kCopyFat32, kErrTablesNotWritten, 0},
        {"onto the EBR's link: refused", 1000, 0, 5, kCopyFat32, kErrTablesNotWritten, 0x05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t tSize = c.cyls * kCyl;
        primariesAndTwoLogicals(tSize);
        // The dumps and the raw tables are taken before the run and cover different things: the
        // dump names partitions as sfdisk sees them, the raw sectors also show changes in bytes
        // that it does not report.
        const std::vector<SfPart> before = ptest::sfdiskDump(host(1));
        const std::vector<std::string> tablesBefore = tables(tSize);
        master.prop[c.mslot].copyKind = c.copyKind;
        EXPECT_EQ(run(tSize, c.mslot, c.tslot), c.rc);
        const std::vector<SfPart> after = ptest::sfdiskDump(host(1));
        const std::vector<std::string> tablesAfter = tables(tSize);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(ptest::sfdiskVerify(host(1)), "");
        // Start and size of every entry stay; only the chosen entry's type
        // changes, and only the table holding it is written.
        const int changedNumber = c.tslot < 4 ? c.tslot + 1 : 5 + (c.tslot - 4) / 4;
        // Partitions are matched by position in the dump. The number of the changed one is its
        // slot plus one for a primary, and 5 plus its place in the chain for a logical one, so
        // entry 4 is number 5.
        for (size_t k = 0; k < after.size(); ++k) {
            EXPECT_EQ(after[k].start, before[k].start);
            EXPECT_EQ(after[k].size, before[k].size);
            if (c.rc == 0 && after[k].number == changedNumber)
                EXPECT_EQ(after[k].type, c.type);
            else
                EXPECT_EQ(after[k].type, before[k].type) << after[k].number;
        }
        ASSERT_EQ(tablesAfter.size(), tablesBefore.size());
        // Four entries make one table, so entry 0 is in the MBR, table 0, and entry 4 in the first
        // EBR, table 1. The other tables must be the same byte for byte.
        const size_t written = c.tslot / 4;
        for (size_t g = 0; g < tablesAfter.size(); ++g) {
            if (c.rc != 0 || g != written) {
                EXPECT_EQ(tablesAfter[g], tablesBefore[g]) << "table " << g;
            }
        }
        // The copy kind set for this case is put back, since the master's record is shared by all
        // cases of the loop.
        master.prop[c.mslot].copyKind = c.mslot == 0 ? kCopyFat32 : kCopyFat16;
    }
}

}  // namespace
}  // namespace quendral

namespace quendral {
namespace {

// A copy refused after its tables were written gives the target its own
// tables back: a replacement (the MBR rewritten) and an addition behind
// the logicals (a new EBR and the link to it).
TEST_F(MasterManagerTables, UndoGivesTheTargetItsTablesBack) {
    if (!ptest::haveTool("sfdisk")) GTEST_SKIP() << "sfdisk missing (scripts/setup installs fdisk)";
    struct Case {
        const char* name;
        int tslot;   // -1: an addition
    } cases[] = {{"replacement of the first primary", 0}, {"addition behind the logicals", -1}};
    const uint64_t tSize = 1000 * kCyl;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh target for each case keeps the second from starting on what the first wrote and
        // undid.
        primariesAndTwoLogicals(tSize);
        const std::vector<SfPart> before = ptest::sfdiskDump(host(1));
        const std::vector<std::string> tablesBefore = tables(tSize);
        ASSERT_EQ(run(tSize, 0, c.tslot), 0);
        // Without this check a run that wrote nothing would pass the comparison after the undo.
        EXPECT_NE(tables(tSize), tablesBefore) << "the change wrote nothing";
        // The undo takes no arguments and works from what the run before it kept, so it has to
        // follow that run directly.
        EXPECT_EQ(undoMMGRPartitions(), 0);
        // tables() finds the EBRs by their links. For the addition, equal lists therefore mean
        // that the second EBR no longer links to the new one at cylinder 300.
        EXPECT_EQ(tables(tSize), tablesBefore);
        const std::vector<SfPart> after = ptest::sfdiskDump(host(1));
        ASSERT_EQ(after.size(), before.size());
        for (size_t k = 0; k < after.size(); ++k) EXPECT_TRUE(samePart(after[k], before[k])) << after[k].number;
        // A second undo has nothing left to give back.
        EXPECT_EQ(undoMMGRPartitions(), 0);
        EXPECT_EQ(tables(tSize), tablesBefore);
    }
}

}  // namespace
}  // namespace quendral
