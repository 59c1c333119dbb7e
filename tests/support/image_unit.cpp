/*
 * Gives copy tests a virtual SAS unit whose drives are image files, and checks afterwards what the
 * copies did to them. The constructor resets the program, starts the unit and fills the records;
 * addDrive then writes an image, keeps its bytes in original_ and enters the drive in the
 * program's global tables. attachLoop and claimSectors change a drive that was already added. The
 * check methods read the images back through the host's file system, not through the code under
 * test, and compare them with original_.
 */
#include "support/image_unit.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "stream/progress.h"
#include "discovery/devnodes.h"
#include "drive/buffers.h"
#include "drive/scsi.h"
#include "drive/scsi_fixture.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "panel/cpld.h"
#include "platform/platform.h"
#include "base/debug.h"
#include "entry/entry.h"
#include "base/records.h"
#include "test_support.h"

namespace quendral::test {

namespace fs = std::filesystem;

namespace {

// A xorshift generator seeded by the drive number, so the same drive and size give the same bytes
// in every run. The drive + 1 keeps drive 0 from a zero seed, which would yield nothing but zeros.
// The last step copies only what is left: for 12 bytes, 8 and then 4.
std::vector<uint8_t> pattern(int drive, uint64_t bytes) {
    std::vector<uint8_t> out(bytes);
    uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(drive + 1);
    for (uint64_t i = 0; i < bytes; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out.data() + i, &x, std::min<uint64_t>(8, bytes - i));
    }
    return out;
}

}  // namespace

void prepareTransferBuffers(uint8_t fill) {
    // Buffers another test had the driver allocate may be smaller than a
    // full transfer: the copies get buffers of their own, of full size.
    static uint8_t* own[2] = {nullptr, nullptr};
    // The buffers are allocated on the first call and kept for the whole run; later calls only
    // point the program at them again and renew the fill.
    for (int i = 0; i < 2; ++i) {
        if (!own[i]) own[i] = static_cast<uint8_t*>(std::aligned_alloc(512, kTransferBufferBytes));
        transferBuffer[i] = own[i];
        std::memset(own[i], fill, kTransferBufferBytes);
    }
}

void placePartition(DriveInfo* d, int i, uint8_t type, uint64_t start, uint64_t size) {
    d->s = 63;
    d->h = 255;
    d->allPartitions[i].type = type;
    d->allPartitions[i].startLBA = start;
    d->allPartitions[i].sizeLBA = size;
    // The count only grows, so entries may be placed in any order: entry 2 makes it 3, and placing
    // entry 0 afterwards leaves it at 3.
    if (d->partitionIndex < i + 1) d->partitionIndex = i + 1;
}

void useImageDriveRecords() {
    useEdition(virt::Edition::Sas, kCpldBaseIde1);
    initRamdiskBufferNames();
    initSectorSizes();
    // initDriveInfo keeps the number a record had, so numbers are set explicitly after it, here
    // and in the loop.
    initDriveInfo(&master);
    master.number = 0;
    for (int k = 0; k < kMaxTargets; ++k) {
        initDriveInfo(&tgtDriveArray.tgtDrives[k]);
        tgtDriveArray.tgtDrives[k].number = k + 1;
    }
    tgtDriveArray.tgtMask = 0;
    tgtDriveArray.maxTgts = kMaxTargets;
    resetProgress();
    prepareTransferBuffers();
}

ImageUnit::ImageUnit() {
    // The reset before each test is not enough when a test builds a second ImageUnit, so each one
    // starts from clean program state itself.
    resetProgramState();
    dir_ = makeTempDir("images");
    virt::Config config;
    config.unitDir = dir_ + "/unit";
    config.edition = virt::Edition::Sas;
    unit_ = startVirtualUnit(config);
    // The test is already marked as failed here. bays_ stays empty and the records are not set up,
    // so the object can only be destroyed.
    if (!unit_) return;
    // The unit keeps a pointer to this member. It is declared before unit_, so it is destroyed
    // after it.
    unit_->ioFaults = &faults;
    bays_ = std::make_unique<virt::ScsiBays>(*unit_);
    // checkMasterUntouched searches this trace for writes, so tracing has to be on before any
    // drive is used.
    faults.setTracing(true);
    scsiBuffer = lowRequestBuffer();
    hostAdapterCount = 1;
    turDelaySeconds = 30;
    headOverride = 0;
    useImageDriveRecords();
}

ImageUnit::~ImageUnit() {
    // Nodes are closed while the unit that opened them is still the backend, and before the loop
    // devices beneath them are detached. Clearing the names keeps a later test from finding drives
    // that are gone.
    for (auto& n : vnode) {
        if (n.fd >= 0) plat::close(n.fd);
        n.fd = -1;
        n.sgnode[0] = 0;
    }
    for (const auto& loop : loops_)
        if (!loop.empty()) std::system(("losetup -d " + loop + " 2>/dev/null").c_str());
    plat::setBackend(nullptr);
    // The bays refer to the unit, so they go first; unit_ itself is released after this body, as a
    // member.
    bays_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string ImageUnit::unitPath(int k) const {
    return generic_[k] ? "/dev/sg" + std::to_string(k) : std::string("/dev/sd") + static_cast<char>('a' + k);
}

std::string ImageUnit::hostPath(int k) const { return unit_->root() + unitPath(k); }

void ImageUnit::addDrive(int k, uint64_t sectors, uint32_t bytesPerSector, bool generic) {
    // Set before any path is built, because unitPath and hostPath choose the node's name by this
    // flag.
    generic_[k] = generic;
    original_[k] = pattern(k, sectors * bytesPerSector);
    {
        std::ofstream out(hostPath(k), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(original_[k].data()), static_cast<std::streamsize>(original_[k].size()));
    }
    // Target k lives in record k - 1, since the master has a record of its own. The same shift
    // applies to its bit in tgtMask.
    DriveInfo* d = k == 0 ? &master : &tgtDriveArray.tgtDrives[k - 1];
    d->number = k;
    d->totalSectors = sectors;
    setSectorSize(d, static_cast<int32_t>(bytesPerSector));
    driveSlot[k] = {0, k};
    if (generic) {
        std::snprintf(vnode[k].sgnode, sizeof vnode[k].sgnode, "%s", unitPath(k).c_str());
    } else {
        virt::BaySettings bay;
        bay.bay = k;
        bay.node = unitPath(k);
        bay.blocks = sectors;
        bay.blockSize = bytesPerSector;
        std::string err;
        if (!bays_->add(bay, err)) ADD_FAILURE() << err;
        vnode[k].fd = plat::open(unitPath(k).c_str(), O_RDWR);
        std::snprintf(vnode[k].devnode, sizeof vnode[k].devnode, "%s", unitPath(k).c_str());
    }
    if (k > 0) tgtDriveArray.tgtMask = static_cast<uint8_t>(tgtDriveArray.tgtMask | drvBit[k - 1]);
}

bool ImageUnit::attachLoop(int k) {
    if (::geteuid() != 0) return false;
    const std::string backing = dir_ + "/loop" + std::to_string(k) + ".img";
    // Moves the image away so that its name is free for the link to the loop device. A descriptor
    // that is already open still refers to the same file.
    if (std::rename(hostPath(k).c_str(), backing.c_str()) != 0) return false;
    std::string device;
    if (FILE* p = ::popen(("losetup -f --show " + backing + " 2>/dev/null").c_str(), "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, p)) device = line;
        ::pclose(p);
    }
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    if (device.rfind("/dev/loop", 0) != 0) {
        // Puts the image back under its node name, so the drive goes on working as a plain file
        // after a refusal.
        std::rename(backing.c_str(), hostPath(k).c_str());
        return false;
    }
    // Recorded before the steps that can still fail, so the destructor detaches the device in any
    // case.
    loops_[k] = device;
    if (vnode[k].fd >= 0) plat::close(vnode[k].fd);
    std::error_code ec;
    fs::create_symlink(device, hostPath(k), ec);
    vnode[k].fd = ec ? -1 : plat::open(unitPath(k).c_str(), O_RDWR);
    return vnode[k].fd >= 0;
}

// The image keeps its real size. A claim above 0xFFFFFFFF sectors changes only the record, and the
// bay keeps its earlier figure.
void ImageUnit::claimSectors(int k, uint64_t sectors) {
    (k == 0 ? master : tgtDriveArray.tgtDrives[k - 1]).totalSectors = sectors;
    // The drive answers READ CAPACITY with the same claim where it can.
    if (virt::Bay* b = bays_->bay(k); b && sectors <= 0xFFFFFFFFull) b->settings.blocks = sectors;
}

std::vector<uint8_t> ImageUnit::contents(int k) const {
    std::ifstream in(hostPath(k), std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so the position is the size. A file that did not open
    // gives -1, which becomes an empty result.
    std::vector<uint8_t> out(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

std::string ImageUnit::firstDifference(const std::vector<uint8_t>& a, uint64_t aFrom, const std::vector<uint8_t>& b,
                                       uint64_t bFrom, uint64_t n) {
    // An empty range counts as equal wherever it lies; checkCopy needs this when a copy starts at
    // byte 0 or ends with the image.
    if (n == 0) return "";
    if (aFrom + n > a.size()) return "first range ends past its data (" + std::to_string(a.size()) + " bytes)";
    if (bFrom + n > b.size()) return "second range ends past its data (" + std::to_string(b.size()) + " bytes)";
    if (std::memcmp(a.data() + aFrom, b.data() + bFrom, n) == 0) return "";
    for (uint64_t i = 0; i < n; ++i)
        if (a[aFrom + i] != b[bFrom + i])
            return "differs at byte " + std::to_string(aFrom + i) + " (sector " + std::to_string((aFrom + i) / 512) +
                   ")";
    return "";
}

// Three ranges cover the whole target. With mFrom 512, tFrom 1024 and n 2048, bytes 1024 to 3071
// must match the master's 512 to 2559, while 0 to 1023 and everything from 3072 on must be the
// target's own.
std::string ImageUnit::checkCopy(int k, uint64_t mFrom, uint64_t tFrom, uint64_t n) const {
    auto now = contents(k);
    const auto& before = original_[k];
    if (now.size() != before.size())
        return "target " + std::to_string(k) + " changed size from " + std::to_string(before.size()) + " to " +
               std::to_string(now.size());
    if (auto d = firstDifference(now, tFrom, original_[0], mFrom, n); !d.empty())
        return "target " + std::to_string(k) + " copy: " + d;
    if (auto d = firstDifference(now, 0, before, 0, tFrom); !d.empty())
        return "target " + std::to_string(k) + " before the copy: " + d;
    // The first comparison has already refused a range that runs past the image, so the size minus
    // end below cannot wrap around.
    uint64_t end = tFrom + n;
    if (auto d = firstDifference(now, end, before, end, before.size() - end); !d.empty())
        return "target " + std::to_string(k) + " after the copy: " + d;
    return "";
}

std::string ImageUnit::checkMasterUntouched() const {
    if (contents(0) != original_[0]) return "the master changed";
    // Writing back identical bytes would leave the contents equal, so only the trace can show it.
    if (!faults.trace(unitPath(0), virt::IoOp::Write).empty()) return "a write went to the master";
    return "";
}

}  // namespace quendral::test
