// The stream engine: one range of master sectors copied to every active
// target at once, by a reader thread and one writer thread per target over
// the two transfer buffers, in blocks of 16384 sectors with up to four
// blocks in flight (or, when a drive's sectors are not 512 bytes, through
// sg_dd and the two transfer files).
#pragma once

#include <cstdint>
#include <pthread.h>

#include "base/records.h"

namespace quendral {

// The per-drive record of the current block: element 0 the master, element
// k target k.
struct StreamDrive {
    int32_t number;
    uint64_t CurXfrSz;              // sectors in the current block (descriptor path)
    uint64_t startLBA;              // where the current block begins
    uint64_t endLBA;                // where the record's range ends (exclusive)
    int32_t mask;                   // bit in the active mask, -1 when out of the stream
    uint8_t* buffer;                // transfer buffer of the current block
    int32_t result;                 // the thread's transfer result
    int32_t fd;                     // the drive's block-device descriptor
    uint64_t xferBytes;             // bytes in the current block (sg_dd path)
    uint64_t multiBlkStartOffset;   // byte offset of the current block
    uint64_t multiBlkEndOffset;     // byte offset where the range ends
    uint64_t bytesPerSector;
    const char* ramdiskFile;        // transfer file of the current block
    uint64_t gotBytes;              // bytes the last read delivered
};

// One block size for every number of targets: 8 MiB blocks keep one to
// four targets at the speed of the drives as well as five (the smaller
// blocks the transfer buffers were first sized for spend most of their
// time handing blocks over; 1 to 4 MiB blocks with the same or fewer
// bytes in flight measured no faster).
inline constexpr uint64_t kStreamBlockSectors = 16384;

extern StreamDrive Drive[kMaxDrives];
extern pthread_t readThreadId;
extern pthread_t writeThreadId[kMaxTargets];
void resetStreamState();

// Copies size sectors from master LBA mStart to every target of
// targets->tgtMask, target j at tStart[j-1]. 0, 1 aborted, 13 no drive or
// target, 22 master read failed, 126 thread not created.
[[nodiscard]] int32_t streamItAllTgts(int32_t masterNumber, DriveArray* targets, uint64_t mStart, const uint64_t* tStart,
                        uint64_t size);

// The transfer threads live for the whole run, one per drive number
// (0 the master's reader, k target k's writer), and are reused by every
// block of every stream and erase. startTransfer hands one body and its
// record to drive number slot's thread (false, with errno set, when the
// thread could not be created); finishTransfer waits until it is done, and
// only then is the record the caller's again.
bool startTransfer(int slot, void* (*body)(void*), StreamDrive* record);
void finishTransfer(int slot);

// The flush of target k's block device (vnode[k]) on its own transfer
// thread, so that every target's write-back runs at the same time and the
// end of a copy takes as long as the slowest target, not the sum of them.
// startTargetFlush hands the flush over (false when the thread could not
// be created: the flush is then run at once); finishTargetFlush waits for
// it and gives 0, or the errno of the failed flush. Each started flush is
// finished once.
bool startTargetFlush(int k);
int finishTargetFlush(int k);

// Thread bodies; each takes its StreamDrive record.
void* masterReadThread(void* arg);
void* masterReadDdThread(void* arg);
void* targetWriteThread(void* arg);
void* targetWriteDdThread(void* arg);

// Reads the keypad once during a copy: UP and DOWN turn the status page
// back and on; true when START asks for the copy to end.
bool readCopyKeys();

// Average MiB per minute of sectors moved in seconds, for the console's
// speed lines (a run shorter than a second counts as one second).
uint64_t averageMibPerMinute(uint64_t sectors, uint64_t seconds);

}  // namespace quendral
