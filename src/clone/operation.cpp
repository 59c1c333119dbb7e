// The operation driver: powers the drives up, finds and identifies them,
// re-reads what the mode needs, runs the copy, erase or scan of the
// settings and ends in the result box or the error box. Both boxes power
// the drives down.
#include "clone/operation.h"

#include <cstdio>
#include <cstring>

#include "bays/power.h"
#include "clone/dispatch.h"
#include "clone/erase.h"
#include "clone/estimate.h"
#include "clone/mirror.h"
#include "stream/progress.h"
#include "drive/bringup.h"
#include "drive/sector.h"
#include "panel/font.h"
#include "panel/msgbox.h"
#include "panel/widgets.h"
#include "partition/partition.h"
#include "base/debug.h"
#include "base/errors.h"
#include "base/progress_sink.h"

namespace quendral {

constexpr uint8_t kStartSetupChanged = 1;
uint8_t SetupChanged = kStartSetupChanged;
char resultMsg[kResultMsgBytes];

void resetOperationState() {
    SetupChanged = kStartSetupChanged;
    std::memset(resultMsg, 0, sizeof resultMsg);
}

void undoRefusedManagerCopy(int32_t rc) {
    // These copies refuse before they write anything.
    if (rc == kErrDataDoesNotFit || rc == kErrTooFragmented || rc == kErrTooManyDirectories) undoMMGRPartitions();
}

namespace {

constexpr int dbgOperation = dbgDriveScreens;   // module 11
constexpr uint8_t kScreenNone = 8;               // the screen loop shows the main screen

constexpr const char* kMasterManagerQuestion =
    "Continuing will overwrite a portion of your destination drive. Are you sure?";
constexpr const char* kMasterChangedQuestion =
    "Master drive changed since last selection of partitions. Do you want to return to the SELECTIVE screen "
    "and re-select partitions?";
constexpr const char* kNothingChosen = "You must select a partition to clone!";
constexpr const char* kClonedDrive = "Drive cloned successfully!";
constexpr const char* kPartitionsCloned = "Partition(s) cloned successfully!";

uint8_t fail(int32_t code, uint8_t mode, uint8_t next) {
    return displayError(static_cast<uint8_t>(code), "", mode, next);
}

bool anyMasterEntrySelected(const DriveInfo* drive) {
    for (int i = 0; i < kMaxPartitions; ++i)
        if (isRealPartitionType(drive->allPartitions[i].type) && drive->prop[i].selected == 1) return true;
    return false;
}

// Whether the partition lists handed over a complete choice: Selective
// needs a selected master partition, Master Manager a selected source
// partition and a selected place on target 1. The lists can be left
// towards the operation without one (START on their help screen or on an
// error box inside them).
bool choiceComplete(const RixSetRecord* settings, const DriveInfo* masterDrive, const DriveArray* targets) {
    if (settings->CloneMode == cmSELECTIVE) return anyMasterEntrySelected(masterDrive);
    if (settings->CloneMode != cmMASTERMANAGER) return true;
    const int source = masterDrive->partMapping[0][0];
    const int destination = masterDrive->partMapping[1][0];
    if (source < 1 || source > kMaxPartitions || destination < 1 || destination > kMaxPartitions) return false;
    if (!isRealPartitionType(masterDrive->allPartitions[source - 1].type) ||
        masterDrive->prop[source - 1].selected != 1)
        return false;
    if (!targetActive(targets, 0)) return false;
    const DriveInfo& target = targets->tgtDrives[0];
    for (int i = 0; i < kMaxPartitions; ++i)
        if (target.prop[i].selected == 1) return true;
    return false;
}

// The used-data copies place tables, boot sectors and file-system records
// at LBA x 512 and the streamed data at each drive's own LBA x sector
// size: on a drive whose sectors are not 512 bytes the two disagree. Such
// a master ends the copy before anything is written; such a target leaves
// it untouched with its code, and the others are copied. 0, or the code
// when no target is left.
int32_t refuseOtherSectorSizes(const DriveInfo* masterDrive, DriveArray* targets) {
    if (getSectorSize(masterDrive) != 512) {
        std::printf("CloneNow: the master has %lu-byte sectors: not copied (%d)\n",
                    static_cast<unsigned long>(getSectorSize(masterDrive)), kErrSectorSize);
        return kErrSectorSize;
    }
    bool refused = false;
    for (int k = 0; k < targets->maxTgts && k < kMaxTargets; ++k) {
        if (!targetActive(targets, k) || getSectorSize(&targets->tgtDrives[k]) == 512) continue;
        std::printf("CloneNow: target %d has %lu-byte sectors: left out (%d)\n", k + 1,
                    static_cast<unsigned long>(getSectorSize(&targets->tgtDrives[k])), kErrSectorSize);
        dropTarget(targets, k, kErrSectorSize);
        refused = true;
    }
    if (refused && activeTargetCount(targets) == 0) return kErrSectorSize;
    return kOk;
}

// The result box with the summary, and the data line when a load was
// estimated.
uint8_t finish(uint64_t estimatedSectors) {
    if (estimatedSectors != 0) {
        char line[35];
        std::snprintf(line, sizeof line, " %4.1f MB of data copied. ",
                      static_cast<double>(static_cast<float>(estimatedSectors) / 2048.0f));
        const size_t used = std::strlen(resultMsg);
        std::snprintf(resultMsg + used, sizeof resultMsg - used, "%s", line);
    }
    return reportOperationEnd(0, resultMsg);
}

// Counts the master entries chosen for a Selective copy in the settings;
// a partition converted to FAT32 gets that type, so that the target tables
// announce it.
void countSelection(RixSetRecord* settings, DriveInfo* masterDrive) {
    settings->selectedCount = 0;
    for (int i = 0; i < kMaxPartitions; ++i) {
        PartitionEntry& e = masterDrive->allPartitions[i];
        if (!isRealPartitionType(e.type) || masterDrive->prop[i].selected != 1) continue;
        ++settings->selectedCount;
        if (masterDrive->prop[i].copyKind == kCopyFat16To32) e.type = 0x0B;
        DBG(dbgOperation, "CloneNow:  master->allPartitions[%d].type : 0x%x\n", i, e.type);
        DBG(dbgOperation, "CloneNow:  master->allPartitions[%d].active : 0x%x\n", i, e.active);
        DBG(dbgOperation, "CloneNow:  master->allPartitions[%d].sizeLBA : %lu\n", i,
            static_cast<unsigned long>(e.sizeLBA));
    }
}

uint8_t runClever(RixSetRecord* settings, DriveInfo* masterDrive, DriveArray* targets) {
    SetupChanged = 1;
    hideBusyBox();
    initDriveInfo(masterDrive);
    initTargetArray(targets);
    initAllDrives(masterDrive, targets);
    masterDrive->h = 16;
    masterDrive->c = masterDrive->totalSectors / 1008;
    cloneNowHook(masterDrive, targets, settings->transferSpeed);
    if (int32_t rc = refuseOtherSectorSizes(masterDrive, targets); rc != 0) return fail(rc, 0, kScreenNone);

    setStatus("Getting partition info");
    int32_t rc = analyzePartitions(masterDrive);
    DBG(dbgOperation, "retval from get_Partitions %d\n", rc);
    if (rc != 0) return fail(rc, 0, kScreenNone);
    uint64_t load = 0;
    if ((rc = copyPartitions(settings, masterDrive, targets, &load)) != 0) return fail(rc, 0, kScreenNone);
    std::snprintf(resultMsg, sizeof resultMsg, "%s", kClonedDrive);
    setStatus("Done !");
    return finish(load);
}

uint8_t runMirror(RixSetRecord* settings, DriveInfo* masterDrive, DriveArray* targets) {
    SetupChanged = 1;
    invalidateShownProgress(&shownProgress);
    initDriveInfo(masterDrive);
    initTargetArray(targets);
    initAllDrives(masterDrive, targets);
    cloneNowHook(masterDrive, targets, settings->transferSpeed);
    hideBusyBox();

    setStatus("Copying data", false);
    if (int32_t rc = clonePercent(masterDrive, targets, settings); rc != 0) return fail(rc, 1, kScreenNone);
    std::snprintf(resultMsg, sizeof resultMsg, "%s", kClonedDrive);
    setStatus("Done!");
    if (settings->OnError == 1) {
        const size_t used = std::strlen(resultMsg);
        std::snprintf(resultMsg + used, sizeof resultMsg - used, " - Skipped Sectors: %lu.",
                      static_cast<unsigned long>(skippedSectors));
    }
    return finish(0);
}

// The copy of the selected partitions; 0 or the failing code.
int32_t copySelection(RixSetRecord* settings, DriveInfo* masterDrive, DriveArray* targets) {
    invalidateShownProgress(&shownProgress);
    setStatus("Cloning partitions", false);
    DBG(dbgOperation, "CloneNow: Call CloneAll\n");
    const int32_t rc = CloneAll(masterDrive, targets, settings);
    if (rc != 0) DBG(dbgOperation, "CloneNow: cloneAll Failed\n");
    return rc;
}

// Every Selective copy builds its targets' tables from empty records, as
// the first one after power-on does: the build adds to what a target record
// holds, so a table left from an earlier copy would be built on.
void clearTargetTables(DriveArray* targets) {
    for (int k = 0; k < kMaxTargets; ++k) {
        DriveInfo& t = targets->tgtDrives[k];
        t.partitionIndex = 0;
        std::memset(t.allPartitions, 0, sizeof t.allPartitions);
        std::memset(t.partMapping, 0, sizeof t.partMapping);
        std::memset(t.prop, 0, sizeof t.prop);
        for (auto& p : t.prop) std::snprintf(p.label, sizeof p.label, "%s", "NO LABEL");
    }
}

uint8_t runSelective(RixSetRecord* settings, DriveInfo* masterDrive, DriveArray* targets) {
    DBG(dbgOperation, "CloneNow: cmSELECTIVE\n");
    hideBusyBox();
    clearTargetTables(targets);
    const bool sameMaster = serialNumMatch(masterDrive);
    if (sameMaster && SetupChanged == 0) {
        // The list's selection and estimate stand.
        DBG(dbgOperation, "CloneNow: else\n");
        const bool sameModels = modelNumMatchAll(targets) == 1;
        if (sameModels) DBG(dbgPartitions, "CloneNow: else (2)\n");
        else DBG(dbgOperation, "CloneNow: !modelNumMatchAll\n");
        initAllDrives(masterDrive, targets);
        if (int32_t rc = refuseOtherSectorSizes(masterDrive, targets); rc != 0) return fail(rc, 0, kScreenNone);
        if (int32_t rc = processPartitionsAllTgts(masterDrive, targets, settings); rc != 0) {
            DBG(dbgOperation, sameModels ? "CloneNow: processPartitionsAllTgts Failed (3)\n"
                                         : "CloneNow: processPartitionsAllTgts Failed (2)\n");
            return fail(rc, 0, kScreenNone);
        }
    } else {
        DBG(dbgOperation, "CloneNow: !serialNumMatch(master || SetupChanged\n");
        if (!sameMaster) {
            if (askYesNo(0, kMasterChangedQuestion) == 0) return kScreenMain;
            SetupChanged = 1;
            return kScreenSelective;
        }
        settings->selectedCount = 0;
        initAllDrives(masterDrive, targets);
        cloneNowHook(masterDrive, targets, settings->transferSpeed);
        if (int32_t rc = refuseOtherSectorSizes(masterDrive, targets); rc != 0) return fail(rc, 0, kScreenNone);
        uint64_t load = 0;
        if (int32_t rc = copyPartitions(settings, masterDrive, targets, &load); rc != 0) return fail(rc, 0, kScreenNone);
        std::snprintf(resultMsg, sizeof resultMsg, "%s", kPartitionsCloned);
        return finish(load);
    }
    if (int32_t rc = copySelection(settings, masterDrive, targets); rc != 0) return fail(rc, 0, kScreenNone);
    std::snprintf(resultMsg, sizeof resultMsg, "%s", kPartitionsCloned);
    return finish(0);   // the list's estimate shows no data line
}

uint8_t runMasterManager(RixSetRecord* settings, DriveInfo* masterDrive, DriveArray* targets) {
    if (int32_t rc = refuseOtherSectorSizes(masterDrive, targets); rc != 0) return fail(rc, 0, kScreenNone);
    if (int32_t rc = processPartitionsAllTgts(masterDrive, targets, settings); rc != 0)
        return fail(rc, 0, kScreenNone);
    setStatus("Cloning partition", false);
    DBG(dbgOperation, "cloneAll: cmMASTERMANAGER\n");
    const int32_t rc = CloneAll(masterDrive, targets, settings);
    DBG(dbgOperation, "cloneAll retval : %d\n", rc);
    if (rc != 0) {
        undoRefusedManagerCopy(rc);
        return fail(rc, 0, kScreenNone);
    }
    std::snprintf(resultMsg, sizeof resultMsg, "%s", "Partition successfully cloned to destination drive!");
    return finish(0);
}

uint8_t runErase(RixSetRecord* settings, DriveInfo* masterDrive, DriveArray* targets) {
    hideBusyBox();
    const uint64_t starts[8] = {};
    if (int32_t rc = cloneErase(masterDrive, targets, starts, 0, 0, settings); rc != 0) {
        DBG(dbgOperation, "cloneErase Failed \n");
        return fail(rc, 0, kScreenNone);
    }
    std::snprintf(resultMsg, sizeof resultMsg, "%s", "Drive(s) successfully   erased!");
    return finish(0);
}

}  // namespace

void selectEveryPartition(DriveInfo* masterDrive, RixSetRecord* settings) {
    settings->selectedCount = 0;
    for (int i = 0; i < kMaxPartitions; ++i) {
        if (!isRealPartitionType(masterDrive->allPartitions[i].type)) continue;
        masterDrive->prop[i].selected = 1;
        ++settings->selectedCount;
        DBG(dbgOperation, "Processing part #%d\n", i);
    }
}

int32_t copyPartitions(RixSetRecord* settings, DriveInfo* masterDrive, DriveArray* targets, uint64_t* load,
                       const std::function<void()>& tablesWritten) {
    const bool clever = settings->CloneMode == cmCLEVER;
    if (clever) selectEveryPartition(masterDrive, settings);
    else countSelection(settings, masterDrive);

    setStatus("Estimating load");
    *load = 0;
    if (int32_t rc = estimateLoad(masterDrive, 0, load); rc != 0) {
        if (!clever) DBG(dbgOperation, "CloneNow: estimateLoad() Failed\n");
        return rc;
    }
    if (!clever) DBG(dbgOperation, "CloneNow: totalData = %ld\n", static_cast<long>(*load));

    if (clever) setStatus("Writing partition info");
    if (int32_t rc = processPartitionsAllTgts(masterDrive, targets, settings); rc != 0) {
        if (!clever) DBG(dbgOperation, "CloneNow: processPartitionsAllTgts Failed (1)\n");
        return rc;
    }
    SetupChanged = 0;
    if (tablesWritten) tablesWritten();

    if (!clever) return copySelection(settings, masterDrive, targets);
    setStatus("Cloning partitions", false);
    invalidateShownProgress(&shownProgress);
    DBG(dbgOperation, "Going into cloneAll\n");
    const int32_t rc = CloneAll(masterDrive, targets, settings);
    if (rc != 0) DBG(dbgOperation, "CloneNow: cloneAll Failed (error = %d)\n", rc);
    return rc;
}

void cloneNowHook(DriveInfo*, DriveArray*, uint8_t) {}

int32_t modelNumMatchAll(DriveArray* targets) {
    if (targets->maxTgts == 0) return 1;
    for (int k = 1; k <= targets->maxTgts && k <= kMaxTargets; ++k) {
        if (!targetActive(targets, k - 1)) continue;
        if (modelNumMatch(&targets->tgtDrives[k - 1]) != 1) return 0;
    }
    return 1;
}

int32_t get_Partitions(DriveInfo* drive) { return analyzePartitions(drive); }

uint8_t CloneNow(RixSetRecord* settings, DriveInfo* masterDrive, DriveArray* targets) {
    DBG(dbgOperation, "CloneNow: master->number = %d\n", masterDrive->number);
    const uint8_t mode = settings->CloneMode;

    if (!choiceComplete(settings, masterDrive, targets)) {
        turnAllDrivesOff(1);
        return showMessage(kNothingChosen, kScreenMain);
    }
    if (mode == cmMASTERMANAGER && askYesNo(0, kMasterManagerQuestion) == 0) {
        // The lists left the drives powered for the copy.
        turnAllDrivesOff(1);
        return kScreenMain;
    }
    resultMsg[0] = 0;
    if (mode == cmMASTERMANAGER) return runMasterManager(settings, masterDrive, targets);

    DBG(dbgOperation, "CloneNow: Not Master Manager\n");
    resetProgress();
    setStatus("Powering drive(s)");
    char system[16];
    std::snprintf(system, sizeof system, "System%c", kChEllipsis);
    showBusyBox("Initializing", system);

    if (int rc = turnAllDrivesOn(); rc != 0) {
        DBG(dbgGeneral, "CloneNow: Failed to turn on and initialize drives\n");
        return displayError(static_cast<uint8_t>(rc), "Failed to initialize drives!", 0, kScreenMain);
    }
    if (int32_t rc = enumerateDrives(masterDrive, targets, 0); rc != 0) {
        DBG(dbgGeneral, "CloneNow: enumerateDrives Failed\n");
        return fail(rc, 0, kScreenMain);
    }
    // Erase, scan and repair need no master.
    const bool needsMaster = mode != cmERASE && mode != cmSCAN && mode != cmREPAIR;
    if (masterDrive->errorCode != 0 && needsMaster) return fail(kErrDriveNotDetected, 0, kScreenMain);

    switch (mode) {
    case cmCLEVER: return runClever(settings, masterDrive, targets);
    case cmMIRROR: return runMirror(settings, masterDrive, targets);
    case cmSELECTIVE: return runSelective(settings, masterDrive, targets);
    case cmERASE: return runErase(settings, masterDrive, targets);
    default: return finish(0);   // scan, repair: nothing further
    }
}

}  // namespace quendral
