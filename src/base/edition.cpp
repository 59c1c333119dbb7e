/*
 * Holds the program-wide edition flags, drive counts, master presence marks and version texts,
 * with one function that returns the changeable ones to their start values.
 */
#include "base/edition.h"

namespace quendral {

uint8_t is1to1;
uint8_t is1to4;
uint8_t isSAS;
uint8_t hbaAttached;
int32_t numTargets;
int32_t numDrives;

uint16_t scsiMasterPresent;
uint16_t ideMasterPresent;
uint16_t sasMasterPresent;

uint16_t scsiReady;
// Shared by the initialiser and the reset, so both give the same head count.
constexpr uint8_t kStartHeadOverride = 16;
uint8_t headOverride = kStartHeadOverride;

// The flags, counts and presence marks as the program starts.
void resetEditionState() {
    is1to1 = is1to4 = isSAS = 0;
    hbaAttached = 0;
    numTargets = numDrives = 0;
    scsiMasterPresent = ideMasterPresent = sasMasterPresent = 0;
    scsiReady = 0;
    headOverride = kStartHeadOverride;
}

const char* const kVersion1to1 = "2.14";
const char* const kVersion1to4 = "2.14";
const char* const kVersionSas = "1.08";
// Fixed when this source file is compiled; rebuilding other files alone leaves it unchanged.
const char kBuildDate[] = __DATE__;
const char kBuildTime[] = __TIME__;

}  // namespace quendral
