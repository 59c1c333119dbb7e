// The screens on a virtual unit with its front panel and, where drives are
// needed, SCSI bays behind the kernel's view holding real disk images.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "discovery/kernel_fixture.h"
#include "drive/scsi_fixture.h"
#include "drive/bringup.h"
#include "drive/commands.h"
#include "drive/sector.h"
#include "panel/font.h"
#include "panel/lcd.h"
#include "panel/text.h"
#include "platform/virtual/front_panel.h"
#include "base/debug.h"
#include "base/records.h"

namespace quendral::test {

class ScreenUnit : public KernelUnit {
protected:
    void startUnit(virt::Edition edition = virt::Edition::Scsi1to1) {
        start(edition, virt::Mainboard::Epia, false, true);
        panel_ = std::make_unique<virt::FrontPanel>(*unit_);
        scsiBuffer = lowRequestBuffer();
        hostAdapterCount = 1;
        turDelaySeconds = 30;
        initSectorSizes();
        resetDriveInfos(&master, &tgtDriveArray);
        invalidateShownProgress(&shownProgress);
        initFont(1);
        initLcdController();
        reset_screen(0);
        overflowsBefore_ = labelOverflow.count;
    }
    void TearDown() override {
        // Every label the screens drew fitted its box.
        if (unit_) {
            EXPECT_EQ(labelOverflow.count, overflowsBefore_)
                << "a label wider than its box: \"" << labelOverflow.text << "\"";
        }
        panel_.reset();
        KernelUnit::TearDown();
    }
    // A bay holding the image at host path image.
    void addImageBay(int drive, const std::string& image, bool neverStarts = false) {
        virt::BaySettings s;
        s.neverStarts = neverStarts;
        s.bay = drive;
        s.node = "/bays/bay" + std::to_string(drive);
        s.image = image;
        s.product = drive == 0 ? "MASTER DISK" : "TARGET DISK";
        std::string err;
        ASSERT_TRUE(scsiBays_->add(s, err)) << err;
        virt::KernelBay b;
        b.bayPath = s.node;
        b.drive = drive;
        b.image = image;
        ASSERT_TRUE(kernel_->addBay(b, err)) << err;
    }
    // An image of mib MiB, partitioned by the sfdisk script (empty: left
    // blank), each FAT partition formatted: {start, sectors, bits, label}.
    struct Fat {
        uint64_t start, sectors;
        int bits;
        const char* label;
    };
    std::string makeImage(const std::string& name, int mib, const std::string& script, const std::vector<Fat>& fats) {
        std::string path = dir_ + "/" + name + ".img";
        int st = -1;
        runCommand("truncate -s " + std::to_string(mib) + "M " + path, &st);
        EXPECT_EQ(st, 0);
        if (!script.empty()) {
            runCommand("printf '" + script + "' | sfdisk -q " + path + " >/dev/null 2>&1", &st);
            EXPECT_EQ(st, 0) << "sfdisk";
        }
        for (const Fat& f : fats) {
            runCommand("mkfs.fat -F " + std::to_string(f.bits) + (f.bits == 32 ? " -s 1" : "") + " -n " + f.label +
                           " --offset=" + std::to_string(f.start) + " " + path + " " + std::to_string(f.sectors / 2) +
                           " >/dev/null 2>&1",
                       &st);
            EXPECT_EQ(st, 0) << "mkfs.fat " << f.label;
        }
        return path;
    }
    // Key presses; kPause lets 60 s pass first (so that the copy loops'
    // own key polls do not take the next key).
    static constexpr int kPause = -1;
    void keys(const std::vector<int>& codes) {
        std::vector<virt::KeyPress> k;
        for (int c : codes) {
            k.emplace_back(c, 0);
            if (c == kPause) {
                k.back().kind = virt::KeyPress::Wait;
                k.back().waitSeconds = 60;
            }
        }
        unit_->queueKeys(k);
    }
    bool shownPixel(int x, int y) const {
        return panel_->lcd().memory(static_cast<uint16_t>(y * 16 + x / 8)) & (0x80 >> (x % 8));
    }
    int shownPixels(int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) n += shownPixel(x, y);
        return n;
    }

    std::unique_ptr<virt::FrontPanel> panel_;
    int overflowsBefore_ = 0;
};

}  // namespace quendral::test
