#include "drive/buffers.h"

namespace quendral {

uint8_t* transferBuffer[2] = {nullptr, nullptr};
uint64_t transferBufferBytes = 0;
uint64_t Max_Transfer_Block = 0;

uint8_t* scsiBuffer;
const char* ramdiskBufName[2];

// The buffers are forgotten, not given back: whoever set them owns them.
void resetBufferState() {
    transferBuffer[0] = transferBuffer[1] = nullptr;
    transferBufferBytes = 0;
    Max_Transfer_Block = 0;
    scsiBuffer = nullptr;
    ramdiskBufName[0] = ramdiskBufName[1] = nullptr;
}

}  // namespace quendral
