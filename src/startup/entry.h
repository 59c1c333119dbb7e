// Program entry, start-up and the screen loop.
#pragma once

#include <cstdint>

namespace quendral {

// Edition flags and counts, set once by the entry function.
extern uint8_t is1to1;
extern uint8_t is1to4;
extern uint8_t isSAS;
extern uint8_t hbaAttached;
extern int32_t numTargets;
extern int32_t numDrives;

extern const char* ramdiskBufName[2];
extern uint8_t* scsiBuffer;
extern uint16_t scsiReady;
extern uint8_t headOverride;
// The edition flags, counts and buffers above as the program starts.
void resetEditionState();

inline constexpr uint64_t kTransferBufferBytes = 16u * 1024u * 1024u;
inline constexpr int kScsiBufferBytes = 4096;

// Version texts of the banner, one per edition.
extern const char* const kVersion1to1;
extern const char* const kVersion1to4;
extern const char* const kVersionSas;
// Build date and time of the program, as the banner shows them.
extern const char kBuildDate[];
extern const char kBuildTime[];

// The program's entry: what main() of the appliance and of the virtual unit
// call with the program's own arguments.
int quendralMain(int argc, char** argv);

// The start-up constructors, in the order they run before the entry.
void runStartupConstructors();
void initRamdiskBufferNames();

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
// The screen that ran before the current one (0 before the first).
extern uint8_t previousScreen;
void resetScreenLoopState();
uint8_t runScreen(uint8_t screen);
[[noreturn]] void screenLoop();

// Every shared record and setting of the program back at the value it has
// when the program starts (each file's own reset, all of them).
void resetProgramState();

}  // namespace quendral
