/*
 * Helpers that turn image files into the drive records and device nodes the copy code works on.
 * The state is global: startDrives resets the node table, openDrive fills it and returns sector
 * counts, and bringUpTargets writes such counts into the target set that printPlan reads.
 * ImageUnit installs the platform backend for its node paths, so it has to start before they are
 * opened.
 */
#include "support/tool_support.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "discovery/devnodes.h"
#include "drive/buffers.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "panel/cpld.h"
#include "partition/partition.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_unit.h"
#include "base/edition.h"
#include "base/errors.h"

namespace quendral::tool {

bool parseNumber(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // strtol reports overflow only through errno, hence the reset above. An empty text leaves end
    // at text, and "12k" leaves it at the k; on failure out is untouched.
    if (errno || end == text || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

std::string codeText(int32_t code) {
    if (code == kOk) return "done";
    const char* known = errorText(code);
    std::string text = known ? known : errorText(kErrUnexpected);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void bringUp(DriveInfo* d, int32_t number, uint64_t sectors, uint8_t heads) {
    initDriveInfo(d);
    d->number = number;
    d->totalSectors = sectors;
    d->s = 63;
    d->h = heads;
    // Whole cylinders only: at 255 heads one has 16065 sectors, so 2097152 sectors give 130 and
    // the last 8702 count in totalSectors alone. heads must not be 0.
    d->c = sectors / (static_cast<uint64_t>(heads) * d->s);
    std::snprintf(d->model, sizeof d->model, "image %d", number);
}

void startDrives(int targets) {
    numTargets = targets;
    numDrives = targets + 1;
    initSectorSizes();
    resetDevNodes();
}

uint64_t openDrive(int k, const std::string& node, std::string* why) {
    int fd = plat::open(node.c_str(), k == 0 ? O_RDONLY : O_RDWR);
    int64_t bytes = fd < 0 ? -1 : plat::lseek(fd, 0, SEEK_END);
    if (bytes < static_cast<int64_t>(kSectorBytes)) {
        *why = bytes < 0 ? std::strerror(errno) : "smaller than one sector";
        // Closed only after why is set, since close may change errno.
        if (fd >= 0) plat::close(fd);
        return 0;
    }
    vnode[k].fd = fd;
    std::snprintf(vnode[k].devnode, sizeof vnode[k].devnode, "%s", node.c_str());
    driveSlot[k] = {0, k};
    return static_cast<uint64_t>(bytes) / kSectorBytes;
}

void closeDrives() {
    // The -1 marks a node closed, so a second call, as from ImageUnit::stop, does nothing.
    for (auto& n : vnode)
        if (n.fd >= 0) plat::close(n.fd), n.fd = -1;
}

void allocTransferBuffers() {
    for (auto& b : transferBuffer)
        if (!b) b = static_cast<uint8_t*>(std::aligned_alloc(512, kTransferBufferBytes));
}

void bringUpTargets(const uint64_t* sectors, int count, uint8_t heads) {
    initTargetArray(&tgtDriveArray);
    tgtDriveArray.maxTgts = static_cast<uint8_t>(count);
    tgtDriveArray.tgtMask = 0;
    // sectors[0] is the master's place and is skipped; target 1 has record 0 and drvBit[0].
    for (int t = 1; t <= count; ++t) {
        bringUp(&tgtDriveArray.tgtDrives[t - 1], t, sectors[t], heads);
        tgtDriveArray.tgtMask |= drvBit[t - 1];
    }
}

void printPlan(const std::vector<std::string>& paths, void (*pair)(const DriveInfo* target, int mi, int ti)) {
    for (int t = 1; t <= numTargets; ++t) {
        const DriveInfo* d = &tgtDriveArray.tgtDrives[t - 1];
        std::printf("target %d %s: %" PRIu64 " sectors, geometry %" PRIu64 "/%d/%d\n", t, paths[t].c_str(),
                    d->totalSectors, d->c, d->h, d->s);
        // Mapping entries count from 1 and a 0 ends the list, so a stored 3 reaches pair as 2.
        for (int k = 0; k < kMaxCopyPairs && master.partMapping[0][k]; ++k)
            pair(d, master.partMapping[0][k] - 1, master.partMapping[1][k] - 1);
    }
}

bool ImageUnit::start(const std::string& base, const std::string& prefix, std::string* err) {
    std::string templ = base + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(templ.data())) {
        *err = "mkdtemp: " + std::string(std::strerror(errno));
        return false;
    }
    // Set before anything else can fail, so that stop() removes the directory even after a failed
    // start.
    dir_ = templ;
    // The unit directory is made with its /dev alone: the images are its
    // drives and nothing else of a unit is used.
    std::error_code ec;
    std::filesystem::create_directories(dir_ + "/unit/dev", ec);
    virt::Config config;
    config.unitDir = dir_ + "/unit";
    config.edition = virt::Edition::Sas;
    unit_ = std::make_unique<virt::VirtualUnit>(config);
    // The unit keeps a pointer into this object; faults is declared before unit_ and so outlives
    // it.
    unit_->ioFaults = &faults;
    unit_->endWhenIdle = false;
    unit_->endAtLimit = false;
    if (!unit_->prepare(*err)) return false;
    plat::setBackend(unit_.get());
    setCpldPorts(unit_->cpld().base());
    return true;
}

std::string ImageUnit::node(int k) { return std::string("/dev/sd") + static_cast<char>('a' + k); }

std::string ImageUnit::hostNode(int k) const { return dir_ + "/unit" + node(k); }

void ImageUnit::linkImage(int k, const std::string& path) {
    std::error_code ec;
    // A relative link target would resolve from the unit's /dev, not the working directory.
    std::filesystem::create_symlink(std::filesystem::absolute(path), hostNode(k), ec);
}

void ImageUnit::stop() {
    if (dir_.empty()) return;
    // Must precede the backend's removal, because plat::close goes through it.
    closeDrives();
    if (unit_) plat::setBackend(nullptr);
    std::error_code ec;
    // remove_all deletes links without following them, so linked images survive.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
}

}  // namespace quendral::tool
