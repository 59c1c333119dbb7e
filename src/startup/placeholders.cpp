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
#include "screens/clone_now.h"
#include "screens/screens.h"
#include "startup/errors.h"

namespace quendral {

uint8_t setMainScreen() { return waitKey(), 1; }            // waits for: main screen
uint8_t setDebugScreen() { return 1; }                      // waits for: diagnostics screen
uint8_t setDriveInfoScreen() { return 1; }                  // waits for: drives map
uint8_t setDrivesScreen(uint8_t) { return 1; }              // waits for: drive information screen
uint8_t setUnitInfoScreen() { return 1; }                   // waits for: unit information screen
uint8_t setPartInfoScreen() { return 1; }                   // waits for: partition information screen
uint8_t SetupChanged = 1;                                    // waits for: operation driver
uint8_t CloneNow(RixSetRecord*, DriveInfo*, DriveArray*) { return 1; }  // waits for: operation driver
int32_t get_Partitions(DriveInfo* drive) { return analyzePartitions(drive); }  // waits for: operation driver
int32_t processPartitionsMMGR(DriveInfo*, DriveInfo*, RixSetRecord*) { return kErrTablesNotWritten; }  // waits for: Master Manager tables

}  // namespace quendral
