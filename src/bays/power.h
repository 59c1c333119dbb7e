// Power-up and power-down of all drives.
#pragma once

#include <cstdint>

namespace quendral {

int turnAllDrivesOn();
void turnAllDrivesOff(uint8_t detected);
void powerOnAllDrives();
void powerOffAllDrives();

}  // namespace quendral
