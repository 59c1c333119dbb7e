// The help screen.
#pragma once

#include <cstdint>

namespace quendral {

extern uint8_t helpTopic;
extern uint8_t helpReturn;

uint8_t showHelp(uint8_t topic, const char* caption, uint8_t captionMode, uint8_t returnScreen);

}  // namespace quendral
