#include "drive/commands.h"

#include <cstring>

#include "drive/buffers.h"
#include "ondisk/byte_order.h"
#include "platform/platform.h"
#include "base/debug.h"
#include "base/errors.h"

namespace quendral {

// Shared by scsiProcessCommand and judgeAttempt, which clear it before each status check; a value
// other than 0 afterwards means that sense data should be fetched.
uint32_t RequestSenseFlag = 0;
// In seconds. It must be set before scsiAtomicTUR is used, since with 0 each attempt counts as
// timed out.
int16_t turDelaySeconds = 0;

void resetCommandState() {
    RequestSenseFlag = 0;
    turDelaySeconds = 0;
}

namespace {

constexpr int64_t kSenseWaitUs = 5000000;
constexpr uint64_t kLowMemoryLimit = 1ull << 32;
// What a builder clears: the header, the longest CDB and the start of the
// data area (every reply fits in it).
constexpr size_t kClearBytes = sizeof(SRB) + 256;

// The request block in scsiBuffer, cleared and addressed for one command;
// nullptr without a buffer the block can describe (it holds its data
// address in 32 bits).
SRB* prepare(const char* name, int32_t adapter, int32_t target, const uint8_t* cdb, uint8_t cdbLength,
             uint32_t dataLength) {
    DBG(dbgScsi, "%s: In\n", name);
    // Clears the count of the previous request, which replyBytes would otherwise take for the
    // length of this reply.
    scsiDataReturned = 0;
    auto address = reinterpret_cast<uintptr_t>(scsiBuffer);
    // The whole buffer must lie below 4 GiB. One at 0xFFFFF000 ends exactly at the limit and still
    // passes.
    if (!scsiBuffer || address + kScsiBufferBytes > kLowMemoryLimit) {
        gScsiDrvrLastError = kErrNoRequestBuffer;
        return nullptr;
    }
    // Besides removing old data, this makes bytes that a short reply does not cover read as 0.
    std::memset(scsiBuffer, 0, kClearBytes);
    auto* srb = reinterpret_cast<SRB*>(scsiBuffer);
    srb->command = SC_EXEC_SCSI_CMD;
    srb->adapter = static_cast<uint8_t>(adapter);
    srb->target = static_cast<int8_t>(target);
    srb->lun = 0;
    srb->senseLength = 0;
    srb->dataLength = dataLength;
    srb->cdbLength = cdbLength;
    uintptr_t data = reinterpret_cast<uintptr_t>(srbData(srb));
    // The address is stored as two 16 bit halves: 0x12345678 becomes low 0x5678 and high 0x1234.
    // The check above ensures that no higher bits are lost.
    srb->dataPtrLow = static_cast<uint16_t>(data & 0xFFFF);
    srb->dataPtrHigh = static_cast<uint16_t>((data >> 16) & 0xFFFF);
    std::memcpy(srbCdb(srb), cdb, cdbLength);
    return srb;
}

// Bytes of the reply a parser may read: what the drive returned, never
// more than the block's own data length.
uint32_t replyBytes(const SRB* srb) {
    // With a data length of 36, a count of 20 gives 20 and a count of 300 gives 36.
    uint64_t length = srb->dataLength;
    return scsiDataReturned < length ? scsiDataReturned : static_cast<uint32_t>(length);
}

// The last LBA and block length of a READ CAPACITY reply, taken when they
// describe a disk that sectors could be read from: the whole reply there, a
// block length other than 0 that a sector size can hold, and a last LBA
// whose byte offset stays inside 64 bits. Otherwise 2, detail word 1.
int32_t takeCapacity(bool complete, uint64_t last, uint32_t length, uint64_t* lastLba, uint64_t* blockLength,
                     uint32_t* detail) {
    // The outputs are written on success alone. A last LBA of 0xFFFFFFFF passes, since it is below
    // 2^48; readCapacity needs to see it to ask for the 16 byte form.
    if (!complete || length == 0 || length > 0x7FFFFFFFu || last >= (uint64_t{1} << 48)) {
        *detail = 1;
        return 2;
    }
    *lastLba = last;
    *blockLength = length;
    return 0;
}

// The mode page of a MODE SENSE reply with the expected page code and
// `pageBytes` of it present, or nullptr with the detail word at 1.
const uint8_t* modePage(SRB* srb, uint32_t expected, uint32_t pageBytes, uint32_t* detail) {
    const uint8_t* data = srbData(srb);
    int32_t offset = modePageOffset(data, replyBytes(srb), pageBytes);
    // The mask removes the two top bits, which are not part of the page code: 0x88 still matches
    // page 0x08.
    if (offset < 0 || (data[offset] & 0x3F) != expected) {
        *detail = 1;
        return nullptr;
    }
    // Points into the request block, so the fields must be copied before the next request.
    return data + offset;
}

}  // namespace

void scsiSleep(uint64_t microseconds) { plat::usleep(microseconds); }

// --------------------------------------------------------------- builders

SRB* scsiInquiry(int32_t adapter, int32_t target, int32_t evpd, int32_t page) {
    // The page code goes out with the EVPD bit alone; for a standard INQUIRY that byte has to be
    // 0.
    const uint8_t cdb[6] = {SCSI_INQUIRY, static_cast<uint8_t>(evpd ? 0x01 : 0x00),
                            static_cast<uint8_t>(evpd ? page : 0), 0x00, kReplyBytes, 0x00};
    SRB* srb = prepare("scsiInquiry", adapter, target, cdb, 6, kReplyBytes);
    if (!srb) return nullptr;
    // A failed driver call gives nullptr here, while the other builders hand back the block and
    // leave its status to the caller.
    if (lowlevelCallAspi(srb) != 0) {
        DBG(dbgScsi, "scsiInquiry: Out\n");
        return nullptr;
    }
    DBG(dbgScsi, "scsiInquiry: Out\n");
    return srb;
}

SRB* scsiRequestSense(int32_t adapter, int32_t target) {
    const uint8_t cdb[6] = {SCSI_REQ_SENSE, 0x00, 0x00, 0x00, kReplyBytes, 0x00};
    SRB* srb = prepare("scsiRequestSense", adapter, target, cdb, 6, kReplyBytes);
    // Reuses the block of the command that failed, so that command's status and data are gone
    // afterwards. The block is returned even if this call fails too.
    if (srb) lowlevelCallAspi(srb);
    return srb;
}

SRB* scsiModeSense6(int32_t adapter, int32_t target, uint32_t page, uint32_t pageControl) {
    // Byte 2 holds the page control in its top two bits: control 1 and page 8 give 0x48. Byte 1
    // stays 0, so the drive may put block descriptors before the page, and readers must add their
    // length.
    const uint8_t cdb[6] = {SCSI_MODE_SEN6, 0x00, static_cast<uint8_t>((pageControl << 6) | (page & 0x3F)),
                            0x00, kReplyBytes, 0x00};
    SRB* srb = prepare("scsiModeSense6", adapter, target, cdb, 6, kReplyBytes);
    if (srb) lowlevelCallAspi(srb);
    return srb;
}

SRB* scsiModeSelect6(int32_t adapter, int32_t target, uint32_t savePages, uint8_t* list) {
    // The parameter list length is the list's mode data length plus one,
    // as one byte; the mode data length itself is reserved in MODE SELECT.
    auto length = static_cast<uint8_t>(list[0] + 1);
    // Bit 0x10 says that the list follows the standard page format; the lowest bit asks the drive
    // to save the page.
    const uint8_t cdb[6] = {SCSI_MODE_SEL6, static_cast<uint8_t>(0x10 | (savePages & 1)), 0x00, 0x00, length,
                            0x00};
    SRB* srb = prepare("scsiModeSelect6", adapter, target, cdb, 6, length);
    if (!srb) return nullptr;
    // This changes the caller's buffer. The length had to be taken from the byte first, and the
    // same list cannot be sent again until it is restored.
    list[0] = 0;
    // The list is copied after prepare, which clears the data area.
    std::memcpy(srbData(srb), list, length);
    lowlevelCallAspi(srb);
    return srb;
}

SRB* scsiReadCapacity(int32_t adapter, int32_t target) {
    const uint8_t cdb[10] = {SCSI_RD_CAPAC, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    SRB* srb = prepare("scsiReadCapacity", adapter, target, cdb, 10, kReadCapacityBytes);
    if (srb) lowlevelCallAspi(srb);
    return srb;
}

SRB* scsiReadCapacity16(int32_t adapter, int32_t target) {
    // The allocation length takes bytes 10 to 13, highest byte first, so the small reply size
    // stands in byte 13.
    const uint8_t cdb[16] = {SCSI_SVC_ACT_IN16, kReadCapacity16Action, 0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, kReadCapacity16Bytes, 0, 0};
    SRB* srb = prepare("scsiReadCapacity16", adapter, target, cdb, 16, kReadCapacity16Bytes);
    if (srb) lowlevelCallAspi(srb);
    return srb;
}

SRB* scsiTestUnitReady(int32_t adapter, int32_t target) {
    const uint8_t cdb[6] = {SCSI_TST_U_RDY, 0, 0, 0, 0, 0};
    SRB* srb = prepare("scsiTestUnitReady", adapter, target, cdb, 6, 0);
    if (srb) lowlevelCallAspi(srb);
    return srb;
}

SRB* scsiStartStop(int32_t adapter, int32_t target, int32_t start) {
    // A start is answered once the drive has finished it. A stop carries the immediate bit in byte
    // 1, so it is answered while the drive is still spinning down.
    const uint8_t cdb[6] = {SCSI_START_STP, static_cast<uint8_t>(start ? 0x00 : 0x01), 0x00, 0x00,
                            static_cast<uint8_t>(start ? 0x01 : 0x00), 0x00};
    SRB* srb = prepare("scsiStartStop", adapter, target, cdb, 6, 0);
    if (srb) lowlevelCallAspi(srb);
    DBG(dbgScsi, "scsiStartStop: Out\n");
    return srb;
}

// There is nothing to free, as the block lives in scsiBuffer. The calls mark where a caller is
// done with it, and nullptr is accepted.
void scsiReleaseSrb(SRB*) {}

// ---------------------------------------------------------------- outcome

int32_t scsiWaitOnAspi(SRB* srb, int64_t timeoutUs) {
    // Looks at the status once and does not sleep. The limit counts only as zero or not zero, and
    // zero is a timeout even for a finished request.
    if (srb->status != IN_PROGRESS && timeoutUs != 0) return 0;
    gScsiDrvrLastError = kErrDriverTimeout;
    return 2;
}

// The incoming *detail matters: it is copied to *requestSense when sense is wanted, so a caller
// has to set it to 1 first, or no sense is fetched. Afterwards it is 0 for success and for an
// unknown status, and 1 for a failure with sense or a pending request.
int32_t scsiCheckAspiStatus(SRB* srb, uint32_t* requestSense, uint32_t* detail) {
    switch (srb->status) {
    case ASPI_STATUS_OK:
        DBG(dbgScsi, "scsiCheckAspiStatus: ASPI_STATUS_OK");
        // The driver can complete a request that the device itself rejected, so the device status
        // is checked separately.
        if (srb->TargetStatus == 0) {
            DBG(dbgScsi, "scsiCheckAspiStatus: TargetStatus is OK");
            *detail = 0;
            return 0;
        }
        DBG(dbgScsi, "\n  Header Status: 0x%02X\n", srb->status);
        DBG(dbgScsi, "  Host Adapter Status: 0x%02X\n", srb->hostStatus);
        DBG(dbgScsi, "  Target Status: 0x%02X\n\n", srb->TargetStatus);
        gScsiDrvrLastError = kErrCheckCondition;
        *requestSense = *detail;
        *detail = 1;
        return 2;
    case ASPI_ERROR:
        DBG(dbgScsi, "scsiCheckAspiStatus: ASPI_ERROR");
        gScsiDrvrLastError = kErrDriverError;
        // Status 2 is CHECK CONDITION, the case where the device holds sense data. For other
        // values *detail keeps what the caller passed in.
        if (srb->TargetStatus == 2) {
            *requestSense = *detail;
            *detail = 1;
        }
        return 2;
    case IN_PROGRESS:
        DBG(dbgScsi, "scsiCheckAspiStatus: IN_PROGRESS");
        gScsiDrvrLastError = kErrDriverTimeout;
        *detail = 1;
        // Withdraws the pending request, since its block is about to be used for another one.
        abortSrb(srb);
        return 2;
    default:
        DBG(dbgScsi, "scsiCheckAspiStatus: None of the Above");
        gScsiDrvrLastError = kErrUnknownDriverStatus;
        *detail = 0;
        return 2;
    }
}

SRB* scsiGetSenseData(SRB* srb, uint8_t** sense) {
    // Both addresses are read first, because the request below clears the block that srb points
    // to.
    int32_t adapter = srb->adapter;
    int32_t target = srb->target;
    *sense = nullptr;
    SRB* rs = scsiRequestSense(adapter, target);
    if (!rs) return nullptr;
    scsiWaitOnAspi(rs, kSenseWaitUs);
    // Sense is handed out for a completed request; otherwise *sense stays nullptr, which callers
    // test. The pointer leads into the shared block.
    if (rs->status == ASPI_STATUS_OK)
        *sense = srbData(rs);
    else if (rs->status == IN_PROGRESS)
        abortSrb(rs);
    return rs;
}

void scsiPrintSenseData(const uint8_t* sense) {
    // With no debug output selected, the formatting and the dump are skipped altogether.
    if (debugMask == 0) return;
    // The top bit is a validity flag and not part of the response code: 0xF0 and 0x70 both mean
    // the current command.
    uint8_t response = sense[0] & 0x7F;
    bool valid = true;
    if (response == 0x70) {
        DBG(dbgScsi, "\n Request Sense data is for current command");
    } else if (response == 0x71) {
        DBG(dbgScsi, "\n Request Sense data is for a previous command");
    } else {
        DBG(dbgScsi, "\n Request Sense Data is Invalid ");
        valid = false;
    }
    if (valid) {
        static const char* const keyText[16] = {
            "\n No Sense Information ",
            "\n Last command used error correction to complete successfully ",
            "\n LUN not ready ",
            "\n Error on the medium ",
            "\n Target hardware error ",
            "\n Illegal request ",
            "\n Unit Attention ",
            "\n Data can not be accessed ",
            "\n Unexpected medium region ",
            "\n Vendor specific error ",
            "\n Copy / Compare operation aborted ",
            "\n Target aborted command ",
            "\n Search data comparison successful ",
            "\n Medium full ",
            "\n Data miscompare ",
            "\n Unknown Sense Key "};
        // The sense key is the low half of byte 2, so 0x23 selects entry 3, and the 16 entries
        // cover each possible key.
        DBG(dbgScsi, "%s", keyText[sense[2] & 0x0F]);
        // Byte 12 is the additional sense code: 0x24 is an invalid field in the command, 0x04 a
        // unit that is not ready, with the reason in byte 13.
        if (sense[12] == 0x24) {
            DBG(dbgScsi, "\n Error in command block ");
        } else if (sense[12] == 0x04) {
            static const char* const notReady[5] = {" Reason unknown ", " LUN is now ready ",
                                                    " Waiting for initialization command ",
                                                    " Operator action necessary ", " Format in process "};
            DBG(dbgScsi, "\n LUN not ready ");
            // Reasons above 4 lie beyond the table and print as unknown.
            DBG(dbgScsi, "%s", sense[13] <= 4 ? notReady[sense[13]] : " Unknown ");
        }
    }
    DBG(dbgScsi, "\n Buffer dump ");
    // Dumps 256 bytes however long the sense data is, so the pointer must have that much readable
    // memory behind it, as the data area has.
    for (int line = 0; line < 16; ++line) {
        DBG(dbgScsi, "\n ");
        for (int i = 0; i < 16; ++i) DBG(dbgScsi, " %02X", sense[line * 16 + i]);
    }
    DBG(dbgScsi, " \n");
}

int32_t scsiProcessCommand(const char* name, SRB* srb, uint32_t* detail) {
    // The result can be ignored: a pending request is caught again by the status check below.
    scsiWaitOnAspi(srb, kSenseWaitUs);
    RequestSenseFlag = 0;
    int32_t result = scsiCheckAspiStatus(srb, &RequestSenseFlag, detail);
    // Fetching sense overwrites the failed command's block, so callers may read reply data only
    // when 0 is returned. A failure with sense leaves *detail at 3 if the caller set it to 1.
    if (RequestSenseFlag) {
        DBG(dbgScsi, "scsiProcessCommand: RequestSenseFlag set");
        uint8_t* sense = nullptr;
        scsiGetSenseData(srb, &sense);
        if (sense) {
            DBG(dbgScsi, "\n %s ", name);
            scsiPrintSenseData(sense);
        } else {
            DBG(dbgScsi, "\n Request Sense Failed  ");
        }
        *detail |= 2;
    }
    // This is the outcome of the command itself; whether the sense request worked does not change
    // it.
    return result;
}

// ---------------------------------------------------------------- parsers

int32_t scsiProcessInquiry(SRB* srb, uint8_t* vendor, uint8_t* product, uint32_t* detail) {
    int32_t rc = scsiProcessCommand("INQUIRY Command", srb, detail);
    if (rc) return rc;
    const uint8_t* data = srbData(srb);
    // The low five bits give the device type, and 0 is a disk. A CD drive reports 5 and is refused
    // with its own detail code.
    if ((data[0] & 0x1F) != 0) {
        *detail = kDetailNotDisk;
        return 2;
    }
    // Vendor and product identification end at byte 31.
    if (replyBytes(srb) < 32) {
        *detail = 1;
        return 2;
    }
    // The fields are copied without a terminator, so the caller's arrays need 8 and 16 bytes and a
    // zero of their own.
    std::memcpy(vendor, data + 8, 8);
    std::memcpy(product, data + 16, 16);
    return 0;
}

int32_t scsiProcessInquiryEVDP(SRB* srb, uint8_t** page, uint32_t* detail) {
    int32_t rc = scsiProcessCommand("INQUIRY with EVDP Command", srb, detail);
    if (rc) return rc;
    uint8_t* data = srbData(srb);
    uint32_t got = replyBytes(srb);
    // The page must have arrived whole: a length byte of 20 needs at least 24 bytes. Callers rely
    // on this when they loop over page[3] entries.
    if (got < 4 || 4u + data[3] > got) {
        *detail = 1;
        return 2;
    }
    *page = data;
    return 0;
}

int32_t scsiProcessReadCapacity(SRB* srb, uint64_t* lastLba, uint64_t* blockLength, uint32_t* detail) {
    int32_t rc = scsiProcessCommand("READ CAPACITY Command", srb, detail);
    if (rc) return rc;
    const uint8_t* data = srbData(srb);
    // The fields are read even from a short reply. They then come from the cleared data area, and
    // takeCapacity discards them.
    return takeCapacity(replyBytes(srb) >= kReadCapacityBytes, getBe32(data), getBe32(data + 4), lastLba, blockLength,
                        detail);
}

int32_t scsiProcessReadCapacity16(SRB* srb, uint64_t* lastLba, uint64_t* blockLength, uint32_t* detail) {
    int32_t rc = scsiProcessCommand("READ CAPACITY(16) Command", srb, detail);
    if (rc) return rc;
    const uint8_t* data = srbData(srb);
    // The last LBA takes eight bytes here, which moves the block length from byte 4 to byte 8.
    return takeCapacity(replyBytes(srb) >= kReadCapacity16MinBytes, getBe64(data), getBe32(data + 8), lastLba,
                        blockLength, detail);
}

int32_t modePageOffset(const uint8_t* data, uint32_t length, uint32_t pageBytes) {
    if (length > kReplyBytes) length = kReplyBytes;
    if (length < 4) return -1;
    // The first byte does not count itself. With 31 there and a descriptor length of 8 in byte 3,
    // the list has 32 bytes and the page starts at 12: a page of 20 bytes fits exactly, one of 21
    // gives -1.
    uint32_t total = static_cast<uint32_t>(data[0]) + 1;
    uint32_t offset = 4u + data[3];
    // Also refuses a list that claims more bytes than arrived, so callers may use data[0] + 1 as a
    // copy length.
    if (total > length || offset + pageBytes > total) return -1;
    return static_cast<int32_t>(offset);
}

int32_t scsiProcessDiskGeometryPage(SRB* srb, uint64_t* cylinders, uint32_t* heads, uint32_t* detail) {
    int32_t rc = scsiProcessCommand("DISK GEOMETRY MODE PAGE", srb, detail);
    if (rc) return rc;
    // Six bytes are required because the last field read, the head count, is byte 5.
    const uint8_t* page = modePage(srb, kPageRigidGeometry, 6, detail);
    if (!page) return 2;
    *cylinders = getBe24(page + 2);
    *heads = page[5];
    return 0;
}

int32_t scsiProcessFormatPage(SRB* srb, uint32_t* sectorsPerTrack, uint32_t* detail) {
    int32_t rc = scsiProcessCommand("FORMAT MODE PAGE", srb, detail);
    if (rc) return rc;
    // Twelve bytes are required because the sectors per track are in bytes 10 and 11.
    const uint8_t* page = modePage(srb, kPageFormatDevice, 12, detail);
    if (!page) return 2;
    *sectorsPerTrack = getBe16(page + 10);
    return 0;
}

// ------------------------------------------------------------- mode pages

int32_t scsiGetModePage(int32_t adapter, int32_t target, uint8_t* buffer, uint32_t page, uint32_t pageControl) {
    SRB* srb = scsiModeSense6(adapter, target, page, pageControl);
    if (!srb) {
        DBG(dbgScsi, "scsiModeSense6 function call failed !");
        return 2;
    }
    uint32_t detail = 1;
    if (scsiProcessCommand("GET MODE PAGE", srb, &detail) != 0) {
        DBG(dbgScsi, "scsiProcessCommand function call failed !");
        scsiReleaseSrb(srb);
        return 2;
    }
    const uint8_t* data = srbData(srb);
    // Just the page code and its length byte are required here; a caller that reads further into
    // the page must check the size itself.
    int32_t offset = modePageOffset(data, replyBytes(srb), 2);
    if (offset < 0 || (data[offset] & 0x3F) != (page & 0x3F)) {
        DBG(dbgScsi, "\nIn scsiGetModePage Mode Page data is incorrect !!!\n");
        scsiReleaseSrb(srb);
        return 2;
    }
    // Copies the header and descriptors along with the page, so the buffer can go back through
    // scsiPutModePage after a change. It must hold up to kReplyBytes.
    std::memcpy(buffer, data, static_cast<size_t>(data[0]) + 1);
    scsiReleaseSrb(srb);
    return 0;
}

int32_t scsiPutModePage(int32_t adapter, int32_t target, uint8_t* buffer, uint32_t savePages) {
    SRB* srb = scsiModeSelect6(adapter, target, savePages, buffer);
    if (!srb) {
        DBG(dbgScsi, "scsiModeSelect6 function call failed !");
        return 2;
    }
    uint32_t detail = 1;
    // Sending the list has set buffer[0] to 0, so the buffer no longer holds its own length.
    int32_t result = scsiProcessCommand("PUT MODE PAGE", srb, &detail);
    scsiReleaseSrb(srb);
    if (result == 0) return 0;
    DBG(dbgScsi, "scsiProcessCommand function call failed !");
    DBG(dbgScsi, "\nResult = %u...\n", static_cast<unsigned>(result));
    DBG(dbgScsi, "gScsiDrvrLastError = %u...\n", gScsiDrvrLastError);
    return 2;
}

// ------------------------------------------------------------ retry loops

namespace {

// Four attempts have three pauses between them, 6 seconds in all, on top of the commands' own
// time.
constexpr int kAttempts = 4;

// The pause after failed attempt `attempt` (0 based): 1, 2, 3 s.
void retryPause(int attempt) { scsiSleep(static_cast<uint64_t>(attempt + 1) * 1000000); }

// Done and Fatal end the retry loop; SenseShown and Nonfatal lead to another attempt.
enum class Attempt { Done, SenseShown, Nonfatal, Fatal };

// The status check of one completed attempt. When it asks for sense, the
// sense is fetched and printed behind `senseLabel` with the target status.
Attempt judgeAttempt(SRB* srb, const char* senseLabel) {
    // Has to start at 1: scsiCheckAspiStatus passes this value on as the request for sense data.
    uint32_t detail = 1;
    RequestSenseFlag = 0;
    if (scsiCheckAspiStatus(srb, &RequestSenseFlag, &detail) == 0) return Attempt::Done;
    // An unknown driver status sets detail to 0 and is fatal. A driver error without CHECK
    // CONDITION leaves it at 1 and is retried.
    if (!RequestSenseFlag) return detail ? Attempt::Nonfatal : Attempt::Fatal;
    uint8_t targetStatus = srb->TargetStatus;   // read before REQUEST SENSE reuses the block
    uint8_t* sense = nullptr;
    scsiGetSenseData(srb, &sense);
    if (sense) {
        // The label is itself the format string, so it must contain exactly one conversion for the
        // status.
        DBG(dbgScsi, senseLabel, targetStatus);
        scsiPrintSenseData(sense);
    } else {
        DBG(dbgScsi, "\n Request Sense Failed  ");
    }
    // The same outcome whether or not sense arrived, because the command is retried in both cases.
    return Attempt::SenseShown;
}

// The retry loop of both commands: up to kAttempts attempts, each issued by
// issue() (no block: the loop ends as a failure) and waited for timeoutUs;
// a wait that ends without an answer calls onTimeout(), an answered one is
// judged and told to report(outcome, srb, attempt). It ends at the first
// attempt that is done (true) or fatal (false), and pauses between attempts.
template <typename Issue, typename OnTimeout, typename Report>
bool retryCommand(Issue issue, int64_t timeoutUs, const char* senseLabel, OnTimeout onTimeout, Report report) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        SRB* srb = issue();
        if (!srb) return false;
        if (scsiWaitOnAspi(srb, timeoutUs) != 0) {
            onTimeout();
        } else {
            const Attempt outcome = judgeAttempt(srb, senseLabel);
            // After SenseShown the block already belongs to the sense request, so a report must
            // not read the command's status from it.
            report(outcome, srb, attempt);
            if (outcome == Attempt::Done || outcome == Attempt::Fatal) {
                scsiReleaseSrb(srb);
                return outcome == Attempt::Done;
            }
        }
        scsiReleaseSrb(srb);
        // Leaves before the pause, since no attempt follows the last one.
        if (attempt + 1 == kAttempts) break;
        retryPause(attempt);
    }
    return false;
}

}  // namespace

int32_t scsiAtomicTUR(int32_t adapter, int32_t target) {
    auto issue = [&] {
        DBG(dbgScsi, ".");
        return scsiTestUnitReady(adapter, target);
    };
    auto report = [](Attempt outcome, const SRB* srb, int) {
        // With sense the status has been printed already, and srb no longer describes the TEST
        // UNIT READY.
        if (outcome == Attempt::Done || outcome == Attempt::SenseShown) return;
        DBG(dbgScsi, outcome == Attempt::Nonfatal ? "\n TUR Nonfatal Error or command timeout " : "\n TUR Fatal Error ");
        DBG(dbgScsi, " TUR Aspi(%02X) Adapter(%02X) ", srb->status, srb->hostStatus);
        DBG(dbgScsi, " Scsi(%02X) ", srb->TargetStatus);
    };
    const int64_t timeoutUs = static_cast<int64_t>(turDelaySeconds) * 1000000;
    // Ready is 1 and not ready is 2, so this result cannot be tested against 0 as that of
    // scsiAtomicStartStop can.
    return retryCommand(issue, timeoutUs, "\n TUR Scsi(%02X) ", [] {}, report) ? 1 : 2;
}

int32_t scsiAtomicStartStop(int32_t adapter, int32_t target, int32_t start, int16_t timeoutSeconds) {
    auto issue = [&] { return scsiStartStop(adapter, target, start); };
    auto onTimeout = [&] {
        DBG(dbgScsi, "\n Start/Stop command timeout... Resetting Drive...\n");
        // A drive that did not answer is reset before the next attempt, which follows after 4 ms
        // and the loop's own pause.
        resetDevice(adapter, target, 1);
        scsiSleep(4000);
    };
    auto report = [](Attempt outcome, const SRB*, int attempt) {
        // The printed number counts down: success at the first attempt shows 4, at the last 1.
        if (outcome == Attempt::Done)
            DBG(dbgScsi, "Scsi Start/Stop Command successful, Retry = %d\n", kAttempts - attempt);
        if (outcome == Attempt::Nonfatal) DBG(dbgScsi, "\n Start/Stop Nonfatal Error or command timeout ");
        if (outcome == Attempt::Fatal) DBG(dbgScsi, "\n Scsi Start/Stop Fatal Error ");
    };
    const int64_t timeoutUs = static_cast<int64_t>(timeoutSeconds) * 1000000;
    return retryCommand(issue, timeoutUs, "\n Scsi Start/Stop Status(%02X) ", onTimeout, report) ? 0 : 2;
}

// Runs a step at most twice, two seconds apart, and returns the last result. Any value but 0
// causes the repeat, also an answer such as an unlisted serial page, so a step must be harmless to
// run again.
uint64_t subfunctionDispatcher(DriveInfo* drive, DriveStep step) {
    uint64_t result = step(drive);
    if (result == 0) return 0;
    DBG(dbgScsi, "Retry in Subfunction dispatcher, Drive = %d, Retry = %d...\n", drive->number, 2);
    scsiSleep(2000000);
    result = step(drive);
    if (result != 0) DBG(dbgScsi, "Retry in Subfunction dispatcher, Drive = %d, Retry = %d...\n", drive->number, 1);
    return result;
}

}  // namespace quendral
