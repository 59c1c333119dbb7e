/*
 * Drives the LCD controller through a data port and a control port, and steps the contrast.
 * Operand bytes go out before the command that uses them, and lcdStrobe clocks each byte in. Whole
 * areas are sent from a buffer by auto write, one address per row, while single pixels each set
 * their own address and use a bit command. lcdControlShadow links these paths: it holds the line
 * state from which the strobe is formed.
 */
#include "panel/lcd.h"

#include "cpld/ports.h"
#include "platform/platform.h"
#include "base/records.h"

namespace quendral {

uint8_t lcdControlShadow = 0;

void resetLcdState() { lcdControlShadow = 0; }

namespace {

constexpr uint16_t kPitChannel2 = 0x42;
constexpr uint16_t kPitControl = 0x43;
constexpr uint8_t kPitChannel2Mode0 = 0xB0;   // channel 2, low then high byte, mode 0, binary
constexpr uint8_t kPitLatchChannel2 = 0x80;

void writeControl(uint8_t value) {
    lcdControlShadow = value;
    plat::outb(lcdControlPort, value);
}

// Low byte first: row 2, column 3 is address 35, sent as 0x23, 0x00.
void setAddressPointer(uint16_t address) {
    lcdWriteData(static_cast<uint8_t>(address & 0xFF));
    lcdWriteData(static_cast<uint8_t>(address >> 8));
    lcdWriteCmd(kLcdSetAddress);
}

void command2(uint8_t low, uint8_t high, uint8_t cmd) {
    lcdWriteData(low);
    lcdWriteData(high);
    lcdWriteCmd(cmd);
}

// Address pointer 0, auto write, one zero byte, then 2048 more strobes
// with the bus unchanged: 2049 zero bytes from address 0.
void zeroDisplayMemory() {
    setAddressPointer(0);
    lcdWriteCmd(kLcdAutoWrite);
    lcdWriteData(0x00);
    for (int i = 0; i < kLcdBytes; ++i) lcdStrobe();
    lcdWriteCmd(kLcdAutoReset);
}

void setupSequence() {
    lcdWriteCmd(kLcdAutoReset);
    plat::usleep(1);
    lcdWriteCmd(kLcdDisplayOff);
    plat::usleep(1);
    command2(0x00, 0x00, kLcdTextHome);
    command2(0x00, 0x00, kLcdGraphicHome);
    command2(kLcdBytesPerRow, 0x00, kLcdGraphicArea);
    lcdWriteCmd(kLcdModeOrInternal);
    lcdWriteCmd(kLcdGraphicsOnly);
    zeroDisplayMemory();
}

// Address 0 asks for the address to be worked out: x 19, y 2 gives 2 * 16 + 2 = 34.
uint16_t pixelAddress(int x, int y, uint16_t address) {
    if (address == 0) address = static_cast<uint16_t>(y * kLcdBytesPerRow + x / 8);
    return address;
}

void pixelCommand(int x, int y, uint16_t address, uint8_t base) {
    setAddressPointer(pixelAddress(x, y, address));
    // The control lines still select a command after setAddressPointer. Bit 7 is the leftmost
    // pixel: x 19 gives bit 4, so setting it sends 0xFC.
    plat::outb(lcdDataPort, static_cast<uint8_t>(base + (7 - x % 8)));
    lcdStrobe();
}

}  // namespace

// The counter runs down from ticks and wraps past zero to 0xFFFF. With ticks at 2, counts of 1 and
// 0 keep waiting and the wrapped count ends the loop.
void pitDelay(uint16_t ticks) {
    plat::outb(kPitControl, kPitChannel2Mode0);
    plat::outb(kPitChannel2, static_cast<uint8_t>(ticks & 0xFF));
    plat::outb(kPitChannel2, static_cast<uint8_t>(ticks >> 8));
    for (;;) {
        // Latching makes both bytes read below belong to the same count.
        plat::outb(kPitControl, kPitLatchChannel2);
        uint16_t low = plat::inb(kPitChannel2);
        uint16_t value = static_cast<uint16_t>(low | plat::inb(kPitChannel2) << 8);
        if (ticks <= value) break;
    }
}

// Bypasses writeControl, so the shadow keeps the selected state across the pulse.
void lcdStrobe() {
    plat::outb(lcdControlPort, static_cast<uint8_t>(lcdControlShadow & ~0x01));
    pitDelay(2);
    plat::outb(lcdControlPort, static_cast<uint8_t>(lcdControlShadow | 0x01));
}

void lcdWriteData(uint8_t byte) {
    pitDelay(2);
    writeControl(kLcdCtlData);
    plat::outb(lcdDataPort, byte);
    pitDelay(2);
    lcdStrobe();
    pitDelay(2);
}

void lcdWriteCmd(uint8_t byte) {
    pitDelay(2);
    writeControl(kLcdCtlCommand);
    plat::outb(lcdDataPort, byte);
    pitDelay(2);
    lcdStrobe();
    pitDelay(8);
}

void initLcdController() {
    writeControl(kLcdCtlPowerUp);
    plat::usleep(500);
    writeControl(kLcdCtlIdle);
    setupSequence();
    plat::usleep(500);
    setupSequence();
}

// Sends whole bytes, so x is widened to byte borders: x 10 to 20 sends columns 1 and 2, pixels 8
// to 23. Row y1 is included.
void lcdFlushRect(uint64_t rect, const uint8_t* buffer) {
    Rect r = unpackRect(rect);
    if (r.y0 > r.y1) return;
    int c0 = r.x0 / 8;
    int c1 = (r.x1 + 7) / 8;   // exclusive
    if (c0 < 0) c0 = 0;
    if (c1 > kLcdBytesPerRow) c1 = kLcdBytesPerRow;
    int y0 = r.y0 < 0 ? 0 : r.y0;
    for (int y = y0; y <= r.y1 && y < kLcdRows; ++y) {
        setAddressPointer(static_cast<uint16_t>(y * kLcdBytesPerRow + c0));
        lcdWriteCmd(kLcdAutoWrite);
        // The auto write command left the lines selecting a command; the loop below writes the
        // port directly and needs them on data.
        writeControl(kLcdCtlData);
        for (int c = c0; c < c1; ++c) {
            plat::outb(lcdDataPort, buffer[y * kLcdBytesPerRow + c]);
            lcdStrobe();
        }
        // Ends auto write, so that the next row's address bytes are not taken as pixels.
        lcdWriteCmd(kLcdAutoReset);
    }
}

void lcdClear() { zeroDisplayMemory(); }

void lcdSetPixel(int x, int y, uint16_t address) { pixelCommand(x, y, address, kLcdBitSet); }

void lcdClearPixel(int x, int y, uint16_t address) { pixelCommand(x, y, address, kLcdBitReset); }

// Zero bits clear their pixels, so the bitmap replaces what was there.
void lcdDrawBitmap(int x, int y, int rows, int width, const uint8_t* bits) {
    int stride = (width + 7) / 8;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < width; ++c) {
            bool on = bits[r * stride + c / 8] & (0x80 >> (c % 8));
            if (on)
                lcdSetPixel(x + c, y + r, 0);
            else
                lcdClearPixel(x + c, y + r, 0);
        }
}

// The port sequence is sent even at 0; only the stored value stops there.
void contrastDown() {
    for (uint8_t v : {0x40, 0x00, 0x80, 0xC0}) plat::outb(ledPort, v);
    if (RixSet.Contrast > 0) --RixSet.Contrast;
}

void contrastUp() {
    for (uint8_t v : {0xC0, 0x80, 0x00, 0x80, 0xC0}) plat::outb(ledPort, v);
    if (RixSet.Contrast < kContrastMax) ++RixSet.Contrast;
}

}  // namespace quendral
