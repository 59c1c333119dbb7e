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

// Pictures of the screens.
extern const uint8_t aboutPicture[2048];          // 128 x 128, About
extern const uint8_t driveInfoBar[256];           // 128 x 16, Done and See More
extern const uint8_t selectiveTitle[10 * 16];     // 127 x 10
extern const uint8_t selectiveBottom[11 * 16];    // 127 x 11
extern const uint8_t debugGauges[3 * 45 * 4];     // empty, half, full: 32 x 45
// Settings screen: a mode's symbol and name (rows x width).
extern const uint8_t modePictureClever[43 * 4];      // 43 x 32
extern const uint8_t modePictureMirror[43 * 4];      // 43 x 32
extern const uint8_t modePictureSelective[43 * 7];   // 43 x 51
extern const uint8_t modePictureMasterMgr[48 * 8];   // 48 x 60
extern const uint8_t modePictureErase[43 * 4];       // 43 x 32
extern const uint8_t modePictureScan[43 * 6];        // 43 x 47
extern const uint8_t modePictureRepair[44 * 5];      // 44 x 39
extern const uint8_t verifyIcons[2 * 32 * 6];        // off, all sectors: 45 x 32
// Partition lists: a row's cloning choice, 19 x 19 each: none, automatic,
// automatic on the Master Manager destination list, mirror, defrag,
// convert, keep size.
extern const uint8_t choiceIcons[7 * 19 * 3];

}  // namespace quendral
