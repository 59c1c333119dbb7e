/*
 * Lights the master and target LEDs through one output port, with ledByte holding the pattern.
 * Updates OR bits in, so a single LED can't be turned off alone: the whole byte is cleared and
 * rebuilt.
 */
#include "panel/cpld.h"

#include "platform/platform.h"
#include "base/debug.h"
#include "base/edition.h"
#include "base/records.h"

namespace quendral {

uint8_t ledByte = 0;

// Doesn't write the port; the next update does.
void resetCpldState() { ledByte = 0; }

namespace {

// LED bits of targets 1 to 5; SCSI 1-4 wires targets 2 and 3 crosswise.
constexpr uint8_t kTargetLed1to4[5] = {0x04, 0x10, 0x08, 0x20, 0x00};
constexpr uint8_t kTargetLedSas[5] = {0x02, 0x04, 0x08, 0x10, 0x20};

// On SCSI 1-4, targets 1 and 2 give 0x04 | 0x10 = 0x14.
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
    // A SCSI master takes precedence when both are present.
    if (is1to4) return scsiMasterPresent ? 0x01 : (ideMasterPresent ? 0x02 : 0x00);
    return (sasMasterPresent || scsiMasterPresent) ? 0x01 : 0x00;
}

}  // namespace

void updateMasterLed() {
    ledByte |= masterLed();
    plat::outb(ledPort, ledByte);
}

// A nonzero mask adds to the LEDs already lit; zero leaves just the master's.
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

// Each call flips between all dark and the localMask targets plus master.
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

}  // namespace quendral
