/*
 * Drives the panel's LED register and the drive power register through port I/O, with bit layouts
 * that depend on the edition flags. setCpldPorts has to run first, as the port variables are zero
 * until then. ledByte is the software copy of the LED register: the LED functions change it and
 * then write it out whole.
 */
#include "panel/cpld.h"

#include "platform/platform.h"
#include "startup/debug.h"
#include "startup/edition.h"
#include "startup/records.h"

namespace quendral {

uint16_t ledPort;
uint16_t lcdDataPort;
uint16_t lcdControlPort;
uint16_t keyPort;
uint16_t powerPort;
uint16_t dipPort;

uint8_t ledByte = 0;

namespace {

// LED bits of targets 1 to 5; SCSI 1-4 wires targets 2 and 3 crosswise.
constexpr uint8_t kTargetLed1to4[5] = {0x04, 0x10, 0x08, 0x20, 0x00};
constexpr uint8_t kTargetLedSas[5] = {0x02, 0x04, 0x08, 0x10, 0x20};

// Targets 1 and 3 give 0x04 | 0x08 = 0x0C on the 1-to-4 edition and 0x02 | 0x08 = 0x0A from the
// SAS table.
uint8_t targetLeds(uint8_t mask) {
    if (is1to1) return inTargetMask(mask, 0) ? 0x01 : 0x00;
    const uint8_t* table = is1to4 ? kTargetLed1to4 : kTargetLedSas;
    uint8_t bits = 0;
    for (int k = 0; k < kMaxTargets; ++k)
        if (inTargetMask(mask, k)) bits |= table[k];
    return bits;
}

uint8_t masterLed() {
    if (is1to1) return scsiMasterPresent ? 0x02 : 0x00;
    if (is1to4) return scsiMasterPresent ? 0x01 : (ideMasterPresent ? 0x02 : 0x00);
    return (sasMasterPresent || scsiMasterPresent) ? 0x01 : 0x00;
}

// Power bits of one drive for this edition.
uint8_t powerBits(uint8_t drive) {
    if (drive >= 8) return 0;
    if (is1to4) return drive == 0 ? 0x30 : drvBit[drive - 1];
    return drvBit[drive];
}

}  // namespace

void setCpldPorts(uint16_t base) {
    ledPort = base;
    lcdDataPort = static_cast<uint16_t>(base + 1);
    lcdControlPort = static_cast<uint16_t>(base + 2);
    keyPort = static_cast<uint16_t>(base + 2);
    powerPort = static_cast<uint16_t>(base + 3);
    dipPort = static_cast<uint16_t>(base + 4);
}

// Works by OR, so it can light the master LED but not put it out; that takes a ledByte reset to 0
// first.
void updateMasterLed() {
    ledByte |= masterLed();
    plat::outb(ledPort, ledByte);
}

// Adds to the LEDs already lit. A mask of 0 clears them, after which the master LED is set again.
uint8_t setLEDs(uint8_t mask) {
    if (mask == 0) ledByte = 0;
    if (is1to1) {
        if (mask) ledByte |= 0x01;
    } else {
        ledByte |= targetLeds(mask);
    }
    updateMasterLed();
    plat::outb(ledPort, ledByte);
    return ledByte;
}

// Each call flips the state: lit LEDs go dark, and dark ones are rebuilt from localMask and the
// master's presence.
void blinkLeds(int /*unused*/) {
    if (ledByte) {
        ledByte = 0;
        plat::outb(ledPort, 0);
        return;
    }
    ledByte = targetLeds(localMask);
    updateMasterLed();
    plat::outb(ledPort, ledByte);
}

int turnOneDriveOn(uint8_t drive) {
    // The low two bits are read back and written again so that switching one drive keeps them. The
    // 1-to-4 edition reads them inverted.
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
        // Drive 0's bits, 0x30, lie outside the two kept bits, so writing readBack alone already
        // drops them.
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

}  // namespace quendral
