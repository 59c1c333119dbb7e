#include "discovery/devnodes.h"

namespace quendral {

DevNode vnode[kDevNodeCount];

void resetDevNodes() {
    for (auto& n : vnode) {
        n.fd = -1;
        n.devnode[0] = 0;
        n.index = 0;
    }
}

// Every entry empty; the descriptors read -1, no node open (the zeros of a
// fresh start would name standard input).
void resetDevNodeState() {
    for (auto& n : vnode) {
        n = DevNode{};
        n.fd = n.sgfd = -1;
    }
}

}  // namespace quendral
