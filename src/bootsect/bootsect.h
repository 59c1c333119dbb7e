// A partition's boot sector: where it lies, and its parameter block
// expanded into the working copy and condensed back.
#pragma once

#include <cstdint>

#include "base/records.h"

namespace quendral {

uint64_t getBaseLBAaddr(const DriveInfo* drive, uint32_t k);
int32_t expandBPB(const uint8_t* source, uint8_t* bpb, uint8_t type);
int32_t condenseBPB(const uint8_t* bpb, uint8_t* dest, uint8_t type);

}  // namespace quendral
