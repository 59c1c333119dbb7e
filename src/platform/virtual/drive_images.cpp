#include "platform/virtual/drive_images.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quendral::virt {

namespace {

// What a path stands for: the storage it is (a file, a block device, the
// file behind a loop device) and the storage it lies inside (the disk a
// partition belongs to, the device whose file system holds a file).
struct Reach {
    std::set<std::string> is;
    std::set<std::string> inside;
    std::string unknown;   // a route that cannot be followed: the drive is refused
};

std::string fileKey(uint64_t dev, uint64_t ino) { return "file " + std::to_string(dev) + ":" + std::to_string(ino); }
std::string fileKey(const struct stat& st) { return fileKey(st.st_dev, st.st_ino); }

std::string blockKey(dev_t dev) {
    return "block " + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The whole disk a partition device belongs to; 0 when dev is no partition.
dev_t wholeDisk(dev_t dev, const std::string& sysRoot) {
    char link[64];
    std::snprintf(link, sizeof link, "/dev/block/%u:%u", major(dev), minor(dev));
    const std::string node = sysRoot + link;
    if (::access((node + "/partition").c_str(), F_OK) != 0) return 0;
    std::string parent = readLine(node + "/../dev");
    unsigned ma = 0, mi = 0;
    if (std::sscanf(parent.c_str(), "%u:%u", &ma, &mi) != 2) return 0;
    return makedev(ma, mi);
}

// What a loop device reads and writes, as the kernel's status of it tells
// (the backing file's device and inode, and the device behind it when the
// file is a block device); never its name, which may hold anything.
struct LoopBacking {
    bool bound = false;
    uint64_t fileDev = 0;
    uint64_t inode = 0;
    uint64_t rdev = 0;
};

// A node of block device dev to ask the kernel with: the drive's own path
// when it is that device, else the node sysfs names; checked by its device
// number. -1 when there is none.
int openBlockNode(dev_t dev, const std::string& sysRoot, const std::string& given) {
    char link[64];
    std::snprintf(link, sizeof link, "/dev/block/%u:%u/uevent", major(dev), minor(dev));
    std::string named;
    std::ifstream in(sysRoot + link);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("DEVNAME=", 0) == 0) named = "/dev/" + line.substr(8);
    for (const std::string& path : {given, named}) {
        if (path.empty()) continue;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) return fd;
        ::close(fd);
    }
    return -1;
}

// False when dev is a loop device whose backing cannot be told.
bool loopBacking(dev_t dev, const std::string& sysRoot, const std::string& given, LoopBacking* out) {
    char link[64];
    std::snprintf(link, sizeof link, "/dev/block/%u:%u/loop", major(dev), minor(dev));
    struct stat st{};
    if (::stat((sysRoot + link).c_str(), &st) != 0) return true;   // no loop device
    int fd = openBlockNode(dev, sysRoot, given);
    if (fd < 0) return false;
    struct loop_info64 info{};
    int rc = ::ioctl(fd, LOOP_GET_STATUS64, &info);
    int err = errno;
    ::close(fd);
    if (rc != 0) return err == ENXIO;   // a loop device bound to nothing
    out->bound = true;
    out->fileDev = info.lo_device;
    out->inode = info.lo_inode;
    out->rdev = info.lo_rdevice;
    return true;
}

void addBlock(dev_t dev, const std::string& sysRoot, Reach& r, bool inside, int depth, const std::string& given = "");

void addStat(const struct stat& st, const std::string& sysRoot, Reach& r, bool inside, int depth,
             const std::string& given = "") {
    if (S_ISBLK(st.st_mode)) {
        addBlock(st.st_rdev, sysRoot, r, inside, depth, given);
    } else {
        (inside ? r.inside : r.is).insert(fileKey(st));
        // The device whose file system holds the file: writing that device
        // writes the file.
        addBlock(st.st_dev, sysRoot, r, true, depth);
    }
}

void addBlock(dev_t dev, const std::string& sysRoot, Reach& r, bool inside, int depth, const std::string& given) {
    if (depth > 8) {   // loop devices stacked on one another beyond reason
        r.unknown = "loop devices stacked too deep";
        return;
    }
    (inside ? r.inside : r.is).insert(blockKey(dev));
    if (dev_t disk = wholeDisk(dev, sysRoot)) addBlock(disk, sysRoot, r, true, depth + 1);
    LoopBacking loop;
    if (!loopBacking(dev, sysRoot, given, &loop)) {
        r.unknown = "cannot tell what loop device " + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) +
                    " is backed by";
        return;
    }
    if (!loop.bound) return;
    if (loop.rdev != 0) {
        // Backed by a block device: that device, and what it is backed by.
        addBlock(static_cast<dev_t>(loop.rdev), sysRoot, r, inside, depth + 1);
    } else {
        // Backed by a file: that file, and the device its file system is on.
        (inside ? r.inside : r.is).insert(fileKey(loop.fileDev, loop.inode));
        addBlock(static_cast<dev_t>(loop.fileDev), sysRoot, r, true, depth + 1);
    }
}

bool meet(const std::set<std::string>& a, const std::set<std::string>& b) {
    for (const auto& k : a)
        if (b.count(k)) return true;
    return false;
}

// One is the other, or lies inside it.
bool overlap(const Reach& a, const Reach& b) {
    return meet(a.is, b.is) || meet(a.is, b.inside) || meet(a.inside, b.is);
}

}  // namespace

std::string checkDriveImages(const std::vector<std::string>& paths, const std::string& sysRoot) {
    std::vector<Reach> reach;
    for (const auto& p : paths) {
        struct stat st{};
        if (::stat(p.c_str(), &st) != 0) return p + ": " + std::strerror(errno);
        if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return p + ": not a regular file or block device";
        Reach r;
        addStat(st, sysRoot, r, false, 0, p);
        if (!r.unknown.empty()) return p + ": " + r.unknown;
        reach.push_back(std::move(r));
    }
    for (size_t k = 1; k < paths.size(); ++k)
        for (size_t j = 0; j < k; ++j)
            if (overlap(reach[j], reach[k]))
                return paths[k] + (j == 0 ? " reaches the master " : " reaches the target ") + paths[j];
    return "";
}

}  // namespace quendral::virt
