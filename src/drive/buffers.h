// The two transfer buffers of the stream engine and its block sizes. The
// driver initialisation allocates the buffers once; each stream rewrites
// the block sizes.
#pragma once

#include <cstdint>

namespace quendral {

extern uint8_t* transferBuffer[2];
extern uint64_t transferBufferBytes;   // bytes per block
extern uint64_t Max_Transfer_Block;    // sectors per block
// No buffers and no block size, as before the driver initialisation.
void resetBufferState();

}  // namespace quendral
