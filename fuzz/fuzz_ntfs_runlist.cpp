// Feeds random run lists to the codec inside a well-formed record: lookups
// stay inside the attribute, a rewrite either fits in the attribute and
// reads back as written, or changes nothing; no byte outside the
// attribute's run list ever changes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ntfs/ntfs.h"
#include "ntfs/ntfs_walk.h"
#include "ondisk/ntfs_layout.h"

using namespace quendral;

namespace {

constexpr uint32_t kAt = 0x38;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 24) return 0;
    // Header: attribute length, run-list offset, last VCN, then a new run
    // (length, LCN) and the record number; the rest is the run list.
    uint32_t length = 0x48 + 8 * (data[0] % 64);
    uint16_t runAt = static_cast<uint16_t>(0x38 + data[1] % 0x40);
    uint64_t lastVcn = getLe32(data + 2);
    uint64_t newLen = getLe32(data + 6) & 0xFFFFFFFFu;
    uint64_t newLcn = getLe32(data + 10) & 0xFFFFFFFFu;
    uint8_t record = data[14] % 10;
    uint64_t volSize = getLe32(data + 15);
    uint8_t cf = static_cast<uint8_t>(1u << (data[19] % 4));
    const uint8_t* runs = data + 24;
    size_t runBytes = size - 24;

    std::memset(tCache, 0, kTCacheBytes);
    std::memcpy(tCache, kFileRecordMagic, 4);
    putLe16(tCache + 0x14, kAt);
    putLe32(tCache + 0x1C, 4096);
    uint8_t* a = tCache + kAt;
    putLe32(a, kAttrData);
    putLe32(a + 4, length);
    a[8] = 1;
    putLe64(a + 0x18, lastVcn);
    putLe16(a + 0x20, runAt);
    putLe64(a + 0x30, getLe32(data + 20));
    if (runAt < length) std::memcpy(a + runAt, runs, std::min<size_t>(runBytes, length - runAt));
    putLe32(a + length, kAttrEnd);
    if (ReadAttribute(tCache, kAttrData, nullptr) != 0) return 0;

    uint8_t before[kTCacheBytes];
    std::memcpy(before, tCache, kTCacheBytes);
    uint64_t v, l, lcn, alloc;
    for (uint64_t vcn = 0; vcn < 64; vcn += 7) findRun(&attrInfo, vcn, &v, &l, &lcn, &alloc);
    findRun(&attrInfo, lastVcn, &v, &l, &lcn, &alloc);
    NTFSVolume vol{};
    vol.blockSize = 512;
    vol.clustFact = cf;
    vol.clustSize = static_cast<uint16_t>(512 * cf);
    vol.volSize = volSize;
    BitmapRun r1, r2;
    if (vol.volSize / cf && bitmapRuns(&vol, &r1, &r2) == 0) {
        uint64_t clusters = vol.volSize / cf;
        if (r1.startlcn + r1.lcncnt > clusters || r2.startlcn + r2.lcncnt > clusters) std::abort();
    }
    if (std::memcmp(before, tCache, kTCacheBytes) != 0) std::abort();   // lookups change nothing

    RunSpec two[2] = {{newLen, newLcn}, {newLen / 2 + 1, newLcn / 3}};
    int32_t ok = writeRunList(two, 1 + (data[14] & 1), record);
    uint32_t listBegin = kAt + runAt, listEnd = kAt + length;
    for (uint32_t i = 0; i < kTCacheBytes; ++i) {
        bool inList = i >= listBegin && i < listEnd && runAt >= 0x40;
        if (!inList && tCache[i] != before[i]) std::abort();   // a write outside the run list
    }
    if (!ok && std::memcmp(before, tCache, kTCacheBytes) != 0) std::abort();
    if (ok) {
        runInfo.endVCN = UINT64_MAX / 2;
        if (!findRun(&attrInfo, 0, &v, &l, &lcn, &alloc) || l != newLen || lcn != (newLcn ? newLcn : 0)) std::abort();
    }
    return 0;
}
