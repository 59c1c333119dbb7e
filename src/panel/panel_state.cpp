/*
 * Gives the panel's shared help and busy variables their zero start.
 */
#include "panel/help.h"
#include "panel/widgets.h"

namespace quendral {

uint8_t helpTopic = 0;
uint8_t helpReturn = 0;
uint8_t busyFrame = 0;
uint64_t busyTick = 0;

}  // namespace quendral
