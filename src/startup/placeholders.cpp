// Stand-ins for functions whose own pieces are not built yet. Each does
// nothing harmful; each line says what it waits for.
#include <cstdint>
#include <cstring>

#include "clone/operation.h"
#include "discovery/devnodes.h"
#include "drive/scsi.h"
#include "drive/sector.h"
#include "ntfs/ntfs.h"
#include "panel/keypad.h"
#include "partition/partition.h"
#include "screens/screens.h"
#include "startup/errors.h"

namespace quendral {

uint8_t SetupChanged = 1;                                    // waits for: operation driver
uint8_t CloneNow(RixSetRecord*, DriveInfo*, DriveArray*) { return 1; }  // waits for: operation driver
int32_t get_Partitions(DriveInfo* drive) { return analyzePartitions(drive); }  // waits for: operation driver

}  // namespace quendral
