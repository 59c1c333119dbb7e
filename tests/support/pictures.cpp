/*
 * Turns PNG bytes into RGB images and checks rendered pictures against stored ones. Decoding walks
 * the chunks, gathers the compressed data, inflates it in one go and then undoes each row's filter
 * from the rows already rebuilt. A comparison reads the stored file that way, checks the sizes and
 * only then the pixels. Failure text travels up through err, gaining the path in readPng, and
 * becomes the comparison's result. An environment variable turns the comparison into a write, and
 * a pixel mismatch saves the rendered picture under QUENDRAL_BIN_DIR.
 */
#include "support/pictures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <zlib.h>

namespace quendral::test {

namespace {

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Picks whichever of left (a), above (b) and upper left (c) lies nearest to a + b - c, ties going
// to a, then b. For a = 50, b = 60, c = 40 the estimate is 70, the distances are 20, 10 and 30,
// and b is returned.
int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

constexpr uint32_t kDark = 0x303830;
constexpr uint32_t kLight = 0xC0CCA8;
constexpr int kScale = 2;

}  // namespace

bool decodePng(const std::vector<uint8_t>& d, virt::RgbImage& out, std::string& err) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (d.size() < 8 || std::memcmp(d.data(), kSignature, 8) != 0) return err = "not a PNG file", false;
    uint32_t width = 0, height = 0;
    int channels = 0;
    bool end = false;
    std::vector<uint8_t> packed;
    for (size_t at = 8; at + 12 <= d.size() && !end;) {
        const uint32_t n = be32(&d[at]);
        // The loop condition leaves at least 12 bytes for length, type and CRC, so this
        // subtraction cannot wrap below zero.
        if (n > d.size() - at - 12) return err = "chunk runs past the end", false;
        const std::string type(reinterpret_cast<const char*>(&d[at + 4]), 4);
        if (static_cast<uint32_t>(crc32(0, &d[at + 4], n + 4)) != be32(&d[at + 8 + n]))
            return err = "crc of " + type, false;
        const uint8_t* body = &d[at + 8];
        // A header shorter than the 13 bytes read here is passed over, which leaves channels at 0
        // and fails the structure check after the loop.
        if (type == "IHDR" && n >= 13) {
            width = be32(body);
            height = be32(body + 4);
            if (body[8] != 8 || (body[9] != 2 && body[9] != 6) || body[12] != 0)
                return err = "only 8-bit RGB or RGBA pictures without interlacing are read", false;
            channels = body[9] == 2 ? 3 : 4;
        } else if (type == "IDAT") {
            // The compressed stream may be split across chunks at any byte, so the pieces are
            // joined before inflating.
            packed.insert(packed.end(), body, body + n);
        } else if (type == "IEND") {
            end = true;
        }
        at += 12 + n;
    }
    if (!end || channels == 0 || width == 0 || height == 0 || width > 4096 || height > 4096)
        return err = "structure", false;
    const size_t stride = width * channels;
    std::vector<uint8_t> raw((stride + 1) * height);
    uLongf rawSize = raw.size();
    // Inflating fails when the data exceeds the buffer, and rawSize comes back smaller when it
    // falls short, so both wrong lengths are refused.
    if (uncompress(raw.data(), &rawSize, packed.data(), packed.size()) != Z_OK || rawSize != raw.size())
        return err = "damaged picture data", false;
    std::vector<uint8_t> pixels(stride * height);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t filter = raw[y * (stride + 1)];
        const uint8_t* src = &raw[y * (stride + 1) + 1];
        uint8_t* row = &pixels[y * stride];
        const uint8_t* up = y ? &pixels[(y - 1) * stride] : nullptr;
        for (size_t i = 0; i < stride; ++i) {
            // The left neighbour is the same channel of the previous pixel, 3 or 4 bytes back.
            // Neighbours outside the picture count as 0.
            const int a = i >= static_cast<size_t>(channels) ? row[i - channels] : 0;
            const int b = up ? up[i] : 0;
            const int c = up && i >= static_cast<size_t>(channels) ? up[i - channels] : 0;
            int v = src[i];
            switch (filter) {
            case 0: break;
            case 1: v += a; break;
            case 2: v += b; break;
            case 3: v += (a + b) / 2; break;
            case 4: v += paeth(a, b, c); break;
            default: return err = "unknown row filter", false;
            }
            // The sum is kept modulo 256, as the filters require: 200 plus a neighbour of 100
            // gives 300, stored as 44.
            row[i] = static_cast<uint8_t>(v);
        }
    }
    // The caller's image is replaced only once every row has decoded, so a failure leaves it as it
    // was. Alpha is dropped below.
    out = virt::RgbImage(static_cast<int>(width), static_cast<int>(height), 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = &pixels[y * stride + x * channels];
            out.set(static_cast<int>(x), static_cast<int>(y), static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2]);
        }
    return true;
}

bool readPng(const std::string& path, virt::RgbImage& out, std::string& err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err = "cannot open " + path, false;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!decodePng(bytes, out, err)) return err = path + ": " + err, false;
    return true;
}

virt::RgbImage displayPicture(const virt::LcdController& lcd) {
    const int w = virt::LcdController::kWidth, h = virt::LcdController::kHeight;
    // The background is laid first and only set pixels are painted over it; display pixel (3, 5)
    // covers (6, 10) to (7, 11).
    virt::RgbImage img(w * kScale, h * kScale, kLight);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (lcd.pixel(x, y)) img.fillRect(x * kScale, y * kScale, x * kScale + kScale - 1, y * kScale + kScale - 1, kDark);
    return img;
}

std::string compareWithGolden(const virt::RgbImage& picture, const std::string& path) {
    // Only the variable's presence counts, so even an empty value or 0 rewrites the picture.
    if (std::getenv("QUENDRAL_UPDATE_PICTURES")) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::string err;
        return virt::writePng(path, picture, err) ? "" : err;
    }
    virt::RgbImage golden(1, 1, 0);
    std::string err;
    if (!readPng(path, golden, err)) return err + " (QUENDRAL_UPDATE_PICTURES=1 writes it)";
    if (golden.width != picture.width || golden.height != picture.height)
        return path + ": " + std::to_string(picture.width) + " x " + std::to_string(picture.height) +
               " where the golden picture is " + std::to_string(golden.width) + " x " + std::to_string(golden.height);
    // The counter rises only on a mismatch, so its old value of 0 marks the first one in row
    // order.
    int differ = 0, firstX = -1, firstY = -1;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            if (picture.get(x, y) != golden.get(x, y) && differ++ == 0) {
                firstX = x;
                firstY = y;
            }
    if (differ == 0) return "";
    // The picture as it came out, to look at beside the golden one.
    const std::filesystem::path seen = std::filesystem::path(QUENDRAL_BIN_DIR) / "pictures-seen";
    std::filesystem::create_directories(seen);
    virt::writePng((seen / std::filesystem::path(path).filename()).string(), picture, err);
    return path + ": " + std::to_string(differ) + " pixels differ, the first at (" + std::to_string(firstX) + ", " +
           std::to_string(firstY) + ")";
}

}  // namespace quendral::test
