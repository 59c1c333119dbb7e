#include "drive/transport.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>

#include "discovery/devnodes.h"
#include "platform/platform.h"
#include "base/debug.h"
#include "base/edition.h"
#include "base/errors.h"

namespace quendral {

uint32_t gScsiDrvrLastError = 0;

const char* getErrorText(int32_t code) {
    if (code == -1) code = static_cast<int32_t>(gScsiDrvrLastError);
    if (code == kOk) return "Operation completed successfully.\n";
    if (code >= kErrDriverFirst && code <= kErrDriverLast) return errorText(code);
    return "Unknown error.\n";
}
uint32_t scsiDataReturned = 0;

void resetTransportState() {
    gScsiDrvrLastError = 0;
    scsiDataReturned = 0;
}

namespace {

constexpr uint8_t kOpWrite10 = 0x2A;
constexpr uint8_t kOpModeSelect6 = 0x15;
constexpr uint8_t kLastOpcode = 0x55;
// The one 16-byte command sent: READ CAPACITY(16), for drives past 2^32 sectors.
constexpr uint8_t kOpServiceActionIn16 = 0x9E;
constexpr uint8_t kNoDataMarker = 0x7F;

// Indexed by the low four bits of a sense byte, so sixteen entries cover every possible key.
const char* const kSenseKeyNames[16] = {
    "no sense",        "recovered error", "not ready",       "medium error",
    "hardware error",  "illegal request", "unit attention",  "data protect",
    "blank check",     "vendor specific", "copy aborted",    "aborted command",
    "unknown",         "unknown",         "unknown",         "unknown"};

// The open node of a drive number, or -1.
int32_t nodeFd(int32_t target) {
    if (target < 0 || target >= kDevNodeCount) return -1;
    return vnode[target].fd;
}

}  // namespace

// Returns 0 on success, -1 when the block is refused before sending, and 1 for every failure of
// vexa_send, whose own codes are not passed on.
int32_t lowlevelCallAspi(SRB* srb) {
    int32_t fd = nodeFd(srb->target);
    // Descriptors 0 to 2 are the standard streams and -1 marks a node that is not open, so neither
    // may receive a SCSI command.
    if (fd <= 2) {
        DBG(dbgSgIo, "lowlevelCallAspi: Invalid File descriptor (%d) for Target Id %d\n", fd, srb->target);
        srb->status = ASPI_NO_DEVICE;
        return -1;
    }
    if (srb->cdbLength != 6 && srb->cdbLength != 10 && srb->cdbLength != 16) {
        DBG(dbgSgIo, "Invalid SCSI Command length (len = %d)!\n", srb->cdbLength);
        return -1;
    }
    // process_reply replaces this status. If the request fails before getting that far, the return
    // code alone tells the caller.
    srb->status = IN_PROGRESS;
    int32_t rc = vexa_send(static_cast<uint8_t>(srb->target), srbCdb(srb), srb->cdbLength, srbDataPtr(srb),
                           static_cast<int32_t>(srb->dataLength), srb);
    if (rc != 0) {
        DBG(dbgSgIo, "lowlevelCallAspi: Failed for fd = %d ! (returned %d) !\n", fd, rc);
        DBG(dbgSgIo, "lowlevelCallAspi: Failure!");
        return 1;
    }
    return 0;
}

// Returns 0 on success, -1 when nothing was sent, 1 when the ioctl itself failed, and 2 when the
// command ran but its reply was flagged as an error.
int32_t vexa_send(uint8_t drive, const uint8_t* cdb, int32_t cdbLength, uint8_t* data, int32_t dataLength,
                  SRB* srb) {
    int32_t fd = nodeFd(drive);
    if (fd <= 2) {
        DBG(dbgSgIo, "vexa_send: Invalid File descriptor");
        return -1;
    }
    if (cdb[0] > kLastOpcode && cdb[0] != kOpServiceActionIn16) {
        DBG(dbgSgIo, "Invalid SCSI command");
        return -1;
    }
    uint8_t sense[kSenseBufferBytes];
    std::memset(sense, 0, sizeof sense);
    // Cleared before sending, so a failed request or one without data does not leave the previous
    // request's count behind.
    scsiDataReturned = 0;

    sg_io_hdr_t header;
    std::memset(&header, 0, sizeof header);
    // The SG driver accepts this header form only with 'S' as its interface id.
    header.interface_id = 'S';
    header.cmdp = const_cast<unsigned char*>(cdb);
    header.cmd_len = static_cast<unsigned char>(cdbLength);
    header.sbp = sense;
    // The header keeps this length in one byte, so 255 is the largest sense buffer it can
    // describe.
    header.mx_sb_len = kSenseBufferBytes;
    header.timeout = kSgTimeoutMs;
    header.flags = 0;
    if (dataLength > 0) {
        header.dxfer_len = static_cast<unsigned>(dataLength);
        header.dxferp = data;
        // The opcode alone decides the direction: any other command with a data length counts as
        // data-in and has its buffer cleared. A new command that sends data must be added here, or
        // its payload is wiped before it goes out.
        if (cdb[0] == kOpWrite10 || cdb[0] == kOpModeSelect6) {
            header.dxfer_direction = SG_DXFER_TO_DEV;
        } else {
            header.dxfer_direction = SG_DXFER_FROM_DEV;
            std::memset(data, 0, static_cast<size_t>(dataLength));
            // If the drive sends nothing, this byte survives in front of the zeros and tells an
            // unanswered request from an answer of zeros.
            data[0] = kNoDataMarker;
        }
    }

    if (plat::sgIo(fd, &header) < 0) {
        std::perror("SG_IO ");
        DBG(dbgDump, "ioctl failed for Drive %d\n", drive);
        return 1;
    }
    int32_t senseCount = 0;
    if (process_reply(&header, srb, &senseCount) == 0) return 0;
    DBG(dbgSgIo, "process_reply failed: sense_len %d\n", senseCount);
    // Sense bytes are decoded only when the driver reported writing some; otherwise the buffer
    // holds just the zeros set above.
    if (senseCount > 0) decodeSense(sense, senseCount);
    return 2;
}

// Sets scsiDataReturned and the block's status, and hands back the sense length through senseCount
// only on the error path, so the caller has to set it to 0 beforehand.
int32_t process_reply(void* headerPtr, SRB* srb, int32_t* senseCount) {
    auto* header = static_cast<sg_io_hdr_t*>(headerPtr);
    if (header->dxfer_direction == SG_DXFER_FROM_DEV && header->dxfer_len > 0) {
        // A residual count outside the data length is the driver's own
        // confusion: then nothing is known to have come back.
        int64_t got = static_cast<int64_t>(header->dxfer_len) - header->resid;
        scsiDataReturned = got >= 0 && got <= static_cast<int64_t>(header->dxfer_len) ? static_cast<uint32_t>(got) : 0;
    }
    int32_t written = header->sb_len_wr > kSenseBufferBytes ? kSenseBufferBytes : header->sb_len_wr;
    if (header->info & SG_INFO_CHECK) {
        if (written != 0) *senseCount = written;
        DBG(dbgScsi, "process_reply: ASPI_ERROR (Bad io_hdr->info)");
        srb->status = ASPI_ERROR;
        return 1;
    }
    srb->status = ASPI_STATUS_OK;
    // masked_status is the SCSI status byte shifted right by one, not the raw byte, which is in
    // header->status.
    srb->TargetStatus = header->masked_status;
    if (written) DBG(dbgSgIo, "INQUIRY sense data: ");
    if (header->masked_status) DBG(dbgSgIo, "INQUIRY SCSI status = 0x%x\n", header->status);
    if (header->host_status) DBG(dbgSgIo, "INQUIRY host status = 0x%x\n", header->host_status);
    if (header->driver_status) DBG(dbgSgIo, "INQUIRY driver status = 0x%x\n", header->driver_status);
    return 0;
}

// Writes to the debug log only and changes no state. The fields up to byte 14 are read whatever
// count says, so the buffer must hold at least 15 bytes; vexa_send passes a zeroed one of 255.
void decodeSense(const uint8_t* sense, int32_t count) {
    if (count > kSenseBufferBytes) count = kSenseBufferBytes;
    DBG(dbgDump, "Device returned sense info");
    // 0x70 marks current errors in fixed format, the layout the offsets below rely on. Other
    // formats get only the raw dump.
    if (count > 0 && sense[0] == 0x70) {
        uint8_t key = sense[2] & 0x0F;
        DBG(dbgDump, "filemark: %d eom: %d ili: %d sense_key: 0x%02x (%s) \n", (sense[2] >> 7) & 1,
            (sense[2] >> 6) & 1, (sense[2] >> 5) & 1, key, kSenseKeyNames[key]);
        DBG(dbgDump, "command specific info: 0x%02x 0x%02x 0x%02x 0x%02x\n", sense[8], sense[9], sense[10],
            sense[11]);
        DBG(dbgDump, "additional sense code: 0x%02x\n", sense[12]);
        DBG(dbgDump, "additional sense code qualifier: 0x%02x\n", sense[13]);
        DBG(dbgDump, "field replacable unit code: 0x%02x\n", sense[14]);
        if (sense[12] == 0x20 && sense[13] == 0) DBG(dbgDump, "INVALID COMMAND OPERATION CODE! ");
    }
    DBG(dbgDump, "Sense data:");
    for (int32_t i = 0; i < count; ++i) {
        DBG(dbgDump, "0x%02x ", sense[i]);
        if ((i + 1) % 8 == 0) DBG(dbgDump, "\n");
    }
    DBG(dbgDump, "\n");
}

int32_t getHostAdapterCount() { return hbaAttached ? 2 : 1; }

// SG_IO returns only once the command has ended, so no request is left pending here to abort.
int32_t abortSrb(SRB*) { return 0; }

int32_t resetDevice(int32_t, int32_t, int32_t) { return 0; }

int32_t initAspi() {
    if (vexadev_get_nodes() != 0) {
        std::printf("initAspi: Failed to initialize SCSI interface!!!\n");
        return -1;
    }
    for (int i = 0; i < kDevNodeCount - 1; ++i) {
        vnode[i].fd = plat::open(vnode[i].devnode, O_RDWR);
        if (vnode[i].fd < 0) {
            vnode[i].fd = -1;
            std::perror("open:");
            DBG(dbgGeneral, "Failed to open %s (index %d)\n", vnode[i].devnode, i);
        } else {
            DBG(dbgGeneral, "Opened node[%d] %s (fd = %d)\n", i, vnode[i].devnode, vnode[i].fd);
        }
    }
    return 0;
}

int closeAspi() {
    for (int i = 0; i < kDevNodeCount; ++i) {
        // Skips nodes that are not open and keeps the standard streams from being closed.
        if (vnode[i].fd <= 2) continue;
        if (i == 0)
            DBG(dbgGeneral, "closing master fd = %d\n", vnode[i].fd);
        else
            DBG(dbgGeneral, "closing target%d fd = %d\n", i, vnode[i].fd);
        plat::close(vnode[i].fd);
        // Marks the node closed, so a second call passes over it and a late request cannot reach a
        // descriptor number the system has since reused.
        vnode[i].fd = -1;
    }
    return 0;
}

}  // namespace quendral
