// The commands that detach drives from the kernel and attach them again,
// written by drive discovery and run by the power-down and power-up.
#pragma once

#include <cstdint>

namespace quendral {

inline constexpr int kCmdSlotBytes = 128;
inline constexpr int kCmdShortBytes = 62;   // text forms and the 1-1 target: at most 61 characters
inline constexpr int kTargetCmdSlots = 4;

extern char masterAddCmd[kCmdSlotBytes];
extern char masterRemoveCmd[kCmdSlotBytes];
extern char targetAddCmd[kTargetCmdSlots][kCmdSlotBytes];
extern char targetRemoveCmd[kTargetCmdSlots][kCmdSlotBytes];
extern char ideAddCmd[kCmdSlotBytes];
extern char ideRemoveCmd[kCmdSlotBytes];

// Numeric form from a host number and target id (channel and lun 0),
// formatted with at most limit - 1 characters.
void setNumericCommands(char* add, char* remove, int32_t host, int32_t id, int limit);
// Text form from the four parts of a sysfs device name.
void setTextCommands(char* add, char* remove, const char* host, const char* channel, const char* id,
                     const char* lun);
// Every slot empty (a new run).
void clearCommandSlots();

}  // namespace quendral
