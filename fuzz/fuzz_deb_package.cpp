// A package file from the upgrade medium, as the virtual unit's dpkg reads
// it: whatever the bytes, the check ends with an answer, and a package it
// accepts has printable one-line control fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/virtual/unit_commands.h"

namespace {

bool printableLine(const std::string& v) {
    for (unsigned char c : v)
        if (c <= ' ' || c >= 0x7F) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quendral::virt::DebPackage pkg;
    std::string why;
    if (quendral::virt::readDebPackage(data, size, pkg, why)) {
        if (!printableLine(pkg.package) || !printableLine(pkg.version) || !printableLine(pkg.architecture)) std::abort();
    } else if (why.empty()) {
        std::abort();
    }
    return 0;
}
