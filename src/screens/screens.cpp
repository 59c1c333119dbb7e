#include "screens/screens.h"

namespace quendral {

uint8_t previousScreen;

void resetScreenLoopState() { previousScreen = 0; }

}  // namespace quendral
