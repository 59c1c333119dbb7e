// What the unit is and what start-up found in it: the edition, its drive
// counts, where the master sits, and the version texts. The entry function
// sets them once (discovery sets where the master sits); everything else
// reads them.
#pragma once

#include <cstdint>

namespace quendral {

// Edition flags and counts.
extern uint8_t is1to1;
extern uint8_t is1to4;
extern uint8_t isSAS;
extern uint8_t hbaAttached;
extern int32_t numTargets;
extern int32_t numDrives;

// Where the master was found: 1 in the SCSI, the IDE or the SAS position.
extern uint16_t scsiMasterPresent;
extern uint16_t ideMasterPresent;
extern uint16_t sasMasterPresent;

// 1 once the SCSI driver is initialised; the head count bring-up gives a
// drive instead of its own (0: none).
extern uint16_t scsiReady;
extern uint8_t headOverride;
void resetEditionState();

// Version texts of the banner, one per edition.
extern const char* const kVersion1to1;
extern const char* const kVersion1to4;
extern const char* const kVersionSas;
// Build date and time of the program, as the banner shows them.
extern const char kBuildDate[];
extern const char kBuildTime[];

}  // namespace quendral
