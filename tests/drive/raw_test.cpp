// Raw transfers and the sector interface on image files, and the sg_dd
// command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "discovery/devnodes.h"
#include "drive/raw.h"
#include "drive/sector.h"
#include "base/errors.h"
#include "base/records.h"
#include "support/image_unit.h"

namespace quendral {
namespace {

using test::ImageUnit;
using virt::IoFault;
using virt::IoOp;
// Checks raw sector transfers, the sg_dd command lines and the sector size arithmetic, with image
// files standing in for drives. An ImageUnit supplies the drives, their original contents to
// compare with, injected I/O faults and a trace of the I/O. Its contents() shows what a write left
// behind. Results are also judged by the shared tables vnode and sectorSize and the records master
// and tgtDriveArray, so tests set the entries they depend on. This constant is the 512-byte unit
// in which offsets and buffer sizes are written below, apart from the tests that use other block
// sizes.
constexpr uint64_t S = 512;

TEST(RawTransfers, CountUsesItsLow16BitsAndLbaIsNotTruncated) {
    ImageUnit u;
    u.addDrive(0, 70000);
    // One sector more than the largest count, filled with 0xEE so that untouched bytes can be
    // recognised.
    std::vector<uint8_t> buf(65535 * S + S, 0xEE);
    // 65536 has its low 16 bits clear, so this is a request for nothing: it succeeds and leaves
    // the buffer alone. A caller that wants that many sectors must split the request.
    EXPECT_EQ(readSectors(0, 0, 65536, buf.data()), kOk);
    EXPECT_TRUE(u.faults.trace(u.unitPath(0), IoOp::Read).empty());
    EXPECT_EQ(buf[0], 0xEE);

    EXPECT_EQ(readSectors(0, 1, 65535, buf.data()), kOk);
    EXPECT_EQ(ImageUnit::firstDifference(buf, 0, u.original(0), S, 65535 * S), "");

    u.faults.clear();
    u.faults.setTracing(true);
    EXPECT_EQ(readSectors(0, 1ull << 32, 1, buf.data()), kOk);   // past the image's end: nothing there
    auto t = u.faults.trace(u.unitPath(0), IoOp::Read);
    ASSERT_EQ(t.size(), 1u);
    // 2^32 sectors of 512 bytes start at byte 2^41. An LBA cut to 32 bits would read from offset 0
    // and still return success.
    EXPECT_EQ(t[0].offset, int64_t{1} << 41);
}

TEST(RawTransfers, ReadMeetingTheDrivesEndSucceedsAndLeavesNoStaleBytes) {
    ImageUnit u;
    u.addDrive(0, 10);
    std::vector<uint8_t> buf(4 * S, 0xEE);
    uint64_t got = 0;
    EXPECT_EQ(scsiRead10Counted(0, 0, 8, 4, buf.data(), &got), kOk);
    // The drive has 10 sectors, so a read of 4 from sector 8 gets 2. The return value is success
    // all the same; the byte count tells the caller that the read was short.
    EXPECT_EQ(got, 2 * S);
    EXPECT_EQ(ImageUnit::firstDifference(buf, 0, u.original(0), 8 * S, 2 * S), "");
    // The part past the end is zeroed, so the 0xEE filler must be gone.
    EXPECT_TRUE(std::all_of(buf.begin() + 2 * S, buf.end(), [](uint8_t b) { return b == 0; }));
}

TEST(RawTransfers, PartialTransfersAreCarriedOnAndFailuresReported) {
    // Describes one failing read at sector 3. With startingInside set, the fault spares the first
    // read, which begins at sector 1 and runs over it, and hits the follow-up that begins there.
    IoFault failAt3{"/dev/sda", IoOp::Read, 3 * S, 1, false, EIO, 1};
    failAt3.startingInside = true;
    IoFault failAtEvery3 = failAt3;
    failAtEvery3.times = -1;
    failAtEvery3.startingInside = false;   // the retries begin before it
    struct Case {
        const char* name;
        std::vector<IoFault> faults;
        bool write;
        int32_t result;
    };
    // Reads and writes are held to different rules. A read gets five tries, so four failures pass
    // and a fifth does not; a write that fails once is reported at once. A short transfer is no
    // failure in either direction as long as the rest can still be moved.
    const Case cases[] = {
        {"short read once", {{"/dev/sda", IoOp::Read, 3 * S + 7, 1, true, 0, 1}}, false, kOk},
        // The node gives nothing more from sector 3 on although the drive
        // has 16: data is missing, not the drive's end.
        {"read ends early", {{"/dev/sda", IoOp::Read, 3 * S, IoFault::kToEnd, true, 0, -1}}, false,
         kErrReadFailed},
        // A failed read is asked again, four more times.
        {"read fails once", {{"/dev/sda", IoOp::Read, 3 * S, 1, false, EIO, 1}}, false, kOk},
        {"read fails four times", {{"/dev/sda", IoOp::Read, 3 * S, 1, false, EIO, 4}}, false, kOk},
        {"read fails five times", {{"/dev/sda", IoOp::Read, 3 * S, 1, false, EIO, 5}}, false, kErrReadFailed},
        {"read fails every time", {{"/dev/sda", IoOp::Read, 3 * S, 1, false, EIO, -1}}, false, kErrReadFailed},
        {"short read, then the rest fails once", {{"/dev/sda", IoOp::Read, 3 * S, 1, true, 0, 1}, failAt3}, false,
         kOk},
        {"short read, then the rest fails every time", {{"/dev/sda", IoOp::Read, 3 * S, 1, true, 0, 1}, failAtEvery3},
         false, kErrReadFailed},
        {"short write once", {{"/dev/sda", IoOp::Write, 3 * S + 7, 1, true, 0, 1}}, true, kOk},
        {"write stops at a sector", {{"/dev/sda", IoOp::Write, 3 * S, IoFault::kToEnd, true, 0, -1}}, true,
         kErrWriteFailed},
        {"write fails", {{"/dev/sda", IoOp::Write, 3 * S, 1, false, ENOSPC, 1}}, true, kErrWriteFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh unit for each case, so that neither the fault counters nor written data carry
        // over.
        ImageUnit u;
        // Sixteen sectors keep the transfer of sectors 1 to 8 well inside the drive, so a short
        // read here cannot be excused as its end.
        u.addDrive(0, 16);
        for (const auto& f : c.faults) u.faults.add(f);
        std::vector<uint8_t> buf(8 * S, 0xEE);
        testing::internal::CaptureStdout();
        int32_t rc;
        if (c.write) {
            std::vector<uint8_t> data(8 * S, 0x5A);
            rc = writeSectors(0, 1, 8, data.data());
            testing::internal::GetCapturedStdout();
            if (rc == kOk) {
                auto now = u.contents(0);
                // Sectors 1 to 8 lie from byte S up to 9 * S.
                EXPECT_TRUE(std::all_of(now.begin() + S, now.begin() + 9 * S, [](uint8_t b) { return b == 0x5A; }));
            }
        } else {
            rc = readSectors(0, 1, 8, buf.data());
            testing::internal::GetCapturedStdout();
            if (rc == kOk) {
                EXPECT_EQ(ImageUnit::firstDifference(buf, 0, u.original(0), S, 8 * S), "");
            }
        }
        EXPECT_EQ(rc, c.result);
    }
}

TEST(RawTransfers, DriveWithoutAnOpenNodeGives128) {
    ImageUnit u;
    std::vector<uint8_t> buf(S);
    testing::internal::CaptureStdout();
    // No drive was added, so drive 2 has no open node; both directions must say so instead of
    // returning an untouched buffer as data.
    EXPECT_EQ(scsiRead10(0, 2, 0, 1, buf.data()), kErrSeekFailed);
    EXPECT_EQ(scsiWrite10(0, 2, 0, 1, buf.data()), kErrSeekFailed);
    // The variant that takes a descriptor gives the same error for -1.
    EXPECT_EQ(scsiWrite10Fd(-1, 0, 1, buf.data()), kErrSeekFailed);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("scsiRead10: lseek of drive 2 Failed\n"), std::string::npos);
    EXPECT_NE(out.find("scsiWrite10: lseek of drive 2 Failed\n"), std::string::npos);
    EXPECT_EQ(readSectors(4, 0, 1, buf.data()), kErrSeekFailed);   // no slot: no node touched
}

TEST(SgDd, CommandLinesAreExactlyTheOnesTheDriverRuns) {
    ImageUnit u;
    // The node name is written straight into the table, as the commands are caught by the handler
    // below and no such device is needed.
    std::snprintf(vnode[3].sgnode, sizeof vnode[3].sgnode, "/dev/sg3");
    std::vector<std::string> commands;
    std::mutex m;
    int status = 0;
    // Collects each command line and answers with the status the test has chosen.
    u.unit().addCommandHandler([&](const std::string& cmd, int& st, std::string&) {
        std::lock_guard<std::mutex> lock(m);
        commands.push_back(cmd);
        st = status;
        return true;
    });
    EXPECT_EQ(scsiRead10_bytes(0, 3, 10, 256, "/tervalon/ramdisk/scsi-buf-001", 4096), 0);
    EXPECT_EQ(scsiWrite_dd(0, 3, 7, 16, "/tervalon/ramdisk/scsi-buf-002", 520), 0);
    // Two calls make three commands: the read is preceded by an sg_inq on the node, the write is
    // not.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0], "sg_inq /dev/sg3 > /dev/null 2>&1");
    // The block address goes into skip for a read, where the drive is the input, and into seek for
    // a write, where it is the output. Swapping them would move along the transfer file instead of
    // the drive. The read also asks sg_dd for 5 retries.
    EXPECT_EQ(commands[1],
              "sg_dd if=/dev/sg3 of=/tervalon/ramdisk/scsi-buf-001 bs=4096 skip=10 count=256 retries=5 > /dev/null 2>&1");
    EXPECT_EQ(commands[2], "sg_dd if=/tervalon/ramdisk/scsi-buf-002 of=/dev/sg3 bs=520 seek=7 count=16 > /dev/null 2>&1");

    // An exit status of 1 in the form that wait and system use, 1 << 8. The functions hand it on
    // as it is, so callers should test for nonzero and not for 1.
    status = 256;
    testing::internal::CaptureStdout();
    EXPECT_EQ(scsiRead10_bytes(0, 3, 0, 1, "/tervalon/ramdisk/scsi-buf-001", 512), 256);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n\t***** sg_dd if=/dev/sg3 of=/tervalon/ramdisk/scsi-buf-001 bs=512 skip=0 count=1"),
              std::string::npos)
        << out;
    EXPECT_EQ(scsiWrite_dd(0, 3, 0, 1, "/tervalon/ramdisk/scsi-buf-001", 512), 256);

    // A node name that is no plain path never reaches the shell.
    commands.clear();
    status = 0;
    // Stands for an empty name, shell characters in two forms, and a name without a leading
    // directory. Each must fail before any command is issued, including the sg_inq.
    for (const char* bad : {"", "/dev/sg3;reboot", "/dev/$(x)", "sg3"}) {
        std::snprintf(vnode[3].sgnode, sizeof vnode[3].sgnode, "%s", bad);
        testing::internal::CaptureStdout();
        EXPECT_NE(scsiRead10_bytes(0, 3, 0, 1, "/tervalon/ramdisk/scsi-buf-001", 512), 0) << bad;
        EXPECT_NE(scsiWrite_dd(0, 3, 0, 1, "/tervalon/ramdisk/scsi-buf-001", 512), 0) << bad;
        testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(commands.empty());
    // The table is global, so the entry is emptied for the tests that follow.
    vnode[3].sgnode[0] = 0;
}

TEST(SgDd, RealSgDdMovesBlocksBetweenAnImageAndATransferFile) {
    ImageUnit u;
    u.addDrive(1, 64, 520, true);
    EXPECT_EQ(scsiRead10_bytes(0, 1, 5, 10, "/tervalon/ramdisk/scsi-buf-001", 520), 0);
    std::vector<uint8_t> file;
    {
        // The driver's absolute path is looked up below the unit's own root directory.
        FILE* f = std::fopen((u.unit().root() + "/tervalon/ramdisk/scsi-buf-001").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        file.resize(5200);
        // 10 blocks of 520 bytes make 5200.
        EXPECT_EQ(std::fread(file.data(), 1, file.size(), f), 5200u);
        std::fclose(f);
    }
    EXPECT_EQ(ImageUnit::firstDifference(file, 0, u.original(1), 5 * 520, 5200), "");
    EXPECT_EQ(scsiWrite_dd(0, 1, 40, 10, "/tervalon/ramdisk/scsi-buf-001", 520), 0);
    auto now = u.contents(1);
    // Blocks 5 to 14 were read out and written back at 40, so both places must now hold the same
    // bytes.
    EXPECT_EQ(ImageUnit::firstDifference(now, 40 * 520, u.original(1), 5 * 520, 5200), "");
    // Everything before block 40 has to be unchanged, which would catch a seek counted in the
    // wrong block size.
    EXPECT_EQ(ImageUnit::firstDifference(now, 0, u.original(1), 0, 40 * 520), "");
    // A missing node fails with sg_dd's own status.
    std::snprintf(vnode[1].sgnode, sizeof vnode[1].sgnode, "/dev/sg9");
    testing::internal::CaptureStdout();
    EXPECT_NE(scsiRead10_bytes(0, 1, 0, 1, "/tervalon/ramdisk/scsi-buf-001", 520), 0);
    testing::internal::GetCapturedStdout();
}

TEST(SectorSizes, CapacityTextsChunksAndRounding) {
    ImageUnit u;
    DriveInfo d{};
    d.number = 1;
    struct Text {
        uint64_t bytes;
        const char* text;
    };
    char text[32];
    // The unit changes above 1 GiB and not at it: exactly 1073741824 bytes print as 1024 MB, one
    // sector more as 1.0 GB.
    for (auto c : {Text{1073741824, "1024 MB"}, Text{1073741824 + 512, "1.0 GB"}, Text{500107862016, "465.8 GB"},
                   Text{0, "0 MB"}}) {
        setSectorSize(&d, 512);
        d.totalSectors = c.bytes / 512;
        formatDriveSize(&d, text);
        EXPECT_STREQ(text, c.text) << c.bytes;
    }
    DriveInfo other{};
    other.number = 2;
    struct Chunk {
        int a, b;
        uint64_t chunk;
    };
    // The chunk stays at or below 8 MiB and must be whole sectors of both drives. For 520 beside
    // 512 it is 8253440 bytes, which is 15872 sectors of 520 and 16120 of 512. Plain 8 MiB would
    // cut a 520-byte sector in two.
    for (auto c : {Chunk{512, 512, 8388608}, Chunk{520, 512, 8253440}, Chunk{520, 520, 8382400},
                   Chunk{4096, 512, 8388608}}) {
        setSectorSize(&d, c.a);
        setSectorSize(&other, c.b);
        EXPECT_EQ(getTransferChunk(&d, &other), c.chunk) << c.a << "/" << c.b;
    }
    setSectorSize(&d, 4096);
    setSectorSize(&other, 4096);
    uint64_t chunk = getTransferChunk(&d, &other);
    EXPECT_GT(chunk, 0u);
    EXPECT_EQ(chunk % 4096, 0u);

    setSectorSize(&d, 520);
    // Zero and exact multiples stay as they are; anything between goes up to the next sector.
    EXPECT_EQ(roundUpToSector(&d, 0), 0u);
    EXPECT_EQ(roundUpToSector(&d, 1), 520u);
    EXPECT_EQ(roundUpToSector(&d, 1040), 1040u);
}

TEST(SectorSizes, Only512ByteDrivesTakeTheDescriptorPath) {
    ImageUnit u;
    EXPECT_EQ(bothSectors512(), 1);
    DriveInfo d{};
    d.number = 3;
    setSectorSize(&d, 4096);
    // Drive 3 alone turns the answer to 0, although no set of targets was given. sectorsAll512,
    // tested below, takes the target array and looks at its members.
    EXPECT_EQ(bothSectors512(), 0);
    setSectorSize(&d, 512);
    EXPECT_EQ(bothSectors512(), 1);
}

// The copy's path and block come from the drives taking part: the master
// and the targets in the set. A bay outside it, or a target that left,
// has no say; the block is whole sectors of every drive taking part.
TEST(SectorSizes, PathAndBlockComeFromTheDrivesTakingPart) {
    struct Case {
        const char* name;
        int master;
        int sizes[3];    // targets 1 to 3
        uint8_t inSet;   // bits of the targets taking part
        int all512;
        uint64_t chunk;
    };
    // The chunk depends on the order of the drives as well as on their sizes: the same mix of 512
    // and 520 gives 8386560 or 8253440, and both divide by either size. In the second case the
    // mask 0x5 takes targets 1 and 3, so the 520 of target 2 does not count.
    const Case cases[] = {
        {"all 512", 512, {512, 512, 512}, 0x7, 1, 8388608},
        {"520 bay outside the set", 512, {512, 520, 512}, 0x5, 1, 8388608},
        {"520 beside 512 targets", 512, {512, 520, 512}, 0x7, 0, 8386560},
        {"520 first", 512, {520, 512, 0}, 0x3, 0, 8253440},
        {"520 master", 520, {512, 512, 0}, 0x3, 0, 8253440},
        {"4096 and 520", 512, {4096, 520, 0}, 0x3, 0, 8253440},
        {"all 4096", 4096, {4096, 0, 0}, 0x1, 0, 8388608},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageUnit u;
        master.number = 0;
        setSectorSize(&master, c.master);
        tgtDriveArray.tgtMask = c.inSet;
        for (int k = 0; k < 3; ++k) {
            tgtDriveArray.tgtDrives[k].number = k + 1;
            // A size of 0 marks a target the case does not use; it gets 512 so that it has a valid
            // entry.
            setSectorSize(&tgtDriveArray.tgtDrives[k], c.sizes[k] ? c.sizes[k] : 512);
        }
        EXPECT_EQ(sectorsAll512(&tgtDriveArray), c.all512);
        const uint64_t chunk = getStreamChunk(&master, &tgtDriveArray);
        EXPECT_EQ(chunk, c.chunk);
        // The divisibility checks hold the rule itself, while the exact value above pins the
        // present choice; a new way to pick the chunk may change that value but must still pass
        // these.
        EXPECT_EQ(chunk % static_cast<uint64_t>(c.master), 0u);
        for (int k = 0; k < 3; ++k) {
            // inTargetMask takes an index from 0, while sectorSize is indexed by drive number with
            // the master at 0, hence k + 1 on the next line.
            if (!inTargetMask(c.inSet, k)) continue;
            EXPECT_EQ(chunk % sectorSize[k + 1], 0u) << k + 1;
        }
    }
}

TEST(SectorSizes, SectorInterfaceCountsIn512ByteSectorsWhateverTheDriveReported) {
    ImageUnit u;
    u.addDrive(0, 64);
    // Had the size been used for addressing, sector 3 would start at byte 12288; the comparison
    // expects 1536.
    setSectorSize(&master, 4096);
    std::vector<uint8_t> buf(2 * S);
    EXPECT_EQ(readSectors(0, 3, 2, buf.data()), kOk);
    EXPECT_EQ(ImageUnit::firstDifference(buf, 0, u.original(0), 3 * S, 2 * S), "");
}

}  // namespace
}  // namespace quendral
