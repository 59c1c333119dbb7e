#include "bays/power.h"

#include <cstdio>
#include <cstring>

#include "cpld/ports.h"
#include "discovery/kernel_commands.h"
#include "discovery/platform_select.h"
#include "drive/bringup.h"
#include "drive/transport.h"
#include "platform/platform.h"
#include "base/debug.h"
#include "base/edition.h"
#include "base/errors.h"
#include "base/records.h"

namespace quendral {

namespace {

constexpr uint64_t kBetweenBaysUs = 200000;
constexpr unsigned kSpinUpSeconds = 10;
constexpr uint64_t kAfterStopUs = 10;
constexpr uint64_t kBetweenOffUs = 1;
constexpr uint64_t kUtilityOffUs = 10;

// Runs a command through the shell and waits; its status is not looked at.
void runShell(const char* command) {
    std::fflush(stdout);
    plat::system(command);
}

void rescan() {
    std::puts(platformOps.getRescanCommand());
    runShell(platformOps.getRescanCommand());
}

bool presentsDrives() { return hbaAttached || is1to1 || is1to4; }

void announceAndRun(const char* line, const char* command) {
    std::puts(line);
    std::puts(command);
    runShell(command);
}

// Power bits of one drive for this edition.
uint8_t powerBits(uint8_t drive) {
    if (drive >= 8) return 0;
    if (is1to4) return drive == 0 ? 0x30 : drvBit[drive - 1];
    return drvBit[drive];
}

}  // namespace

int turnOneDriveOn(uint8_t drive) {
    uint8_t readBack = plat::inb(powerPort) & 0x03;
    if (is1to4) readBack = ~readBack & 0x03;
    uint8_t value = powerBits(drive) | readBack;
    DBG(dbgPower, "turning ON drive %d\n", drive);
    plat::outb(powerPort, value);
    DBG(dbgPower, "turnOneDriveOn: set power control to 0x%x\n", value);
    return 0;
}

int turnOneDriveOff(uint8_t drive) {
    uint8_t readBack = plat::inb(powerPort) & 0x03;
    uint8_t value;
    if (is1to4) {
        readBack = ~readBack & 0x03;
        value = drive == 0 ? readBack : static_cast<uint8_t>(readBack & ~powerBits(drive));
    } else {
        value = static_cast<uint8_t>(readBack & ~powerBits(drive));
    }
    DBG(dbgPower, "turning OFF drive %d\n", drive);
    plat::outb(powerPort, value);
    DBG(dbgPower, "turnOneDriveOff: set power control to 0x%x\n", value);
    DBG(dbgPower, "turnOneDriveOff: exit");
    return 0;
}

int turnAllDrivesOn() {
    DBG(dbgPower, "turnAllDrivesOn: In");
    for (int d = 0; d < numDrives; ++d) {
        turnOneDriveOn(static_cast<uint8_t>(d));
        plat::usleep(kBetweenBaysUs);
    }
    plat::sleep(kSpinUpSeconds);

    if (presentsDrives()) {
        if (ideMasterPresent) {
            if (ideMasterPresent == 1 && ideAddCmd[0] && is1to4) {
                std::puts("Adding IDE Master drive");
                runShell(ideAddCmd);
            } else {
                rescan();
            }
        } else if (masterAddCmd[0]) {
            std::puts("Adding Master SCSI drive");
            std::printf("cmd = %s\n", masterAddCmd);
            runShell(masterAddCmd);
        } else {
            rescan();
        }
        if (is1to1) {
            for (int k = 0; k < numTargets && k < kTargetCmdSlots; ++k) {
                if (targetAddCmd[k][0]) {
                    std::puts("Adding target SCSI drive");
                    std::printf("cmd[%d] = %s\n", k, targetAddCmd[k]);
                    runShell(targetAddCmd[k]);
                } else {
                    rescan();
                }
            }
        } else if (is1to4) {
            rescan();
        }
    }

    if (initAspi() == 0) {
        DBG(dbgPower, "turnAllDrivesOn: exit");
        return kOk;
    }
    DBG(dbgPower, "turnAllDrivesOn: Failed to init SCSI Interface");
    turnAllDrivesOff(0);
    DBG(dbgPower, "turnAllDrivesOn: DRIVES_NOT_DETECTED !");
    return kErrDrivesNotDetected;
}

void turnAllDrivesOff(uint8_t detected) {
    DBG(dbgPower, "turnAllDrivesOff: detected = %d\n", detected);
    if (detected) {
        for (int d = 0; d < numDrives; ++d) driveStop(d);
        plat::usleep(kAfterStopUs);
        if (presentsDrives()) {
            if (scsiMasterPresent == 1 && masterRemoveCmd[0])
                announceAndRun("Remove Master SCSI drive.", masterRemoveCmd);
            else if (ideMasterPresent == 1 && ideRemoveCmd[0])
                announceAndRun("Removing IDE Master drive", ideRemoveCmd);
        }
        if (!isSAS) {
            static const char* const lines[kTargetCmdSlots] = {
                "Remove target SCSI drive #1.", "Remove target SCSI drive #2.", "Remove target SCSI drive #3.",
                "Remove target SCSI drive #4."};
            int slots = is1to4 ? kTargetCmdSlots : 1;
            for (int k = 0; k < slots; ++k) announceAndRun(lines[k], targetRemoveCmd[k]);
        }
    }
    for (int d = 0; d < numDrives; ++d) {
        turnOneDriveOff(static_cast<uint8_t>(d));
        plat::usleep(kBetweenOffUs);
    }
    scsiMasterPresent = 0;
    ideMasterPresent = 0;
    closeAspi();
    std::memset(masterAddCmd, 0, sizeof masterAddCmd);
    std::memset(masterRemoveCmd, 0, sizeof masterRemoveCmd);
    std::memset(targetAddCmd[0], 0, sizeof targetAddCmd[0]);
    std::memset(targetRemoveCmd[0], 0, sizeof targetRemoveCmd[0]);
    DBG(dbgPower, "turnAllDrivesOff: exit");
}

void powerOnAllDrives() {
    int n = is1to1 ? 2 : is1to4 ? 5 : 6;
    for (int d = 0; d < n; ++d) {
        turnOneDriveOn(static_cast<uint8_t>(d));
        plat::usleep(kBetweenBaysUs);
    }
    plat::sleep(kSpinUpSeconds);
}

void powerOffAllDrives() {
    std::puts("Turn All drives off !");
    for (int d = 0; d < numDrives; ++d) {
        turnOneDriveOff(static_cast<uint8_t>(d));
        plat::usleep(kUtilityOffUs);
    }
}

}  // namespace quendral
