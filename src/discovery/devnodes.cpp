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

}  // namespace quendral
