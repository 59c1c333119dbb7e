// Boot-sector decoding, the attribute search with its bounds, the run-list
// codec and the bit-range writer on hand-made records and bitmaps.
#include "ntfs/ntfs_support.h"

#include "ntfs/ntfs_walk.h"
#include "ondisk/ntfs_layout.h"
#include "base/errors.h"

namespace quendral::ntest {
namespace {

// Fills only what the cases rely on and leaves the rest zero, so the cases that decode also show
// that no 0x55 0xAA ending is demanded. oem must have eight characters, hence the padded names.
// The volume has 100000 sectors. Even at 16 sectors per cluster the mirror's cluster 6000 lies at
// sector 96000, inside it, so that case is refused for its cluster size and not for a position.
std::vector<uint8_t> bootSector(const char* oem, uint16_t bps, uint8_t spc, uint8_t recFactor) {
    std::vector<uint8_t> b(512, 0);
    std::memcpy(b.data() + 3, oem, 8);
    putLe16(b.data() + 0x0B, bps);
    b[0x0D] = spc;
    putLe64(b.data() + 0x28, 100000);
    putLe64(b.data() + 0x30, 4);
    putLe64(b.data() + 0x38, 6000);
    // The factor is a signed byte: a positive one counts clusters, a negative one is a power of
    // two in bytes. 0xF6 is -10, so 2^10 = 1024; 0xF0 is -16, so 65536.
    b[0x40] = recFactor;
    return b;
}

// Each row changes one or two fields of a good sector. recSize is 0 where a refusal is expected,
// since the decoded fields are compared only after success.
TEST(NtfsBoot, DecodeAndRefusals) {
    struct Case {
        const char* oem;
        uint16_t bps;
        uint8_t spc;
        uint8_t factor;
        int32_t rc;
        uint16_t recSize;
    } cases[] = {
        {"NTFS    ", 512, 8, 0xF6, 0, 1024},   // 4096-byte clusters
        {"NTFSxyz ", 512, 8, 0xF6, 0, 1024},   // only the first four bytes count
        {"NTFT    ", 512, 8, 0xF6, 50, 0},
        {"ntfs    ", 512, 8, 0xF6, 50, 0},
        {"NTFS    ", 512, 16, 0xF6, 50, 0},    // 8192-byte clusters
        {"NTFS    ", 512, 3, 0xF6, 50, 0},     // not a power of two
        {"NTFS    ", 512, 0, 0xF6, 50, 0},
        {"NTFS    ", 512, 1, 2, 0, 1024},      // 2 clusters of 512 bytes
        {"NTFS    ", 512, 1, 1, 50, 0},        // 512-byte records
        {"NTFS    ", 512, 8, 0, 50, 0},
        {"NTFS    ", 512, 8, 0xF4, 0, 4096},   // 2^12 bytes
        {"NTFS    ", 512, 8, 0xF0, 50, 0},     // 64 KiB records: larger than the buffer
        {"NTFS    ", 4096, 1, 0xF6, 50, 0},    // sectors of 4096 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.oem) + " bps " + std::to_string(c.bps) + " spc " + std::to_string(c.spc) +
                     " factor " + std::to_string(c.factor));
        std::vector<uint8_t> b = bootSector(c.oem, c.bps, c.spc, c.factor);
        NTFSVolume v{};
        EXPECT_EQ(decodeNtfsBoot(b.data(), &v), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(v.MFTrecSize, c.recSize);
            // Both positions come out in sectors, whatever the field is called: with 8 sectors per
            // cluster, cluster 4 becomes 32 and cluster 6000 becomes 48000.
            EXPECT_EQ(v.MFTcluster, 4u * c.spc);
            EXPECT_EQ(v.MFTMirrSector, 6000u * c.spc);
        }
    }
    // The MFT outside the volume.
    std::vector<uint8_t> b = bootSector("NTFS    ", 512, 8, 0xF6);
    // Cluster 12500 times 8 is sector 100000, the first one behind the volume, so this is the
    // tightest value that must be refused.
    putLe64(b.data() + 0x30, 100000 / 8);
    NTFSVolume v{};
    EXPECT_EQ(decodeNtfsBoot(b.data(), &v), 50);
}

// Position = volume start + MFT start + record number * sectors per record: 63 + 32 + 6 * 2 = 107.
// The drive has no partition entry here, so the 63 can only come from d.s.
TEST(NtfsBoot, RecordPositions) {
    DriveInfo d{};
    d.s = 63;
    NTFSVolume v{};
    v.blockSize = 512;
    v.MFTrecSize = 1024;
    v.MFTcluster = 32;
    EXPECT_EQ(mftRecordLba(&d, 0, &v, 0), 95u);
    EXPECT_EQ(mftRecordLba(&d, 0, &v, 6), 107u);
    EXPECT_EQ(recordSectors(&v), 2u);
}

// A FILE record of 1024 bytes built attribute by attribute.
class Record {
public:
    // The update-sequence array at 0x30 has three entries, the number itself and one for each of
    // the two sectors. It ends at 0x36, and the first attribute follows at the next multiple of 8,
    // 0x38.
    Record() : b_(1024, 0) {
        std::memcpy(b_.data(), kFileRecordMagic, 4);
        putLe16(b_.data() + 0x04, 0x30);
        putLe16(b_.data() + 0x06, 3);
        putLe16(b_.data() + 0x14, 0x38);
        putLe32(b_.data() + 0x1C, 1024);
        at_ = 0x38;
        end();
    }
    // A non-resident attribute with the given name and run list.
    uint32_t nonResident(uint32_t type, const char* name, const std::vector<uint8_t>& runs, uint32_t length = 0) {
        uint32_t nameBytes = static_cast<uint32_t>(std::strlen(name) * 2);
        uint32_t runAt = 0x40 + nameBytes;
        // Room for the runs and their closing zero byte, rounded up to 8. For "$Bad" with four
        // bytes of runs: 0x48 + 4 + 1 = 77, giving 80. A length passed in is used as it is, which
        // lets a test leave the run list exactly as much room as it wants.
        if (!length) length = (runAt + static_cast<uint32_t>(runs.size()) + 1 + 7) / 8 * 8;
        uint8_t* a = b_.data() + at_;
        // The zeros clear the former end marker, which lay here, and also supply the byte that
        // closes the run list.
        std::memset(a, 0, length);
        putLe32(a, type);
        putLe32(a + 4, length);
        a[8] = 1;
        a[9] = static_cast<uint8_t>(std::strlen(name));
        putLe16(a + 0x0A, 0x40);
        for (size_t i = 0; name[i]; ++i) putLe16(a + 0x40 + 2 * i, static_cast<uint8_t>(name[i]));
        // Deliberately independent of the runs: a VCN beyond the list but below 0x10000 is refused
        // by the run list, not by this field.
        putLe64(a + 0x18, 0xFFFF);   // last VCN
        putLe16(a + 0x20, static_cast<uint16_t>(runAt));
        std::memcpy(a + runAt, runs.data(), runs.size());
        // The offset returned is what attrOffset must show after a search finds this attribute.
        uint32_t off = at_;
        at_ += length;
        end();
        return off;
    }
    // The value sits straight behind the 0x18-byte header. A value of 82 bytes needs 106, rounded
    // up to 112.
    uint32_t resident(uint32_t type, const std::vector<uint8_t>& value) {
        uint32_t length = (0x18 + static_cast<uint32_t>(value.size()) + 7) / 8 * 8;
        uint8_t* a = b_.data() + at_;
        std::memset(a, 0, length);
        putLe32(a, type);
        putLe32(a + 4, length);
        putLe32(a + 0x10, static_cast<uint32_t>(value.size()));
        putLe16(a + 0x14, 0x18);
        std::memcpy(a + 0x18, value.data(), value.size());
        uint32_t off = at_;
        at_ += length;
        end();
        return off;
    }
    // at_ stays on the marker, so the next attribute overwrites it and the list is closed after
    // every step.
    void end() { putLe32(b_.data() + at_, kAttrEnd); }
    // Copies the record into the shared buffer that the searches read. Later changes through
    // bytes() do not reach it, so damage must be done before this call.
    void load() const { std::memcpy(tCache, b_.data(), b_.size()); }
    std::vector<uint8_t>& bytes() { return b_; }

private:
    std::vector<uint8_t> b_;
    // Offset of the end marker, which is also where the next attribute goes.
    uint32_t at_;
};

// A null name and an empty one both mean the unnamed attribute. Names must match in full: another
// case or a mere prefix is not found.
TEST(NtfsAttribute, SearchByTypeAndName) {
    Record r;
    r.resident(kAttrFileName, std::vector<uint8_t>(0x42 + 16, 1));
    uint32_t unnamed = r.nonResident(kAttrData, "", {0x02, 0x10, 0x00});
    uint32_t bad = r.nonResident(kAttrData, "$Bad", {0x03, 0xA0, 0x86, 0x01});
    r.load();
    ASSERT_EQ(ReadAttribute(tCache, kAttrData, nullptr), 0);
    EXPECT_EQ(attrOffset, unnamed);
    // The view of the run fields starts behind the 16 bytes that all attributes have in common.
    EXPECT_EQ(runOffset, unnamed + 16u);
    ASSERT_EQ(ReadAttribute(tCache, kAttrData, "$Bad"), 0);
    EXPECT_EQ(attrOffset, bad);
    EXPECT_EQ(attrInfo.nameLen, 4);
    EXPECT_EQ(ReadAttribute(tCache, kAttrData, "$bad"), NT_ATTR_ERROR);
    EXPECT_EQ(ReadAttribute(tCache, kAttrData, "$Ba"), NT_ATTR_ERROR);
    ASSERT_EQ(ReadAttribute(tCache, kAttrData, ""), 0);
    EXPECT_EQ(attrOffset, unnamed);
    EXPECT_EQ(ReadAttribute(tCache, kAttrVolumeName, nullptr), NT_ATTR_ERROR);
}

// All cases start from one $DATA attribute at 0x38, with its length field at 0x3C, and must end in
// the error code, neither looping nor finding anything.
TEST(NtfsAttribute, WalkStaysInsideTheRecord) {
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
    } cases[] = {
        {"first attribute is the end", [](std::vector<uint8_t>& b) { putLe32(b.data() + 0x38, kAttrEnd); }},
        {"no FILE magic", [](std::vector<uint8_t>& b) { b[0] = 'B'; }},
        {"zero length", [](std::vector<uint8_t>& b) { putLe32(b.data() + 0x3C, 0); }},
        {"length past the record", [](std::vector<uint8_t>& b) { putLe32(b.data() + 0x3C, 0x4000); }},
        {"no end marker", [](std::vector<uint8_t>& b) {
             // Thirteen attributes of 0x48 bytes fill the record up to 0x3E0, overwriting the old
             // marker. None has the wanted type, so only the record's size can stop the walk.
             for (uint32_t off = 0x38; off + 0x48 <= 1024; off += 0x48) {
                 putLe32(b.data() + off, 0x40);
                 putLe32(b.data() + off + 4, 0x48);
             }
         }},
        {"first attribute past the record", [](std::vector<uint8_t>& b) { putLe16(b.data() + 0x14, 0x3F8); }},
        {"name past the attribute", [](std::vector<uint8_t>& b) {
             // The name is said to lie 0x200 bytes into an attribute of 0x48 bytes. That is still
             // inside the record, so a check against the record alone would miss it.
             putLe32(b.data() + 0x38, kAttrData);
             b[0x38 + 9] = 4;
             putLe16(b.data() + 0x38 + 0x0A, 0x200);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Record r;
        r.nonResident(kAttrData, "", {0x11, 0x04, 0x20});
        c.damage(r.bytes());
        r.load();
        // The name case asks for four characters, as many as the attribute claims. With a null
        // name, or one of another length, it would be turned down without its position mattering.
        EXPECT_EQ(ReadAttribute(tCache, kAttrData, std::strcmp(c.what, "name past the attribute") ? nullptr : "$Bad"),
                  NT_ATTR_ERROR);
    }
}

TEST(NtfsFixups, AppliedOnReadAndRestoredOnWrite) {
    Record r;
    auto& b = r.bytes();
    putLe16(b.data() + 0x30, 0x1234);   // the update-sequence number
    putLe16(b.data() + 0x32, 0xAAAA);   // what sector 1 really ends with
    putLe16(b.data() + 0x34, 0xBBBB);
    putLe16(b.data() + 510, 0x1234);
    putLe16(b.data() + 1022, 0x1234);
    std::vector<uint8_t> stored = b;
    ASSERT_EQ(applyFixups(b.data(), 1024), 0);
    EXPECT_EQ(getLe16(b.data() + 510), 0xAAAA);
    EXPECT_EQ(getLe16(b.data() + 1022), 0xBBBB);
    std::vector<uint8_t> out(1024);
    // The result goes to a second buffer, leaving the usable record as it was. Equality with the
    // stored form also shows that the sequence number is reused, not advanced.
    ASSERT_EQ(protectRecord(b.data(), out.data(), 1024), 0);
    EXPECT_EQ(out, stored);
    // A torn sector, or an array that does not fit the record.
    stored[1022] ^= 1;
    EXPECT_EQ(applyFixups(stored.data(), 1024), -1);
    stored[1022] ^= 1;
    // Nine entries would stand for eight sectors, 4096 bytes, while this record has two.
    putLe16(stored.data() + 0x06, 9);
    EXPECT_EQ(applyFixups(stored.data(), 1024), -1);
}

// ------------------------------------------------------------ run codec

class NtfsRuns : public ::testing::Test {
protected:
    // The unnamed $DATA of a record with the given run list, in the views.
    void load(const std::vector<uint8_t>& runs, uint32_t length = 0, uint8_t record = 6) {
        // The record number only picks the stream's name here: 8 works on "$Bad", the others on
        // the unnamed data. Tests that rewrite runs pass the number again themselves.
        Record r;
        r.nonResident(kAttrData, record == 8 ? "$Bad" : "", runs, length);
        r.load();
        ASSERT_EQ(ReadAttribute(tCache, kAttrData, record == 8 ? "$Bad" : nullptr), 0);
    }
    // Reads the list in place in the shared buffer, so it shows what a rewrite left there. A load
    // must come first.
    std::vector<uint8_t> list(size_t n) const {
        const uint8_t* p = tCache + attrOffset + runInfo.dataOffset;
        return std::vector<uint8_t>(p, p + n);
    }
};

// In a run's first byte the low half is the size of the length field, the high half that of the
// LCN field. 0x31 thus means one byte of length, 0x20 = 32, and three of LCN, 0x0C0000 = 786432.
// LCNs are signed distances from the previous run: 0x100 followed by 0xF0, which is -16, gives
// 240.
TEST_F(NtfsRuns, Reading) {
    uint64_t v, len, lcn, alloc;
    load({0x31, 0x20, 0x00, 0x00, 0x0C});
    ASSERT_EQ(findRun(&attrInfo, 5, &v, &len, &lcn, &alloc), 1);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(lcn, 786432u);
    load({0x21, 0x10, 0x00, 0x01, 0x11, 0x08, 0xF0});
    ASSERT_EQ(findRun(&attrInfo, 0x10, &v, &len, &lcn, &alloc), 1);
    EXPECT_EQ(v, 0x10u);
    EXPECT_EQ(lcn, 240u);
    // No LCN field, so the run is sparse: there is nothing on disk to read and the call fails, yet
    // the length is still reported.
    load({0x02, 0x00, 0x01});
    EXPECT_EQ(bmReadRunData(&attrInfo, 3, &v, &len, &lcn, &alloc), NT_RUN_ERROR);
    EXPECT_EQ(len, 256u);
    load({0x11, 25, 0x40});
    ASSERT_EQ(bmReadRunData(&attrInfo, 0, &v, &len, &lcn, &alloc), 0);
    EXPECT_EQ(len, 25u);
    EXPECT_EQ(alloc, 25u);
    EXPECT_EQ(bmReadRunData(&attrInfo, 25, &v, &len, &lcn, &alloc), NT_RUN_ERROR);
    // A run whose fields reach past the attribute is not read.
    load({0x44, 0x01, 0x02}, 0x48);
    // The attribute leaves 8 bytes for runs, but 0x44 announces 1 + 4 + 4 = 9. Filling all of them
    // also removes the closing zero.
    tCache[attrOffset + 0x40] = 0x44;
    for (uint32_t i = 1; i < 8; ++i) tCache[attrOffset + 0x40 + i] = 0x11;
    EXPECT_EQ(findRun(&attrInfo, 0, &v, &len, &lcn, &alloc), 0);
}

// LCNs are signed, so 0x8000 takes a third byte to stay positive while 0x7FFF fits in two. Length
// 0x80 gets a second byte in record 6 but not in record 5. An LCN of 0 is written as a sparse run
// with no LCN field.
TEST_F(NtfsRuns, FieldSizesWhenWriting) {
    struct Case {
        uint64_t length;
        uint64_t lcn;
        uint8_t record;
        std::vector<uint8_t> want;
    } cases[] = {
        {0x80, 0x10, 6, {0x12, 0x80, 0x00, 0x10, 0x00}},
        {0x80, 0x10, 5, {0x11, 0x80, 0x10, 0x00}},
        {4, 0x8000, 6, {0x31, 0x04, 0x00, 0x80, 0x00, 0x00}},
        {4, 0x7FFF, 6, {0x21, 0x04, 0xFF, 0x7F, 0x00}},
        {4, 0, 6, {0x01, 0x04, 0x00}},
        {100000, 0, 8, {0x03, 0xA0, 0x86, 0x01, 0x00}},
        {2499, 0, 8, {0x02, 0xC3, 0x09, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " at " + std::to_string(c.lcn));
        load({0x11, 0x01, 0x05}, 0, c.record);
        ASSERT_EQ(modifyRunData(&attrInfo, 0, c.length, c.lcn, c.record), 1);
        EXPECT_EQ(list(c.want.size()), c.want);
    }
}

TEST_F(NtfsRuns, RewritesThatDoNotFitAreRefused) {
    // Attribute of 0x48 bytes: 8 bytes of run list, a 4-byte LCN and a
    // 4-byte length need 10.
    load({0x11, 0x01, 0x05}, 0x48);
    // The 24 bytes behind the attribute, beginning with the end marker: a rewrite that ran over
    // would show here.
    std::vector<uint8_t> after(tCache + attrOffset + 0x48, tCache + attrOffset + 0x60);
    std::vector<uint8_t> before = list(8);
    EXPECT_EQ(modifyRunData(&attrInfo, 0, 0x7000000, 0x7000000, 6), 0);
    EXPECT_EQ(list(8), before);
    EXPECT_EQ(std::vector<uint8_t>(tCache + attrOffset + 0x48, tCache + attrOffset + 0x60), after);
    // Values past 31 bits, a VCN outside the attribute, an empty list.
    EXPECT_EQ(modifyRunData(&attrInfo, 0, 0x80000000ull, 5, 6), 0);
    // The last VCN in the record is 0xFFFF, so 0x10000 is the first one outside.
    EXPECT_EQ(modifyRunData(&attrInfo, 0x10000, 5, 5, 6), 0);
    load({0x00});
    EXPECT_EQ(modifyRunData(&attrInfo, 0, 5, 5, 6), 0);
    // Two runs become one; the second is gone.
    load({0x11, 0x02, 0x10, 0x11, 0x03, 0x20});
    // The new run covers the 2 + 3 clusters of both old ones, and the zero right behind it hides
    // what remains of the second.
    ASSERT_EQ(insertRunData(tCache + attrOffset + runInfo.dataOffset, 0, 5, 0x40, 6, 0), 1);
    EXPECT_EQ(list(4), (std::vector<uint8_t>{0x11, 0x05, 0x40, 0x00}));
    EXPECT_EQ(insertRunData(tCache + 16, 0, 5, 0x40, 6, 0), 0);
}

// Fields are little-endian and at most four bytes wide. A wider one reads as 0 and is not written,
// so b[4] keeps its 1.
TEST(NtfsRunFields, GetAndPut) {
    uint8_t b[8] = {0xFE, 0xFF, 0xFF, 0x7F, 0x01};
    EXPECT_EQ(getRunField(b, 2), 0xFFFEu);
    EXPECT_EQ(getRunFieldSigned(b, 2), -2);
    EXPECT_EQ(getRunFieldSigned(b, 4), 0x7FFFFFFE);
    EXPECT_EQ(getRunField(b, 5), 0u);
    EXPECT_EQ(getRunFieldSigned(b, 0), 0);
    putRunField(b, 3, 0x123456);
    EXPECT_EQ(getRunField(b, 3), 0x123456u);
    putRunField(b, 5, 0);
    EXPECT_EQ(b[4], 0x01);
}

// ----------------------------------------------------- bits on a drive

class NtfsBits : public NtfsUnitTest {
protected:
    // The image must exist before attach, which takes its size and opens it. 0x5A mixes ones and
    // zeros, so a stray set and a stray clear both show.
    void SetUp() override {
        NtfsUnitTest::SetUp();
        filledImage(imagePath(1), 128 * 512, 0x5A);
        attach(1);
    }
    std::vector<uint8_t> sectors(uint64_t from, uint64_t n) { return readFile(imagePath(1), from * 512, n * 512); }
};

// The ranges cover bits within a byte, a sector border (4090 to 4101), one whole sector, an empty
// range, and a long one: 4100 to 16387 has a partial sector, two whole ones and four bits of
// another. The cases build on each other's result, so the old state is read anew each time.
TEST_F(NtfsBits, SetBitmapChangesOnlyItsRange) {
    struct Case {
        uint64_t offset;
        uint64_t size;
        uint8_t set;
    } cases[] = {{3, 2, 1}, {3, 2, 0}, {4090, 12, 1}, {0, 4096, 1}, {4100, 3 * 4096, 0}, {7, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
        std::vector<uint8_t> before = sectors(0, 64);
        ASSERT_EQ(SetBitmap(drive(1), 10, c.offset, c.size, c.set), 0);
        std::vector<uint8_t> after = sectors(0, 64);
        for (uint64_t bit = 0; bit < 64 * 4096; ++bit) {
            uint64_t byte = bit / 8;
            bool was = before[byte] >> (bit % 8) & 1, now = after[byte] >> (bit % 8) & 1;
            // Bits in front of sector 10 get a value no range can contain, instead of wrapping
            // around in the subtraction.
            uint64_t rel = bit >= 10 * 4096 ? bit - 10 * 4096 : UINT64_MAX;
            bool inRange = rel >= c.offset && rel < c.offset + c.size;
            ASSERT_EQ(now, inRange ? c.set != 0 : was) << "bit " << bit;
        }
    }
}

// The key is queued beforehand because the call returns only when it is done or stopped.
TEST_F(NtfsBits, StartDuringSetBitmap) {
    std::vector<virt::KeyPress> keys;
    std::string err;
    ASSERT_TRUE(virt::parseKeys("START:5000", keys, err));
    unit_->queueKeys(keys);
    EXPECT_EQ(SetBitmap(drive(1), 0, 0, 8 * 4096, 1), kErrAborted);
}

}  // namespace
}  // namespace quendral::ntest

namespace quendral::ntest {
namespace {

// findEmptySpace over a 5-byte bitmap of 40 one-sector clusters that lies
// in cluster 2 of drive 1's volume at 63.
TEST_F(NtfsBits, FindEmptySpaceAfterAUsedByte) {
    // want is a bit number, eight per bitmap byte: byte 1 starts at 8, byte 3 at 24. The second
    // case expects 0, a cluster its bitmap marks as used, with the same return code as the others,
    // so the code alone does not say that space was found.
    struct Case {
        std::vector<uint8_t> bitmap;
        uint64_t needed;
        uint64_t want;
    } cases[] = {{{0xFF, 0, 0, 0, 0}, 2, 8}, {{0xFF, 0, 0, 0xFF, 0}, 2, 0}, {{0xFF, 0, 0xFF, 0, 0}, 1, 24}};
    for (const Case& c : cases) {
        Record r;
        r.nonResident(kAttrData, "", {0x11, 0x01, 0x02});
        r.load();
        ASSERT_EQ(ReadAttribute(tCache, kAttrData, nullptr), 0);
        // Five bytes for 40 clusters. The record builder leaves this size zero, and it must be set
        // after ReadAttribute, which fills the view.
        runInfo.allocSpace = 5;
        NTFSVolume vol{};
        vol.blockSize = 512;
        vol.clustFact = 1;
        vol.clustSize = 512;
        vol.volSize = 40;
        std::vector<uint8_t> sector(512, 0);
        std::memcpy(sector.data(), c.bitmap.data(), c.bitmap.size());
        writeFile(imagePath(1), sector, (63 + 2) * 512);
        // No case wants 99, so a result that was never stored fails the comparison.
        uint64_t cluster = 99;
        ASSERT_EQ(findEmptySpace(drive(1), 0, c.needed, &vol, &cluster), 0);
        EXPECT_EQ(cluster, c.want);
    }
}

}  // namespace
}  // namespace quendral::ntest
