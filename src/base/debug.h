// Debug output by module: a message is printed only when its module's bit
// is set in debugMask; it goes to standard output, or to the log file when
// the program was started with "LOG".
#pragma once

#include <cstdint>
#include <cstdio>

namespace quendral {

extern const uint32_t debugBit[32];
extern uint32_t debugMask;
extern uint16_t logToFile;
extern FILE* logFile;
extern char lineBuf[256];
// No module on, no log file (one left open is closed).
void resetDebugState();

inline constexpr const char* kLogFileName = "pellvar.log";

// Modules.
inline constexpr int dbgGeneral = 0;
inline constexpr int dbgCloneScreens = 1;
inline constexpr int dbgFatDefrag = 2;
inline constexpr int dbgCopy = 3;
inline constexpr int dbgFat32Convert = 6;
inline constexpr int dbgPower = 7;
inline constexpr int dbgDriveScreens = 11;
inline constexpr int dbgNtfs = 12;
inline constexpr int dbgPartitions = 13;
inline constexpr int dbgMinMax = 14;
inline constexpr int dbgScsi = 15;
inline constexpr int dbgSgIo = 16;
inline constexpr int dbgDump = 17;

inline bool debugOn(int module) { return (debugBit[module & 31] & debugMask) != 0; }

// The print convention: one print call per message.
void debugPrint(int module, const char* format, ...) __attribute__((format(printf, 2, 3)));

void openLogFile();
void closeLogFile();
void flushLogFile();
void memoryDump(const void* buffer, int32_t length, int32_t perLine, int32_t module);

}  // namespace quendral

// DBG(module, "name: text %d\n", value)
#define DBG(module, ...)                                        \
    do {                                                        \
        if (::quendral::debugOn(module)) ::quendral::debugPrint((module), __VA_ARGS__); \
    } while (0)
