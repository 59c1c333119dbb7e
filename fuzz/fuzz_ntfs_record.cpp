// Feeds random volume images to the NTFS readers on a drive: boot sector,
// MFT records 0, 3 and 6, the label, the bitmap walk and the load. Every
// refusal must be a code of the NTFS range (or a drive read code), the
// label must stay terminated, and no read may pass the buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "discovery/devnodes.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "ntfs/ntfs.h"
#include "ntfs/ntfs_walk.h"
#include "panel/cpld.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_unit.h"
#include "entry/entry.h"
#include "base/records.h"

using namespace quendral;

namespace {

virt::VirtualUnit* unit;

bool knownCode(int32_t rc) { return rc == 0 || rc == 1 || (rc >= 50 && rc <= 59) || rc == 120 || rc == 128; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/quendral-fuzz-ntfs-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    virt::Config c;
    c.unitDir = std::string(dir) + "/unit";
    c.edition = virt::Edition::Sas;
    unit = new virt::VirtualUnit(c);
    std::string err;
    unit->prepare(err);
    unit->endWhenIdle = false;
    unit->endAtLimit = false;
    plat::setBackend(unit);
    setCpldPorts(kCpldBaseIde1);
    numTargets = 1;
    numDrives = 2;
    initSectorSizes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 512) return 0;
    int fd = memfd_create("volume", 0);
    if (fd < 0) std::abort();
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    if (ftruncate(fd, static_cast<off_t>(size + 64 * 512)) != 0) std::abort();
    vnode[0].fd = fd;
    driveSlot[0] = {0, 0};
    initDriveInfo(&master);
    master.number = 0;
    master.s = 0;
    NTFSVolume vol{};
    int32_t rc = bmInitBitmap(&master, 0, &vol);
    if (!knownCode(rc)) std::abort();
    if (rc == 0) {
        uint64_t last = 0, found = 0;
        bool any = false;
        rc = lastUsedCluster(&master, 0, &vol, &last, &any);
        if (!knownCode(rc)) std::abort();
        if (rc == 0 && any && last >= vol.volSize / vol.clustFact) std::abort();
        rc = findEmptySpace(&master, 0, 1 + data[0] % 4, &vol, &found);
        if (!knownCode(rc)) std::abort();
    }
    uint64_t load = 0, extent = 0;
    if (!knownCode(getNTFSLoad(&master, 0, &load, &extent))) std::abort();
    std::memset(master.prop[0].label, 0x7F, sizeof master.prop[0].label);
    rc = getNTFSVolName(&master, 0, 0);
    if (!knownCode(rc)) std::abort();
    if (rc == 0 && master.prop[0].label[11] != 0) std::abort();
    ::close(fd);
    vnode[0].fd = -1;
    return 0;
}
