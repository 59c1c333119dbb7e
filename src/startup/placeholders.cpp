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
#include "screens/setup.h"
#include "startup/errors.h"

namespace quendral {

int32_t handle_setup() { return 2; }                        // waits for: setup mode gate
uint8_t setMainScreen() { return waitKey(), 1; }            // waits for: main screen
uint8_t setDebugScreen() { return 1; }                      // waits for: diagnostics screen
uint8_t setDriveInfoScreen() { return 1; }                  // waits for: drives map
uint8_t setDrivesScreen(uint8_t) { return 1; }              // waits for: drive information screen
uint8_t setUnitInfoScreen() { return 1; }                   // waits for: unit information screen
uint8_t setPartInfoScreen() { return 1; }                   // waits for: partition information screen
uint8_t setCloneNowScreen() { return 1; }                   // waits for: clone-now screen
uint8_t setCloneModeScreen() { return 1; }                  // waits for: clone-mode screen
uint8_t setSettingsScreen() { return 1; }                   // waits for: settings screen
int32_t get_Partitions(DriveInfo* drive) { return analyzePartitions(drive); }  // waits for: operation driver
uint8_t AutoRun = 0;                                        // waits for: clone-now screen
int32_t processPartitionsMMGR(DriveInfo*, DriveInfo*, RixSetRecord*) { return kErrTablesNotWritten; }  // waits for: Master Manager tables

}  // namespace quendral
