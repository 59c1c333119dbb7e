#include "screens/serial.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ondisk/byte_order.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "platform/platform.h"
#include "screens/setup.h"

namespace quendral {

namespace {

constexpr uint8_t kDigitColumns = 10;   // columns 1..10: the digits 0..9
constexpr uint8_t kDoneColumn = 13;
constexpr uint8_t kEntryRow = 9;
constexpr uint8_t kEnteredRow = 7;

// Walks the row "0123456789  Done" as a ring: columns 1 to 10, then 13, then 1 again, so the
// cursor skips the blanks between the 9 and Done.
uint8_t nextColumn(uint8_t p) { return p == kDigitColumns ? kDoneColumn : p == kDoneColumn ? 1 : p + 1; }
uint8_t previousColumn(uint8_t p) { return p == kDoneColumn ? kDigitColumns : p == 1 ? kDoneColumn : p - 1; }

// The mask holds nine asterisks to match kEntryMaxDigits, and the precision cuts it to the digits
// entered so far: three digits show "***". A higher limit needs a longer mask and a larger line.
void showEntered(const char* digits, uint64_t number, bool hidden) {
    char line[20];
    if (hidden) {
        std::snprintf(line, sizeof line, "Entered: %.*s", static_cast<int>(std::strlen(digits)), "*********");
    } else {
        std::snprintf(line, sizeof line, "Entered: %lu", static_cast<unsigned long>(number));
    }
    lcdTextWriteAt(kEnteredRow, 1, line);
}

}  // namespace

uint64_t readSerialNumber(int fd) {
    // Zeroed so that a short file reads as if its high bytes were 0: the two bytes 39 30 give
    // 0x3039, which is 12345.
    uint8_t bytes[kSerialFileBytes] = {};
    ssize_t n = plat::read(fd, bytes, sizeof bytes);
    if (n < 0) {
        std::perror("handle_setup: read");
        return 0;
    }
    return getLe(bytes, kSerialFileBytes);
}

std::string getEnteredDigits(int hidden) {
    std::printf("getSerialNumValue: In\n");
    lcdTextWriteAt(3, 2, "Press BACK or");
    lcdTextWriteAt(4, 2, "DONE to end.");
    lcdTextCursorOn();

    char digits[kEntryMaxDigits + 1] = {};
    size_t count = 0;
    uint64_t number = 0;
    showEntered(digits, number, false);   // "Entered: 0" until the first digit
    lcdTextWriteAt(kEntryRow, 1, "0123456789  Done");
    uint8_t p = 1;
    lcdTextGoto(kEntryRow, p);
    for (;;) {
        int key = waitKey();
        if (key == kKeyRight) {
            p = nextColumn(p);
        } else if (key == kKeyLeft) {
            p = previousColumn(p);
        } else if ((key == kKeySelect && p == kDoneColumn) || key == kKeyBack) {
            // BACK ends the entry just as Done does and keeps the digits typed so far; it does not
            // cancel.
            lcdTextGoto(kEntryRow, p);
            lcdTextCursorOff();
            return std::string(digits, count);
        } else if (key == kKeySelect && count < kEntryMaxDigits) {
            // A tenth digit finds no room and is not taken.
            digits[count++] = static_cast<char>('0' + p - 1);
            // Parsed again only for the display: the digits 0, 1, 2 show as 12 but are returned as
            // "012". The array starts zeroed with one byte beyond the limit, so it stays
            // terminated.
            number = std::strtoull(digits, nullptr, 10);
            showEntered(digits, number, hidden != 0);
        }
        lcdTextGoto(kEntryRow, p);
    }
}

uint64_t getSerialNumValue(int hidden) { return std::strtoull(getEnteredDigits(hidden).c_str(), nullptr, 10); }

uint64_t get_serial_number() {
    std::printf("get_serial_number: In\n");
    uint64_t number = 0;
    while (!serialNumberValid(number)) {
        std::printf("get_serial_number: SN# = %lu\n", static_cast<unsigned long>(number));
        lcdClear();
        lcdTextWriteAt(1, 1, "Enter Serial No.");
        number = getSerialNumValue(0);
    }
    std::printf("get_serial_number: SN# = %lu\n", static_cast<unsigned long>(number));

    int fd = plat::openRegular(kSerialFile, O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
        std::perror("open serial");
        std::printf("Error creating serial number file !!!\n");
        std::printf("get_serial_number: Out\n");
        return 0;
    }
    std::printf("\n\tSerial number file opened (fd = %d) !!!\n\n", fd);
    uint8_t bytes[kSerialFileBytes];
    putLe(bytes, kSerialFileBytes, number);
    if (plat::write(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
        std::perror("get_serial_number: write");
        plat::close(fd);
        return 0;
    }
    plat::fsync(fd);
    std::printf("\n\tSerial number file written.\n\n");
    plat::close(fd);
    std::printf("\n\tSerial number file closed !!!\n\n");
    return number;
}

int check_serialnum_file() {
    int fd = plat::openRegular(kSerialFile, O_RDONLY);
    if (fd < 0) {
        std::printf("check_serialnum_file: Serial number file could not be opened!!!\n");
        return 0;
    }
    std::printf("check_serialnum_file: Serial number file EXISTS!!!\n");
    plat::close(fd);
    return 1;
}

}  // namespace quendral
