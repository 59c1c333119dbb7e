// A small PNG writer for the virtual unit's pictures: 8-bit RGB, one
// zlib stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quendral::virt {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;   // width * height * 3

    RgbImage(int w, int h, uint32_t fill);
    void set(int x, int y, uint32_t color);
    uint32_t get(int x, int y) const;
    void fillRect(int x0, int y0, int x1, int y1, uint32_t color);   // inclusive
};

// The PNG file's bytes.
std::vector<uint8_t> encodePng(const RgbImage& image);
bool writePng(const std::string& hostPath, const RgbImage& image, std::string& err);

}  // namespace quendral::virt
