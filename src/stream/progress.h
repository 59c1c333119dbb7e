// Progress counters of the running operation.
#pragma once

#include <cstdint>

namespace quendral {

extern uint64_t sectorsToCopy;
extern uint64_t sectorsDone;
extern uint64_t cloneStartTime;
extern uint64_t lastProgressTime;
extern uint64_t lastSectorsDone;
extern uint64_t skippedSectors;
// Sectors of data the last load estimate measured.
extern uint64_t totalData;
// 1 while a forced defragmenting file copy runs: the busy box animates.
extern uint8_t cleverActive;
void resetProgressState();

void resetProgress();
void updateProgress(uint8_t animate);

// The progress screen's status line: the text, then the ellipsis glyph.
// Shown at once, or, with redraw false, by the next progress report.
void setStatus(const char* text, bool redraw = true);

}  // namespace quendral
