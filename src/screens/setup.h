// The setup mode offered at power-on.
#pragma once

#include <cstdint>

namespace quendral {

int32_t handle_setup();

}  // namespace quendral
