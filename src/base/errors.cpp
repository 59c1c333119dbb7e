/*
 * Turns a numeric result code into the text shown for it. The texts sit in one constant table, and
 * a compile-time check walks that table so that a misplaced, repeated or badly formed row stops
 * the build. At run time errorText() looks in the table first, then falls back on shared texts for
 * whole code ranges, and gives a null pointer for a code that belongs to no range.
 */
#include "base/errors.h"

#include <iterator>
#include <string_view>

namespace quendral {

namespace {

// Pairs a code with a string literal, so the text lives as long as the program and nobody frees
// it.
struct ErrorText {
    int code;
    const char* text;
};

// The error table: every code that has a text of its own, in code order.
constexpr ErrorText kTable[] = {
    {kOk, ""},
    {kErrAborted, "Operation aborted by user!"},
    {kErrOperationFailed, "Operation failure!"},
    {kErrDrivesNotDetected, "Drives Not Detected!"},
    {kErrDriveOutOfRange, "Drive out of range!"},
    {kErrRegisterOutOfRange, "Register out of range!"},
    {kErrDriveReset, "Drive not ready!"},
    {kErrDriveNotDetected, "Cannot detect drive. Check connections, jumper settings and try again!"},
    {kErrDriveNotReady, "Drive error. Either the speed setting is too high or a bad sector was found!"},
    {kErrSlowModeOverflow, "Slow mode count overflow!"},
    {kErrMasterRead, "Failed drive read!"},
    {kErrUdmaMode, "Failed to set UDMA Mode!"},
    {kErrUdmaCrc, "UltraDMA Transfer CRC ERROR!"},
    {kErrSpeedChange, "SPEED CHANGE ERROR!"},
    {kErrInvalidMbr, "Invalid Master Boot Record!"},
    {kErrNoPartitionsSelected, "No partitions selected!"},
    {kErrScaling, "Scaling error!"},
    {kErrTablesNotWritten, "Error while writing partition info!"},
    {kErrSectorsNotRead, "Error while reading sectors!"},
    {kErrDataDoesNotFit, "Cannot fit data to target drive!"},
    {kErrSectorSize, "Drive sector size not supported in this mode!"},
    {kErrTooFragmented, "Drive too fragmented!"},
    {kErrNoClusterChange, "No cluster change necessary!"},
    {kErrLowLevel, "Low level failure!"},
    {kErrEraseBufferWrite, "Error writing erase buffer to master!"},
    {kErrTooManyDirectories, "Too many directories on master"},
    {kErrErasingTarget, "Error erasing target!"},
    {kErrNtfsInit, "Error initializing NTFS volume!"},
    {kErrNtfsBitmapRead, "Error reading NTFS bitmap!"},
    {kErrNtfsBitmapWrite, "Error writing NTFS bitmap!"},
    {kErrNtfsCopy, "Error copying NTFS volume!"},
    {kErrNtfsVcnToLcn, "Error converting VCN to LCN in NTFS volume!"},
    {kErrNtfsLcnToVcn, "Error converting LCN to VCN in NTFS volume!"},
    {kErrNtfsStream, "Error streaming NTFS data!"},
    {kErrNtfsRead, "Error reading NTFS data!"},
    {kErrNtfsWrite, "Error writing NTFS data!"},
    {kErrNtfsAttribute, "Error reading NTFS volume attribute!"},
    {kErrBufferFull, "Buffer full!"},
    {kErrInvalidCoordinates, "Invalid coordinate values!"},
    {kErrScanErrorCount, "Scanning aborted because error count exceeded the maximum!"},
    {kErrReadVerify, "Failed Read Verify Command!"},
    {kErrMasterDataLines, "Unable to verify Data lines on Master Drive! Drive may be blank or erased."},
    {kErrTargetsNotErased, "The Destination Drive(s) are not erased!"},
    {kErrDriveCompare, "Drive Compare error!"},
    {kErrIntegrityCheck, "System Integrity Check Failed!"},
    {kErrHardwareCrc, "Hardware CRC compare error!"},
    {kErrSoftwareCrc, "Software CRC compare error!"},
    {kErrCrc32Hardware, "CRC32 Hardware Failure error!"},
    {kErrUnexpected, "An unexpected error occurred! Contact technical support for assistance."},
    {kErrScsiInit, "Error 111: Scsi Driver initialization failed.\n"},
    {kErrDriverOpen, "Error 112: Unable to open Aspi driver - bad handle.\n"},
    {kErrDriverEntry, "Error 113: Unable to retreive Aspi driver entry point.\n"},
    {kErrDriverTimeout, "Error 114: Aspi driver timeout.\n"},
    {kErrDriverError, "Error 115: Aspi error.\n"},
    {kErrUnknownDriverStatus, "Error 116: Aspi unknown error.\n"},
    {kErrNoRequestBuffer, "Error 117: Unable to allocate local buffer.\n"},
    {kErrNoBuffers, "Error 118: Unable to allocate transfer buffers.\n"},
    {kErrNoHostAdapter, "Error 119: No host adaptors present in system.\n"},
    {kErrReadFailed, "Error 120: Unable to read data from source drive.\n"},
    {kErrWriteFailed, "Error 121: Unable to write data to target drive.\n"},
    {kErrCheckCondition, "Error 122: Drive had 'Check Condition'.\n"},
    {kErrNoTargetLeft, "Error 123: No target drives selected.\n"},
    {kErrDriveRead, "Error 124: Unable to read data from drive.\n"},
    {kErrMiscompare, "Error 125: Data miscompare.\n"},
    {kErrThreadNotCreated, "Error 126: Failed to create job.\n"},
    {kErrThreadNotJoined, "Error 127: Failed to complete job.\n"},
    {kErrSeekFailed, "Error 128: Failed Drive Seek.\n"},
};

constexpr const char* kUndefined = "UNDEFINED ERROR!";
constexpr const char* kLinuxFailure = "LINUX ERROR!";

// The table in code order, each code once; the operation texts fit their
// 80-byte rows, the driver texts carry their own number.
constexpr bool tableIsSound() {
    // Starting below zero lets a first row with code 0 pass while a negative code fails.
    int previous = -1;
    for (const ErrorText& row : kTable) {
        // Strictly rising order also rules out duplicates by comparing neighbours alone: codes 5,
        // 7, 7 fail at the third row.
        if (row.code <= previous) return false;
        previous = row.code;
        const std::string_view text = row.text;
        // The size leaves out the terminating zero, so 79 characters is the longest text that
        // still fits 80 bytes.
        if (row.code <= kErrUnexpected && text.size() >= 80) return false;
        // Driver texts bring their own full stop and line end; a new one without them fails here.
        if (row.code >= kErrDriverFirst && !text.ends_with(".\n")) return false;
        // Rows may lie only up to kErrUnexpected or within the driver range, not between the two
        // or beyond the last driver code.
        if ((row.code > kErrUnexpected && row.code < kErrDriverFirst) || row.code > kErrDriverLast) return false;
        // A row in the Linux range would be found first by errorText() and hide the text shared by
        // that whole range.
        if (row.code >= kErrLinuxFirst && row.code <= kErrLinuxLast) return false;
    }
    return true;
}
// Evaluated by the compiler, so the check costs nothing at run time.
static_assert(tableIsSound());

}  // namespace

// Success yields an empty string, not null. Null comes back for negative codes, for those past
// kErrUnexpected that have neither a row nor a place in the Linux range, and so also for a driver
// code without a row; callers must test for it before printing.
const char* errorText(int code) {
    for (const ErrorText& row : kTable)
        if (row.code == code) return row.text;
    // Tested before the general range, so a Linux code keeps its own text even if the two ranges
    // overlap.
    if (code >= kErrLinuxFirst && code <= kErrLinuxLast) return kLinuxFailure;
    // Reached only by codes without a row, such as a gap between two operation errors.
    if (code >= kOk && code <= kErrUnexpected) return kUndefined;
    return nullptr;
}

}  // namespace quendral
