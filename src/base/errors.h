// The program's one numbering of results: 0 success, 1 aborted by the user,
// 2 to 90 operation errors, 111 to 128 SCSI driver errors. Every code's
// text is a row of the one error table (errors.cpp), read through
// errorText().
#pragma once

#include <cstdint>

namespace quendral {

inline constexpr int kOk = 0;
inline constexpr int kErrAborted = 1;
inline constexpr int kErrDriveNotStarted = 2;
inline constexpr int kErrDrivesNotDetected = 3;
inline constexpr int kErrDriveOutOfRange = 10;
inline constexpr int kErrRegisterOutOfRange = 11;
inline constexpr int kErrDriveReset = 12;
inline constexpr int kErrDriveNotDetected = 13;
inline constexpr int kErrDriveNotReady = 20;
inline constexpr int kErrTargetSizeUnknown = 19;
inline constexpr int kErrSlowModeOverflow = 21;
inline constexpr int kErrMasterRead = 22;
inline constexpr int kErrUdmaMode = 23;
inline constexpr int kErrUdmaCrc = 24;
inline constexpr int kErrSpeedChange = 29;
inline constexpr int kErrInvalidMbr = 30;
// A damaged FAT volume: a boot sector that describes no volume inside its
// partition, or chains and directories no sound volume has (loops, chains
// that cross or leave the volume, a file's chain other than its size). The
// FAT copies' code, found before they write to the partition (shown with
// the same text).
inline constexpr int kErrDamagedVolume = kErrInvalidMbr;
inline constexpr int kErrNoPartitionsSelected = 31;
inline constexpr int kErrScaling = 32;
inline constexpr int kErrTablesNotWritten = 33;
inline constexpr int kErrSectorsNotRead = 34;
inline constexpr int kErrDataDoesNotFit = 35;
// The used-data copies address every drive in 512-byte sectors: a drive of
// another sector size takes no part in them.
inline constexpr int kErrSectorSize = 36;
inline constexpr int kErrTooFragmented = 40;
inline constexpr int kErrNoClusterChange = 41;   // the defragmenting copy does not apply
inline constexpr int kErrLowLevel = 42;
inline constexpr int kErrEraseBufferWrite = 43;
inline constexpr int kErrTooManyDirectories = 44;
inline constexpr int kErrErasingTarget = 45;
// "Operation failure!": also what a copy answers for a sound volume it
// cannot lay out, or when the master volume is no longer what it read
// before writing (its tree changed under the copy).
inline constexpr int kErrOperationFailed = 2;
inline constexpr int kErrNtfsInit = 50;
inline constexpr int kErrNtfsBitmapRead = 51;
inline constexpr int kErrNtfsBitmapWrite = 52;
inline constexpr int kErrNtfsCopy = 53;
inline constexpr int kErrNtfsVcnToLcn = 54;
inline constexpr int kErrNtfsLcnToVcn = 55;
inline constexpr int kErrNtfsStream = 56;
inline constexpr int kErrNtfsRead = 57;
inline constexpr int kErrNtfsWrite = 58;
inline constexpr int kErrNtfsAttribute = 59;
inline constexpr int kErrNtfsFirst = kErrNtfsInit;
inline constexpr int kErrNtfsLast = kErrNtfsAttribute;
inline constexpr int kErrBufferFull = 60;
inline constexpr int kErrInvalidCoordinates = 61;
inline constexpr int kErrScanErrorCount = 70;
inline constexpr int kErrReadVerify = 71;
inline constexpr int kErrMasterDataLines = 72;
inline constexpr int kErrTargetsNotErased = 73;
inline constexpr int kErrDriveCompare = 74;
inline constexpr int kErrIntegrityCheck = 75;
inline constexpr int kErrHardwareCrc = 76;
inline constexpr int kErrSoftwareCrc = 77;
inline constexpr int kErrCrc32Hardware = 78;
// 80 to 89: the system's own failures, all with one text.
inline constexpr int kErrLinuxFirst = 80;
inline constexpr int kErrLinuxLast = 89;
inline constexpr int kErrUnexpected = 90;

inline constexpr int kErrScsiInit = 111;
inline constexpr int kErrDriverOpen = 112;
inline constexpr int kErrDriverEntry = 113;
inline constexpr int kErrDriverTimeout = 114;
inline constexpr int kErrDriverError = 115;
inline constexpr int kErrUnknownDriverStatus = 116;
inline constexpr int kErrNoRequestBuffer = 117;
inline constexpr int kErrNoBuffers = 118;
inline constexpr int kErrNoHostAdapter = 119;
inline constexpr int kErrReadFailed = 120;
inline constexpr int kErrWriteFailed = 121;
inline constexpr int kErrCheckCondition = 122;
inline constexpr int kErrNoTargetLeft = 123;
inline constexpr int kErrDriveRead = 124;
inline constexpr int kErrMiscompare = 125;
inline constexpr int kErrThreadNotCreated = 126;
inline constexpr int kErrThreadNotJoined = 127;
inline constexpr int kErrSeekFailed = 128;
inline constexpr int kErrDriverFirst = kErrScsiInit;
inline constexpr int kErrDriverLast = kErrSeekFailed;

// The text of a code, from the error table. The operation errors' texts
// (at most 79 characters) read as the error box shows them, and an
// operation code (0 to 90) without a row of its own reads "UNDEFINED
// ERROR!", one of 80 to 89 "LINUX ERROR!"; the driver errors' texts carry
// their number and a line end, as the driver reports them. Any other code
// has none (nullptr).
const char* errorText(int code);

// The codes of a drive's own failed transfer (read, write or seek), as the
// sector interface returns them.
inline constexpr bool isTransferFailure(int code) {
    return code == kErrReadFailed || code == kErrWriteFailed || code == kErrSeekFailed;
}

}  // namespace quendral
