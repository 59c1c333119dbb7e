// Reading and writing multi-byte numbers in byte buffers: little-endian for
// the on-disk structures (partition tables, FAT, NTFS), big-endian for SCSI
// command blocks and replies. Every field is taken byte by byte, so a
// buffer needs no alignment and the host's own byte order never matters.
#pragma once

#include <cstdint>

namespace quendral {

// An unsigned number of `bytes` bytes (1 to 8), least significant first.
constexpr uint64_t getLe(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
constexpr void putLe(uint8_t* p, int bytes, uint64_t v) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// An unsigned number of `bytes` bytes (1 to 8), most significant first.
constexpr uint64_t getBe(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}
constexpr void putBe(uint8_t* p, int bytes, uint64_t v) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

constexpr uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(getLe(p, 2)); }
constexpr uint32_t getLe32(const uint8_t* p) { return static_cast<uint32_t>(getLe(p, 4)); }
constexpr uint64_t getLe64(const uint8_t* p) { return getLe(p, 8); }
constexpr void putLe16(uint8_t* p, uint16_t v) { putLe(p, 2, v); }
constexpr void putLe32(uint8_t* p, uint32_t v) { putLe(p, 4, v); }
constexpr void putLe64(uint8_t* p, uint64_t v) { putLe(p, 8, v); }

constexpr uint16_t getBe16(const uint8_t* p) { return static_cast<uint16_t>(getBe(p, 2)); }
constexpr uint32_t getBe24(const uint8_t* p) { return static_cast<uint32_t>(getBe(p, 3)); }
constexpr uint32_t getBe32(const uint8_t* p) { return static_cast<uint32_t>(getBe(p, 4)); }
constexpr uint64_t getBe64(const uint8_t* p) { return getBe(p, 8); }
constexpr void putBe16(uint8_t* p, uint16_t v) { putBe(p, 2, v); }
constexpr void putBe24(uint8_t* p, uint32_t v) { putBe(p, 3, v); }
constexpr void putBe32(uint8_t* p, uint32_t v) { putBe(p, 4, v); }
constexpr void putBe64(uint8_t* p, uint64_t v) { putBe(p, 8, v); }

}  // namespace quendral
