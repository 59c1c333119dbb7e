#include "clone/clone.h"

namespace quendral {

uint8_t cleverActive = 0;

}  // namespace quendral
