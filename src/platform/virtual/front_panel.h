// The virtual unit's front panel for people: the LCD controller model on
// the CPLD's LCD lines, the contrast potentiometer on the LED register's
// bits 6 and 7, pictures of the display with the LEDs and the contrast
// beside it (PNG), and a live view in a terminal with the keyboard as the
// keypad.
#pragma once

#include <cstdint>
#include <string>

#include "platform/virtual/lcd_controller.h"
#include "platform/virtual/png_writer.h"
#include "platform/virtual/virtual_unit.h"

namespace quendral::virt {

// A digital potentiometer of 33 positions (0 to 32): a falling edge of
// bit 6 while bit 7 holds its level moves the wiper one position, up
// when bit 7 is 1, down when it is 0. Writes that change both bits at
// once (LED writes after a step) do not move it.
class ContrastPot {
public:
    static constexpr int kMax = 32;
    void write(uint8_t value);
    int position = 16;         // where the wiper happens to be at power-on
    uint64_t steps = 0;        // pulses seen, also at the ends
private:
    uint8_t last_ = 0;
};

class FrontPanel {
public:
    // Hooks the controller model and the potentiometer into the unit's
    // CPLD, and the screenshots into its key script.
    explicit FrontPanel(VirtualUnit& unit);
    ~FrontPanel();

    LcdController& lcd() { return lcd_; }
    const LcdController& lcd() const { return lcd_; }
    ContrastPot& pot() { return pot_; }

    // The display, scaled up, with the LEDs and the contrast beside it.
    RgbImage picture() const;
    // Writes NAME.png into the shots directory; false with err on failure.
    bool shot(const std::string& name, std::string& err);
    // The display as text: two pixel rows per line in block characters
    // (or four in braille dots when compact), then the LEDs and contrast.
    std::string textView(bool compact) const;
    // Names of the LEDs lit now, by this edition's wiring.
    std::string ledText() const;

    // The live view in the terminal: the panel drawn at the top, the
    // program's console scrolling below it, the keyboard as the keys.
    bool startLive(std::string& err);

private:
    void idlePoll();
    void sleepTick();
    void redrawLive(bool force);
    void readKeyboard();

    VirtualUnit& unit_;
    LcdController lcd_;
    ContrastPot pot_;
    bool live_ = false;
    bool keyboard_ = false;     // the keyboard is the keypad
    bool watchInput_ = false;   // the terminal's keys are read (q and p at least)
    bool compact_ = false;
    int ttyFd_ = -1;
    uint64_t shownVersion_ = ~0ull;
    uint8_t shownLeds_ = 0;
    int shownContrast_ = -1;
    bool shownBlink_ = true;
    int64_t lastDrawRealUs_ = 0;
    uint64_t idleCalls_ = 0;
    int liveShots_ = 0;
};

}  // namespace quendral::virt
