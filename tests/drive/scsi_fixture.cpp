/*
 * Builds and dismantles the environment a SCSI test runs in: a virtual unit in a temporary
 * directory, its bays, and the global state the drive layer reads. SetUp leaves the device records
 * unopened, so a test first calls addBay, which only records a node name, and then openNodes,
 * which turns names into descriptors. The request buffer is shared by all tests, while the unit
 * and its bays are made anew for each one.
 */
#include "drive/scsi_fixture.h"

#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <sys/mman.h>

#include "discovery/devnodes.h"
#include "drive/scsi.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "platform/platform.h"
#include "base/debug.h"
#include "entry/entry.h"
#include "base/records.h"
#include "test_support.h"

namespace quendral::test {

uint8_t* lowRequestBuffer() {
    static uint8_t* buffer = [] {
        // MAP_32BIT keeps the mapping within the low 2 GiB; a failed mapping becomes nullptr,
        // which SetUp asserts against.
        void* p = ::mmap(nullptr, kScsiBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                         -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }();
    return buffer;
}

void ScsiUnit::setEdition(int targets) {
    useEdition(targets == 1 ? virt::Edition::Scsi1to1 : targets == 4 ? virt::Edition::Scsi1to4 : virt::Edition::Sas);
}

void ScsiUnit::SetUp() {
    resetProgramState();
    dir_ = makeTempDir("scsi");
    virt::Config config;
    config.unitDir = dir_ + "/unit";
    unit_ = startVirtualUnit(config);
    ASSERT_NE(unit_, nullptr);
    bays_ = std::make_unique<virt::ScsiBays>(*unit_);
    startUs_ = unit_->nowUs();

    scsiBuffer = lowRequestBuffer();
    ASSERT_NE(scsiBuffer, nullptr);
    setEdition(4);
    hostAdapterCount = 1;
    turDelaySeconds = 30;
    headOverride = 0;
    initSectorSizes();
    resetDriveInfo(&master);
    resetTargetArray(&tgtDriveArray);
}

void ScsiUnit::TearDown() {
    // Descriptors are closed while the backend that opened them is still installed, and the bays
    // go before the unit they were built on.
    closeAspi();
    plat::setBackend(nullptr);
    bays_.reset();
    unit_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

virt::Bay* ScsiUnit::addBay(const std::string& spec) {
    virt::BaySettings settings;
    std::string err;
    EXPECT_TRUE(virt::parseBaySpec(spec, settings, err)) << err;
    EXPECT_TRUE(bays_->add(settings, err)) << err;
    virt::Bay* bay = bays_->bay(settings.bay);
    if (bay) std::snprintf(vnode[settings.bay].devnode, sizeof vnode[0].devnode, "%s", bay->settings.node.c_str());
    return bay;
}

// The nodes the bays were given, opened as the transport opens them after
// a discovery (discovery itself is tested on the kernel view).
void ScsiUnit::openNodes() {
    // The last record is left out of the loop, so its descriptor stays as it was.
    for (int i = 0; i < kDevNodeCount - 1; ++i) {
        vnode[i].fd = vnode[i].devnode[0] ? plat::open(vnode[i].devnode, O_RDWR) : -1;
        if (vnode[i].fd < 0) vnode[i].fd = -1;
    }
}

void ScsiUnit::plainFileNode(int k) {
    std::FILE* f = plat::fopen("/dev/plainfile", "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::snprintf(vnode[k].devnode, sizeof vnode[k].devnode, "/dev/plainfile");
    openNodes();
}

double ScsiUnit::elapsed() const { return static_cast<double>(unit_->nowUs() - startUs_) / 1e6; }

}  // namespace quendral::test
