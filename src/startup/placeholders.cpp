// Stand-ins for functions whose own pieces are not built yet. Each does
// nothing harmful; each line says what it waits for.
#include <cstdint>
#include <cstring>

#include "discovery/devnodes.h"
#include "drive/scsi.h"
#include "drive/sector.h"
#include "ntfs/ntfs.h"
#include "panel/keypad.h"
#include "partition/partition.h"
#include "clone/operation.h"
#include "screens/progress_screen.h"
#include "screens/selection_lists.h"
#include "screens/screens.h"
#include "screens/setup.h"
#include "startup/errors.h"

namespace quendral {

int32_t handle_setup() { return 2; }                        // waits for: setup mode gate
uint8_t updateProgressScreen(ProgressInfo*) { return 9; }   // waits for: progress screen
uint8_t setCloneNowScreen() { return 1; }                   // waits for: clone-now screen
uint8_t setCloneModeScreen() { return 1; }                  // waits for: clone-mode screen
uint8_t setSettingsScreen() { return 1; }                   // waits for: settings screen
uint8_t setSelectiveScreen(uint8_t) { return 1; }           // waits for: partition selection lists
int32_t get_Partitions(DriveInfo* d) { return analyzePartitions(d); }  // waits for: operation driver
char listRows[kListRows][kListRowBytes];                    // waits for: partition selection lists
uint8_t listRowCount = 0;                                   // waits for: partition selection lists
uint8_t listRowPart[kListRows];                             // waits for: partition selection lists
void formatPartitions(DriveInfo*, uint8_t) { listRowCount = 0; }  // waits for: partition selection lists
void drawListFrame(uint8_t, uint8_t) {}                     // waits for: partition selection lists
void drawListScrollArrows(uint8_t, uint8_t) {}              // waits for: partition selection lists
int32_t processPartitionsMMGR(DriveInfo*, DriveInfo*, RixSetRecord*) { return kErrTablesNotWritten; }  // waits for: Master Manager tables

}  // namespace quendral
