// The SCSI commands: builders, status checks, sense, parsers, mode pages
// and the retry loops of TEST UNIT READY and START STOP UNIT.
#pragma once

#include <cstdint>

#include "drive/transport.h"
#include "base/records.h"

namespace quendral {

// Operation codes.
inline constexpr uint8_t SCSI_TST_U_RDY = 0x00;
inline constexpr uint8_t SCSI_REQ_SENSE = 0x03;
inline constexpr uint8_t SCSI_INQUIRY = 0x12;
inline constexpr uint8_t SCSI_MODE_SEL6 = 0x15;
inline constexpr uint8_t SCSI_MODE_SEN6 = 0x1A;
inline constexpr uint8_t SCSI_START_STP = 0x1B;
inline constexpr uint8_t SCSI_RD_CAPAC = 0x25;
// SERVICE ACTION IN(16) with its READ CAPACITY(16) action.
inline constexpr uint8_t SCSI_SVC_ACT_IN16 = 0x9E;
inline constexpr uint8_t kReadCapacity16Action = 0x10;
// The last LBA READ CAPACITY(10) gives for a drive it cannot describe.
inline constexpr uint32_t kReadCapacity10Beyond = 0xFFFFFFFFu;

// Mode pages and page controls.
inline constexpr uint32_t kPageFormatDevice = 0x03;
inline constexpr uint32_t kPageRigidGeometry = 0x04;
inline constexpr uint32_t kPageCaching = 0x08;
inline constexpr uint32_t kPcCurrent = 0;
inline constexpr uint32_t kPcChangeable = 1;
inline constexpr uint32_t kPcDefault = 2;
inline constexpr uint32_t kPcSaved = 3;

// Vital product data pages.
inline constexpr int32_t kVpdSupportedPages = 0x00;
inline constexpr int32_t kVpdUnitSerial = 0x80;

// Allocation length of every data-in command but READ CAPACITY.
inline constexpr uint32_t kReplyBytes = 0xFF;
inline constexpr uint32_t kReadCapacityBytes = 8;
// READ CAPACITY(16): 32 bytes asked for; the last LBA and the block length
// are its first 12.
inline constexpr uint8_t kReadCapacity16Bytes = 32;
inline constexpr uint32_t kReadCapacity16MinBytes = 12;
// Detail word value for INQUIRY data that is no direct-access device.
inline constexpr uint32_t kDetailNotDisk = 128;

extern uint32_t RequestSenseFlag;
extern int16_t turDelaySeconds;
void resetCommandState();

// Builders: the request block, or nullptr (no request buffer, or for
// INQUIRY a request that failed).
SRB* scsiInquiry(int32_t adapter, int32_t target, int32_t evpd, int32_t page);
SRB* scsiRequestSense(int32_t adapter, int32_t target);
SRB* scsiModeSense6(int32_t adapter, int32_t target, uint32_t page, uint32_t pageControl);
SRB* scsiModeSelect6(int32_t adapter, int32_t target, uint32_t savePages, uint8_t* list);
SRB* scsiReadCapacity(int32_t adapter, int32_t target);
SRB* scsiReadCapacity16(int32_t adapter, int32_t target);
SRB* scsiTestUnitReady(int32_t adapter, int32_t target);
SRB* scsiStartStop(int32_t adapter, int32_t target, int32_t start);
void scsiReleaseSrb(SRB* srb);

// Outcome.
int32_t scsiWaitOnAspi(SRB* srb, int64_t timeoutUs);
int32_t scsiCheckAspiStatus(SRB* srb, uint32_t* requestSense, uint32_t* detail);
SRB* scsiGetSenseData(SRB* srb, uint8_t** sense);
void scsiPrintSenseData(const uint8_t* sense);
int32_t scsiProcessCommand(const char* name, SRB* srb, uint32_t* detail);

// Parsers.
int32_t scsiProcessInquiry(SRB* srb, uint8_t* vendor, uint8_t* product, uint32_t* detail);
int32_t scsiProcessInquiryEVDP(SRB* srb, uint8_t** page, uint32_t* detail);
int32_t scsiProcessReadCapacity(SRB* srb, uint64_t* lastLba, uint64_t* blockLength, uint32_t* detail);
int32_t scsiProcessReadCapacity16(SRB* srb, uint64_t* lastLba, uint64_t* blockLength, uint32_t* detail);
int32_t scsiProcessDiskGeometryPage(SRB* srb, uint64_t* cylinders, uint32_t* heads, uint32_t* detail);
int32_t scsiProcessFormatPage(SRB* srb, uint32_t* sectorsPerTrack, uint32_t* detail);

// Where the page of mode parameter data of `length` bytes lies, when the
// data holds at least `pageBytes` of it: the offset, or -1.
int32_t modePageOffset(const uint8_t* data, uint32_t length, uint32_t pageBytes);

// Mode pages through the caller's buffer (at least 256 bytes).
int32_t scsiGetModePage(int32_t adapter, int32_t target, uint8_t* buffer, uint32_t page, uint32_t pageControl);
int32_t scsiPutModePage(int32_t adapter, int32_t target, uint8_t* buffer, uint32_t savePages);

// Retry loops.
int32_t scsiAtomicTUR(int32_t adapter, int32_t target);
int32_t scsiAtomicStartStop(int32_t adapter, int32_t target, int32_t start, int16_t timeoutSeconds);
using DriveStep = uint64_t (*)(DriveInfo* drive);
uint64_t subfunctionDispatcher(DriveInfo* drive, DriveStep step);

void scsiSleep(uint64_t microseconds);

}  // namespace quendral
