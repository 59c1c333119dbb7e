// The panel's font table and the fixed bitmaps of its widgets, generated
// by tools/panel_bitmaps.py into bitmaps.cpp.
#pragma once

#include <cstdint>

namespace quendral {

// 128 glyph records: 11 rows of 16 bits (most significant bit leftmost,
// the left 10 pixels drawn), then the advance width as u16 little-endian.
extern uint8_t fontTable[128][24];

extern const uint8_t doneBar[256];        // 128 x 16
extern const uint8_t messageBar[256];     // 128 x 16
extern const uint8_t yesNoBar[256];       // 128 x 16
extern const uint8_t helpBar[256];        // 128 x 16
extern const uint8_t busyBoxBitmap[68 * 13];      // 100 x 68
extern const uint8_t busyFrames[16 * 65 * 8];     // 16 frames of 64 x 65
extern const uint8_t bigDigits[11 * 14 * 2];      // 0-9 and blank, 12 x 14
extern const uint8_t bigPercent[14 * 3];          // 17 x 14
extern const uint8_t smallDigits[11 * 12];        // 0-9 and blank, 8 x 12
extern const uint8_t smallPercent[12 * 2];        // 11 x 12
extern const uint8_t minutesLabel[10 * 7];        // 52 x 10
extern const uint8_t hoursLabel[10 * 7];          // 52 x 10
extern const uint8_t timeSeparator[14];           // 3 x 14
extern const uint8_t masterDrivePicture[27 * 4];  // 32 x 27
extern const uint8_t targetDrivePicture[31 * 5];  // 36 x 31
extern const uint8_t pickerPictures[3 * 2048];    // front %, rear %, passes

}  // namespace quendral
