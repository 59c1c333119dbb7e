// Stand-ins for functions whose own pieces are not built yet. Each does
// nothing harmful; each line says what it waits for.
#include <cstdint>

#include "discovery/devnodes.h"
#include "drive/scsi.h"
#include "drive/sector.h"
#include "panel/error_texts.h"
#include "panel/font.h"
#include "panel/help.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "panel/text.h"
#include "panel/widgets.h"
#include "partition/work_buffers.h"
#include "screens/progress_screen.h"
#include "screens/screens.h"
#include "screens/setup.h"

namespace quendral {

uint8_t sectorBuf[kSectorBufBytes];                         // waits for: boot-sector buffer and table-sector helpers
uint8_t bootBuf[kSectorBufBytes];                           // waits for: boot-sector buffer and table-sector helpers
const char* getErrorText(int32_t) { return "Unknown error.\n"; }  // waits for: message boxes and error texts
void initLcdController() {}                                 // waits for: LCD controller driver
void contrastDown() {}                                      // waits for: LCD contrast
void contrastUp() {}                                        // waits for: LCD contrast
void initFont(int) {}                                       // waits for: framebuffer and font
void clearScreenNow() {}                                    // waits for: text windows
void tickBusyAnimation(uint8_t) {}                          // waits for: dialogs and widgets
uint8_t showHelp(uint8_t, const char*, uint8_t, uint8_t r) { return r; }  // waits for: help screen
int32_t handle_setup() { return 2; }                        // waits for: setup mode gate
uint8_t updateProgressScreen(ProgressInfo*) { return 9; }   // waits for: progress screen
uint8_t setMainScreen() { return waitKey(), 1; }            // waits for: main screen
uint8_t setDebugScreen() { return 1; }                      // waits for: diagnostics screen
uint8_t setDriveInfoScreen() { return 1; }                  // waits for: drives map
uint8_t setDrivesScreen(uint8_t) { return 1; }              // waits for: drive information screen
uint8_t setUnitInfoScreen() { return 1; }                   // waits for: unit information screen
uint8_t setPartInfoScreen() { return 1; }                   // waits for: partition information screen
uint8_t setCloneNowScreen() { return 1; }                   // waits for: clone-now screen
uint8_t setCloneModeScreen() { return 1; }                  // waits for: clone-mode screen
uint8_t setSettingsScreen() { return 1; }                   // waits for: settings screen
uint8_t setSelectiveScreen(uint8_t) { return 1; }           // waits for: partition selection lists

}  // namespace quendral
