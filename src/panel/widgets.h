// Dialogs and widgets of the front panel.
#pragma once

#include <cstdint>

namespace quendral {

extern uint8_t busyFrame;     // next busy-animation frame, 0 to 15
extern uint64_t busyTick;     // second of the last frame step

void tickBusyAnimation(uint8_t arg);
// The master and target drive pictures of the file-copy progress.
void drawDriveIcons();

}  // namespace quendral
