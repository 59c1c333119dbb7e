// Pictures compared pixel for pixel: a PNG reader for the golden pictures
// kept in the source tree, and the display as a picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/virtual/lcd_controller.h"
#include "platform/virtual/png_writer.h"

namespace quendral::test {

// Decodes an 8-bit RGB or RGBA PNG without interlacing (every row filter),
// checking the signature, every chunk's CRC and the zlib stream; false with
// err for anything else or a damaged file. readPng reads it from a file.
bool decodePng(const std::vector<uint8_t>& file, virt::RgbImage& out, std::string& err);
bool readPng(const std::string& path, virt::RgbImage& out, std::string& err);

// The display alone, each pixel 2 x 2, dark on the light background.
virt::RgbImage displayPicture(const virt::LcdController& lcd);

// How the picture differs from the golden picture at path: empty when
// they agree pixel for pixel, else what differs (sizes, or the count of
// differing pixels and the first one). With QUENDRAL_UPDATE_PICTURES set
// in the environment the golden picture is written instead.
std::string compareWithGolden(const virt::RgbImage& picture, const std::string& path);

}  // namespace quendral::test
