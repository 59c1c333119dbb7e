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

void resetProgress();
void updateProgress(uint8_t animate);

}  // namespace quendral
