/*
 * Reads a picture file back into pixels and counts how many display pixels stand out from the
 * background. The decoder takes only unfiltered 8-bit RGB rows, so each row is copied straight
 * into the image once the stream is inflated. The ink count relies on it, then samples one picture
 * pixel per display pixel and reports any failure as -1.
 */
#include "support/png_decode.h"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace quendral::test {

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Where display pixel (x, y) lies in the picture: 3x3 picture pixels each,
// from (12, 12).
constexpr int kOrigin = 12;
constexpr int kScale = 3;

}  // namespace

bool decodePng(const std::vector<uint8_t>& file, virt::RgbImage& out, std::string& err) {
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < 8 || std::memcmp(file.data(), sig, 8) != 0) return err = "signature", false;
    size_t pos = 8;
    std::vector<uint8_t> idat;
    int w = 0, h = 0;
    bool end = false;
    while (pos + 12 <= file.size() && !end) {
        uint32_t len = be32(&file[pos]);
        if (pos + 12 + len > file.size()) return err = "chunk length", false;
        std::string type(file.begin() + pos + 4, file.begin() + pos + 8);
        uint32_t crc = static_cast<uint32_t>(crc32(0, &file[pos + 4], len + 4));
        if (crc != be32(&file[pos + 8 + len])) return err = "crc of " + type, false;
        const uint8_t* d = &file[pos + 8];
        if (type == "IHDR") {
            w = static_cast<int>(be32(d));
            h = static_cast<int>(be32(d + 4));
            if (d[8] != 8 || d[9] != 2) return err = "not 8-bit RGB", false;
        } else if (type == "IDAT") {
            idat.insert(idat.end(), d, d + len);
        } else if (type == "IEND") {
            end = true;
        }
        pos += 12 + len;
    }
    if (!end || w <= 0 || h <= 0) return err = "structure", false;
    // Each row takes one filter byte plus three bytes per pixel.
    std::vector<uint8_t> raw(static_cast<size_t>(h) * (w * 3 + 1));
    uLongf n = raw.size();
    if (uncompress(raw.data(), &n, idat.data(), idat.size()) != Z_OK || n != raw.size()) return err = "zlib", false;
    // The output is replaced before the row filters are checked, so its contents count only when
    // the result is true.
    out = virt::RgbImage(w, h, 0);
    for (int y = 0; y < h; ++y) {
        if (raw[y * (w * 3 + 1)] != 0) return err = "filter", false;
        std::memcpy(&out.rgb[static_cast<size_t>(y) * w * 3], &raw[y * (w * 3 + 1) + 1], static_cast<size_t>(w) * 3);
    }
    return true;
}

int displayInk(const std::string& pngPath, int y0, int y1) {
    std::ifstream f(pngPath, std::ios::binary);
    // A file that cannot be opened yields no bytes, which the signature check turns into -1.
    std::vector<uint8_t> file{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    virt::RgbImage image(1, 1, 0);
    std::string err;
    if (!decodePng(file, image, err)) return -1;
    if (image.width < kOrigin + 128 * kScale || image.height < kOrigin + 128 * kScale) return -1;
    // The added 1 samples the middle of each 3x3 block: display pixel (0, 0) is read at (13, 13),
    // and (127, 127) at (394, 394).
    auto at = [&](int x, int y) { return image.get(kOrigin + x * kScale + 1, kOrigin + y * kScale + 1); };
    // Colours are counted over the whole display, not just the requested rows, so the background
    // stays the same whichever band is asked for.
    std::map<uint32_t, int> counts;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) ++counts[at(x, y)];
    uint32_t background = 0;
    int most = -1;
    // On equal counts the lower colour value wins, since the map runs in ascending order and only
    // a larger count replaces it.
    for (const auto& [color, n] : counts)
        if (n > most) most = n, background = color;
    int ink = 0;
    for (int y = y0; y <= y1 && y < 128; ++y)
        for (int x = 0; x < 128; ++x) ink += at(x, y) != background;
    return ink;
}

}  // namespace quendral::test
