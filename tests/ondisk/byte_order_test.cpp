// The byte-order helpers against byte sequences written out by hand: each
// width both ways round, with the top bit set so that a sign extension or
// a shift done in too narrow a type shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ondisk/byte_order.h"

using namespace quendral;

namespace {

struct Case {
    int bytes;
    std::vector<uint8_t> seq;
    uint64_t le, be;   // the sequence read least and most significant first
};

const Case kCases[] = {
    {1, {0x9A}, 0x9A, 0x9A},
    {2, {0x34, 0xF2}, 0xF234, 0x34F2},
    {3, {0x01, 0x80, 0xFE}, 0xFE8001, 0x0180FE},
    {4, {0x78, 0x56, 0x34, 0xF2}, 0xF2345678, 0x785634F2},
    {8, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x81}, 0x8123456789ABCDEFull, 0xEFCDAB8967452381ull},
};

}  // namespace

TEST(ByteOrder, EveryWidthReadsAndWritesBothWaysRound) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(getLe(c.seq.data(), c.bytes), c.le);
        EXPECT_EQ(getBe(c.seq.data(), c.bytes), c.be);
        // A write fills exactly its own bytes: the guards either side stay.
        std::vector<uint8_t> le(c.bytes + 2, 0x5A), be(c.bytes + 2, 0x5A);
        putLe(le.data() + 1, c.bytes, c.le);
        putBe(be.data() + 1, c.bytes, c.be);
        std::vector<uint8_t> want = c.seq;
        want.insert(want.begin(), 0x5A);
        want.push_back(0x5A);
        EXPECT_EQ(le, want);
        EXPECT_EQ(be, want);
    }
}

TEST(ByteOrder, NamedWidthsAgreeWithTheGeneralForm) {
    const uint8_t p[8] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x81};
    EXPECT_EQ(getLe16(p), 0xCDEF);
    EXPECT_EQ(getLe32(p), 0x89ABCDEFu);
    EXPECT_EQ(getLe64(p), 0x8123456789ABCDEFull);
    EXPECT_EQ(getBe16(p), 0xEFCD);
    EXPECT_EQ(getBe24(p), 0xEFCDABu);
    EXPECT_EQ(getBe32(p), 0xEFCDAB89u);
    EXPECT_EQ(getBe64(p), 0xEFCDAB8967452381ull);

    uint8_t out[8] = {};
    putBe64(out, 0xEFCDAB8967452381ull);
    EXPECT_EQ(0, std::memcmp(out, p, 8));
    putLe64(out, 0x8123456789ABCDEFull);
    EXPECT_EQ(0, std::memcmp(out, p, 8));
    putBe24(out, 0x00112233);   // the top byte of the value is not written
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[2], 0x33);
    EXPECT_EQ(out[3], 0x89);
}
