/*
 * Polls START first and then the key lines, sleeping after a press so that a held key repeats
 * slowly.
 */
#include "panel/keypad.h"

#include "cpld/ports.h"
#include "platform/platform.h"

namespace quendral {

namespace {

// Key-line patterns (active low) of the eight line keys.
constexpr uint8_t kLinePattern[8] = {0xF7, 0xBF, 0xDF, 0xEF, 0xFB, 0xFD, 0x7F, 0xFE};

// Only exact patterns match: keys 0 and 1 together, 0xB7, give kKeyNone.
int keyOfPattern(uint8_t lines) {
    for (int k = 0; k < 8; ++k)
        if (kLinePattern[k] == lines) return k;
    return kKeyNone;
}

bool startDown() { return (plat::inb(powerPort) & 0x80) == 0; }

}  // namespace

int readKey() {
    if (startDown()) {
        plat::usleep(250000);
        return kKeyStart;
    }
    uint8_t lines = plat::inb(keyPort);
    if (lines == 0xFF) return kKeyNone;
    plat::usleep(250000);
    return keyOfPattern(lines);
}

// Waits for a press, yet returns kKeyNone when the lines match no single key.
int waitKey() {
    for (;;) {
        if (startDown()) {
            plat::usleep(250000);
            return kKeyStart;
        }
        uint8_t lines = plat::inb(keyPort);
        if (lines == 0xFF) continue;
        plat::usleep(300000);
        return keyOfPattern(lines);
    }
}

}  // namespace quendral
