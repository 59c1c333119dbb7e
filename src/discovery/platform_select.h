// The platform file and the mainboard's hook table.
#pragma once

namespace quendral {

// Start-up constructor: reads the platform file and fills the hook table.
void selectPlatform();

}  // namespace quendral
