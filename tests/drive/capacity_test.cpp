// READ CAPACITY and READ CAPACITY(16) replies from a bay told to answer
// with given bytes: which the parsers take, with what values, and which
// they refuse as describing no disk that sectors could be read from.
#include <gtest/gtest.h>

#include <vector>

#include "drive/scsi.h"
#include "drive/scsi_fixture.h"

namespace quendral::test {
namespace {

class Capacity : public ScsiUnit {};

struct Case {
    const char* what;
    bool sixteen;
    std::vector<uint8_t> reply;
    int32_t rc;
    uint64_t last, length;
};

const Case kCases[] = {
    {"10: top bits of both fields", false, {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x10, 0x00}, 0, 0xFFFFFFFEull, 4096},
    {"10: widest block length", false, {0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF}, 0, 1, 0x7FFFFFFF},
    {"10: block length past 31 bits", false, {0, 0, 0, 1, 0x80, 0, 0, 0}, 2, 0, 0},
    {"10: one byte short", false, {0, 0, 0, 1, 0, 0, 2}, 2, 0, 0},
    {"16: 64-bit last LBA", true, {0, 0, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78, 0, 0, 2, 8}, 0, 0xFFFF12345678ull, 520},
    {"16: last LBA at 2^48", true, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 2, 0, 0},
    {"16: no block length", true, {0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0}, 2, 0, 0},
    {"16: one byte short", true, {0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 2}, 2, 0, 0},
};

TEST_F(Capacity, RepliesTakenOrRefused) {
    virt::Bay* bay = addBay("0:size=1M");
    openNodes();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        bay->settings.replies[virt::replyKey(c.sixteen ? 0x9E : 0x25, -1)] = c.reply;
        uint64_t last = 0, length = 0;
        uint32_t detail = 0;
        const int32_t rc = c.sixteen ? scsiProcessReadCapacity16(scsiReadCapacity16(0, 0), &last, &length, &detail)
                                     : scsiProcessReadCapacity(scsiReadCapacity(0, 0), &last, &length, &detail);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(detail, c.rc ? 1u : 0u);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(length, c.length);
    }
}

}  // namespace
}  // namespace quendral::test
