// The setup mode offered at power-on, and the LCD's 16-column text mode
// it runs in.
#pragma once

#include <cstdint>

namespace quendral {

// Menu entries of the setup mode.
inline constexpr int32_t kSetupLoadSw = 0;
inline constexpr int32_t kSetupAdmin = 1;
inline constexpr int32_t kSetupQuit = 2;

extern int32_t menuIndex;
void resetSetupState();

int32_t handle_setup();
int32_t setupMenu();

// Text mode: 16 columns a row, rows and columns counted from 1.
inline constexpr int kTextColumns = 16;
void initTextLcd();
void resetTextLcd();
void lcdTextHome();
void lcdTextGoto(uint8_t row, uint8_t column);
void lcdTextWrite(const char* text);
void lcdTextWriteAt(uint8_t row, uint8_t column, const char* text);
void lcdTextCursorOn();
void lcdTextCursorOff();

// The banner row of the setup screens for this edition.
const char* setupBanner();
// The edition's version text between blanks, `before` blanks first, to 16.
void setupVersionRow(char* out, int before);

}  // namespace quendral
