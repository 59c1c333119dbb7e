// The clone-now screen (9), where every operation starts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/records.h"

namespace quendral {

extern uint32_t secondPass;   // 1 while the next arrival starts at once
extern uint8_t AutoRun;       // armed by the hidden gesture, never disarmed
void resetCloneNowState();

// The two keys of the auto-repeat gesture, pressed one after the other.
inline constexpr int kAutoRunFirstKey = 2;    // LEFT
inline constexpr int kAutoRunSecondKey = 3;   // RIGHT

// The line that sums up the settings; returns its length.
size_t buildCloneStatusLine(const RixSetRecord& settings, char* out, size_t size);
// Writes the status line into its band (y 104 to 113) of the clone-now
// picture, without flushing.
void writeCloneStatusLine(const char* status);

}  // namespace quendral
