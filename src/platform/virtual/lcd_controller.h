// A model of the T6963C-compatible LCD controller behind the CPLD's LCD
// lines: it takes command and data bytes as the controller does, holds
// the display memory and shows what its modes make of that memory. It
// knows nothing of the program's framebuffer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ondisk/byte_order.h"

namespace quendral::virt {

class LcdController {
public:
    static constexpr int kWidth = 128;
    static constexpr int kHeight = 128;
    static constexpr int kMemoryBytes = 0x2000;   // 8 KiB of display RAM

    LcdController();

    // The CPLD's LCD data and control lines. Control bit 7 low resets the
    // controller, bit 2 low enables it, and a byte is taken on the rising
    // edge of the write strobe (bit 0); bit 1 set means a command, clear
    // means data.
    void data(uint8_t value) { bus_ = value; }
    void control(uint8_t value);

    // What the display shows at (x, y): a dark pixel or not.
    bool pixel(int x, int y) const;
    // The whole picture, 16 bytes a row as the graphics layout.
    std::array<uint8_t, 2048> picture() const;

    uint8_t memory(uint16_t address) const { return ram_[address % kMemoryBytes]; }
    const uint8_t* memoryBytes() const { return ram_.data(); }

    bool displayOn() const { return (displayMode_ & 0x0C) != 0; }
    bool graphicsOn() const { return displayMode_ & 0x08; }
    bool textOn() const { return displayMode_ & 0x04; }
    uint8_t displayMode() const { return displayMode_; }
    uint8_t modeSet() const { return modeSet_; }
    uint16_t addressPointer() const { return address_; }
    uint16_t graphicHome() const { return graphicHome_; }
    uint16_t graphicArea() const { return graphicArea_; }
    uint16_t textHome() const { return textHome_; }
    uint16_t textArea() const { return textArea_; }
    bool autoWrite() const { return autoWrite_; }
    // The text cursor: display mode bit 1 shows it, bit 0 makes it blink;
    // it stands on the character cell the cursor pointer names and covers
    // the cell's bottom lines (1 to 8, the cursor pattern command).
    bool cursorOn() const { return textOn() && (displayMode_ & 0x02); }
    bool cursorBlinks() const { return displayMode_ & 0x01; }
    int cursorColumn() const { return cursorX_; }
    int cursorRow() const { return cursorY_; }
    int cursorLines() const { return cursorLines_; }
    // Whether a blinking cursor is in its visible half; pictures show it.
    bool blinkVisible = true;

    // Counters for tests and the picture's caption.
    uint64_t commands = 0;
    uint64_t dataBytes = 0;
    uint64_t writeCycles = 0;
    uint64_t resets = 0;
    // Bytes the controller could not make sense of (a command it does not
    // know, a command with too few parameters, a data byte with no room).
    std::vector<std::string> faults;
    // Bumped whenever what the display shows may have changed.
    uint64_t version = 0;

private:
    void command(uint8_t cmd);
    void dataByte(uint8_t value);
    uint16_t param16() const { return getLe16(params_); }
    bool needParams(int n, uint8_t cmd);

    std::array<uint8_t, kMemoryBytes> ram_{};
    uint8_t bus_ = 0;
    uint8_t lastControl_ = 0xFF;
    uint8_t params_[2] = {0, 0};
    int paramCount_ = 0;
    uint16_t address_ = 0;
    uint16_t textHome_ = 0, textArea_ = 0, graphicHome_ = 0, graphicArea_ = 0;
    uint8_t modeSet_ = 0x80;
    uint8_t displayMode_ = 0x90;   // off at power-on
    bool autoWrite_ = false;
    uint8_t cursorX_ = 0, cursorY_ = 0;
    uint8_t cursorLines_ = 1;
};

// The controller's built-in character set: 128 characters of 8 x 8
// (code 0 is the space, code c is ASCII c + 0x20).
extern const uint8_t lcdCharacterRom[128][8];

}  // namespace quendral::virt
