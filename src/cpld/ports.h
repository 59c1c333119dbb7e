// The CPLD's port map: the five consecutive ports, from a base port, that
// carry the LED register, the LCD controller's lines, the keypad lines, the
// drive-power register with the key status, and the DIP switch.
#pragma once

#include <cstdint>

namespace quendral {

inline constexpr uint16_t kCpldBaseScsi1to4 = 0x8300;
inline constexpr uint16_t kCpldBaseIde1 = 0x1F1;
inline constexpr uint16_t kCpldBaseIde2 = 0x171;
inline constexpr uint16_t kAtaControlIde1 = 0x3F6;
inline constexpr uint16_t kAtaControlIde2 = 0x376;
inline constexpr uint16_t kSystemControlPort = 0x61;

extern uint16_t ledPort;         // B+0: LED register / version register
extern uint16_t lcdDataPort;     // B+1
extern uint16_t lcdControlPort;  // B+2: LCD control lines / key lines
extern uint16_t keyPort;         // B+2
extern uint16_t powerPort;       // B+3: drive power / key status
extern uint16_t dipPort;         // B+4
// No ports known.
void resetCpldPortState();

void setCpldPorts(uint16_t base);

}  // namespace quendral
