// The clone-now screen.
#pragma once

#include <cstdint>

namespace quendral {

// The auto-repeat mode: once armed, every finished operation starts again.
extern uint8_t AutoRun;

}  // namespace quendral
