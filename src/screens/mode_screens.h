// The clone-mode screen (12) and the settings screen (13).
#pragma once

#include <cstdint>

namespace quendral {

inline constexpr uint8_t CLONE_TAB = 0;
inline constexpr uint8_t TOOLS_TAB = 1;
inline constexpr uint8_t DIAGS_TAB = 2;
extern uint8_t CloneTab;
void resetModeScreenState();

// key: 0 UP, 1 DOWN, 2 LEFT, 3 RIGHT; any other value redraws.
void moveCloneModeCursor(uint8_t key);
// key: 0 to 3 an arrow key, 9 redraw only.
void refreshSettingsScreen(uint8_t key);

// A framed symbol with its caption in the bottom text row, drawn into the
// framebuffer over whatever was there.
void drawCaptionedIcon(int x, int y, int rows, int width, const char* symbol, const char* caption);

}  // namespace quendral
