// Dialogs and widgets of the front panel: busy box, message, yes/no
// question, big and small digits, time field, progress bar, drive
// pictures, value picker and busy animation.
#pragma once

#include <cstdint>

#include "panel/lcd.h"

namespace quendral {

// The full-screen boxes: text window and frame above a 16-row bottom bar.
inline constexpr uint64_t kBoxTextRect = packRect(2, 1, 127, 111);
inline constexpr uint64_t kBoxFrameRect = packRect(0, 0, 127, 112);

extern char shortTextBuf[200];
extern char msgBuf[550];
extern uint8_t yesNoChoice;       // 1 No, 0 Yes
extern uint8_t minutesLabelShown; // 1 minutes label, 0 hours label
extern uint8_t busyFrame;         // next busy-animation frame, 0 to 15
extern uint64_t busyTick;         // second of the last frame step
void resetWidgetState();

void showBusyBox(const char* first, const char* second);
void hideBusyBox();
uint8_t showMessage(const char* text, uint8_t returnScreen);
int askYesNo(uint8_t noBar, const char* text);

inline constexpr uint8_t kBigPercent = 255;
void drawBigDigit(int x, int y, uint8_t d);
void drawPercentGlyph(int x, int y);
int drawBigNumber(int x, int y, int n, uint8_t withPercent);
void drawSmallDigit(int x, int y, uint8_t d);
void drawSmallPercent(int x, int y, uint8_t p);
void drawProgressBar(int x0, int y, int width, int percent);
void drawTimeField(int x, int y, uint32_t first, uint32_t second);
void drawDriveIcons();

inline constexpr uint8_t kPickFront = 0;
inline constexpr uint8_t kPickRear = 1;
inline constexpr uint8_t kPickPasses = 3;
uint8_t setValueScreen(uint8_t style, uint8_t returnScreen);
void drawValuePicker(uint8_t value, uint8_t style);

void drawBusyAnimation();
void tickBusyAnimation(uint8_t arg);

}  // namespace quendral
