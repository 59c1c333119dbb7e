// The files and devices that a tool takes as the drives of a virtual unit:
// drive 0 the master, which is only ever read, then the targets, which are
// written. Before any of them is opened, each must be a regular file or a
// block device, and no target may reach the master (or another target) by
// any route: the same file under another name, a loop device backed by it,
// a partition of it, the disk holding it, or the other way round.
#pragma once

#include <string>
#include <vector>

namespace quendral::virt {

// "" when the drives may be used, else what is wrong with which of them.
// sysRoot is where the host's sysfs is mounted.
std::string checkDriveImages(const std::vector<std::string>& paths, const std::string& sysRoot = "/sys");

}  // namespace quendral::virt
