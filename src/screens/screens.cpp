#include "screens/screens.h"

namespace quendral {

uint8_t previousScreen;

}  // namespace quendral
