// A virtual unit with SCSI bays as the backend, and the drive-access
// globals reset, for the tests of the SCSI layer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/virtual/scsi_bays.h"
#include "platform/virtual/virtual_unit.h"

namespace quendral::test {

class ScsiUnit : public ::testing::Test {
public:
    // Seconds of unit time since the fixture started.
    double elapsed() const;

protected:
    void SetUp() override;
    void TearDown() override;

    // Adds a bay from a "N:settings" text; its node goes into vnode[N].
    virt::Bay* addBay(const std::string& spec);
    // Opens the nodes of every bay added (initAspi).
    void openNodes();
    // Drive k's node is a plain file of the unit, opened: a node that is no
    // SCSI device, on which SG_IO fails.
    void plainFileNode(int k);
    void setEdition(int targets);

    std::string dir_;
    std::unique_ptr<virt::VirtualUnit> unit_;
    std::unique_ptr<virt::ScsiBays> bays_;
    int64_t startUs_ = 0;
};

// The 4096-byte request buffer below 4 GiB, made once for the test run.
uint8_t* lowRequestBuffer();

}  // namespace quendral::test
