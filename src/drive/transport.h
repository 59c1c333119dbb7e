// The SCSI request transport: one ASPI-style request block in scsiBuffer,
// run to its end through SG_IO on the drive's open block-device node.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quendral {

// Request codes and request-block status values.
inline constexpr uint8_t SC_EXEC_SCSI_CMD = 2;
inline constexpr uint8_t IN_PROGRESS = 0x00;
inline constexpr uint8_t ASPI_STATUS_OK = 0x01;
inline constexpr uint8_t ASPI_ERROR = 0x04;
inline constexpr uint8_t ASPI_NO_DEVICE = 0x82;

// The request block, packed without gaps; the CDB follows the workspace
// and the data area follows the CDB's own bytes.
struct __attribute__((packed)) SRB {
    uint8_t command;
    uint8_t status;
    uint8_t adapter;
    uint8_t flags;
    uint32_t reserved;
    int8_t target;
    uint8_t lun;
    uint64_t dataLength;
    uint8_t senseLength;
    uint16_t dataPtrLow;
    uint16_t dataPtrHigh;
    uint32_t link;
    uint8_t cdbLength;
    uint8_t hostStatus;
    uint8_t TargetStatus;
    uint8_t workspace[38];
    uint8_t cdb[10];
};
static_assert(offsetof(SRB, target) == 8);
static_assert(offsetof(SRB, dataLength) == 10);
static_assert(offsetof(SRB, senseLength) == 18);
static_assert(offsetof(SRB, dataPtrLow) == 19);
static_assert(offsetof(SRB, dataPtrHigh) == 21);
static_assert(offsetof(SRB, cdbLength) == 27);
static_assert(offsetof(SRB, TargetStatus) == 29);
static_assert(offsetof(SRB, cdb) == 68);
static_assert(sizeof(SRB) == 78);

inline constexpr size_t kSrbHeaderBytes = offsetof(SRB, cdb);
inline constexpr int kSenseBufferBytes = 255;
inline constexpr uint32_t kSgTimeoutMs = 1000000;

// The CDB of a request block: 6, 10 or 16 bytes from the cdb field on (a
// 16-byte one runs on past the field, where the data area then begins).
inline uint8_t* srbCdb(SRB* srb) { return reinterpret_cast<uint8_t*>(srb) + kSrbHeaderBytes; }
// The data area of a request block: directly behind its CDB's bytes.
inline uint8_t* srbData(SRB* srb) {
    return reinterpret_cast<uint8_t*>(srb) + kSrbHeaderBytes + srb->cdbLength;
}
// The data address the block holds in its two 16-bit halves.
inline uint8_t* srbDataPtr(const SRB* srb) {
    uintptr_t address = (static_cast<uintptr_t>(srb->dataPtrHigh) << 16) | srb->dataPtrLow;
    return reinterpret_cast<uint8_t*>(address);
}

extern uint32_t gScsiDrvrLastError;
// The driver's text of a code: the error table's for 111 to 128, the
// driver's last error for -1, success for 0, anything else unknown.
const char* getErrorText(int32_t code);
// Bytes the drive actually returned in the data phase of the last data-in
// request (its data length less the residual count), so that parsers never
// take the cleared rest of the data area for the drive's answer.
extern uint32_t scsiDataReturned;
void resetTransportState();

int32_t initAspi();
int closeAspi();
int32_t lowlevelCallAspi(SRB* srb);
int32_t vexa_send(uint8_t drive, const uint8_t* cdb, int32_t cdbLength, uint8_t* data, int32_t dataLength,
                  SRB* srb);
int32_t process_reply(void* header, SRB* srb, int32_t* senseCount);
void decodeSense(const uint8_t* sense, int32_t count);
int32_t getHostAdapterCount();
int32_t abortSrb(SRB* srb);
int32_t resetDevice(int32_t adapter, int32_t target, int32_t flag);

}  // namespace quendral
