/*
 * Answers SCSI commands sent through SG_IO as the disks in the unit's bays would, with the sectors
 * held in host image files or block devices. A bay's text is parsed into settings, add() settles
 * its defaults, size and node links, and respond() finds the bay by unit path, runs the command
 * through a short-lived Disk and packs the Reply into the SG_IO header. What outlasts a command,
 * such as the stopped flag, the not-ready countdown, the cache bytes and the fault counts left, is
 * kept in the Bay. Planned faults go before canned replies, and both before the modelled commands.
 */
#include "platform/virtual/scsi_bays.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ondisk/byte_order.h"
#include "platform/virtual/virtual_unit.h"

namespace quendral::virt {

namespace {

// SCSI status and host status values as the Linux SCSI layer reports them.
constexpr uint8_t kGood = 0x00;
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint16_t kDidNoConnect = 0x01;
constexpr uint16_t kDriverSense = 0x08;
// Handed to the unit's advanceUs for a command whose header is accepted, also when the bay is
// empty.
constexpr int64_t kCommandUs = 200;

constexpr uint8_t kPageFormat = 0x03;
constexpr uint8_t kPageGeometry = 0x04;
constexpr uint8_t kPageCaching = 0x08;
constexpr uint8_t kPageAll = 0x3F;
// Set in the page code byte of the pages that MODE SENSE returns, and refused in those that MODE
// SELECT takes.
constexpr uint8_t kPsBit = 0x80;

// Each holds the sense key, the additional sense code and its qualifier. Key 5 is an illegal
// request, 2 not ready, 3 a medium error and 4 a hardware error.
const SenseCode kInvalidOpcode{0x05, 0x20, 0x00};
const SenseCode kInvalidCdbField{0x05, 0x24, 0x00};
const SenseCode kInvalidListField{0x05, 0x26, 0x00};
const SenseCode kListLengthError{0x05, 0x1A, 0x00};
const SenseCode kLbaOutOfRange{0x05, 0x21, 0x00};
const SenseCode kBecomingReady{0x02, 0x04, 0x01};
const SenseCode kNotReportable{0x02, 0x04, 0x00};
const SenseCode kNeedsStart{0x02, 0x04, 0x02};
const SenseCode kInternalFailure{0x04, 0x44, 0x00};
const SenseCode kMediumError{0x03, 0x11, 0x00};

// How a command ended. The default is good status with no data, so a plain "return {}" means
// success. sense counts only with a check condition, and respond() cuts data to the caller's
// buffer.
struct Reply {
    uint8_t status = kGood;
    SenseCode sense{};
    std::vector<uint8_t> data;
};

Reply check(const SenseCode& s) {
    Reply r;
    r.status = kCheckCondition;
    r.sense = s;
    return r;
}

// Fixed format sense for a current error. Byte 7 counts the bytes that follow it: 8 + 10 gives the
// 18 bytes of the reply.
std::vector<uint8_t> fixedSense(const SenseCode& s) {
    std::vector<uint8_t> v(18, 0);
    v[0] = 0x70;
    v[2] = s.key;
    v[7] = 10;
    v[12] = s.asc;
    v[13] = s.ascq;
    return v;
}

// An ASCII field padded with blanks.
void putText(uint8_t* p, const std::string& text, size_t width) {
    // Longer text is cut at the field's width, and no terminator is written.
    for (size_t i = 0; i < width; ++i) p[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8. One suffix letter scales by
// powers of 1024, so "64M" is 67108864. A product that would not fit 64 bits is refused, and out
// is set only on success.
bool parseNumber(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || end == text.c_str()) return false;
    uint64_t scale = 1;
    std::string suffix = end;
    if (suffix == "K" || suffix == "k") scale = 1ull << 10;
    else if (suffix == "M" || suffix == "m") scale = 1ull << 20;
    else if (suffix == "G" || suffix == "g") scale = 1ull << 30;
    else if (suffix == "T" || suffix == "t") scale = 1ull << 40;
    else if (!suffix.empty()) return false;
    if (v > UINT64_MAX / scale) return false;
    out = v * scale;
    return true;
}

bool parseHexByte(const std::string& text, uint8_t& out) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end || v > 0xFF) return false;
    out = static_cast<uint8_t>(v);
    return true;
}

// Empty pieces are kept: "a,,b" gives three pieces and an empty text gives one. Callers rely on
// this to check the number of parts.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t end = text.find(sep, pos);
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

// "OP[.PAGE][:KK/AA/QQ][*COUNT]", all numbers hex but COUNT.
bool parseFault(const std::string& text, BayFault& f, std::string& err) {
    // The text is taken apart from its right end, each part cut off before the next is looked for.
    // "1A.08:04/44/00*2" gives count 2, then sense 04/44/00, then page 08, then opcode 1A: MODE
    // SENSE of the caching page fails twice with a hardware error. A part left out keeps the
    // default already in f.
    std::string rest = text;
    if (size_t star = rest.find('*'); star != std::string::npos) {
        char* end = nullptr;
        long n = std::strtol(rest.c_str() + star + 1, &end, 10);
        // The comma expression sets err and then returns false; the same form is used throughout
        // the parsers. A star with nothing after it reads as 0 and is refused here.
        if (*end || n < 1) return err = "bad fault count in '" + text + "'", false;
        f.count = static_cast<int>(n);
        rest.resize(star);
    }
    if (size_t colon = rest.find(':'); colon != std::string::npos) {
        auto parts = split(rest.substr(colon + 1), '/');
        if (parts.size() != 3 || !parseHexByte(parts[0], f.sense.key) || !parseHexByte(parts[1], f.sense.asc) ||
            !parseHexByte(parts[2], f.sense.ascq))
            return err = "bad sense in fault '" + text + "' (KK/AA/QQ)", false;
        rest.resize(colon);
    }
    uint8_t op = 0, page = 0;
    if (size_t dot = rest.find('.'); dot != std::string::npos) {
        if (!parseHexByte(rest.substr(dot + 1), page)) return err = "bad page in fault '" + text + "'", false;
        f.page = page;
        rest.resize(dot);
    }
    if (!parseHexByte(rest, op)) return err = "bad opcode in fault '" + text + "'", false;
    f.opcode = op;
    return true;
}

// Makes each leading directory in turn: "/a/b" makes "/a", then "/a/b". The search starts past the
// leading slash, so no empty name is tried, and a directory that exists already is no failure.
bool makeDirs(const std::string& path) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        std::string partial = path.substr(0, pos);
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// ------------------------------------------------------ the disk itself

class Disk {
public:
    explicit Disk(Bay& bay) : b_(bay), s_(bay.settings) {}

    Reply run(const uint8_t* cdb, const uint8_t* out, uint32_t outLength, uint32_t& consumed);

private:
    // The page a command asks for, or -1 when it names none; faults and canned replies are matched
    // by it.
    int pageOf(const uint8_t* cdb) const;
    Reply inquiry(const uint8_t* cdb);
    Reply requestSense();
    Reply modeSense(const uint8_t* cdb);
    Reply modeSelect(const uint8_t* cdb, const uint8_t* out, uint32_t outLength, uint32_t& consumed);
    Reply readCapacity();
    Reply readCapacity16(const uint8_t* cdb);
    Reply startStop(const uint8_t* cdb);
    Reply readWrite(const uint8_t* cdb, const uint8_t* out, uint32_t outLength, uint32_t& consumed);
    std::vector<uint8_t> page(uint8_t code, int pc) const;
    uint32_t cylinders() const;

    // Both are references, so changes to the cache bytes, the fault counts and the stopped flag
    // stay in the bay after this object is gone.
    Bay& b_;
    BaySettings& s_;
};

// INQUIRY names a page only with its EVPD bit set. In MODE SENSE the page code is the low six
// bits; the upper two choose between current, changeable, default and saved values.
int Disk::pageOf(const uint8_t* cdb) const {
    if (cdb[0] == 0x12) return (cdb[1] & 1) ? cdb[2] : -1;
    if (cdb[0] == 0x1A) return cdb[2] & 0x3F;
    return -1;
}

// A count given in the settings wins. Otherwise it comes from the capacity: 131072 blocks with 16
// heads and 63 sectors per track give 131072 / 1008 = 130. Zero heads or sectors count as 1 to
// avoid dividing by zero, and the result is capped to the 24 bits of the page fields.
uint32_t Disk::cylinders() const {
    if (s_.cylinders) return s_.cylinders;
    uint64_t perCyl = static_cast<uint64_t>(s_.heads ? s_.heads : 1) * (s_.sectorsPerTrack ? s_.sectorsPerTrack : 1);
    uint64_t c = s_.blocks / perCyl;
    return static_cast<uint32_t>(std::min<uint64_t>(c, 0xFFFFFF));
}

// Runs one command. consumed tells how many bytes of out the command took, from which respond()
// works out the residue; it stays 0 for commands that take no data.
Reply Disk::run(const uint8_t* cdb, const uint8_t* out, uint32_t outLength, uint32_t& consumed) {
    consumed = 0;
    const uint8_t op = cdb[0];
    const int pg = pageOf(cdb);
    for (auto& f : s_.faults) {
        // A fault with a negative page matches whatever page is asked for. A count of 0 is used
        // up, and a negative count never runs down. The first match answers, so two faults for one
        // opcode take effect one after the other.
        if (f.opcode != op || (f.page >= 0 && f.page != pg) || f.count == 0) continue;
        if (f.count > 0) --f.count;
        return check(f.sense);
    }
    // A canned reply comes back with good status even while the drive is stopped or not ready, and
    // it does not use up the not-ready countdown.
    if (auto it = s_.replies.find(replyKey(op, pg)); it != s_.replies.end()) {
        Reply r;
        r.data = it->second;
        return r;
    }
    // INQUIRY and REQUEST SENSE answer whatever the state of the medium.
    if (op == 0x12) return inquiry(cdb);
    if (op == 0x03) return requestSense();
    // Each command that gets this far uses up one count. With 3 left, three TEST UNIT READY
    // commands report "becoming ready" and the fourth gets the drive's real state.
    if (b_.notReadyLeft > 0) {
        --b_.notReadyLeft;
        return check(kBecomingReady);
    }
    switch (op) {
    case 0x00:
        // Tested before the stopped flag here and below, so a drive that never starts reports its
        // own sense and not the one that asks for a start command.
        if (s_.neverStarts) return check(kNotReportable);
        if (b_.stopped) return check(kNeedsStart);
        return {};
    case 0x1B: return startStop(cdb);
    case 0x25:
        if (s_.neverStarts) return check(kNotReportable);
        if (b_.stopped) return check(kNeedsStart);
        return readCapacity();
    case 0x9E:   // SERVICE ACTION IN(16): READ CAPACITY(16) only
        if ((cdb[1] & 0x1F) != 0x10) return check(kInvalidOpcode);
        if (s_.neverStarts) return check(kNotReportable);
        if (b_.stopped) return check(kNeedsStart);
        return readCapacity16(cdb);
    // The mode pages have no such tests: they can be read and changed while the drive is stopped.
    case 0x1A: return modeSense(cdb);
    case 0x15: return modeSelect(cdb, out, outLength, consumed);
    case 0x28:
    case 0x2A:
        if (s_.neverStarts) return check(kNotReportable);
        if (b_.stopped) return check(kNeedsStart);
        return readWrite(cdb, out, outLength, consumed);
    default: return check(kInvalidOpcode);
    }
}

Reply Disk::inquiry(const uint8_t* cdb) {
    Reply r;
    const bool evpd = cdb[1] & 1;
    const uint32_t alloc = getBe16(cdb + 3);
    std::string serial = s_.serial;
    if (!evpd) {
        // Without the EVPD bit a page code has no meaning, so a command that gives one is refused.
        if (cdb[2] != 0) return check(kInvalidCdbField);
        r.data.assign(36, 0);
        r.data[0] = s_.deviceType & 0x1F;
        r.data[2] = 0x05;   // SPC-3
        r.data[3] = 0x02;   // response data format 2
        // Counts the bytes after this one: 36 - 5.
        r.data[4] = 31;     // additional length
        r.data[7] = 0x02;   // command queueing
        putText(&r.data[8], s_.vendor, 8);
        putText(&r.data[16], s_.product, 16);
        putText(&r.data[32], s_.revision, 4);
    } else if (cdb[2] == 0x00) {
        r.data = {static_cast<uint8_t>(s_.deviceType & 0x1F), 0x00, 0x00, 0x00, 0x00};
        // The list of pages must agree with what is answered below: without a serial number page
        // 80 is neither listed nor served. With one, the list is 00, 80, 83 and the length 3.
        if (s_.hasSerial) r.data.push_back(0x80);
        r.data.push_back(0x83);
        r.data[3] = static_cast<uint8_t>(r.data.size() - 4);
    } else if (cdb[2] == 0x80 && s_.hasSerial) {
        r.data = {static_cast<uint8_t>(s_.deviceType & 0x1F), 0x80, 0x00, 0x00};
        for (char c : serial) r.data.push_back(static_cast<uint8_t>(c));
        putBe16(&r.data[2], static_cast<uint32_t>(serial.size()));
    } else if (cdb[2] == 0x83) {
        // One T10 vendor identification designator.
        std::vector<uint8_t> id(24, 0);
        putText(id.data(), s_.vendor, 8);
        putText(id.data() + 8, s_.product, 16);
        for (char c : serial) id.push_back(static_cast<uint8_t>(c));
        // The page header is followed by the designator: ASCII code set, T10 vendor type, a
        // reserved byte and the identifier's length. With an eight-character serial the identifier
        // has 24 + 8 = 32 bytes and the page length is 36.
        r.data = {static_cast<uint8_t>(s_.deviceType & 0x1F), 0x83, 0x00, 0x00, 0x02, 0x01, 0x00,
                  static_cast<uint8_t>(id.size())};
        r.data.insert(r.data.end(), id.begin(), id.end());
        putBe16(&r.data[2], static_cast<uint32_t>(r.data.size() - 4));
    } else {
        return check(kInvalidCdbField);
    }
    // Cut last, so the length fields still tell the full size and a caller with a short buffer can
    // ask again.
    if (r.data.size() > alloc) r.data.resize(alloc);
    return r;
}

Reply Disk::requestSense() {
    Reply r;
    // The answer is made from the drive's state now, not from the last command that failed. It
    // does not count down notReadyLeft, so polling with this command alone never makes the drive
    // ready.
    SenseCode now{0, 0, 0};
    if (s_.neverStarts) now = kNotReportable;
    else if (b_.notReadyLeft > 0) now = kBecomingReady;
    else if (b_.stopped) now = kNeedsStart;
    r.data = fixedSense(now);
    return r;
}

// Builds one mode page for a page control value: 0 current, 1 changeable, 2 default, 3 saved. For
// the changeable values the bytes after the header form a mask in which a 1 bit may be changed; it
// is all zero except in the caching page. An unknown code gives an empty vector, which
// modeSelect() takes as a refusal.
std::vector<uint8_t> Disk::page(uint8_t code, int pc) const {
    const bool changeable = pc == 1;
    std::vector<uint8_t> p;
    if (code == kPageFormat) {
        p.assign(24, 0);
        p[0] = kPageFormat | kPsBit;
        p[1] = 0x16;
        if (!changeable) {
            putBe16(&p[2], s_.heads);                   // tracks per zone
            putBe16(&p[10], s_.sectorsPerTrack);
            putBe16(&p[12], std::min<uint32_t>(s_.blockSize, 0xFFFF));
            putBe16(&p[14], 1);                         // interleave
            p[20] = 0x40;                             // hard sectored
        }
    } else if (code == kPageGeometry) {
        p.assign(24, 0);
        p[0] = kPageGeometry | kPsBit;
        p[1] = 0x16;
        if (!changeable) {
            putBe24(&p[2], cylinders());
            p[5] = s_.heads;
            putBe24(&p[6], cylinders());                // write precompensation
            putBe24(&p[9], cylinders());                // reduced write current
            putBe24(&p[14], cylinders());               // landing zone
            putBe16(&p[20], 7200);
        }
    } else if (code == kPageCaching) {
        p.assign(20, 0);
        p[0] = kPageCaching | kPsBit;
        p[1] = 0x12;
        // The one byte that differs between the current, default and saved values. The default
        // 0x04 is the write cache enable bit.
        p[2] = pc == 1 ? s_.cacheChangeable : pc == 3 ? s_.cacheSaved : pc == 2 ? 0x04 : s_.cacheCurrent;
        if (!changeable) {
            putBe16(&p[4], 0xFFFF);                     // disable prefetch transfer length
            putBe16(&p[8], 0xFFFF);                     // maximum prefetch
            putBe16(&p[10], 0xFFFF);                    // maximum prefetch ceiling
            p[13] = 16;                               // cache segments
        }
    }
    return p;
}

Reply Disk::modeSense(const uint8_t* cdb) {
    // With this bit set the caller wants no block descriptor, and the pages follow the four-byte
    // header directly.
    const bool dbd = cdb[1] & 0x08;
    const int pc = cdb[2] >> 6;
    const uint8_t code = cdb[2] & 0x3F;
    // A subpage code; none is supported.
    if (cdb[3] != 0) return check(kInvalidCdbField);
    std::vector<uint8_t> pages;
    if (code == kPageAll) {
        for (uint8_t c : {kPageFormat, kPageGeometry, kPageCaching}) {
            auto p = page(c, pc);
            pages.insert(pages.end(), p.begin(), p.end());
        }
    } else if (code == kPageFormat || code == kPageGeometry || code == kPageCaching) {
        pages = page(code, pc);
    } else {
        return check(kInvalidCdbField);
    }
    Reply r;
    r.data.assign(4, 0);
    if (!dbd) {
        r.data[3] = 8;
        uint8_t bd[8] = {};
        // The descriptor's block count has 32 bits, so a larger drive shows the highest value.
        putBe32(bd, static_cast<uint32_t>(std::min<uint64_t>(s_.blocks, 0xFFFFFFFF)));
        putBe24(bd + 5, s_.blockSize);
        r.data.insert(r.data.end(), bd, bd + 8);
    }
    r.data.insert(r.data.end(), pages.begin(), pages.end());
    // The mode data length leaves out its own byte and is set before the reply is cut. All pages
    // with the descriptor make 4 + 8 + 24 + 24 + 20 = 80 bytes, so it reads 79.
    r.data[0] = static_cast<uint8_t>(std::min<size_t>(r.data.size() - 1, 0xFF));
    if (r.data.size() > cdb[4]) r.data.resize(cdb[4]);
    return r;
}

// Takes a parameter list wholly or not at all: the new cache byte is held aside until every page
// has passed, so a refused list changes no setting.
Reply Disk::modeSelect(const uint8_t* cdb, const uint8_t* out, uint32_t outLength, uint32_t& consumed) {
    const uint32_t length = cdb[4];
    const bool save = cdb[1] & 0x01;
    // An empty list is valid and changes nothing.
    if (length == 0) return {};
    if (outLength < length) return check(kListLengthError);
    // Set before the checks: a list that is refused was still transferred, and it is also kept in
    // selects.
    consumed = length;
    std::vector<uint8_t> list(out, out + length);
    b_.selects.push_back(list);
    if (length < 4) return check(kListLengthError);
    if (list[0] != 0) return check(kInvalidListField);   // mode data length is reserved here
    const uint32_t bdl = list[3];
    if (bdl != 0 && bdl != 8) return check(kInvalidListField);
    if (4 + bdl > length) return check(kListLengthError);
    if (bdl == 8) {
        // The block length lies in the last three bytes of the descriptor, at 4 + 5 = 9 in the
        // list. Zero leaves the size alone; a different size is refused, as the drive cannot be
        // reformatted this way.
        uint32_t blockLength = getBe24(&list[9]);
        if (blockLength != 0 && blockLength != s_.blockSize) return check(kInvalidListField);
    }
    uint8_t newCache = s_.cacheCurrent;
    // Each round moves on by at least the two header bytes, so the loop ends even with pages of
    // length 0.
    for (uint32_t off = 4 + bdl; off < length;) {
        if (off + 2 > length) return check(kListLengthError);
        const uint8_t code = list[off] & 0x3F;
        const uint32_t plen = list[off + 1];
        // The bit is reserved in this direction, so a caller that sends back a page it has read
        // must clear it first.
        if (list[off] & kPsBit) return check(kInvalidListField);
        if (off + 2 + plen > length) return check(kListLengthError);
        auto current = page(code, 0);
        // The page must be known and have exactly the length that MODE SENSE reports for it.
        if (current.empty() || current.size() != plen + 2) return check(kInvalidListField);
        auto mask = page(code, 1);
        for (uint32_t i = 2; i < current.size(); ++i) {
            // A bit may differ from the current value only where the mask has a 1. With 04
            // current, 00 sent and mask 04, the difference 04 passes; with mask 00 the whole list
            // is refused.
            uint8_t diff = static_cast<uint8_t>(list[off + i] ^ current[i]);
            if (diff & ~mask[i]) return check(kInvalidListField);
        }
        if (code == kPageCaching) newCache = list[off + 2];
        off += 2 + plen;
    }
    s_.cacheCurrent = newCache;
    // Without the save bit, page control 3 goes on showing the old saved value.
    if (save) s_.cacheSaved = newCache;
    return {};
}

Reply Disk::readCapacity() {
    Reply r;
    r.data.assign(8, 0);
    // The reply holds the address of the last block, not the count: 131072 blocks give 131071. If
    // that does not fit 32 bits the field reads FFFFFFFF, which tells the caller to use READ
    // CAPACITY(16).
    uint64_t last = s_.blocks ? s_.blocks - 1 : 0;
    putBe32(&r.data[0], static_cast<uint32_t>(std::min<uint64_t>(last, 0xFFFFFFFF)));
    putBe32(&r.data[4], s_.blockSize);
    return r;
}

Reply Disk::readCapacity16(const uint8_t* cdb) {
    Reply r;
    r.data.assign(32, 0);
    uint64_t last = s_.blocks ? s_.blocks - 1 : 0;
    putBe64(&r.data[0], last);
    putBe32(&r.data[8], s_.blockSize);
    // The allocation length (bytes 10-13) bounds the reply.
    uint32_t asked = getBe32(cdb + 10);
    if (asked < r.data.size()) r.data.resize(asked);
    return r;
}

// A command with a power condition succeeds and leaves the stopped flag as it is. Otherwise the
// start bit sets the state, except that a drive that never starts fails the start and stays as it
// was. Stopping such a drive still works.
Reply Disk::startStop(const uint8_t* cdb) {
    const bool start = cdb[4] & 0x01;
    const uint8_t powerCondition = cdb[4] >> 4;
    if (powerCondition == 0) {
        if (start && s_.neverStarts) return check(kInternalFailure);
        b_.stopped = !start;
    }
    return {};
}

Reply Disk::readWrite(const uint8_t* cdb, const uint8_t* out, uint32_t outLength, uint32_t& consumed) {
    // The address has 32 bits and the count 16, so their sum cannot overflow the 64-bit type. A
    // count of 0 moves nothing and is no error.
    const uint64_t lba = getBe32(cdb + 2);
    const uint32_t count = getBe16(cdb + 7);
    if (lba + count > s_.blocks) return check(kLbaOutOfRange);
    const uint64_t bytes = static_cast<uint64_t>(count) * s_.blockSize;
    // The image is opened anew for each command, for reading only when the command is a read.
    int fd = ::open(b_.hostImage.c_str(), cdb[0] == 0x28 ? O_RDONLY : O_RDWR);
    if (fd < 0) return check(kMediumError);
    Reply r;
    const auto offset = static_cast<off_t>(lba * s_.blockSize);
    if (cdb[0] == 0x28) {
        // The buffer starts as zeros, so what lies past the end of the image file reads as zeros.
        r.data.assign(bytes, 0);
        if (::pread(fd, r.data.data(), bytes, offset) < 0) r = check(kMediumError);
    } else {
        if (outLength < bytes) {
            ::close(fd);
            return check(kListLengthError);
        }
        // The data counts as taken once it is known to be complete, even when the write to the
        // image then fails.
        consumed = static_cast<uint32_t>(bytes);
        if (::pwrite(fd, out, bytes, offset) != static_cast<ssize_t>(bytes)) r = check(kMediumError);
    }
    ::close(fd);
    return r;
}

}  // namespace

// The opcode goes in the high byte and the page in the low one, with FF for no page: MODE SENSE of
// page 08 is 1A08, TEST UNIT READY is 00FF. Canned replies must be stored under this key for run()
// to find them.
int replyKey(uint8_t opcode, int page) { return opcode << 8 | (page < 0 ? 0xFF : (page & 0xFF)); }

int Bay::count(uint8_t opcode) const {
    // Counts commands sent to a drive that was present, including those answered by a fault or a
    // canned reply.
    return static_cast<int>(std::count_if(commands.begin(), commands.end(),
                                          [&](const std::vector<uint8_t>& c) { return !c.empty() && c[0] == opcode; }));
}

// The text is a bay number from 0 to 7, optionally followed by a colon and settings parted by
// commas. "3:size=2G,lbs=4096" is bay 3 with 2147483648 / 4096 = 524288 blocks. Settings are
// stored as they are read, so out may be partly filled when this returns false.
bool parseBaySpec(const std::string& text, BaySettings& out, std::string& err) {
    size_t colon = text.find(':');
    std::string number = text.substr(0, colon);
    uint64_t n = 0;
    if (!parseNumber(number, n) || n > 7) return err = "bad bay number in '" + text + "'", false;
    out.bay = static_cast<int>(n);
    if (colon == std::string::npos) return true;
    uint64_t sizeBytes = 0;
    bool haveSize = false;
    for (const std::string& item : split(text.substr(colon + 1), ',')) {
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        // A setting without "=" gets an empty value, as the plain words such as nostart and
        // nodrive do.
        std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        uint64_t v = 0;
        // Reads the value into v and refuses one above max, so the narrowing casts below lose
        // nothing.
        auto num = [&](uint64_t max) {
            if (!parseNumber(value, v) || v > max) {
                err = "bad value '" + value + "' for " + key;
                return false;
            }
            return true;
        };
        if (key == "image") out.image = value;
        else if (key == "node") out.node = value;
        else if (key == "sg") out.sgNode = value;
        else if (key == "vendor") out.vendor = value;
        else if (key == "model") out.product = value;
        else if (key == "rev") out.revision = value;
        else if (key == "serial") {
            // "serial=" with nothing after it has the same effect as noserial.
            out.hasSerial = !value.empty();
            out.serial = value;
        } else if (key == "noserial") out.hasSerial = false;
        else if (key == "size") {
            if (!num(UINT64_MAX)) return false;
            sizeBytes = v;
            haveSize = true;
        } else if (key == "blocks") {
            if (!num(UINT64_MAX)) return false;
            out.blocks = v;
            // The later of size and blocks wins: this drops an earlier size, while a size given
            // later replaces the blocks at the end.
            haveSize = false;
        } else if (key == "lbs") {
            if (!num(1u << 20) || v < 1) return false;
            out.blockSize = static_cast<uint32_t>(v);
        } else if (key == "type") {
            if (!num(0x1F)) return false;
            out.deviceType = static_cast<uint8_t>(v);
        } else if (key == "cyl") {
            if (!num(0xFFFFFF)) return false;
            out.cylinders = static_cast<uint32_t>(v);
        } else if (key == "heads") {
            if (!num(0xFF)) return false;
            out.heads = static_cast<uint8_t>(v);
        } else if (key == "spt") {
            if (!num(0xFFFF)) return false;
            out.sectorsPerTrack = static_cast<uint16_t>(v);
        } else if (key == "cache") {
            auto parts = split(value, '/');
            if (parts.size() != 3 || !parseHexByte(parts[0], out.cacheCurrent) ||
                !parseHexByte(parts[1], out.cacheChangeable) || !parseHexByte(parts[2], out.cacheSaved))
                return err = "bad value '" + value + "' for cache (CUR/CHG/SAVED in hex)", false;
        } else if (key == "notready") {
            if (!num(1000000)) return false;
            out.notReadyCommands = static_cast<int>(v);
        } else if (key == "nostart") out.neverStarts = true;
        else if (key == "stopped") out.stoppedAtPowerOn = true;
        else if (key == "nodrive") out.present = false;
        else if (key == "fail") {
            BayFault f;
            if (!parseFault(value, f, err)) return false;
            out.faults.push_back(f);
        } else {
            return err = "unknown bay setting '" + key + "'", false;
        }
    }
    // A size in bytes becomes blocks of the block size given anywhere.
    if (haveSize) out.blocks = sizeBytes / out.blockSize;
    return true;
}

// ------------------------------------------------------------ the bays

ScsiBays::ScsiBays(VirtualUnit& unit) : unit_(unit) {
    unit_.setSgResponder([this](int fd, const std::string& path, void* hdr) { return respond(fd, path, hdr); });
}

// The responder holds a pointer to this object, so it must be taken out of the unit before the
// object goes.
ScsiBays::~ScsiBays() { unit_.setSgResponder(nullptr); }

// Works on its own copy of the settings and adds the bay to bays_ as the last step. A failed call
// therefore leaves no bay behind, though directories, an image or a link made by then remain.
bool ScsiBays::add(const BaySettings& settings, std::string& err) {
    auto bay = std::make_unique<Bay>();
    bay->settings = settings;
    BaySettings& s = bay->settings;
    // Bay 0 gets /dev/sda, bay 1 /dev/sdb and so on. This comes before the check for duplicates,
    // so default names are compared as well.
    if (s.node.empty()) s.node = std::string("/dev/sd") + static_cast<char>('a' + s.bay);
    if (s.hasSerial && s.serial.empty()) s.serial = "VBAY000" + std::to_string(s.bay);
    if (s.blockSize == 0) return err = "block size 0", false;
    for (auto& other : bays_)
        if (other->settings.bay == s.bay || other->settings.node == s.node)
            return err = "bay " + std::to_string(s.bay) + " or node " + s.node + " given twice", false;

    std::string nodePath = unit_.resolve(s.node.c_str());
    std::string dir = nodePath.substr(0, nodePath.rfind('/'));
    if (!makeDirs(dir)) return err = "cannot make " + dir + ": " + std::strerror(errno), false;
    // Without an image the drive's data lives in a file at the node's own host path.
    bay->hostImage = s.image.empty() ? nodePath : s.image;
    // The links below point at this path, and a relative target would be looked up from the link's
    // directory, so it is made absolute.
    if (!s.image.empty() && s.image[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) bay->hostImage = std::string(cwd) + "/" + s.image;
    }

    if (s.present) {
        struct ::stat st {};
        bool exists = ::stat(bay->hostImage.c_str(), &st) == 0;
        if (exists && S_ISBLK(st.st_mode)) {
            // A block device is the drive as it is: its size is its own,
            // and it is never resized.
            uint64_t deviceBytes = 0;
            int fd = ::open(bay->hostImage.c_str(), O_RDONLY);
            bool sized = fd >= 0 && ::ioctl(fd, BLKGETSIZE64, &deviceBytes) == 0;
            if (fd >= 0) ::close(fd);
            if (!sized) return err = "cannot size " + bay->hostImage + ": " + std::strerror(errno), false;
            const uint64_t deviceBlocks = deviceBytes / s.blockSize;
            // The settings may use fewer blocks than the device has, but not more.
            if (s.blocks == 0) s.blocks = deviceBlocks;
            if (s.blocks == 0 || s.blocks > deviceBlocks)
                return err = bay->hostImage + " holds " + std::to_string(deviceBlocks) + " blocks of " +
                             std::to_string(s.blockSize) + " bytes, not " + std::to_string(s.blocks),
                       false;
            // stat gives no usable size for a block device. With this one in place, grow stays
            // false below and the device is not truncated.
            st.st_size = static_cast<off_t>(s.blocks * s.blockSize);
        }
        // A part of a block at the end is left out: 1000000 bytes hold 1953 blocks of 512.
        if (exists && s.blocks == 0) s.blocks = static_cast<uint64_t>(st.st_size) / s.blockSize;
        // A new image without a given size gets 64 MiB, which is 131072 blocks of 512 bytes.
        if (s.blocks == 0 && !exists) s.blocks = (64ull << 20) / s.blockSize;
        // A drive has at least one block: an image too small for one would
        // be answered as a drive of one block, and writes to that block
        // would grow the image past what the bay was given.
        if (s.blocks == 0)
            return err = bay->hostImage + " holds no whole block of " + std::to_string(s.blockSize) + " bytes", false;
        uint64_t bytes = s.blocks * s.blockSize;
        int fd = ::open(bay->hostImage.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0) return err = "cannot open " + bay->hostImage + ": " + std::strerror(errno), false;
        // An image is made longer when needed but never shorter. In a longer one, the blocks past
        // the given count are refused as out of range.
        bool grow = !exists || static_cast<uint64_t>(st.st_size) < bytes;
        int rc = grow ? ::ftruncate(fd, static_cast<off_t>(bytes)) : 0;
        ::close(fd);
        if (rc != 0) return err = "cannot size " + bay->hostImage + ": " + std::strerror(errno), false;
        for (const std::string& node : {s.node, s.sgNode}) {
            // When the node is itself the image file it must be skipped, or the unlink below would
            // remove the drive's data.
            if (node.empty() || (s.image.empty() && node == s.node)) continue;
            std::string link = unit_.resolve(node.c_str());
            makeDirs(link.substr(0, link.rfind('/')));
            ::unlink(link.c_str());
            if (::symlink(bay->hostImage.c_str(), link.c_str()) != 0)
                return err = "cannot link " + link + ": " + std::strerror(errno), false;
        }
    }
    bay->stopped = s.stoppedAtPowerOn;
    bay->notReadyLeft = s.notReadyCommands;
    // The vector holds pointers, so a Bay stays at its address when more bays are added, and
    // pointers handed out by bay() and bayAt() stay valid.
    bays_.push_back(std::move(bay));
    return true;
}

Bay* ScsiBays::bay(int number) {
    for (auto& b : bays_)
        if (b->settings.bay == number) return b.get();
    return nullptr;
}

// The block node and the generic node lead to the same Bay, so commands sent through either share
// its state. A bay without a generic node is not found by an empty path.
Bay* ScsiBays::bayAt(const std::string& unitPath) {
    for (auto& b : bays_)
        if (b->settings.node == unitPath || (!b->settings.sgNode.empty() && b->settings.sgNode == unitPath))
            return b.get();
    return nullptr;
}

// SG_IO as the kernel carries it out: a header it refuses fails the call;
// otherwise the call succeeds and the header tells how the command ended.
int ScsiBays::respond(int, const std::string& unitPath, void* hdrPtr) {
    Bay* b = bayAt(unitPath);
    if (!b) {
        // The error that the kernel gives for an ioctl a file does not support.
        errno = ENOTTY;
        return -1;
    }
    auto* h = static_cast<sg_io_hdr_t*>(hdrPtr);
    // Command blocks shorter than 6 or longer than 16 bytes are refused before any are copied.
    if (h->interface_id != 'S' || h->cmd_len < 6 || h->cmd_len > 16) {
        errno = EINVAL;
        return -1;
    }
    if (!h->cmdp || (h->dxfer_len > 0 && !h->dxferp && h->dxfer_direction != SG_DXFER_NONE)) {
        errno = EFAULT;
        return -1;
    }
    unit_.advanceUs(kCommandUs);
    std::vector<uint8_t> cdb(static_cast<const uint8_t*>(h->cmdp), static_cast<const uint8_t*>(h->cmdp) + h->cmd_len);

    h->status = h->masked_status = h->msg_status = 0;
    h->host_status = h->driver_status = 0;
    h->sb_len_wr = 0;
    // Nothing has moved yet, so the residue is the whole length; it is lowered below when data is
    // transferred.
    h->resid = static_cast<int>(h->dxfer_len);
    h->duration = 1;
    h->info = 0;
    if (!b->settings.present) {
        // The drive is gone: the adapter finds nobody at the address.
        h->host_status = kDidNoConnect;
        h->info = SG_INFO_CHECK;
        return 0;
    }
    // Recorded before the command runs, so commands that fail are in the list too.
    b->commands.push_back(cdb);

    const bool toDevice = h->dxfer_direction == SG_DXFER_TO_DEV;
    const bool fromDevice = h->dxfer_direction == SG_DXFER_FROM_DEV || h->dxfer_direction == SG_DXFER_TO_FROM_DEV;
    const uint8_t* out = toDevice ? static_cast<const uint8_t*>(h->dxferp) : nullptr;
    uint32_t consumed = 0;
    Disk disk(*b);
    // Unless the direction is to the device, the command gets no data, and a write of one or more
    // blocks then ends with the parameter list length sense.
    Reply r = disk.run(cdb.data(), out, toDevice ? h->dxfer_len : 0, consumed);

    if (fromDevice && !r.data.empty()) {
        // The smaller of reply and buffer is copied and the rest reported as residue: a 36-byte
        // INQUIRY reply in a 252-byte buffer leaves 216.
        size_t n = std::min<size_t>(r.data.size(), h->dxfer_len);
        std::memcpy(h->dxferp, r.data.data(), n);
        h->resid = static_cast<int>(h->dxfer_len - n);
    } else if (toDevice) {
        h->resid = static_cast<int>(h->dxfer_len - std::min(consumed, h->dxfer_len));
    }
    h->status = r.status;
    // The older form of the status, shifted right by one: check condition 02 becomes 01.
    h->masked_status = static_cast<unsigned char>((r.status >> 1) & 0x7F);
    if (r.status == kCheckCondition) {
        auto sense = fixedSense(r.sense);
        // Sense is cut to the caller's buffer, and sb_len_wr tells how much was written; without a
        // buffer it is 0 and the status alone shows the failure.
        size_t n = h->sbp ? std::min<size_t>(sense.size(), h->mx_sb_len) : 0;
        if (n) std::memcpy(h->sbp, sense.data(), n);
        h->sb_len_wr = static_cast<unsigned char>(n);
        h->driver_status = kDriverSense;
        h->info = SG_INFO_CHECK;
    }
    return 0;
}

}  // namespace quendral::virt
