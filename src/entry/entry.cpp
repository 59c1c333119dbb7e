#include "entry/entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "bays/power.h"
#include "cache/master_cache.h"
#include "clone/estimate.h"
#include "clone/operation.h"
#include "stream/progress.h"
#include "stream/stream.h"
#include "discovery/devnodes.h"
#include "discovery/discovery.h"
#include "discovery/kernel_commands.h"
#include "discovery/platform_select.h"
#include "drive/bringup.h"
#include "drive/buffers.h"
#include "drive/commands.h"
#include "drive/scsi.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "drive/transport.h"
#include "fat/fat.h"
#include "ntfs/ntfs.h"
#include "panel/cpld.h"
#include "panel/font.h"
#include "panel/help.h"
#include "panel/lcd.h"
#include "panel/msgbox.h"
#include "panel/text.h"
#include "panel/widgets.h"
#include "partition/partition.h"
#include "platform/platform.h"
#include "screens/clone_now.h"
#include "screens/drive_screens.h"
#include "screens/main_screens.h"
#include "screens/mode_screens.h"
#include "screens/progress_screen.h"
#include "screens/screens.h"
#include "screens/selection_lists.h"
#include "screens/setup.h"
#include "base/debug.h"
#include "base/edition.h"
#include "base/records.h"
#include "base/settings.h"

namespace quendral {

namespace {

constexpr int kLowestContrastSteps = 33;
constexpr uint8_t kDefaultContrast = 22;

uint8_t mainScreen() { return setMainScreen(); }
uint8_t drivesScreen() { return setDrivesScreen(1); }
uint8_t selectiveList() { return setSelectiveScreen(kShowSelective); }
uint8_t sourceList() { return setSelectiveScreen(kShowMmgrSource); }
uint8_t destinationList() { return setSelectiveScreen(kShowMmgrDest); }
uint8_t progressScreen() { return updateProgressScreen(&progressInfo); }
uint8_t helpScreen() { return showHelp(helpTopic, "", 0, helpReturn); }

// A request block whose data address is held in 32 bits must lie in the
// lowest 4 GiB of the address space.
uint8_t* allocateLow(size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::memset(p, 0, bytes);
    return static_cast<uint8_t*>(p);
}

bool startsWith(const char* arg, const char* prefix) { return std::strncmp(arg, prefix, std::strlen(prefix)) == 0; }

}  // namespace

ScreenFn screenTable[kLastScreen + 1] = {
    nullptr,          // 0
    mainScreen,       // 1
    setDebugScreen,   // 2
    nullptr,          // 3
    setDriveInfoScreen,
    drivesScreen,
    setUnitInfoScreen,
    setPartInfoScreen,
    nullptr,          // 8
    setCloneNowScreen,
    progressScreen,
    nullptr,          // 11
    setCloneModeScreen,
    setSettingsScreen,
    selectiveList,
    sourceList,
    destinationList,
    helpScreen,
};

void initRamdiskBufferNames() {
    ramdiskBufName[0] = "/tervalon/ramdisk/scsi-buf-001";
    ramdiskBufName[1] = "/tervalon/ramdisk/scsi-buf-002";
}

void initGlobals() {
    clearScreenNow();
    clearScreenNow();
    std::memset(activeItem, 0, sizeof activeItem);
    statusPage = 0;
    clearProgressInfo(&progressInfo);
    invalidateShownProgress(&shownProgress);
    initValueRange(&valueRange);
    RixSet.CloneMode = cmCLEVER;
    RixSet.LBAMode = 0;
    RixSet.frontPercent = 100;
    RixSet.rearPercent = 0;
    RixSet.verify = 0;
    RixSet.scanSpeed = 0;
    RixSet.reserved6 = 0;
    RixSet.fillValue = 2;
    RixSet.passes = 0;
    RixSet.reserved9 = 1;
    RixSet.transferSpeed = 3;
    RixSet.reserved12 = 0;
    RixSet.ntfsDirty = 0;
    RixSet.OnError = 0;
}

void runStartupConstructors() {
    initRamdiskBufferNames();
    selectPlatform();
    initSectorSizes();
}

void probeEdition() {
    is1to1 = is1to4 = isSAS = 0;

    setCpldPorts(kCpldBaseScsi1to4);
    uint8_t version = plat::inb(ledPort);
    std::printf("SCSI: CPLD Version = 0x%x!\n", version);
    if (version == 2) {
        is1to4 = 1;
        std::puts("SCSI_1To4 present !");
        return;
    }

    plat::outb(kAtaControlIde1, 0x40);
    setCpldPorts(kCpldBaseIde1);
    version = plat::inb(ledPort);
    std::printf("IDE1: CPLD Version = 0x%x!\n", version);
    if ((version & 0x0F) == 2) {
        std::printf("Version = 0x%x => SCSI 1 TO 1 !\n", version);
        is1to1 = 1;
        return;
    }
    if ((version & 0x0F) == 4) {
        uint8_t dip = plat::inb(dipPort);
        std::printf("Dip Switch = 0x%x\n", dip);
        if ((dip & 0x0F) == 15) {
            isSAS = 1;
            std::printf("pellvar_present\n");
        }
        return;
    }

    plat::outb(kAtaControlIde2, 0x40);
    setCpldPorts(kCpldBaseIde2);
    version = plat::inb(ledPort);
    std::printf("CPLD Version = 0x%x!\n", version);
    if ((version & 0x0F) == 2) {
        std::printf("Version = 0x%x => SCSI 1 TO 1 !\n", version);
        is1to1 = 1;
    } else {
        isSAS = 1;
        std::printf("pellvar (old) present\n");
    }
}

void printBanner() {
    const char* name = is1to1 ? "Quendral 1-1" : is1to4 ? "Quendral 1-4" : "Pellvar";
    const char* version = is1to1 ? kVersion1to1 : is1to4 ? kVersion1to4 : kVersionSas;
    std::printf("\n                 Welcome to Tervalon %s!\n", name);
    std::printf("              Version %s, Build %s %s\n\n\n", version, kBuildDate, kBuildTime);
}

void setDriveCounts() {
    if (is1to1) {
        numTargets = 1;
        numDrives = 2;
    } else if (is1to4) {
        numTargets = 4;
        numDrives = 5;
    } else {
        numTargets = 5;
        numDrives = 6;
    }
}

void powerUtility() {
    std::puts("Power Drives Utility:");
    for (;;) {
        std::printf("Enter Number (0: Off, 1: On): ");
        std::fflush(stdout);
        int number = 0;
        int got = std::scanf("%d", &number);
        if (got != 1) {
            // End of input, or something that is not a number: nothing to act on.
            std::puts(got == EOF ? "\nNo more input." : "\nNot a number; leaving.");
            return;
        }
        std::printf("dummy is: %d!!!\n", number);
        if (number == 0) {
            std::puts("Turn all drives off !!!");
            powerOffAllDrives();
        } else {
            std::puts("Turn all drives on !!!");
            powerOnAllDrives();
        }
    }
}

void init_SCSI_(uint64_t bufferSize) {
    uint8_t control = plat::inb(kSystemControlPort);
    control = static_cast<uint8_t>((control & ~0x02) | 0x01);
    plat::outb(kSystemControlPort, control);

    initLcdController();
    setLEDs(0);
    resetDriveInfo(&master);
    resetDriveInfo(&masterCopy);
    resetTargetArray(&tgtDriveArray);
    get_user_settings();

    uint8_t level = RixSet.Contrast ? RixSet.Contrast : kDefaultContrast;
    RixSet.Contrast = kLowestContrastSteps;
    for (int i = 0; i < kLowestContrastSteps; ++i) contrastDown();
    for (int i = 0; i < level; ++i) contrastUp();
    RixSet.Contrast = level;
    save_user_settings();

    headOverride = 0;
    scsiReady = 1;
    initScsiDrvr(bufferSize);
    if (gScsiDrvrLastError != 0) {
        std::printf("\n Unknown error.\n");
        return;
    }
}

void shutdownUnit() {
    turnAllDrivesOff(1);
    closeAspi();
    std::exit(0);
}

uint8_t runScreen(uint8_t screen) {
    if (screen > kLastScreen || !screenTable[screen]) screen = kScreenMain;
    uint8_t next = screenTable[screen]();
    previousScreen = screen;
    return next;
}

void screenLoop() {
    uint8_t screen = kScreenMain;
    for (;;) screen = runScreen(screen);
}

int quendralMain(int argc, char** argv) {
    runStartupConstructors();

    if (plat::iopl(3) != 0) {
        std::perror("iopl");
        return 0;
    }
    probeEdition();
    plat::outb(powerPort, 0);
    plat::outb(ledPort, 0);
    printBanner();
    setDriveCounts();

    initDriveInfo(&master);
    master.number = 0;
    initTargetArray(&tgtDriveArray);
    initGlobals();

    for (int i = 1; i < argc; ++i) {
        if (startsWith(argv[i], "LOG") || startsWith(argv[i], "log")) {
            logToFile = 1;
            continue;
        }
        if (startsWith(argv[i], "TURNON") || startsWith(argv[i], "turnon")) {
            powerUtility();
            return 0;
        }
    }

    debugMask = 0;
    openLogFile();
    hbaAttached = isSAS ? static_cast<uint8_t>(isScsiHbaAttached()) : 0;
    resetDevNodes();
    scsiMasterPresent = 0;
    ideMasterPresent = 0;

    init_SCSI_(kTransferBufferBytes);

    scsiBuffer = allocateLow(kScsiBufferBytes);
    if (!scsiBuffer) {
        std::fprintf(stderr, "Error: cannot allocate the SCSI request buffer\n");
        return 1;
    }
    initFont(1);
    handle_setup();
    screenLoop();
}

// ------------------------------------------------------ program state

void resetProgramState() {
    plat::setBackend(nullptr);
    resetEditionState();
    resetScreenLoopState();
    resetRecordsState();
    resetDebugState();
    resetDiscoveryState();
    resetDevNodeState();
    clearCommandSlots();
    resetPlatformState();
    resetBringupState();
    resetBufferState();
    resetTransportState();
    resetCommandState();
    resetSectorState();
    resetSlotState();
    resetCpldPortState();
    resetCpldState();
    resetLcdState();
    resetDrawState();
    resetTextState();
    resetWidgetState();
    resetHelpState();
    resetMessageBoxState();
    resetTableReadState();
    resetStreamState();
    resetProgressState();
    resetMasterCacheState();
    resetFatState();
    resetNtfsState();
    resetEstimateState();
    resetOperationState();
    resetModeScreenState();
    resetCloneNowState();
    resetSetupState();
    resetProgressScreenState();
    resetDriveScreenState();
    resetSelectionState();
    resetMainScreenState();
}

}  // namespace quendral
