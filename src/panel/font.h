// The proportional font of the front panel.
#pragma once

namespace quendral {

void initFont(int unused);

}  // namespace quendral
