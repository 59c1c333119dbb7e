/*
 * Counts the display pixels that differ from the most common colour, reading the picture through
 * readPng and sampling the middle of each 3x3 block.
 */
#include "support/shot_ink.h"

#include <cstdint>
#include <map>

#include "platform/virtual/png_writer.h"
#include "support/pictures.h"

namespace quendral::test {

namespace {

// Where display pixel (x, y) lies in the picture: 3x3 picture pixels each,
// from (12, 12).
constexpr int kOrigin = 12;
constexpr int kScale = 3;

}  // namespace

int displayInk(const std::string& pngPath, int y0, int y1) {
    virt::RgbImage image(1, 1, 0);
    std::string err;
    if (!readPng(pngPath, image, err)) return -1;
    // The display's far edge is at 12 + 128 * 3 = 396, so a picture smaller than that either way
    // is refused before any sampling.
    if (image.width < kOrigin + 128 * kScale || image.height < kOrigin + 128 * kScale) return -1;
    auto at = [&](int x, int y) { return image.get(kOrigin + x * kScale + 1, kOrigin + y * kScale + 1); };
    std::map<uint32_t, int> counts;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) ++counts[at(x, y)];
    uint32_t background = 0;
    int most = -1;
    for (const auto& [color, n] : counts)
        if (n > most) most = n, background = color;
    int ink = 0;
    for (int y = y0; y <= y1 && y < 128; ++y)
        for (int x = 0; x < 128; ++x) ink += at(x, y) != background;
    return ink;
}

}  // namespace quendral::test
