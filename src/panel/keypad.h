// The nine keys: eight on the CPLD key lines, START on the key status.
#pragma once

#include <cstdint>

namespace quendral {

inline constexpr int kKeyUp = 0;
inline constexpr int kKeyDown = 1;
inline constexpr int kKeyLeft = 2;
inline constexpr int kKeyRight = 3;
inline constexpr int kKeySelect = 4;
inline constexpr int kKeyBack = 5;
inline constexpr int kKeyHelp = 6;
inline constexpr int kKeySet = 7;
inline constexpr int kKeyStart = 8;
inline constexpr int kKeyNone = 9;

int readKey();
int waitKey();

}  // namespace quendral
