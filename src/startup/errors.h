// The program's one numbering of results: 0 success, 1 aborted by the user,
// 2 to 90 operation errors (texts in the error table), 111 to 128 SCSI
// driver errors.
#pragma once

#include <cstdint>

namespace quendral {

inline constexpr int kOk = 0;
inline constexpr int kErrAborted = 1;
inline constexpr int kErrDriveNotStarted = 2;
inline constexpr int kErrDrivesNotDetected = 3;
inline constexpr int kErrDriveReset = 12;
inline constexpr int kErrDriveNotDetected = 13;
inline constexpr int kErrDriveNotReady = 20;
inline constexpr int kErrTargetSizeUnknown = 19;
inline constexpr int kErrMasterRead = 22;
inline constexpr int kErrInvalidMbr = 30;
// A FAT boot sector that describes no volume inside its partition: the FAT
// copies' code for a damaged volume (shown with the same text).
inline constexpr int kErrDamagedVolume = kErrInvalidMbr;
inline constexpr int kErrScaling = 32;
inline constexpr int kErrTablesNotWritten = 33;
inline constexpr int kErrDataDoesNotFit = 35;
// The used-data copies address every drive in 512-byte sectors: a drive of
// another sector size takes no part in them.
inline constexpr int kErrSectorSize = 36;
inline constexpr int kErrTooFragmented = 40;
inline constexpr int kErrNoClusterChange = 41;   // the defragmenting copy does not apply
inline constexpr int kErrLowLevel = 42;
inline constexpr int kErrTooManyDirectories = 44;
inline constexpr int kErrErasingTarget = 45;
// "Operation failure!": also what a copy answers for a master volume whose
// FAT chains or directories no sound volume has.
inline constexpr int kErrOperationFailed = 2;
inline constexpr int kErrNtfsFirst = 50;
inline constexpr int kErrNtfsLast = 59;
inline constexpr int kErrBufferFull = 60;
inline constexpr int kErrInvalidCoordinates = 61;
inline constexpr int kErrMasterDataLines = 72;
inline constexpr int kErrTargetsNotErased = 73;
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
inline constexpr int kErrThreadNotCreated = 126;
inline constexpr int kErrThreadNotJoined = 127;
inline constexpr int kErrSeekFailed = 128;

}  // namespace quendral
