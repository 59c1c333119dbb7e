// The bays' power: one drive's bits in the CPLD's drive-power register,
// and the power-up and power-down of all drives around them (the kernel's
// add and remove commands, the drives' nodes opened and closed).
#pragma once

#include <cstdint>

namespace quendral {

int turnOneDriveOn(uint8_t drive);
int turnOneDriveOff(uint8_t drive);
int turnAllDrivesOn();
void turnAllDrivesOff(uint8_t detected);
void powerOnAllDrives();
void powerOffAllDrives();

}  // namespace quendral
