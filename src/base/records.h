// Records shared by nearly every part of the program. They are plain,
// statically allocated globals that live for the whole run; functions get
// pointers to them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quendral {

inline constexpr int kMaxTargets = 5;
inline constexpr int kMaxDrives = 6;
inline constexpr int kMaxPartitions = 96;   // the MBR and 23 extended tables
inline constexpr int kMaxCopyPairs = 24;
inline constexpr int kScreenCount = 40;

// Numbers of the screens the screen loop runs, as screens and the operation
// return them.
inline constexpr uint8_t kScreenMain = 1;
inline constexpr uint8_t kScreenDiagnostics = 2;
inline constexpr uint8_t kScreenDrivesMap = 4;
inline constexpr uint8_t kScreenDriveInfo = 5;
inline constexpr uint8_t kScreenUnitInfo = 6;
inline constexpr uint8_t kScreenPartitionInfo = 7;
inline constexpr uint8_t kScreenClone = 9;
inline constexpr uint8_t kScreenProgress = 10;
inline constexpr uint8_t kScreenCloneMode = 12;
inline constexpr uint8_t kScreenSettings = 13;
inline constexpr uint8_t kScreenSelective = 14;
inline constexpr uint8_t kScreenManagerSource = 15;
inline constexpr uint8_t kScreenManagerDestination = 16;
inline constexpr uint8_t kScreenHelp = 17;
// What the Master Manager destination list returns on BACK or SET: the
// source list again.
inline constexpr uint8_t kScreenDestinationBack = kScreenManagerSource;

// One partition-table entry held in memory with 64-bit LBA fields.
struct PartitionEntry {
    uint8_t active;     // 0x80 bootable
    uint8_t sHd;
    uint16_t sCylSec;   // sector bits 0-5, cylinder bits 8-9 in 6-7, cylinder bits 0-7 in 8-15
    uint8_t type;
    uint8_t eHd;
    uint16_t eCylSec;
    uint64_t startLBA;
    uint64_t sizeLBA;
};

// Copy properties of the partition with the same index.
struct PartitionProp {
    uint16_t scalable;
    uint64_t size;      // on a target: the scaled size, cylinders or MiB
    uint8_t tooSmall;   // below 65536 sectors (FAT16 limit)
    uint8_t tooBig;     // above 4194304 sectors (FAT16 limit)
    uint16_t selected;
    uint64_t data;      // sectors holding data
    uint64_t extent;    // sectors up to the last data
    char label[12];     // at most 11 characters, "NO LABEL" when none
    uint8_t copyKind;
    uint8_t choiceMask; // 1 as is, 2 automatic, 4 defragmenting, 8 converted to FAT32
};

// Copy kinds.
inline constexpr uint8_t kCopyFat16 = 6;
inline constexpr uint8_t kCopyNtfs = 7;
inline constexpr uint8_t kCopyFat32 = 11;
inline constexpr uint8_t kCopyLinuxRaw = 131;
inline constexpr uint8_t kCopyFat16Defrag = 240;
inline constexpr uint8_t kCopyFat32Defrag = 241;
inline constexpr uint8_t kCopyFat16To32 = 242;
inline constexpr uint8_t kCopyRawAsIs = 243;

struct DriveInfo {
    int32_t number;          // 0 master, k target k
    uint64_t c;
    uint8_t h;
    uint8_t s;
    uint64_t totalSectors;
    char model[42];
    char serial[22];
    uint8_t errorCode;       // 0 usable, 2, 12, 13, 121 (see errors.h)
    PartitionEntry allPartitions[kMaxPartitions];
    int32_t partitionIndex;  // entries in use
    PartitionProp prop[kMaxPartitions];
    uint8_t partMapping[2][kMaxCopyPairs];
};

struct DriveArray {
    DriveInfo tgtDrives[kMaxTargets];
    uint8_t tgtMask;   // bit k: target k+1 present and in use
    uint8_t maxTgts;   // positions the copy loops walk
};

// The 16-byte settings record, stored raw in the settings file.
struct RixSetRecord {
    uint8_t CloneMode;
    uint8_t LBAMode;
    uint8_t frontPercent;
    uint8_t rearPercent;
    uint8_t verify;
    uint8_t scanSpeed;
    uint8_t reserved6;
    uint8_t fillValue;
    uint8_t passes;
    uint8_t reserved9;
    uint8_t selectedCount;
    uint8_t transferSpeed;
    uint8_t reserved12;
    uint8_t ntfsDirty;
    uint8_t Contrast;
    uint8_t OnError;
};
static_assert(sizeof(RixSetRecord) == 16);
static_assert(offsetof(RixSetRecord, passes) == 8);
static_assert(offsetof(RixSetRecord, Contrast) == 14);
static_assert(offsetof(RixSetRecord, OnError) == 15);

// Clone modes.
inline constexpr uint8_t cmCLEVER = 0;
inline constexpr uint8_t cmMIRROR = 1;
inline constexpr uint8_t cmSELECTIVE = 2;
inline constexpr uint8_t cmMASTERMANAGER = 3;
inline constexpr uint8_t cmERASE = 4;
inline constexpr uint8_t cmSCAN = 5;
inline constexpr uint8_t cmREPAIR = 6;

struct ProgressInfo {
    uint64_t speed;       // MiB per minute
    uint8_t progress;     // percent, 0-100
    uint32_t etcMin;
    uint32_t etcSec;
    uint32_t badCount;
    uint32_t weakCount;
    uint32_t repairedCount;
    uint64_t startTime;
    uint64_t endTime;
    char statusLine[50];
    char infoLine[50];
};

// The time to completion before a rate has been measured: none is shown.
inline constexpr uint32_t kNoTimeEstimate = 0xFFFFFFFF;
// The longest time to completion the time field shows, in minutes
// (99 hours 59 minutes); a longer estimate is shown as this.
inline constexpr uint32_t kLongestTimeEstimate = 99 * 60 + 59;

struct ValueRange {
    uint8_t* value;
    uint8_t min;
    uint8_t max;
    uint8_t step;
    char unit[21];
    uint8_t storage;
};

// ----------------------------------------------------------------- globals
extern DriveInfo master;
extern DriveInfo masterCopy;
extern DriveArray tgtDriveArray;
extern uint8_t localMask;
extern RixSetRecord RixSet;
extern ProgressInfo progressInfo;
extern ProgressInfo shownProgress;
extern ValueRange valueRange;
extern uint8_t activeItem[kScreenCount];
extern uint8_t statusPage;
extern const uint8_t drvBit[8];
// Targets that left the running operation (their bit cleared in tgtMask)
// with the reason in their errorCode; the error box still names them.
extern uint8_t droppedTargets;
// The records back at their start values (zero), all of them.
void resetRecordsState();

// The shared sector buffers (main thread only): where a partition's boot
// sector or a table sector is read, and the working copy of a boot sector;
// bring-up borrows them for mode pages.
inline constexpr int kSectorBufBytes = 1040;
extern uint8_t sectorBuf[kSectorBufBytes];
extern uint8_t bootBuf[kSectorBufBytes];

// --------------------------------------------------------------- operations
void initDriveInfo(DriveInfo* drive);
void initTargetArray(DriveArray* targets);
void resetDriveInfos(DriveInfo* masterDrive, DriveArray* targets);
void clearProgressInfo(ProgressInfo* info);
void invalidateShownProgress(ProgressInfo* info);
uint8_t* initValueRange(ValueRange* range);
// Target position k + 1 leaves the operation with code: nothing more is
// written to it, the other targets go on.
void dropTarget(DriveArray* targets, int k, int32_t code);
// The targets still in the operation.
int activeTargetCount(const DriveArray* targets);
// Targets of the set whose record already holds a failure (a write or read
// on them failed where nothing could take them out at once) leave the
// operation with that code.
void dropFailedTargets(DriveArray* targets);
// When no target is left in the operation and targets left it with their
// own codes: the code of the first of them in position order, which the
// operation ends with. 0 while a target is left (or none ever left).
int32_t targetsGoneCode(const DriveArray* targets);

// Whether target position k (0 for target 1) has its bit in mask: the one
// test of "is target k in this set", for tgtMask, localMask and LED masks.
inline bool inTargetMask(uint8_t mask, int k) { return k >= 0 && k < 8 && (mask & drvBit[k]) != 0; }
// Whether target position k is present and in use in the target set.
inline bool targetActive(const DriveArray* targets, int k) { return inTargetMask(targets->tgtMask, k); }

}  // namespace quendral
