// Sector interface and per-drive sector sizes.
#pragma once

namespace quendral {

// Start-up constructor: every drive's sector size becomes 512.
void initSectorSizes();

}  // namespace quendral
