// A virtual unit with its front panel, for the panel's tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "panel/cpld.h"
#include "panel/font.h"
#include "panel/lcd.h"
#include "panel/text.h"
#include "platform/platform.h"
#include "platform/virtual/front_panel.h"
#include "platform/virtual/virtual_unit.h"
#include "entry/entry.h"
#include "base/records.h"
#include "test_support.h"

namespace quendral::testing {

// Gives each test a virtual unit with a front panel and brings the global panel state to a known
// start. SetUp makes a SCSI 1-4 unit without keys, and a test can call makeUnit again for another
// edition or key script. The helpers read the controller model's memory or the framebuffer with
// the same layout, 16 bytes a row and the leftmost pixel in the top bit.
class PanelTest : public ::testing::Test {
protected:
    void SetUp() override { makeUnit(virt::Edition::Scsi1to4, ""); }

    void makeUnit(virt::Edition edition, const std::string& keys) {
        // The panel is built on the unit, so it goes first, and the backend is detached before the
        // unit is destroyed.
        panel.reset();
        plat::setBackend(nullptr);
        unit.reset();
        // The process id keeps parallel test runs apart, and the serial number separates units
        // made within one process.
        dir = std::filesystem::temp_directory_path() /
              ("quendral-panel-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        std::filesystem::remove_all(dir);
        virt::Config config;
        config.unitDir = dir.string();
        config.edition = edition;
        config.keys = keys;
        config.shotsDir = dir.string();
        unit = test::startVirtualUnit(config);
        ASSERT_NE(unit, nullptr);
        panel = std::make_unique<virt::FrontPanel>(*unit);
        // The driver's state lives in globals that outlast a unit, so it is reset here before the
        // LCD is initialised.
        resetCpldPortState();
        resetCpldState();
        test::useEdition(edition, unit->cpld().base());
        initDriveInfo(&master);
        initTargetArray(&tgtDriveArray);
        localMask = 0;
        RixSet = RixSetRecord{};
        resetDrawState();
        initFont(1);
        initLcdController();
        reset_screen(0);
    }

    void TearDown() override {
        panel.reset();
        plat::setBackend(nullptr);
        unit.reset();
        std::filesystem::remove_all(dir);
    }

    // The graphics area of the controller's display memory.
    std::array<uint8_t, 2048> shown() const {
        std::array<uint8_t, 2048> out{};
        for (int i = 0; i < 2048; ++i) out[i] = panel->lcd().memory(static_cast<uint16_t>(i));
        return out;
    }
    // Pixel (13, 7) is byte 113 under mask 0x04.
    bool shownPixel(int x, int y) const { return panel->lcd().memory(static_cast<uint16_t>(y * 16 + x / 8)) & (0x80 >> (x % 8)); }
    bool fbPixel(int x, int y) const { return framebuffer[y * 16 + x / 8] & (0x80 >> (x % 8)); }
    bool memoryEqualsFramebuffer() const { return std::memcmp(shown().data(), framebuffer, 2048) == 0; }

    std::unique_ptr<virt::VirtualUnit> unit;
    std::unique_ptr<virt::FrontPanel> panel;
    std::filesystem::path dir;
    static inline int serial = 0;
};

}  // namespace quendral::testing
