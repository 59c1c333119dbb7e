/*
 * Derives the port variables from one base address, so 0x8300 gives ports 0x8300 to 0x8304;
 * lcdControlPort and keyPort share base + 2, and zero means no base is set.
 */
#include "cpld/ports.h"

namespace quendral {

uint16_t ledPort;
uint16_t lcdDataPort;
uint16_t lcdControlPort;
uint16_t keyPort;
uint16_t powerPort;
uint16_t dipPort;

void resetCpldPortState() { ledPort = lcdDataPort = lcdControlPort = keyPort = powerPort = dipPort = 0; }

void setCpldPorts(uint16_t base) {
    ledPort = base;
    lcdDataPort = static_cast<uint16_t>(base + 1);
    lcdControlPort = static_cast<uint16_t>(base + 2);
    keyPort = static_cast<uint16_t>(base + 2);
    powerPort = static_cast<uint16_t>(base + 3);
    dipPort = static_cast<uint16_t>(base + 4);
}

}  // namespace quendral
