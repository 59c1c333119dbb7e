// A virtual unit of one edition and mainboard with the kernel's view of
// its bays, and the discovery and power globals back at their start.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "discovery/devnodes.h"
#include "discovery/discovery.h"
#include "discovery/kernel_commands.h"
#include "discovery/platform_select.h"
#include "drive/slots.h"
#include "panel/cpld.h"
#include "platform/virtual/kernel_view.h"
#include "platform/virtual/scsi_bays.h"
#include "base/debug.h"
#include "entry/entry.h"
#include "test_support.h"

namespace quendral::test {

// Set-up is put off until the test body calls start, since the edition and mainboard are arguments
// there. addBay comes after start, because it uses the kernel view made by it.
class KernelUnit : public VirtualUnitTest {
protected:
    virt::Edition edition_ = virt::Edition::Scsi1to1;
    virt::Mainboard mainboard_ = virt::Mainboard::Original;
    bool hba_ = false;

    // start stores the edition before it runs the base SetUp, so a configuration asked for from
    // then on carries the right one.
    virt::Config unitConfig() override {
        virt::Config c;
        c.edition = edition_;
        return c;
    }
    // Starts the unit: kernel view, edition flags, platform selection.
    // With bays, SCSI bays answer SG_IO on the nodes the kernel gives them.
    void start(virt::Edition edition, virt::Mainboard mainboard, bool hba = false, bool bays = false) {
        edition_ = edition;
        mainboard_ = mainboard;
        hba_ = hba;
        VirtualUnitTest::SetUp();
        // Must exist before the kernel view, which is handed its pointer; without bays that
        // pointer is null.
        if (bays) scsiBays_ = std::make_unique<virt::ScsiBays>(*unit_);
        kernel_ = std::make_unique<virt::KernelView>(*unit_, mainboard, hba, scsiBays_.get());
        // These globals last as long as the test program, so an earlier test's state is cleared
        // before the edition and platform are chosen.
        resetDebugState();
        resetCpldPortState();
        resetCpldState();
        clearCommandSlots();
        resetDiscoveryState();
        resetDevNodeState();
        resetSlotState();
        useEdition(edition, unit_->cpld().base());
        selectPlatform();
        // Reads isSAS, so it has to follow useEdition. On other editions the flag is 0 even if hba
        // is true.
        hbaAttached = isSAS ? static_cast<uint8_t>(isScsiHbaAttached()) : 0;
    }
    // Left empty so that GoogleTest's automatic call does not build a unit before start knows its
    // edition.
    void SetUp() override {}
    void TearDown() override {
        for (auto& n : vnode)
            if (n.fd > 2) plat::close(n.fd);
        // The view goes before the bays it points to. unit_ is null if start never ran.
        kernel_.reset();
        scsiBays_.reset();
        if (unit_) VirtualUnitTest::TearDown();
    }
    void addBay(int drive, bool present = true, bool altMaster = false, int scsiId = 0) {
        std::string image = dir_ + "/bay" + std::to_string(drive) + ".img";
        std::ofstream(image) << "bay " << drive;
        virt::KernelBay b;
        if (scsiBays_) {
            virt::BaySettings s;
            s.bay = drive;
            s.node = "/bays/bay" + std::to_string(drive);
            s.image = image;
            // The size grows with the drive number, 2048 blocks for drive 0 and 4096 for drive 1,
            // so a test can tell bays apart.
            s.blocks = 2048 * (drive + 1);
            s.product = "BAY " + std::to_string(drive);
            s.present = present;
            std::string err;
            ASSERT_TRUE(scsiBays_->add(s, err)) << err;
            b.bayPath = s.node;
        }
        b.drive = drive;
        b.image = image;
        b.present = present;
        b.altMaster = altMaster;
        b.scsiId = scsiId;
        std::string err;
        ASSERT_TRUE(kernel_->addBay(b, err)) << err;
    }
    double seconds() const { return static_cast<double>(unit_->nowUs()) / 1e6; }

    // Declared before kernel_ and therefore destroyed after it, which keeps the view's pointer
    // valid.
    std::unique_ptr<virt::ScsiBays> scsiBays_;
    std::unique_ptr<virt::KernelView> kernel_;
};

}  // namespace quendral::test
