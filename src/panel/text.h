// Text windows of the front panel.
#pragma once

namespace quendral {

void clearScreenNow();

}  // namespace quendral
