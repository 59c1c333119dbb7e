// Small helpers: numbers as text, smallest and largest drive of a mask,
// delays, the clock and the restart.
#pragma once

#include <cstdint>

namespace quendral {

char* intToStr(int32_t value, char* buffer, int32_t radix);
char* longToStr(int64_t value, char* buffer);
char* ulongToStr(uint64_t value, char* buffer);
// Copies src to dst swapping the two bytes of each pair; dst ends at length.
void swabString(const char* src, char* dst, int length);
char* trimTrailingSpaces(char* text);
char* trimLeadingSpaces(char* text);

// Positions of the smallest and largest value among the positions in mask.
void ulMinMax5(const uint64_t values[8], uint8_t mask, uint32_t* minIdx, uint32_t* maxIdx);
void uiMinMax5(const uint32_t values[8], uint8_t mask, uint32_t* minIdx, uint32_t* maxIdx);
void ucMinMax5(const uint8_t values[8], uint8_t mask, uint32_t* minIdx, uint32_t* maxIdx);

void delayUs(uint32_t microseconds);
// The clock, in whole seconds.
uint64_t getSeconds();

// Drops the result of a call on purpose; `why` says at the call why the
// result has no use there (the outcome is reported another way, or the call
// is best effort). The one visible form of an ignored [[nodiscard]] result.
template <typename T>
inline void dropResult(T&& /*result*/, const char* /*why*/) {}
[[noreturn]] void rebootSystem();

}  // namespace quendral
