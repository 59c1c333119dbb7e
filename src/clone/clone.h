// The cloning engine's entry and shared state.
#pragma once

#include <cstdint>

namespace quendral {

// 1 while a forced defragmenting file copy runs.
extern uint8_t cleverActive;
void resetCloneState();

}  // namespace quendral
