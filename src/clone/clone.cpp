/*
 * Holds one flag that CloneAll sets before each copy.
 */
#include "clone/clone.h"

namespace quendral {

uint8_t cleverActive = 0;

// Needed because CloneAll returns without clearing the flag.
void resetCloneState() { cleverActive = 0; }

}  // namespace quendral
