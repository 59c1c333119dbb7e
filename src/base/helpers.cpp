#include "base/helpers.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/platform.h"
#include "base/debug.h"
#include "base/records.h"

namespace quendral {

char* intToStr(int32_t value, char* buffer, int32_t /*radix*/) {
    std::sprintf(buffer, "%d", value);
    return buffer;
}

char* longToStr(int64_t value, char* buffer) {
    std::sprintf(buffer, "%ld", static_cast<long>(value));
    return buffer;
}

char* ulongToStr(uint64_t value, char* buffer) {
    std::sprintf(buffer, "%lu", static_cast<unsigned long>(value));
    return buffer;
}

void swabString(const char* src, char* dst, int length) {
    if (length < 0) return;
    int i = 0;
    for (; i + 1 < length; i += 2) {
        dst[i] = src[i + 1];
        dst[i + 1] = src[i];
    }
    if (i < length) dst[i] = src[i];
    dst[length] = 0;
}

char* trimTrailingSpaces(char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') text[--n] = 0;
    return text;
}

char* trimLeadingSpaces(char* text) {
    size_t skip = std::strspn(text, " ");
    if (skip) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
    return text;
}

template <typename T>
static void minMax(const T values[8], uint8_t mask, uint32_t* minIdx, uint32_t* maxIdx, T& minVal, T& maxVal) {
    minVal = std::numeric_limits<T>::max();
    maxVal = 0;
    *minIdx = *maxIdx = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        if (!inTargetMask(mask, i)) continue;
        if (values[i] < minVal) {
            minVal = values[i];
            *minIdx = i;
        }
        if (values[i] > maxVal) {
            maxVal = values[i];
            *maxIdx = i;
        }
    }
}

void ulMinMax5(const uint64_t values[8], uint8_t mask, uint32_t* minIdx, uint32_t* maxIdx) {
    uint64_t minVal, maxVal;
    minMax(values, mask, minIdx, maxIdx, minVal, maxVal);
    DBG(dbgMinMax, "ulMinMax5 : values[0]=%lu, [1]=%lu, [2]=%lu, [3]=%lu, [4]=%lu ",
        static_cast<unsigned long>(values[0]), static_cast<unsigned long>(values[1]),
        static_cast<unsigned long>(values[2]), static_cast<unsigned long>(values[3]),
        static_cast<unsigned long>(values[4]));
    DBG(dbgMinMax, "ulMinMax5 : [minVal]=%lu, [maxVal]=%lu\n", static_cast<unsigned long>(minVal),
        static_cast<unsigned long>(maxVal));
}

void uiMinMax5(const uint32_t values[8], uint8_t mask, uint32_t* minIdx, uint32_t* maxIdx) {
    uint32_t minVal, maxVal;
    minMax(values, mask, minIdx, maxIdx, minVal, maxVal);
}

void ucMinMax5(const uint8_t values[8], uint8_t mask, uint32_t* minIdx, uint32_t* maxIdx) {
    uint8_t minVal, maxVal;
    minMax(values, mask, minIdx, maxIdx, minVal, maxVal);
}

void delayUs(uint32_t microseconds) { plat::usleep(microseconds); }

uint64_t getSeconds() { return static_cast<uint64_t>(plat::time()); }

void rebootSystem() {
    plat::sync();
    plat::sync();
    plat::sleep(1);
    plat::reboot();
    for (;;) plat::sleep(1);
}

}  // namespace quendral
