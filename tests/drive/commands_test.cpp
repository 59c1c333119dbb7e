// The SCSI commands, their status checks, parsers, mode pages and retry
// loops, against the virtual bays; malformed replies come from a bay told
// to answer with given bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "discovery/devnodes.h"
#include "drive/scsi.h"
#include "platform/platform.h"
#include "drive/scsi_fixture.h"
#include "base/debug.h"
#include "entry/entry.h"

namespace quendral::test {
namespace {

// Drives the SCSI layer from single commands up to its retry loops and checks both what the bay
// received and what the caller gets back. A builder such as scsiInquiry sends a command and
// returns its SRB, which a scsiProcess function then checks and parses. Most failures come back as
// 2, with the reason in gScsiDrvrLastError or in a detail word that these tests often preset to 1.
// Canned replies in the bay's settings stand until they are replaced. Pauses are measured with the
// fixture's elapsed().
class Commands : public ScsiUnit {};

// Mode parameter data: header with the given mode data length and block
// descriptor length, then the page bytes.
std::vector<uint8_t> modeData(uint8_t mdl, uint8_t bdl, std::vector<uint8_t> page) {
    // The lengths are written as given and not checked against the page, so a test can make the
    // header lie. An honest mode data length is the total minus one, as the byte does not count
    // itself: 4 + 4 + 20 bytes give 27.
    std::vector<uint8_t> v(4 + bdl, 0);
    v[0] = mdl;
    v[3] = bdl;
    v.insert(v.end(), page.begin(), page.end());
    return v;
}

TEST_F(Commands, BuildersSendTheSpecifiedCdbs) {
    virt::Bay* bay = addBay("0:size=1M");
    openNodes();
    scsiInquiry(0, 0, 0, 0);
    scsiInquiry(0, 0, 1, 0x80);
    scsiRequestSense(0, 0);
    scsiModeSense6(0, 0, 4, 3);
    scsiReadCapacity(0, 0);
    // READ CAPACITY(16)'s reply lies behind its 16 bytes of command.
    SRB* srb16 = scsiReadCapacity16(0, 0);
    uint64_t last = 0, length = 0;
    uint32_t detail = 1;
    ASSERT_NE(srb16, nullptr);
    EXPECT_EQ(scsiProcessReadCapacity16(srb16, &last, &length, &detail), 0);
    // 1 MiB in 512-byte blocks is 2048 blocks, so the last one is 2047.
    EXPECT_EQ(last, 2047u);
    EXPECT_EQ(length, 512u);
    scsiTestUnitReady(0, 0);
    scsiStartStop(0, 0, 1);
    scsiStartStop(0, 0, 0);
    using V = std::vector<uint8_t>;
    // The log is compared whole, so order and count matter as well as the bytes. 0xC4 is page
    // control 3 in the top two bits over page 4. READ CAPACITY(16) is opcode 0x9E with service
    // action 0x10 and asks for 32 bytes. The stop sets the immediate bit in byte 1; the start does
    // not.
    std::vector<V> want = {{0x12, 0, 0, 0, 0xFF, 0}, {0x12, 1, 0x80, 0, 0xFF, 0}, {0x03, 0, 0, 0, 0xFF, 0},
                           {0x1A, 0, 0xC4, 0, 0xFF, 0}, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                           {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, {0, 0, 0, 0, 0, 0},
                           {0x1B, 0, 0, 0, 1, 0}, {0x1B, 1, 0, 0, 0, 0}};
    EXPECT_EQ(bay->commands, want);
}

TEST_F(Commands, StatusCheckTable) {
    // A block passes only if both status bytes are clear. A target status of 2 raises the flag,
    // whether the adapter reported OK or an error. The unknown status 0x07 is treated like a
    // missing device.
    struct Case {
        uint8_t status, targetStatus;
        int32_t result;
        uint32_t error, flag, detail;
    } cases[] = {
        {ASPI_STATUS_OK, 0, 0, 0, 0, 0},   {ASPI_STATUS_OK, 2, 2, 122, 1, 1}, {ASPI_ERROR, 2, 2, 115, 1, 1},
        {ASPI_ERROR, 0, 2, 115, 0, 1},     {IN_PROGRESS, 0, 2, 114, 0, 1},    {ASPI_NO_DEVICE, 0, 2, 116, 0, 0},
        {0x07, 0, 2, 116, 0, 0},
    };
    for (const auto& c : cases) {
        SRB srb{};
        srb.status = c.status;
        srb.TargetStatus = c.targetStatus;
        // Detail starts at 1 so that the rows expecting 0 show it being cleared.
        uint32_t flag = 0, detail = 1;
        // The last error is a global; without this the first row's 0 could not be told from a
        // leftover.
        gScsiDrvrLastError = 0;
        EXPECT_EQ(scsiCheckAspiStatus(&srb, &flag, &detail), c.result) << int(c.status);
        EXPECT_EQ(gScsiDrvrLastError, c.error) << int(c.status);
        EXPECT_EQ(flag, c.flag) << int(c.status);
        EXPECT_EQ(detail, c.detail) << int(c.status);
    }
    SRB done{};
    done.status = ASPI_STATUS_OK;
    EXPECT_EQ(scsiWaitOnAspi(&done, 1), 0);
    // A zero limit counts as timed out even for a block that is already done; the timed-out wait
    // test below uses this to force the case.
    EXPECT_EQ(scsiWaitOnAspi(&done, 0), 2);
    EXPECT_EQ(gScsiDrvrLastError, 114u);
}

TEST_F(Commands, TestUnitReadyRetriesWithGrowingPauses) {
    addBay("0:size=1M,notready=3");
    addBay("1:size=1M,nostart");
    openNodes();
    // Ready on the fourth attempt gives 1 and not 0, so callers must not take every nonzero result
    // as a failure.
    EXPECT_EQ(scsiAtomicTUR(0, 0), 1);
    EXPECT_NEAR(elapsed(), 6.0, 0.5);
    double before = elapsed();
    EXPECT_EQ(scsiAtomicTUR(0, 1), 2);
    // Giving up takes as long as succeeding on the fourth attempt: the pauses lie between attempts
    // and none follows the last.
    EXPECT_NEAR(elapsed() - before, 6.0, 0.5);
    EXPECT_EQ(bays_->bay(1)->count(0x00), 4);
}

TEST_F(Commands, RetryLoopsGiveUpAtOnceOnAClosedNode) {
    addBay("0:size=1M");
    // openNodes was not called, so the loops meet a missing device, which is not worth a retry: no
    // pauses, and error 116.
    EXPECT_EQ(scsiAtomicTUR(0, 0), 2);
    EXPECT_EQ(scsiAtomicStartStop(0, 0, 1, 20), 2);
    EXPECT_LT(elapsed(), 0.5);
    EXPECT_EQ(gScsiDrvrLastError, 116u);
}

TEST_F(Commands, SgIoFailingEveryTimeEndsAfterFourAttempts) {
    // The node is a plain file, on which the SG_IO call fails each time, unlike a closed node,
    // which ends the loop at once.
    plainFileNode(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(scsiAtomicTUR(0, 0), 2);
    EXPECT_EQ(scsiAtomicStartStop(0, 0, 1, 20), 2);
    std::string err = testing::internal::GetCapturedStderr();
    // Two loops of four attempts, with about 6 seconds of pauses each.
    EXPECT_NEAR(elapsed(), 12.0, 0.5);
}

// A wait that ends without an answer (a zero time limit here): START STOP
// UNIT resets the drive before it tries again, TEST UNIT READY only tries
// again; both give up after four attempts and the same pauses.
TEST_F(Commands, RetryLoopsOnATimedOutWait) {
    virt::Bay* bay = addBay("0:size=1M");
    openNodes();
    // The resets are counted in the debug output, so the SCSI debug bit must be on.
    debugMask = 1u << dbgScsi;
    const int16_t turDelay = turDelaySeconds;
    // scsiAtomicTUR has no limit argument and takes it from this global, whereas
    // scsiAtomicStartStop gets its 0 as the last argument. It is put back at the end for later
    // tests.
    turDelaySeconds = 0;
    struct Case {
        const char* name;
        int32_t (*run)();
        uint8_t opcode;
        int32_t failed;
        size_t resets;
    } cases[] = {
        {"start stop", [] { return scsiAtomicStartStop(0, 0, 1, 0); }, 0x1B, 2, 4},
        {"test unit ready", [] { return scsiAtomicTUR(0, 0); }, 0x00, 2, 0},
    };
    for (const auto& c : cases) {
        const double before = elapsed();
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.run(), c.failed) << c.name;
        const std::string out = testing::internal::GetCapturedStdout();
        // The commands do reach the bay; it is the waiting that fails.
        EXPECT_EQ(bay->count(c.opcode), 4) << c.name;
        EXPECT_NEAR(elapsed() - before, 6.0, 0.5) << c.name;
        size_t resets = 0;
        // Searching on from at + 1 steps past the match just found; from at itself the loop would
        // never end.
        for (size_t at = out.find("Resetting Drive"); at != std::string::npos; at = out.find("Resetting Drive", at + 1))
            ++resets;
        EXPECT_EQ(resets, c.resets) << c.name;
        EXPECT_EQ(out.find("Nonfatal"), std::string::npos) << c.name;
    }
    turDelaySeconds = turDelay;
}

TEST_F(Commands, StartStopSucceedsFirstTimeWithRetryCountFour) {
    virt::Bay* bay = addBay("0:size=1M,stopped");
    openNodes();
    debugMask = 1u << dbgScsi;
    testing::internal::CaptureStdout();
    EXPECT_EQ(scsiAtomicStartStop(0, 0, 1, 20), 0);
    // The count in the message is 4 on a first-time success, so it does not tell how many attempts
    // were used.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Scsi Start/Stop Command successful, Retry = 4"),
              std::string::npos);
    EXPECT_FALSE(bay->stopped);
    EXPECT_EQ(scsiAtomicStartStop(0, 0, 0, 30), 0);
    EXPECT_TRUE(bay->stopped);
    EXPECT_EQ(scsiAtomicTUR(0, 0), 2);
    // A drive that never starts: four attempts, then 2.
    virt::Bay* dead = addBay("1:size=1M,nostart");
    // Opened again because bay 1 was added after the first call.
    openNodes();
    EXPECT_EQ(scsiAtomicStartStop(0, 1, 1, 20), 2);
    EXPECT_EQ(dead->count(0x1B), 4);
}

TEST_F(Commands, ReadCapacityParsesBigEndianValues) {
    virt::Bay* bay = addBay("0:size=1M");
    bay->settings.replies[virt::replyKey(0x25, -1)] = {0x00, 0x3F, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00};
    openNodes();
    uint64_t last = 0, length = 0;
    uint32_t detail = 1;
    ASSERT_EQ(scsiProcessReadCapacity(scsiReadCapacity(0, 0), &last, &length, &detail), 0);
    // 0x003FFFFF is 4194303 and 0x00000200 is 512.
    EXPECT_EQ(last, 4194303u);
    EXPECT_EQ(length, 512u);
    EXPECT_EQ(detail, 0u);
}

TEST_F(Commands, ModePagesCheckedAndCopiedByTheirLength) {
    virt::Bay* bay = addBay("0:size=1M");
    openNodes();
    // Page 8 answered where page 4 was asked for.
    std::vector<uint8_t> page8(20, 0);
    page8[0] = 0x08;
    // The page length leaves out its own two-byte header: 0x12 + 2 = 20 bytes.
    page8[1] = 0x12;
    bay->settings.replies[virt::replyKey(0x1A, 4)] = modeData(27, 4, page8);
    uint64_t c = 7;
    uint32_t h = 7, detail = 1;
    EXPECT_EQ(scsiProcessDiskGeometryPage(scsiModeSense6(0, 0, 4, 0), &c, &h, &detail), 2);
    EXPECT_EQ(detail, 1u);
    // A refused page leaves the caller's values alone.
    EXPECT_EQ(c, 7u);
    uint8_t buffer[1040];
    EXPECT_EQ(scsiGetModePage(0, 0, buffer, 4, 0), 2);

    // A 0x1F mode data length copies 32 bytes.
    std::vector<uint8_t> reply = modeData(0x1F, 8, page8);
    // The reply is 40 bytes but claims 0x1F + 1 = 32. The 0x99 filler would show in buffer[32] if
    // the copy went by the bytes received; 0xEE there shows that it stopped in time.
    reply.resize(40, 0x99);
    bay->settings.replies[virt::replyKey(0x1A, 8)] = reply;
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(scsiGetModePage(0, 0, buffer, 8, 0), 0);
    EXPECT_EQ(buffer[31], 0x00);
    EXPECT_EQ(buffer[32], 0xEE);
}

TEST_F(Commands, ModeSelectListLengthIsModeDataLengthPlusOne) {
    virt::Bay* bay = addBay("0:size=1M");
    openNodes();
    uint8_t list[256] = {};
    list[0] = 0x1F;
    list[3] = 8;
    list[12] = 0x08;
    list[13] = 0x12;
    scsiModeSelect6(0, 0, 0, list);
    // The call clears the mode data length, which is reserved in MODE SELECT, after using it for
    // the list length. A list sent again needs the byte set anew, as done below.
    EXPECT_EQ(list[0], 0);
    ASSERT_EQ(bay->selects.size(), 1u);
    EXPECT_EQ(bay->selects[0].size(), 32u);
    EXPECT_EQ(bay->commands.back(), (std::vector<uint8_t>{0x15, 0x10, 0, 0, 0x20, 0}));
    list[0] = 0x1F;
    scsiModeSelect6(0, 0, 1, list);
    // The third argument sets the save-pages bit: 0x10 becomes 0x11.
    EXPECT_EQ(bay->commands.back()[1], 0x11);
}

TEST_F(Commands, InquiryOfOtherDeviceTypesIsRejected) {
    virt::Bay* bay = addBay("0:size=1M,type=5");
    openNodes();
    uint8_t vendor[8], product[16];
    uint32_t detail = 1;
    EXPECT_EQ(scsiProcessInquiry(scsiInquiry(0, 0, 0, 0), vendor, product, &detail), 2);
    EXPECT_EQ(detail, kDetailNotDisk);
    bay->settings.deviceType = 0;
    detail = 1;
    ASSERT_EQ(scsiProcessInquiry(scsiInquiry(0, 0, 0, 0), vendor, product, &detail), 0);
    // Vendor and product are fixed fields of 8 and 16 bytes padded with spaces and without a
    // terminator, hence the explicit lengths.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vendor), 8), "QUENDRAL");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(product), 16), "VIRTUAL DISK    ");
}

// Replies that claim more than the drive returned, or more than fits,
// fail their parser without reading past the reply.
TEST_F(Commands, MalformedRepliesFailTheirParsers) {
    virt::Bay* bay = addBay("0:size=1M");
    openNodes();
    auto& replies = bay->settings.replies;
    std::vector<uint8_t> geometry(24, 0);
    geometry[0] = 0x04;
    geometry[1] = 0x16;
    geometry[5] = 8;
    uint64_t c = 0;
    uint32_t h = 0, spt = 0, detail = 1;
    uint8_t buffer[1040];

    // Mode data length that does not fit the 255 bytes.
    auto full = modeData(0xFF, 0, geometry);
    // 0xFF claims 256 bytes, one more than the 255 asked for, so even a full reply falls short.
    full.resize(255, 0);
    replies[virt::replyKey(0x1A, 4)] = full;
    EXPECT_EQ(scsiProcessDiskGeometryPage(scsiModeSense6(0, 0, 4, 0), &c, &h, &detail), 2);
    EXPECT_EQ(scsiGetModePage(0, 0, buffer, 4, 0), 2);
    // Mode data length past the data returned.
    replies[virt::replyKey(0x1A, 4)] = modeData(60, 0, geometry);
    EXPECT_EQ(scsiProcessDiskGeometryPage(scsiModeSense6(0, 0, 4, 0), &c, &h, &detail), 2);
    // Block-descriptor length pointing past the data.
    auto bd = modeData(27, 0, geometry);
    // The page would start at 4 + 200 = 204, far behind the 28 bytes returned.
    bd[3] = 200;
    replies[virt::replyKey(0x1A, 4)] = bd;
    EXPECT_EQ(scsiProcessDiskGeometryPage(scsiModeSense6(0, 0, 4, 0), &c, &h, &detail), 2);
    EXPECT_EQ(scsiGetModePage(0, 0, buffer, 4, 0), 2);
    // A page cut short before the fields read.
    std::vector<uint8_t> format = {0x03, 0x16, 0, 0, 0, 0};
    // The mode data length is honest here, 10 bytes in all; it is the page that ends before its
    // sectors-per-track field at bytes 10 and 11.
    replies[virt::replyKey(0x1A, 3)] = modeData(9, 0, format);
    EXPECT_EQ(scsiProcessFormatPage(scsiModeSense6(0, 0, 3, 3), &spt, &detail), 2);
    // A well-formed page still parses.
    replies[virt::replyKey(0x1A, 4)] = modeData(27, 0, geometry);
    detail = 1;
    EXPECT_EQ(scsiProcessDiskGeometryPage(scsiModeSense6(0, 0, 4, 0), &c, &h, &detail), 0);
    EXPECT_EQ(h, 8u);

    // VPD page length past the data returned.
    replies[virt::replyKey(0x12, 0x80)] = {0, 0x80, 0, 30, 'A', 'B'};
    uint8_t* page = nullptr;
    EXPECT_EQ(scsiProcessInquiryEVDP(scsiInquiry(0, 0, 1, 0x80), &page, &detail), 2);
    // Two bytes do not even reach the page length in byte 3.
    replies[virt::replyKey(0x12, 0x80)] = {0, 0x80};
    EXPECT_EQ(scsiProcessInquiryEVDP(scsiInquiry(0, 0, 1, 0x80), &page, &detail), 2);
    // Short standard INQUIRY data.
    replies[virt::replyKey(0x12, -1)] = {0, 0, 5, 2, 31, 0, 0, 0, 'V', 'E'};
    uint8_t vendor[8], product[16];
    EXPECT_EQ(scsiProcessInquiry(scsiInquiry(0, 0, 0, 0), vendor, product, &detail), 2);
    // READ CAPACITY short, or with no block length.
    uint64_t last = 0, length = 0;
    replies[virt::replyKey(0x25, -1)] = {0, 0, 0, 9};
    EXPECT_EQ(scsiProcessReadCapacity(scsiReadCapacity(0, 0), &last, &length, &detail), 2);
    // Long enough this time, but a block length of 0 is refused too.
    replies[virt::replyKey(0x25, -1)] = {0, 0, 0, 9, 0, 0, 0, 0};
    EXPECT_EQ(scsiProcessReadCapacity(scsiReadCapacity(0, 0), &last, &length, &detail), 2);
}

TEST_F(Commands, DispatcherRunsAFailingStepTwiceTwoSecondsApart) {
    // The steps passed to the dispatcher are lambdas without captures, so they reach their state
    // through statics; these are reset by hand because they outlive a run of the test.
    static int calls;
    static std::vector<double> at;
    static ScsiUnit* self;
    calls = 0;
    at.clear();
    self = this;
    static auto now = [] { return self->elapsed(); };
    DriveInfo d{};
    EXPECT_EQ(subfunctionDispatcher(&d, [](DriveInfo*) -> uint64_t {
                  ++calls;
                  at.push_back(now());
                  return 5;
              }),
              5u);
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_NEAR(at[1] - at[0], 2.0, 0.1);
    calls = 0;
    // A second try that succeeds hides the first failure: the result is 0.
    EXPECT_EQ(subfunctionDispatcher(&d, [](DriveInfo*) -> uint64_t { return ++calls == 2 ? 0 : 1; }), 0u);
    EXPECT_EQ(calls, 2);
}

TEST_F(Commands, SenseFetchedAfterCheckConditionWithTargetStatus) {
    // A block marked as a check condition by the adapter: REQUEST SENSE
    // fetches the drive's sense and the detail word gets 2.
    addBay("0:size=1M,stopped");
    openNodes();
    SRB* srb = scsiTestUnitReady(0, 0);
    // The command has already run; its block is overwritten to look like a check condition before
    // it is processed.
    srb->status = ASPI_ERROR;
    srb->TargetStatus = 2;
    debugMask = 1u << dbgScsi;
    uint32_t detail = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(scsiProcessCommand("TUR Command", srb, &detail), 2);
    std::string out = testing::internal::GetCapturedStdout();
    // Detail went in as 1 and comes out as 3, so the 2 joins what was there and does not replace
    // it.
    EXPECT_EQ(detail, 3u);
    EXPECT_NE(out.find("\n LUN not ready \n LUN not ready  Waiting for initialization command "), std::string::npos)
        << out;
    // 0x70 marks fixed-format sense data, and the third byte is the sense key: 2, not ready.
    EXPECT_NE(out.find("\n Buffer dump \n  70 00 02"), std::string::npos) << out;
}

}  // namespace
}  // namespace quendral::test
