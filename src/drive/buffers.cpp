/*
 * Storage for the shared buffer pointers and sizes, null or zero at start.
 */
#include "drive/buffers.h"

namespace quendral {

uint8_t* transferBuffer[2] = {nullptr, nullptr};
uint64_t transferBufferBytes = 0;
uint64_t Max_Transfer_Block = 0;

uint8_t* scsiBuffer;
const char* ramdiskBufName[2];

}  // namespace quendral
