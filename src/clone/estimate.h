// The load estimate: how many sectors a Clever, Selective or Master
// Manager copy will move, measured partition by partition.
#pragma once

#include <cstdint>

#include "base/records.h"

namespace quendral {

// Per master partition entry: the first cluster of the first free run the
// FAT measurement found (see calcFatLoad).
extern uint64_t freeRunCluster[kMaxPartitions];
void resetEstimateState();

int32_t estimateLoad(DriveInfo* drive, uint8_t allFlag, uint64_t* out);
int32_t calculateTotalLoad(DriveInfo* drive, uint64_t* total, uint8_t allFlag);
int32_t calcFatLoad(DriveInfo* drive, int32_t index, uint8_t fileSystem);
// The name the progress screen's info line gives a partition type.
const char* partitionTypeName(uint8_t type);

}  // namespace quendral
