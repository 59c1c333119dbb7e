#include "platform/virtual/drive_images.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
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
};

std::string fileKey(const struct stat& st) {
    return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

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

// The file a loop device reads and writes, "" when it has none.
std::string loopBacking(dev_t dev, const std::string& sysRoot) {
    char link[64];
    std::snprintf(link, sizeof link, "/dev/block/%u:%u/loop/backing_file", major(dev), minor(dev));
    std::string file = readLine(sysRoot + link);
    const std::string deleted = " (deleted)";
    if (file.size() > deleted.size() && file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0)
        file.resize(file.size() - deleted.size());
    return file;
}

void addBlock(dev_t dev, const std::string& sysRoot, Reach& r, bool inside, int depth);

void addStat(const struct stat& st, const std::string& sysRoot, Reach& r, bool inside, int depth) {
    if (S_ISBLK(st.st_mode)) {
        addBlock(st.st_rdev, sysRoot, r, inside, depth);
    } else {
        (inside ? r.inside : r.is).insert(fileKey(st));
        // The device whose file system holds the file: writing that device
        // writes the file.
        addBlock(st.st_dev, sysRoot, r, true, depth);
    }
}

void addBlock(dev_t dev, const std::string& sysRoot, Reach& r, bool inside, int depth) {
    if (depth > 8) return;  // loop devices stacked on one another
    (inside ? r.inside : r.is).insert(blockKey(dev));
    if (dev_t disk = wholeDisk(dev, sysRoot)) addBlock(disk, sysRoot, r, true, depth + 1);
    std::string backing = loopBacking(dev, sysRoot);
    struct stat st{};
    if (!backing.empty() && ::stat(backing.c_str(), &st) == 0) addStat(st, sysRoot, r, inside, depth + 1);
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
        addStat(st, sysRoot, r, false, 0);
        reach.push_back(std::move(r));
    }
    for (size_t k = 1; k < paths.size(); ++k)
        for (size_t j = 0; j < k; ++j)
            if (overlap(reach[j], reach[k]))
                return paths[k] + (j == 0 ? " reaches the master " : " reaches the target ") + paths[j];
    return "";
}

}  // namespace quendral::virt
