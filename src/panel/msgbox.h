// The success and error boxes.
#pragma once

#include <cstdint>

namespace quendral {

extern const char driveNames[9][20];
extern uint64_t pollDeadline;
void resetMessageBoxState();

void displaySuccess(const char* text);
uint8_t displayError(uint8_t code, const char* text, uint8_t textMode, uint8_t returnScreen);
// The text the error box shows for a code: the error table's; codes
// outside the numbering (91 to 110, above 128, below 0) read as the
// unexpected error.
const char* errorMessage(int32_t code);
// The names of the drives at fault, "MASTER" first when it is one, then
// " - "; nothing when no drive is named.
void buildDriveList(bool withMaster, uint8_t mask, char* buffer);
// Leaving a result or error box: the LEDs off and every drive's error
// code cleared.
void clearDriveStatus();

}  // namespace quendral
