// The LCD controller driver and the contrast potentiometer. The controller
// is written without status reads: every byte is spaced by busy waits on
// PIT channel 2.
#pragma once

#include <cstdint>

namespace quendral {

// Rectangles: four signed 16-bit coordinates x0, y0, x1, y1, lowest first.
inline constexpr uint64_t packRect(int x0, int y0, int x1, int y1) {
    return static_cast<uint64_t>(static_cast<uint16_t>(x0)) |
           static_cast<uint64_t>(static_cast<uint16_t>(y0)) << 16 |
           static_cast<uint64_t>(static_cast<uint16_t>(x1)) << 32 |
           static_cast<uint64_t>(static_cast<uint16_t>(y1)) << 48;
}
struct Rect {
    int x0, y0, x1, y1;
};
inline constexpr Rect unpackRect(uint64_t r) {
    return {static_cast<int16_t>(r & 0xFFFF), static_cast<int16_t>((r >> 16) & 0xFFFF),
            static_cast<int16_t>((r >> 32) & 0xFFFF), static_cast<int16_t>((r >> 48) & 0xFFFF)};
}
inline constexpr uint64_t kFullScreen = packRect(0, 0, 128, 128);

inline constexpr int kLcdBytesPerRow = 16;
inline constexpr int kLcdRows = 128;
inline constexpr int kLcdBytes = kLcdBytesPerRow * kLcdRows;

// Control-line values: bit 0 the write strobe (pulsed low), bit 1 set for
// a command byte.
inline constexpr uint8_t kLcdCtlPowerUp = 0x10;
inline constexpr uint8_t kLcdCtlIdle = 0xDF;
inline constexpr uint8_t kLcdCtlCommand = 0xDB;
inline constexpr uint8_t kLcdCtlData = 0xD9;

// Controller commands.
inline constexpr uint8_t kLcdSetAddress = 0x24;
inline constexpr uint8_t kLcdTextHome = 0x40;
inline constexpr uint8_t kLcdTextArea = 0x41;
inline constexpr uint8_t kLcdGraphicHome = 0x42;
inline constexpr uint8_t kLcdGraphicArea = 0x43;
inline constexpr uint8_t kLcdModeOrInternal = 0x80;
inline constexpr uint8_t kLcdDisplayOff = 0x90;
inline constexpr uint8_t kLcdGraphicsOnly = 0x98;
inline constexpr uint8_t kLcdAutoWrite = 0xB0;
inline constexpr uint8_t kLcdAutoReset = 0xB2;
inline constexpr uint8_t kLcdBitReset = 0xF0;
inline constexpr uint8_t kLcdBitSet = 0xF8;

extern uint8_t lcdControlShadow;
void resetLcdState();

void pitDelay(uint16_t ticks);
void lcdStrobe();
void lcdWriteData(uint8_t byte);
void lcdWriteCmd(uint8_t byte);
void initLcdController();
void lcdFlushRect(uint64_t rect, const uint8_t* buffer);
void lcdClear();
void lcdSetPixel(int x, int y, uint16_t address);
void lcdClearPixel(int x, int y, uint16_t address);
void lcdDrawBitmap(int x, int y, int rows, int width, const uint8_t* bits);

inline constexpr uint8_t kContrastMax = 32;
void contrastDown();
void contrastUp();

}  // namespace quendral
