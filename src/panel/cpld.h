// The front-panel LEDs on the CPLD's LED register (the port map is
// cpld/ports.h; a bay's power is bays/power.h).
#pragma once

#include <cstdint>

#include "cpld/ports.h"

namespace quendral {

extern uint8_t ledByte;
// LEDs dark.
void resetCpldState();

void updateMasterLed();
uint8_t setLEDs(uint8_t mask);
void blinkLeds(int unused);

}  // namespace quendral
