// The request transport against the virtual bays: refused requests,
// data directions, check conditions, sense decoding, opening and closing.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>

#include "discovery/devnodes.h"
#include "drive/scsi.h"
#include "drive/scsi_fixture.h"
#include "platform/platform.h"
#include "base/debug.h"
#include "entry/entry.h"

namespace quendral::test {
namespace {

// Drives the request layer from both ends: the scsi... helpers build a request in scsiBuffer and
// send it, and some cases then alter that same SRB and hand it straight to lowlevelCallAspi. The
// results are checked on the SRB's status, on the bay's log of commands received, and on
// gScsiDrvrLastError. A return of -1 marks a request that was refused outright, while 1 comes back
// both for a check condition and for an opcode that was not sent, so the status has to tell those
// apart.
class Transport : public ScsiUnit {};

TEST_F(Transport, RequestWithoutOpenNodeEndsAtOnceWithNoDevice) {
    virt::Bay* bay = addBay("0:size=1M");
    // The node is not opened: fd stays -1.
    SRB* srb = scsiTestUnitReady(0, 0);
    ASSERT_NE(srb, nullptr);
    EXPECT_EQ(srb->status, ASPI_NO_DEVICE);
    EXPECT_EQ(bay->commands.size(), 0u);
    // A target outside the table is refused the same way.
    srb->target = 9;
    EXPECT_EQ(lowlevelCallAspi(srb), -1);
    EXPECT_EQ(srb->status, ASPI_NO_DEVICE);
    // INQUIRY reports the refusal by returning no block.
    EXPECT_EQ(scsiInquiry(0, 0, 0, 0), nullptr);
}

TEST_F(Transport, RefusesCdbLengthsOtherThanSixAndTenAndHighOpcodes) {
    virt::Bay* bay = addBay("0:size=1M");
    openNodes();
    SRB* srb = scsiTestUnitReady(0, 0);
    ASSERT_EQ(srb->status, ASPI_STATUS_OK);
    srb->cdbLength = 12;
    // 0x55 is only a marker: finding it afterwards shows that a refused CDB length leaves the
    // status untouched. The opcode refusal below differs, since it returns 1 and sets IN_PROGRESS.
    srb->status = 0x55;
    EXPECT_EQ(lowlevelCallAspi(srb), -1);
    EXPECT_EQ(srb->status, 0x55);
    srb->cdbLength = 6;
    srb->cdb[0] = 0x88;   // READ(16) is above what the transport sends
    EXPECT_EQ(lowlevelCallAspi(srb), 1);
    EXPECT_EQ(srb->status, IN_PROGRESS);
    EXPECT_EQ(bay->count(0x88), 0);
}

TEST_F(Transport, DataAreaLiesBehindTheCdbBelowFourGiB) {
    addBay("0:size=1M");
    openNodes();
    SRB* six = scsiInquiry(0, 0, 0, 0);
    ASSERT_NE(six, nullptr);
    // Both offsets are 68 plus the CDB length: 68 + 6 = 74 here and 68 + 10 = 78 below. The two
    // requests occupy the same buffer, so the INQUIRY has to be checked before READ CAPACITY is
    // built over it.
    EXPECT_EQ(srbDataPtr(six), scsiBuffer + 74);
    SRB* ten = scsiReadCapacity(0, 0);
    EXPECT_EQ(srbDataPtr(ten), scsiBuffer + 78);
    EXPECT_EQ(ten->cdbLength, 10);
    EXPECT_EQ(ten->dataLength, 8u);
}

TEST_F(Transport, InquiryThatReturnsNoDataIsNoDirectAccessDevice) {
    virt::Bay* bay = addBay("0:size=1M");
    bay->settings.replies[virt::replyKey(0x12, -1)] = {};
    openNodes();
    SRB* srb = scsiInquiry(0, 0, 0, 0);
    ASSERT_NE(srb, nullptr);
    // The bay's reply is empty, so this 0x7F does not come from the drive. It keeps a silent drive
    // from reading as type 0, a disk.
    EXPECT_EQ(srbData(srb)[0], 0x7F);
    uint8_t vendor[8], product[16];
    uint32_t detail = 1;
    EXPECT_EQ(scsiProcessInquiry(srb, vendor, product, &detail), 2);
    EXPECT_EQ(detail, kDetailNotDisk);
}

TEST_F(Transport, CheckConditionIsAspiErrorNeverGoodStatusWithTargetStatus) {
    virt::Bay* bay = addBay("0:size=1M,fail=00:03/11/00");
    openNodes();
    SRB* srb = scsiTestUnitReady(0, 0);
    EXPECT_EQ(srb->status, ASPI_ERROR);
    EXPECT_EQ(srb->TargetStatus, 0);
    EXPECT_EQ(bay->count(0x00), 1);
    // Clearing the status first proves that the second ASPI_ERROR is set by this call and not left
    // over. TargetStatus stays 0 even on a check condition, so callers must go by status.
    srb->status = 0;
    EXPECT_EQ(lowlevelCallAspi(srb), 1);
    EXPECT_EQ(srb->status, ASPI_ERROR);
}

TEST_F(Transport, ModeSelectSendsItsListOutUnchanged) {
    virt::Bay* bay = addBay("0:size=1M,cache=00/04/00");
    openNodes();
    uint8_t list[256];
    ASSERT_EQ(scsiGetModePage(0, 0, list, 8, 0), 0);
    // The first byte of the mode data counts the bytes after itself, hence the + 1 for the whole
    // list.
    uint8_t length = static_cast<uint8_t>(list[0] + 1);
    // list[3] is the length of the block descriptors, so the page starts at 4 + list[3]; with 8
    // bytes of descriptors that is byte 12, and the cache flags are at byte 14. The mask clears
    // the top two bits of the page code byte before it is sent back.
    list[4 + list[3]] &= 0x3F;
    list[4 + list[3] + 2] = 0x04;
    std::vector<uint8_t> sent(list, list + length);
    // The length byte is expected to go out as zero, the one difference from the list the caller
    // passed in.
    sent[0] = 0;
    ASSERT_EQ(scsiPutModePage(0, 0, list, 0), 0);
    ASSERT_EQ(bay->selects.size(), 1u);
    EXPECT_EQ(bay->selects[0], sent);
    EXPECT_EQ(bay->settings.cacheCurrent, 0x04);
}

TEST_F(Transport, FailedSgIoLeavesTheRequestInProgress) {
    addBay("0:size=1M");
    plainFileNode(0);
    testing::internal::CaptureStderr();
    SRB* srb = scsiTestUnitReady(0, 0);
    std::string err = testing::internal::GetCapturedStderr();
    // The failed ioctl writes no final status, so IN_PROGRESS after the call means failure here,
    // not a request still running. scsiProcessCommand turns it into result 2 and error 114.
    EXPECT_EQ(srb->status, IN_PROGRESS);
    EXPECT_NE(err.find("SG_IO "), std::string::npos);
    uint32_t detail = 1;
    EXPECT_EQ(scsiProcessCommand("TEST", srb, &detail), 2);
    EXPECT_EQ(gScsiDrvrLastError, 114u);
}

TEST_F(Transport, SenseDecodedFieldByFieldOnlyForCurrentFixedFormat) {
    debugMask = 1u << dbgDump;
    // 0xE5 is 0x80 + 0x40 + 0x20 + 0x05: filemark, end of medium, incorrect length and sense key
    // 5. The 18 bytes passed below are the 8-byte header plus the 10 additional bytes announced in
    // byte 7.
    uint8_t sense[255] = {0x70, 0, 0xE5, 0, 0, 0, 0, 10, 1, 2, 3, 4, 0x20, 0x00, 0x07};
    testing::internal::CaptureStdout();
    decodeSense(sense, 18);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("filemark: 1 eom: 1 ili: 1 sense_key: 0x05 (illegal request)"), std::string::npos) << out;
    EXPECT_NE(out.find("command specific info: 0x01 0x02 0x03 0x04"), std::string::npos);
    EXPECT_NE(out.find("field replacable unit code: 0x07"), std::string::npos);
    EXPECT_NE(out.find("INVALID COMMAND OPERATION CODE! "), std::string::npos);
    EXPECT_NE(out.find("0x70 0x00 0xe5 0x00 0x00 0x00 0x00 0x0a \n"), std::string::npos);

    // 0x71 marks a deferred error, so the fields are not decoded and just the raw bytes are
    // printed.
    sense[0] = 0x71;
    testing::internal::CaptureStdout();
    decodeSense(sense, 18);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("sense_key"), std::string::npos);
    EXPECT_NE(out.find("Sense data:0x71"), std::string::npos);
}

TEST_F(Transport, InitAspiOpensEachRecordAndCloseAspiClosesThem) {
    addBay("0:size=1M");
    addBay("2:size=1M");
    testing::internal::CaptureStderr();
    openNodes();
    testing::internal::GetCapturedStderr();
    EXPECT_GT(vnode[0].fd, 2);
    EXPECT_EQ(vnode[1].fd, -1);   // no node name: the open fails
    EXPECT_GT(vnode[2].fd, 2);
    EXPECT_EQ(unit_->pathOf(vnode[2].fd), "/dev/sdc");
    // Saved now because closeAspi resets the record to -1, and the message is expected to name the
    // old number.
    int fd0 = vnode[0].fd;
    debugMask = 1u << dbgGeneral;
    testing::internal::CaptureStdout();
    EXPECT_EQ(closeAspi(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("closing master fd = " + std::to_string(fd0)), std::string::npos);
    EXPECT_NE(out.find("closing target2 fd = "), std::string::npos);
    EXPECT_EQ(vnode[0].fd, -1);
    // Nothing open: nothing closed, nothing printed.
    testing::internal::CaptureStdout();
    // debugMask is still set from above, so the empty output means that nothing was closed, not
    // that printing was off.
    closeAspi();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// With no drive to find the console says so on a line of its own, so that
// what is printed next starts its own line.
TEST_F(Transport, InitAspiWithoutDrivesEndsItsConsoleLine) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(initAspi(), -1);
    testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "initAspi: Failed to initialize SCSI interface!!!\n";
    // Only the tail is compared, so other output may come before it. This must be an ASSERT: with
    // shorter output the subtraction below would wrap around.
    ASSERT_GE(out.size(), line.size()) << out;
    EXPECT_EQ(out.substr(out.size() - line.size()), line);
}

TEST_F(Transport, NoRequestBufferOrOneAboveFourGiBIsError117) {
    // Nothing has to be restored at the end, as SetUp assigns scsiBuffer again for the next test.
    scsiBuffer = nullptr;
    EXPECT_EQ(scsiTestUnitReady(0, 0), nullptr);
    EXPECT_EQ(gScsiDrvrLastError, 117u);
    EXPECT_EQ(scsiAtomicTUR(0, 0), 2);
    uint8_t buffer[256];
    EXPECT_EQ(scsiGetModePage(0, 0, buffer, 8, 0), 2);
    std::vector<uint8_t> high(8192);   // heap memory of a 64-bit process
    // The heap may happen to lie below 4 GiB, and then this half of the test is skipped. The error
    // is cleared inside so that 117 can only come from the INQUIRY.
    if (reinterpret_cast<uintptr_t>(high.data()) >= (1ull << 32)) {
        scsiBuffer = high.data();
        gScsiDrvrLastError = 0;
        EXPECT_EQ(scsiInquiry(0, 0, 0, 0), nullptr);
        EXPECT_EQ(gScsiDrvrLastError, 117u);
    }
}

}  // namespace
}  // namespace quendral::test
