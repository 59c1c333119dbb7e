/*
 * Starts and resets the slot table at -1, because 0 is a valid id.
 */
#include "drive/slots.h"

namespace quendral {

DriveSlot driveSlot[kMaxDrives] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};

void resetSlotState() {
    for (auto& s : driveSlot) s = {-1, -1};
}

}  // namespace quendral
