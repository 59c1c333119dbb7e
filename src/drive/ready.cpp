#include "drive/ready.h"

#include "drive/bringup.h"
#include "drive/commands.h"
#include "base/errors.h"
#include "base/helpers.h"
#include "base/records.h"

namespace quendral {

int32_t scsiDriveIsReady(uint32_t drive) {
    auto d = static_cast<int32_t>(drive);
    return scsiAtomicTUR(getDriveHaId(d), getDriveTargetId(d));
}

int32_t waitDriveReady(uint32_t drive, int32_t limitSeconds) {
    // A target that takes no part in the operation is not waited for.
    if (drive > 0 && (drive > 8 || !inTargetMask(localMask, drive - 1))) return kOk;
    int64_t deadline = static_cast<int64_t>(getSeconds()) + limitSeconds;
    while (static_cast<int64_t>(getSeconds()) < deadline)
        if (scsiDriveIsReady(drive) == 1) return kOk;
    return kErrDriveNotReady;
}

}  // namespace quendral
