// Program entry, start-up and the screen loop.
#pragma once

#include <cstdint>

// The records the start-up sets: the edition and its counts, and the
// driver's buffers.
#include "drive/buffers.h"
#include "base/edition.h"

namespace quendral {

// The program's entry: what main() of the appliance and of the virtual unit
// call with the program's own arguments.
int quendralMain(int argc, char** argv);

// The start-up constructors, in the order they run before the entry.
void runStartupConstructors();
void initRamdiskBufferNames();
// The screen cleared and the shared records set to their start-up values.
void initGlobals();

void init_SCSI_(uint64_t bufferSize);
void shutdownUnit();

// Edition probe, banner and counts (steps 2 to 5 of the start-up).
void probeEdition();
void printBanner();
void setDriveCounts();
// The console drive-power utility; returns only when standard input ends
// or holds no number.
void powerUtility();

// The screen loop: the table by screen number, one pass, and the loop.
using ScreenFn = uint8_t (*)();
inline constexpr int kLastScreen = 17;
extern ScreenFn screenTable[kLastScreen + 1];
uint8_t runScreen(uint8_t screen);
[[noreturn]] void screenLoop();

// Every shared record and setting of the program back at the value it has
// when the program starts (each file's own reset, all of them).
void resetProgramState();

}  // namespace quendral
