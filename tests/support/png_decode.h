// Reading back the virtual unit's pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/virtual/png_writer.h"

namespace quendral::test {

// Decodes what encodePng writes (8-bit RGB, filter 0 rows), checking the
// signature, every chunk's CRC and the zlib stream.
bool decodePng(const std::vector<uint8_t>& file, virt::RgbImage& out, std::string& err);

// Pixels of the panel picture's 128x128 display, rows y0 to y1, whose colour
// differs from the display's background (its most common colour); -1 when
// the file is not a picture of the panel.
int displayInk(const std::string& pngPath, int y0 = 0, int y1 = 127);

}  // namespace quendral::test
