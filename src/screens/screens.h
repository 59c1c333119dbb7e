// The screens of the screen loop; each returns the number of the next one.
#pragma once

#include <cstdint>

namespace quendral {

// The screen that ran before the current one (0 before the first); the
// screen loop keeps it.
extern uint8_t previousScreen;

uint8_t setMainScreen();
uint8_t setDebugScreen();
uint8_t setDriveInfoScreen();
uint8_t setDrivesScreen(uint8_t from);
uint8_t setUnitInfoScreen();
uint8_t setPartInfoScreen();
uint8_t setCloneNowScreen();
uint8_t setCloneModeScreen();
uint8_t setSettingsScreen();
uint8_t setSelectiveScreen(uint8_t from);

}  // namespace quendral
