// Feeds random MFT records to the fix-ups and the attribute search: every
// match must describe an attribute that lies inside the record, and the
// search must never read past the record buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ntfs/ntfs.h"
#include "ondisk/ntfs_layout.h"

using namespace quendral;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // First byte: record size in KiB (1 to 16); the rest is the record.
    uint32_t recSize = 1024u * (1 + data[0] % 16);
    std::memset(tCache, 0, kTCacheBytes);
    std::memcpy(tCache, data + 1, std::min<size_t>(size - 1, recSize));
    applyFixups(tCache, recSize);
    static const struct {
        uint32_t type;
        const char* name;
    } asks[] = {{kAttrData, nullptr}, {kAttrData, "$Bad"}, {kAttrFileName, nullptr}, {kAttrVolumeName, nullptr},
                {kAttrVolumeInformation, ""}, {0x90, "$I30"}, {0xFFFFFFFFu, nullptr}};
    for (const auto& a : asks) {
        if (ReadAttribute(tCache, a.type, a.name) != 0) continue;
        uint32_t limit = std::min<uint32_t>(getLe32(tCache + 0x1C), kTCacheBytes);
        if (attrInfo.type != a.type || attrOffset + attrInfo.length > limit || attrInfo.length < 24) std::abort();
        if (resOffset != attrOffset + 16 || runOffset != resOffset) std::abort();
        // The views read back what they decoded.
        uint8_t copy[kTCacheBytes];
        std::memcpy(copy, tCache, kTCacheBytes);
        encodeRunInfo(&runInfo, tCache + runOffset);
        if (std::memcmp(copy, tCache, kTCacheBytes) != 0) std::abort();
        encodeResInfo(&resInfo, tCache + resOffset);
        if (std::memcmp(copy, tCache, kTCacheBytes) != 0) std::abort();
    }
    uint8_t out[kTCacheBytes];
    protectRecord(tCache, out, recSize);
    return 0;
}
