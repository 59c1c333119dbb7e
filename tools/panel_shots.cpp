// Pictures of the front panel's pieces on the virtual LCD: a message, a
// question, the success and error boxes, the busy box, the value picker,
// the help screen and a font sample, as PNG files in the given directory.
//
//   panel-shots DIR
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

#include "panel/cpld.h"
#include "panel/font.h"
#include "panel/help.h"
#include "panel/keypad.h"
#include "panel/lcd.h"
#include "panel/msgbox.h"
#include "panel/text.h"
#include "panel/widgets.h"
#include "platform/platform.h"
#include "platform/virtual/front_panel.h"
#include "platform/virtual/virtual_unit.h"
#include "entry/entry.h"
#include "base/records.h"

using namespace quendral;

namespace {

std::string outDir;
int failures = 0;

// Runs one piece on a fresh virtual unit with the given key script.
void piece(const char* keys, const std::function<void(virt::FrontPanel&, virt::VirtualUnit&)>& body) {
    std::string unitDir = outDir + "/.unit-" + std::to_string(::getpid());
    std::filesystem::remove_all(unitDir);
    virt::Config config;
    config.unitDir = unitDir;
    config.edition = virt::Edition::Scsi1to4;
    config.shotsDir = outDir;
    config.keys = keys;
    auto unit = std::make_unique<virt::VirtualUnit>(config);
    std::string err;
    if (!unit->prepare(err)) {
        std::fprintf(stderr, "panel-shots: %s\n", err.c_str());
        ++failures;
        return;
    }
    unit->endWhenIdle = false;
    unit->endAtLimit = false;
    auto panel = std::make_unique<virt::FrontPanel>(*unit);
    plat::setBackend(unit.get());
    is1to4 = 1;
    is1to1 = isSAS = 0;
    setDriveCounts();
    setCpldPorts(unit->cpld().base());
    initDriveInfo(&master);
    initTargetArray(&tgtDriveArray);
    std::memset(&RixSet, 0, sizeof RixSet);
    initGlobals();
    initLcdController();
    RixSet.Contrast = 33;
    for (int i = 0; i < 33; ++i) contrastDown();
    for (int i = 0; i < 22; ++i) contrastUp();
    initFont(1);
    body(*panel, *unit);
    unit->onIdlePoll = nullptr;
    plat::setBackend(nullptr);
    panel.reset();
    unit.reset();
    std::filesystem::remove_all(unitDir);
}

void shotNow(virt::FrontPanel& panel, const char* name) {
    std::string err;
    if (!panel.shot(name, err)) {
        std::fprintf(stderr, "panel-shots: %s\n", err.c_str());
        ++failures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: panel-shots DIR\n");
        return 2;
    }
    outDir = argv[1];
    std::filesystem::create_directories(outDir);

    piece("shot message\nSELECT", [](virt::FrontPanel&, virt::VirtualUnit&) {
        showMessage("Please connect a MASTER drive to the master bay and at least one TARGET drive.", 1);
    });
    piece("shot question\nSELECT", [](virt::FrontPanel&, virt::VirtualUnit&) {
        askYesNo(0, "The MASTER drive has changed since the last selection. Select partitions again?");
    });
    piece("shot question-yes\nLEFT\nSELECT", [](virt::FrontPanel&, virt::VirtualUnit&) {
        askYesNo(0, "Erase all TARGET drives now?");
    });
    piece("", [](virt::FrontPanel& panel, virt::VirtualUnit&) {
        displaySuccess("Operation complete. 4 targets copied in 12 minutes.");
        shotNow(panel, "success");
    });
    // The error box powers the drives down first, and that reads the
    // key-status port: a picture taken at the script's next key poll could
    // come before the box is drawn. It is taken once the box waits for a
    // key (its text is built by then), and SELECT closes it.
    piece("", [](virt::FrontPanel& panel, virt::VirtualUnit& unit) {
        tgtDriveArray.tgtMask = 0x03;
        tgtDriveArray.tgtDrives[1].errorCode = 121;
        msgBuf[0] = 0;
        bool taken = false;
        unit.onIdlePoll = [&] {
            if (taken || !msgBuf[0]) return;
            taken = true;
            shotNow(panel, "error");
            unit.queueKeys({virt::KeyPress(kKeySelect, 0)});
        };
        displayError(22, "", 2, 1);
    });
    piece("shot help\nLEFT\nLEFT\nshot help-contrast\nBACK", [](virt::FrontPanel&, virt::VirtualUnit&) { showHelp(8, "", 0, 9); });
    piece("shot help-long\nDOWN\nDOWN\nshot help-scrolled\nBACK", [](virt::FrontPanel&, virt::VirtualUnit&) { showHelp(20, "", 0, 13); });
    piece("", [](virt::FrontPanel& panel, virt::VirtualUnit&) {
        reset_screen(1);
        lcdwrite("Main menu behind the box", 0, packRect(2, 1, 127, 111));
        showBusyBox("Accessing", "master\x03");
        shotNow(panel, "busy");
        hideBusyBox();
    });
    piece("shot picker\nUP\nshot picker-up\nSELECT", [](virt::FrontPanel&, virt::VirtualUnit&) {
        valueRange.value = &RixSet.frontPercent;
        RixSet.frontPercent = 85;
        valueRange.min = 0;
        valueRange.max = 100;
        valueRange.step = 5;
        setValueScreen(kPickFront, 13);
    });
    piece("", [](virt::FrontPanel& panel, virt::VirtualUnit&) {
        reset_screen(1);
        lcdwrite("ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ "
                 "\x0b" "Bold text\x0c and \x0e" "italic text\x0f, arrows \x04\x05\x06 and more\x03",
                 0, packRect(2, 1, 127, 127));
        shotNow(panel, "font");
    });
    piece("", [](virt::FrontPanel& panel, virt::VirtualUnit&) {
        reset_screen(1);
        int end = drawBigNumber(0, 2, 1234, 0);
        drawBigNumber(end, 2, 56, 1);
        drawTimeField(66, 40, 125, 0);
        drawTimeField(2, 40, 12, 34);
        drawProgressBar(0, 103, 126, 42);
        drawDriveIcons();
        flushScreen();
        for (int i = 0; i < 5; ++i) drawBusyAnimation();
        shotNow(panel, "widgets");
    });
    std::printf("panel-shots: pictures in %s%s\n", outDir.c_str(), failures ? " (with failures)" : "");
    return failures ? 1 : 0;
}
