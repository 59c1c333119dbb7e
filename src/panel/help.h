// The help screen: a help text per topic and the contrast setting.
#pragma once

#include <cstdint>

namespace quendral {

inline constexpr int kHelpTopics = 36;
extern uint8_t helpTopic;
extern uint8_t helpReturn;
// The key that last left the help screen.
extern int helpExitKey;
void resetHelpState();
extern const char helpTexts[kHelpTopics][400];

uint8_t showHelp(uint8_t topic, const char* caption, uint8_t captionMode, uint8_t returnScreen);

}  // namespace quendral
