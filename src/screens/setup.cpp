#include "screens/setup.h"

#include <fcntl.h>

#include <cstdio>
#include <string>

#include "cpld/ports.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "platform/platform.h"
#include "screens/serial.h"
#include "screens/upgrade.h"
#include "base/edition.h"

namespace quendral {

// Kept between setupMenu calls, so after an action the menu reopens on the entry last picked.
int32_t menuIndex = 0;

void resetSetupState() { menuIndex = 0; }

namespace {

constexpr uint8_t kLcdCursorPointer = 0x21;
constexpr uint8_t kLcdTextOnly = 0x94;
constexpr uint8_t kLcdTextCursorBlink = 0x97;
constexpr uint8_t kLcdCursorTwoLines = 0xA1;
constexpr uint8_t kKeyStatusSetup = 0x40;   // key-status bit 6: the setup line
constexpr int kMenuEntries = 3;

// The operands must go out before the command that uses them: low then high byte for an address,
// column then row for the cursor pointer.
void command2(uint8_t low, uint8_t high, uint8_t cmd) {
    lcdWriteData(low);
    lcdWriteData(high);
    lcdWriteCmd(cmd);
}

void controlLines(uint8_t value) {
    lcdControlShadow = value;
    plat::outb(lcdControlPort, value);
}

// Text home 0 and an area of kTextColumns bytes a row fix the layout that lcdTextGoto computes
// with; change them together.
void textSetup() {
    lcdWriteCmd(kLcdAutoReset);
    plat::usleep(1);
    lcdWriteCmd(kLcdDisplayOff);
    plat::usleep(1);
    command2(0, 0, kLcdGraphicHome);
    command2(kTextColumns, 0, kLcdGraphicArea);
    command2(0, 0, kLcdTextHome);
    command2(kTextColumns, 0, kLcdTextArea);
    lcdWriteCmd(kLcdModeOrInternal);
    lcdWriteCmd(kLcdTextOnly);
    lcdClear();
}

// One 16-column row: the text, then blanks to the full width.
void appendRow(std::string& screen, const char* text) {
    std::string row(text);
    row.resize(kTextColumns, ' ');
    screen += row;
}

// Nine full rows and then SELECT make 150 characters, written in one run from the top left. Each
// row must be exactly 16 wide, or the ones after it would shift.
std::string menuScreen(int32_t current) {
    static const char* const kEntries[kMenuEntries] = {"Load new SW", "Admin", "Quit setup"};
    std::string s;
    char row[kTextColumns + 1];
    appendRow(s, setupBanner());
    setupVersionRow(row, isSAS ? 5 : 6);
    appendRow(s, row);
    appendRow(s, "");
    for (int i = 0; i < kMenuEntries; ++i) {
        std::string entry = isSAS ? " " : "";
        entry += i == current ? "> " : "  ";
        entry += kEntries[i];
        appendRow(s, entry.c_str());
    }
    appendRow(s, "");
    appendRow(s, "Use the UP/DOWN ");
    appendRow(s, "arrows, then hit");
    s += "SELECT";
    return s;
}

}  // namespace

const char* setupBanner() { return isSAS ? "*PELLVAR SETUP* " : "*QUENDRAL SETUP*"; }

// out needs kTextColumns + 1 bytes. With before = 6 the version is left-aligned in the remaining
// 10 columns; a longer one is cut at the row's end by the buffer size.
void setupVersionRow(char* out, int before) {
    const char* version = is1to1 ? kVersion1to1 : is1to4 ? kVersion1to4 : kVersionSas;
    std::snprintf(out, kTextColumns + 1, "%*s%-*s", before, "", kTextColumns - before, version);
}

void initTextLcd() {
    controlLines(kLcdCtlPowerUp);
    plat::usleep(500);
    controlLines(kLcdCtlIdle);
    textSetup();
    plat::usleep(500);
    textSetup();
}

void resetTextLcd() { initTextLcd(); }

void lcdTextHome() {
    command2(0, 0, kLcdCursorPointer);
    command2(0, 0, kLcdSetAddress);
}

// Sets both the visible cursor and the address the next text goes to. Row 9, column 1 gives cursor
// column 0, row 8 and address 8 * 16 + 0 = 128. Row and column must be at least 1, since 0 would
// wrap in the subtraction.
void lcdTextGoto(uint8_t row, uint8_t column) {
    command2(static_cast<uint8_t>(column - 1), static_cast<uint8_t>(row - 1), kLcdCursorPointer);
    uint16_t address = static_cast<uint16_t>((row - 1) * kTextColumns + column - 1);
    command2(static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>(address >> 8), kLcdSetAddress);
}

// The address advances with each character in auto write, so text longer than its row runs on into
// the next one. 'A' (0x41) goes out as 0x21. The closing auto reset ends the mode so that later
// commands work normally.
void lcdTextWrite(const char* text) {
    if (!text || !*text) return;
    lcdWriteCmd(kLcdAutoWrite);
    controlLines(kLcdCtlData);
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The internal character set starts at the blank; anything else
        // shows as a blank.
        plat::outb(lcdDataPort, c >= 0x20 && c < 0x7F ? static_cast<uint8_t>(c - 0x20) : 0);
        lcdStrobe();
    }
    lcdWriteCmd(kLcdAutoReset);
}

void lcdTextWriteAt(uint8_t row, uint8_t column, const char* text) {
    lcdTextGoto(row, column);
    lcdTextWrite(text);
}

void lcdTextCursorOn() {
    lcdWriteCmd(kLcdTextCursorBlink);
    lcdWriteCmd(kLcdCursorTwoLines);
}

void lcdTextCursorOff() { lcdWriteCmd(kLcdTextOnly); }

int32_t setupMenu() {
    for (;;) {
        lcdTextGoto(1, 1);
        lcdTextWrite(menuScreen(menuIndex).c_str());
        switch (waitKey()) {
        // Adding kMenuEntries - 1 steps back without going negative: from 0, (0 + 3 - 1) % 3 = 2,
        // the last entry.
        case kKeyUp: menuIndex = (menuIndex + kMenuEntries - 1) % kMenuEntries; break;
        case kKeyDown: menuIndex = (menuIndex + 1) % kMenuEntries; break;
        case kKeySelect: return menuIndex;
        default: break;
        }
    }
}

int32_t handle_setup() {
    int fd = plat::openRegular(kSerialFile, O_RDONLY);
    if (fd < 0) {
        std::perror("open serialNumber file");
        std::printf("handle_setup: No serial number file (%s)!\n", kSerialFile);
        // The entry runs on the text screen; the start-up left the LCD in
        // graphics mode, where the prompt would not be legible.
        initTextLcd();
        get_serial_number();
    } else {
        uint64_t serial = readSerialNumber(fd);
        std::printf("handle_setup: serial number = %lu\n", static_cast<unsigned long>(serial));
        plat::close(fd);
        if (!serialNumberValid(serial)) {
            initTextLcd();
            get_serial_number();
        } else if (!(plat::inb(powerPort) & kKeyStatusSetup)) {
            initLcdController();
            return 2;
        }
    }
    initTextLcd();
    lcdTextGoto(9, 1);
    for (;;) {
        switch (setupMenu()) {
        case kSetupLoadSw:
            loadNewSoftwareScreen();
            lcdClear();   // the menu covers only its own rows
            break;
        case kSetupAdmin:
            factoryResetScreen();
            lcdClear();
            break;
        default:
            std::printf("User wants to Quit setup\n");
            lcdClear();
            initLcdController();
            return 3;
        }
    }
}

}  // namespace quendral
