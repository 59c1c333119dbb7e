// The driver's buffers: the two transfer buffers of the stream engine and
// its block sizes, the SCSI request buffer, and the names of the ramdisk
// files behind the transfer buffers. The driver initialisation allocates
// the buffers once; each stream rewrites the block sizes.
#pragma once

#include <cstdint>

namespace quendral {

inline constexpr uint64_t kTransferBufferBytes = 16u * 1024u * 1024u;
inline constexpr int kScsiBufferBytes = 4096;

extern uint8_t* transferBuffer[2];
extern uint64_t transferBufferBytes;   // bytes per block
extern uint64_t Max_Transfer_Block;    // sectors per block

extern uint8_t* scsiBuffer;            // kScsiBufferBytes, in the lowest 4 GiB
extern const char* ramdiskBufName[2];

}  // namespace quendral
