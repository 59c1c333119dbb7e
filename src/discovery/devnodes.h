// The device-node table: one record per drive number.
#pragma once

#include <cstdint>

namespace quendral {

struct DevNode {
    int32_t fd;          // open block device node, -1 when closed
    int32_t sgfd;
    char path[256];      // sysfs path
    char devnode[32];    // block device node
    char sgnode[32];     // SCSI generic node
    int32_t index;       // port or host number, -1 for none
};

inline constexpr int kDevNodeCount = 8;
extern DevNode vnode[kDevNodeCount];

// Start-up's reset of the table: descriptors closed, nodes empty, index 0.
void resetDevNodes();
void resetDevNodeState();

int isScsiHbaAttached();

// Waits for the drives and fills the table with each position's block and
// generic node, every fd -1; nonzero when the nodes cannot be found.
int vexadev_get_nodes();

}  // namespace quendral
