#include "base/debug.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace quendral {

const uint32_t debugBit[32] = {
    1u << 0,  1u << 1,  1u << 2,  1u << 3,  1u << 4,  1u << 5,  1u << 6,  1u << 7,
    1u << 8,  1u << 9,  1u << 10, 1u << 11, 1u << 12, 1u << 13, 1u << 14, 1u << 15,
    1u << 16, 1u << 17, 1u << 18, 1u << 19, 1u << 20, 1u << 21, 1u << 22, 1u << 23,
    1u << 24, 1u << 25, 1u << 26, 1u << 27, 1u << 28, 1u << 29, 1u << 30, 1u << 31};
uint32_t debugMask = 0;
uint16_t logToFile = 0;
FILE* logFile = nullptr;
char lineBuf[256];

void resetDebugState() {
    debugMask = 0;
    logToFile = 0;
    if (logFile) std::fclose(logFile);
    logFile = nullptr;
    std::memset(lineBuf, 0, sizeof lineBuf);
}

// A whole message ("turnAllDrivesOn: In", "*** DEBUG is now enabled !!! ***":
// it begins with a letter or a star and ends with a word, a number or a
// mark) is a line of its own: where its text has no line end, the output
// ends the line. Pieces of a line (" %02X", "0x%02x ", ".", "Sense data:",
// texts ending in a blank) and texts that bring their own line ends are
// printed as they are.
void debugPrint(int module, const char* format, ...) {
    if (!debugOn(module)) return;
    FILE* out = stdout;
    if (logToFile) {
        if (!logFile) return;
        out = logFile;
    }
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    if (n >= static_cast<int>(sizeof small)) {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    } else if (n > 0) {
        text.assign(small, static_cast<size_t>(n));
    }
    va_end(again);
    if (text.empty()) return;
    const unsigned char first = static_cast<unsigned char>(text.front());
    const unsigned char last = static_cast<unsigned char>(text.back());
    const bool whole = (std::isalpha(first) || first == '*') && (std::isalnum(last) || std::strchr("!*)", last));
    std::fputs(text.c_str(), out);
    if (whole) std::fputc('\n', out);
}

void openLogFile() {
    closeLogFile();
    if (!logToFile) return;
    char line[512];
    logFile = plat::fopenRegular(kLogFileName, "w");
    if (logFile)
        std::snprintf(line, sizeof line, "\n %s opened successfully\n", kLogFileName);
    else
        std::snprintf(line, sizeof line, "Error: Unable to open logfile <%s>\n", kLogFileName);
    std::fputs(line, stdout);
}

void closeLogFile() {
    if (!logFile) return;
    std::puts("Closing log file...");
    std::fclose(logFile);
    logFile = nullptr;
}

void flushLogFile() {
    if (!logFile) return;
    std::puts("flushing log file...");
    std::fflush(logFile);
}

void memoryDump(const void* buffer, int32_t length, int32_t perLine, int32_t module) {
    if (!debugOn(module)) return;
    if (perLine < 1) perLine = 1;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::printf("Memory @ %p: \n", buffer);
    for (int32_t i = 0; i < length; ++i) {
        if (i % perLine == 0) std::printf("\n%04x: ", i);
        std::printf("0x%02x ", bytes[i]);
    }
    std::printf("\n");
}

}  // namespace quendral
