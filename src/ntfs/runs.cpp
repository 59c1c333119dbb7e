// Run lists of non-resident attributes in the record buffer: finding the
// run that holds a VCN and rewriting a list as one or a few runs. Every
// access stays between the attribute's run-list offset and its end.
#include <cstring>

#include "ntfs/ntfs.h"
#include "ondisk/ntfs_layout.h"
#include "base/debug.h"

namespace quendral {

namespace {

constexpr int32_t kMaxField = 4;
constexpr uint64_t kMaxWritable = 0x7FFFFFFFull;

// The run list of the attribute found last: [begin, end) inside tCache,
// or an empty span when its offset lies outside the attribute.
struct Span {
    uint32_t begin;
    uint32_t end;
};

Span runListSpan(const AttrInfoView* view) {
    uint64_t attrEnd = attrOffset + view->length;
    if (attrEnd > static_cast<uint64_t>(kTCacheBytes)) attrEnd = kTCacheBytes;
    uint64_t begin = attrOffset + runInfo.dataOffset;
    if (!view->nonResident || runInfo.dataOffset < sizeof(NonResidentForm) || begin >= attrEnd) return {0, 0};
    return {static_cast<uint32_t>(begin), static_cast<uint32_t>(attrEnd)};
}

// Fewest bytes for an unsigned value, as the length fields are written.
int32_t lengthBytes(uint64_t v, uint8_t record) {
    if (v == 0) return 0;
    int32_t n = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFF ? 3 : 4;
    if (n < 4 && (record == kMftRecordBitmap || record == kMftRecordBadClus) && ((v >> (8 * n - 1)) & 1)) ++n;
    return n;
}

// Fewest bytes that read back as the same signed value.
int32_t signedBytes(int64_t v) {
    if (v == 0) return 0;
    for (int32_t n = 1; n <= kMaxField; ++n) {
        int64_t lo = -(int64_t{1} << (8 * n - 1));
        int64_t hi = (int64_t{1} << (8 * n - 1)) - 1;
        if (v >= lo && v <= hi) return n;
    }
    return kMaxField + 1;
}

}  // namespace

uint64_t getRunField(const uint8_t* p, int32_t n) {
    if (n < 1 || n > kMaxField) return 0;
    return getLe(p, n);
}

int64_t getRunFieldSigned(const uint8_t* p, int32_t n) {
    if (n < 1 || n > kMaxField) return 0;
    uint64_t v = getRunField(p, n);
    uint64_t sign = uint64_t{1} << (8 * n - 1);
    return static_cast<int64_t>((v ^ sign) - sign);
}

int32_t putRunField(uint8_t* p, int32_t n, uint64_t value) {
    if (n < 1 || n > kMaxField) return 0;
    putLe(p, n, value);
    return 0;
}

int32_t putRunFieldB(uint8_t* p, int32_t n, uint64_t value) { return putRunField(p, n, value); }

int32_t findRun(const AttrInfoView* view, uint64_t vcn, uint64_t* startVCN, uint64_t* length, uint64_t* lcn,
                uint64_t* allocated) {
    if (vcn < runInfo.startVCN || vcn > runInfo.endVCN) return 0;
    Span s = runListSpan(view);
    uint64_t cur = runInfo.startVCN;
    int64_t running = 0;
    uint32_t p = s.begin;
    while (p < s.end && tCache[p] != 0) {
        int32_t l = tCache[p] & 0x0F;
        int32_t o = tCache[p] >> 4;
        if (static_cast<uint64_t>(p) + 1 + l + o > s.end) return 0;   // the run overruns its attribute
        uint64_t len = getRunField(tCache + p + 1, l);
        int64_t delta = getRunFieldSigned(tCache + p + 1 + l, o);
        running += delta;
        if (vcn - cur < len) {
            *startVCN = cur;
            *length = len;
            *lcn = static_cast<uint64_t>(running);
            *allocated = delta != 0 ? len : 0;
            return 1;
        }
        cur += len;
        p += 1 + l + o;
    }
    return 0;
}

int32_t bmReadRunData(const AttrInfoView* view, uint64_t vcn, uint64_t* startVCN, uint64_t* vcncnt,
                      uint64_t* startlcn, uint64_t* lcncnt) {
    uint64_t a = 0, b = 0, c = 0, d = 0;
    if (!findRun(view, vcn, &a, &b, &c, &d)) return NT_RUN_ERROR;
    *startVCN = a;
    *vcncnt = b;
    *startlcn = c;
    *lcncnt = d;
    return d == b ? 0 : NT_RUN_ERROR;
}

int32_t writeRunList(const RunSpec* runs, int32_t count, uint8_t record) {
    Span s = runListSpan(&attrInfo);
    if (s.begin == s.end || count < 1) return 0;
    uint8_t encoded[64];
    uint32_t used = 0;
    int64_t prev = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (runs[i].length == 0 || runs[i].length > kMaxWritable || runs[i].lcn > kMaxWritable) return 0;
        int32_t l = lengthBytes(runs[i].length, record);
        int64_t delta = runs[i].lcn ? static_cast<int64_t>(runs[i].lcn) - prev : 0;
        // A run whose delta is 0 would read as sparse: it cannot follow a
        // run at the same cluster.
        if (runs[i].lcn && delta == 0) return 0;
        int32_t o = signedBytes(delta);
        if (l > kMaxField || o > kMaxField || used + 1 + l + o + 1 > sizeof encoded) return 0;
        encoded[used] = static_cast<uint8_t>(l | (o << 4));
        putRunField(encoded + used + 1, l, runs[i].length);
        putRunFieldB(encoded + used + 1 + l, o, static_cast<uint64_t>(delta));
        used += 1 + l + o;
        if (runs[i].lcn) prev = static_cast<int64_t>(runs[i].lcn);
    }
    encoded[used++] = 0;
    // The new list and its terminator must fit before the attribute's end;
    // nothing behind the attribute is ever touched.
    if (used > s.end - s.begin) {
        DBG(dbgNtfs, "writeRunList: %u bytes of runs do not fit in %u bytes of the attribute\n", used,
            s.end - s.begin);
        return 0;
    }
    std::memset(tCache + s.begin, 0, s.end - s.begin);
    std::memcpy(tCache + s.begin, encoded, used);
    return 1;
}

int32_t modifyRunData(const AttrInfoView* view, uint64_t vcn, uint64_t length, uint64_t lcn, uint8_t record) {
    if (vcn < runInfo.startVCN || vcn > runInfo.endVCN) return 0;
    Span s = runListSpan(view);
    if (s.begin == s.end || tCache[s.begin] == 0) return 0;
    RunSpec run{length, lcn};
    return writeRunList(&run, 1, record);
}

int32_t insertRunData(uint8_t* runList, uint64_t vcn, uint64_t length, uint64_t lcn, uint8_t record,
                      int32_t /*mode*/) {
    if (vcn < runInfo.startVCN || vcn > runInfo.endVCN) return 0;
    Span s = runListSpan(&attrInfo);
    // Only the run list of the attribute found last can be bounded.
    if (s.begin == s.end || runList != tCache + s.begin || *runList == 0) return 0;
    RunSpec run{length, lcn};
    return writeRunList(&run, 1, record);
}

}  // namespace quendral
