// The texts of the program's error numbering.
#pragma once

#include <cstdint>

namespace quendral {

// The driver text of a code: -1 means gScsiDrvrLastError.
const char* getErrorText(int32_t code);

}  // namespace quendral
