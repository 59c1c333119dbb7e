/*
 * Keeps pictures as packed RGB rows and writes them out as PNG files. set and get ignore
 * coordinates outside the image, so drawing code may run over the edges. encodePng builds the
 * whole file in memory from a header chunk, one compressed data chunk and an end chunk, and
 * writePng puts those bytes into a host file.
 */
#include "platform/virtual/png_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <zlib.h>

#include "ondisk/byte_order.h"

namespace quendral::virt {

RgbImage::RgbImage(int w, int h, uint32_t fill) : width(w), height(h), rgb(static_cast<size_t>(w) * h * 3) {
    fillRect(0, 0, w - 1, h - 1, fill);
}

void RgbImage::set(int x, int y, uint32_t color) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    // Colours are 0xRRGGBB; big-endian order puts red first, as PNG wants it.
    putBe24(p, color);
}

uint32_t RgbImage::get(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return getBe24(p);
}

void RgbImage::fillRect(int x0, int y0, int x1, int y1, uint32_t color) {
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) set(x, y, color);
}

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t bytes[4];
    putBe32(bytes, v);
    out.insert(out.end(), bytes, bytes + 4);
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers the type and the data but not the length before them, hence the start mark
    // taken after the length.
    uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
    put32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::vector<uint8_t> encodePng(const RgbImage& image) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, static_cast<uint32_t>(image.width));
    put32(header, static_cast<uint32_t>(image.height));
    header.insert(header.end(), {8, 2, 0, 0, 0});   // 8 bits, RGB, deflate, no filter set, no interlace
    chunk(out, "IHDR", header);

    std::vector<uint8_t> raw;
    const size_t stride = static_cast<size_t>(image.width) * 3;
    raw.reserve((stride + 1) * image.height);
    for (int y = 0; y < image.height; ++y) {
        // Each row carries its own filter byte, so a 2 by 2 image gives 2 * (6 + 1) = 14 raw
        // bytes.
        raw.push_back(0);   // filter: none
        raw.insert(raw.end(), image.rgb.begin() + y * stride, image.rgb.begin() + (y + 1) * stride);
    }
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    // packedSize goes in as the room available and comes back as the bytes used, so the buffer is
    // cut to it afterwards.
    compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9);
    packed.resize(packedSize);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

bool writePng(const std::string& hostPath, const RgbImage& image, std::string& err) {
    std::vector<uint8_t> bytes = encodePng(image);
    FILE* f = std::fopen(hostPath.c_str(), "wb");
    if (!f) {
        err = hostPath + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Buffered bytes may fail to reach the file only at fclose, so its result counts as much as
    // fwrite's.
    if (std::fclose(f) != 0) ok = false;
    if (!ok) err = hostPath + ": write failed";
    return ok;
}

}  // namespace quendral::virt
