// Where each drive number sits on the SCSI bus.
#pragma once

#include <cstdint>

#include "base/records.h"

namespace quendral {

struct DriveSlot {
    int32_t adapter;   // host-adapter number, -1 for none
    int32_t scsiId;    // SCSI id, -1 for none
};

extern DriveSlot driveSlot[kMaxDrives];
// Every drive without an adapter and id.
void resetSlotState();

}  // namespace quendral
