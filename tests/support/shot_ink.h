// How much a picture of the panel shows.
#pragma once

#include <string>

namespace quendral::test {

// Pixels of the panel picture's 128x128 display, rows y0 to y1, whose colour
// differs from the display's background (its most common colour); -1 when
// the file is not a picture of the panel.
int displayInk(const std::string& pngPath, int y0 = 0, int y1 = 127);

}  // namespace quendral::test
