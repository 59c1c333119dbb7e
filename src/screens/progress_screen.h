// The progress screen and the operation result.
#pragma once

#include <cstdint>

#include "base/records.h"

namespace quendral {

// Repeats of the auto-repeat mode shown so far.
extern uint16_t autoRunCount;
void resetProgressScreenState();

uint8_t updateProgressScreen(ProgressInfo* info);

// The result screen of an operation that ended without error: result 0
// success, 1 aborted, 2 failure; text is the operation's summary.
uint8_t operation_complete(int32_t result, const char* text);

}  // namespace quendral
