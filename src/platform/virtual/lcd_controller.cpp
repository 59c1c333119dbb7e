/*
 * Turns the levels a program puts on the LCD lines into controller state, and that state into
 * pixels. A value latched on the bus has no effect until a control write strobes it in; control
 * then hands it to dataByte or command. Data bytes wait as parameters for the next command, except
 * in auto write, where they go straight into display RAM. pixel works its answer out afresh from
 * RAM and registers at each call, so no drawn picture is stored here.
 */
#include "platform/virtual/lcd_controller.h"

#include <cstdio>

namespace quendral::virt {

LcdController::LcdController() {
    // Display RAM holds noise at power-on; the driver has to clear it.
    uint32_t x = 0x2545F491u;
    for (auto& b : ram_) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
}

void LcdController::control(uint8_t value) {
    // Bit 7 low holds the controller in reset; bit 2 is its chip enable
    // (active low); a byte is taken when the write strobe, bit 0, rises.
    if (!(value & 0x80)) {
        // lastControl_ starts with bit 7 high, so a first write with it low counts as a reset, and
        // holding reset over several writes counts once. Display RAM and the home and area
        // registers keep their values.
        if (lastControl_ & 0x80) ++resets;
        paramCount_ = 0;
        autoWrite_ = false;
        displayMode_ = 0x90;
        modeSet_ = 0x80;
        address_ = 0;
        cursorX_ = cursorY_ = 0;
        cursorLines_ = 1;
        ++version;
        lastControl_ = value;
        return;
    }
    // The previous value must also have had bit 7 high, so the write that releases reset cannot
    // carry a byte: 0x00 then 0x81 takes nothing, while 0x80 then 0x81 takes a data byte.
    bool rising = !(lastControl_ & 0x01) && (value & 0x01) && (lastControl_ & 0x80);
    lastControl_ = value;
    if (!rising || (value & 0x04)) return;
    ++writeCycles;
    if (value & 0x02)
        command(bus_);
    else
        dataByte(bus_);
}

void LcdController::dataByte(uint8_t value) {
    ++dataBytes;
    if (autoWrite_) {
        ram_[address_ % kMemoryBytes] = value;
        address_ = static_cast<uint16_t>(address_ + 1);
        ++version;
        return;
    }
    if (paramCount_ == 2) {
        // With both slots full the oldest byte is dropped: after 1, 2, 3 the parameters are 2 and
        // 3.
        params_[0] = params_[1];
        paramCount_ = 1;
    }
    params_[paramCount_++] = value;
}

bool LcdController::needParams(int n, uint8_t cmd) {
    if (paramCount_ >= n) return true;
    char text[64];
    std::snprintf(text, sizeof text, "command 0x%02X with %d of %d data bytes", cmd, paramCount_, n);
    faults.push_back(text);
    return false;
}

void LcdController::command(uint8_t cmd) {
    ++commands;
    if (autoWrite_ && cmd != 0xB2 && cmd != 0xB3) {
        char text[64];
        std::snprintf(text, sizeof text, "command 0x%02X during auto write", cmd);
        faults.push_back(text);
        return;
    }
    const int used = paramCount_;
    switch (cmd) {
    case 0x21:   // cursor pointer: column, then row
        if (needParams(2, cmd)) {
            cursorX_ = params_[0];
            cursorY_ = params_[1];
        }
        break;
    case 0x22: needParams(2, cmd); break;   // offset register
    case 0x24:
        // The first byte is the low half: data 0x00, 0x10 and then command 0x24 set the address to
        // 0x1000.
        if (needParams(2, cmd)) address_ = param16();
        break;
    case 0x40:
        if (needParams(2, cmd)) textHome_ = param16();
        break;
    case 0x41:
        if (needParams(2, cmd)) textArea_ = param16();
        break;
    case 0x42:
        if (needParams(2, cmd)) graphicHome_ = param16();
        break;
    case 0x43:
        if (needParams(2, cmd)) graphicArea_ = param16();
        break;
    case 0xB0: autoWrite_ = true; break;
    case 0xB1: break;   // auto read: nothing is read back on this unit
    case 0xB2: case 0xB3: autoWrite_ = false; break;
    case 0xC0: case 0xC2: case 0xC4:   // data write with increment, decrement, none
        if (needParams(1, cmd)) {
            ram_[address_ % kMemoryBytes] = params_[paramCount_ - 1];
            if (cmd == 0xC0) address_ = static_cast<uint16_t>(address_ + 1);
            if (cmd == 0xC2) address_ = static_cast<uint16_t>(address_ - 1);
        }
        break;
    default:
        if ((cmd & 0xF0) == 0x80) {
            modeSet_ = cmd;
        } else if ((cmd & 0xF0) == 0x90) {
            displayMode_ = cmd;
        } else if ((cmd & 0xF8) == 0xA0) {
            cursorLines_ = static_cast<uint8_t>((cmd & 0x07) + 1);
        } else if ((cmd & 0xF0) == 0xF0) {
            // The low three bits pick the bit and bit 3 picks set or clear: 0xFB sets 0x08 in the
            // addressed byte, 0xF3 clears it.
            uint8_t bit = static_cast<uint8_t>(1u << (cmd & 0x07));
            uint8_t& b = ram_[address_ % kMemoryBytes];
            b = (cmd & 0x08) ? static_cast<uint8_t>(b | bit) : static_cast<uint8_t>(b & ~bit);
        } else {
            char text[48];
            std::snprintf(text, sizeof text, "unknown command 0x%02X", cmd);
            faults.push_back(text);
        }
        break;
    }
    (void)used;
    // Parameters serve one command, even one that lacked some, so leftovers do not reach the next.
    paramCount_ = 0;
    ++version;
}

bool LcdController::pixel(int x, int y) const {
    if (x < 0 || x >= kWidth || y < 0 || y >= kHeight || !displayOn()) return false;
    bool g = false, t = false;
    if (graphicsOn()) {
        // Bit 7 is the leftmost pixel: with an area of 16, x 10 and y 2 read byte home + 33
        // through mask 0x20.
        uint8_t b = ram_[(graphicHome_ + y * graphicArea_ + x / 8) % kMemoryBytes];
        g = b & (0x80 >> (x % 8));
    }
    if (textOn() && (modeSet_ & 0x08) == 0) {
        uint8_t code = ram_[(textHome_ + (y / 8) * textArea_ + x / 8) % kMemoryBytes];
        t = lcdCharacterRom[code & 0x7F][y % 8] & (0x80 >> (x % 8));
    }
    if (cursorOn() && (!cursorBlinks() || blinkVisible) && x / 8 == cursorX_ && y / 8 == cursorY_ &&
        y % 8 >= 8 - cursorLines_)
        t = true;
    switch (modeSet_ & 0x07) {
    case 1: return g != t;   // XOR
    case 3: return g && t;   // AND
    default: return g || t;  // OR (and the attribute mode, shown as OR)
    }
}

std::array<uint8_t, 2048> LcdController::picture() const {
    std::array<uint8_t, 2048> out{};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (pixel(x, y)) out[y * 16 + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return out;
}

}  // namespace quendral::virt
