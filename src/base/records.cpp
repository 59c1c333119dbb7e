#include "base/records.h"

#include <cstring>

#include "base/edition.h"

namespace quendral {

DriveInfo master;
DriveInfo masterCopy;
DriveArray tgtDriveArray;
uint8_t localMask;
RixSetRecord RixSet;
ProgressInfo progressInfo;
ProgressInfo shownProgress;
ValueRange valueRange;
uint8_t activeItem[kScreenCount];
uint8_t statusPage;
const uint8_t drvBit[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
uint8_t droppedTargets;
uint8_t sectorBuf[kSectorBufBytes];
uint8_t bootBuf[kSectorBufBytes];

// Every record back at the value it has when the program starts.
void resetRecordsState() {
    master = DriveInfo{};
    masterCopy = DriveInfo{};
    tgtDriveArray = DriveArray{};
    localMask = 0;
    RixSet = RixSetRecord{};
    progressInfo = ProgressInfo{};
    shownProgress = ProgressInfo{};
    valueRange = ValueRange{};
    std::memset(activeItem, 0, sizeof activeItem);
    statusPage = 0;
    droppedTargets = 0;
    std::memset(sectorBuf, 0, sizeof sectorBuf);
    std::memset(bootBuf, 0, sizeof bootBuf);
}

void initDriveInfo(DriveInfo* drive) {
    drive->c = 0;
    drive->h = 0;
    drive->s = 0;
    drive->totalSectors = 0;
    std::memset(drive->model, 0, sizeof drive->model);
    std::memset(drive->serial, 0, sizeof drive->serial);
    drive->errorCode = 0;
    drive->partitionIndex = 0;
    std::memset(drive->partMapping, 0, sizeof drive->partMapping);
    std::memset(drive->allPartitions, 0, sizeof drive->allPartitions);
    std::memset(drive->prop, 0, sizeof drive->prop);
    for (auto& p : drive->prop) std::strcpy(p.label, "NO LABEL");
}

void initTargetArray(DriveArray* targets) {
    droppedTargets = 0;
    for (int k = 0; k < numTargets && k < kMaxTargets; ++k) {
        initDriveInfo(&targets->tgtDrives[k]);
        targets->tgtDrives[k].number = k + 1;
    }
    if (scsiReady)
        targets->maxTgts = static_cast<uint8_t>(numTargets);
    else
        targets->maxTgts = is1to1 ? 1 : 2;
}

void resetDriveInfos(DriveInfo* masterDrive, DriveArray* targets) {
    initDriveInfo(masterDrive);
    masterDrive->number = 0;
    initTargetArray(targets);
}

void clearProgressInfo(ProgressInfo* info) {
    info->speed = 0;
    info->progress = 0;
    info->etcMin = info->etcSec = 0;
    info->badCount = info->weakCount = info->repairedCount = 0;
    info->statusLine[0] = 0;
    info->infoLine[0] = 0;
}

void invalidateShownProgress(ProgressInfo* info) {
    info->speed = 999;
    info->progress = 0xFF;
    info->etcMin = info->etcSec = 999;
    info->badCount = info->weakCount = info->repairedCount = 999;
    std::strcpy(info->statusLine, "ZZZZZZ");
    std::strcpy(info->infoLine, "ZZZZZZ");
}

static void setValueRangeDefaults(ValueRange* range) {
    range->value = &range->storage;
    range->storage = 100;
    range->min = 0;
    range->max = 100;
    range->step = 5;
    range->unit[0] = 0;
}

uint8_t* initValueRange(ValueRange* range) {
    setValueRangeDefaults(range);
    return &range->storage;
}

void dropTarget(DriveArray* targets, int k, int32_t code) {
    if (k < 0 || k >= kMaxTargets) return;
    targets->tgtDrives[k].errorCode = code;
    targets->tgtMask = static_cast<uint8_t>(targets->tgtMask & ~drvBit[k]);
    droppedTargets = static_cast<uint8_t>(droppedTargets | drvBit[k]);
}

int activeTargetCount(const DriveArray* targets) {
    int n = 0;
    for (int k = 0; k < targets->maxTgts && k < kMaxTargets; ++k) n += targetActive(targets, k);
    return n;
}

void dropFailedTargets(DriveArray* targets) {
    for (int k = 0; k < targets->maxTgts && k < kMaxTargets; ++k)
        if (targetActive(targets, k) && targets->tgtDrives[k].errorCode != 0)
            dropTarget(targets, k, targets->tgtDrives[k].errorCode);
}

int32_t targetsGoneCode(const DriveArray* targets) {
    if (activeTargetCount(targets) != 0) return 0;
    for (int k = 0; k < targets->maxTgts && k < kMaxTargets; ++k)
        if (inTargetMask(droppedTargets, k) && targets->tgtDrives[k].errorCode != 0)
            return targets->tgtDrives[k].errorCode;
    return 0;
}

}  // namespace quendral
