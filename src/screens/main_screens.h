// The main screen (screen 1) and the hidden diagnostics screen (screen 2).
#pragma once

#include <cstdint>

namespace quendral {

// Animation frame the main screen draws next on the SCSI editions (0-3).
extern uint8_t mainFrame;
// Set by every entry to the main screen: the drives map powers up and
// identifies the drives again before it shows them.
extern uint8_t redetectDrives;
// Armed by the first key of the diagnostics gesture.
extern uint8_t debugGestureArmed;
// Diagnostics level 0-2.
extern uint8_t debugLevel;
void resetMainScreenState();

// The two keys of the diagnostics gesture on the main screen.
inline constexpr int kGestureFirstKey = 0;   // UP
inline constexpr int kGestureSecondKey = 1;  // DOWN

void drawMainScreen();
void mainScreenTick(uint8_t frame, uint64_t* lastTime);
void drawDebugScreen();

}  // namespace quendral
