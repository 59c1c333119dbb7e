// The virtual unit's SCSI bays: each bay a disk image behind a /dev node
// under the unit root, answering SG_IO on that node the way a disk behind
// the Linux SCSI layer does (status, sense data, residual counts), with
// faults that tests and the virtual-unit program can set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quendral::virt {

class VirtualUnit;

struct SenseCode {
    uint8_t key = 0x05;
    uint8_t asc = 0x24;
    uint8_t ascq = 0x00;
};

// A check condition on a chosen command: the opcode, the page (INQUIRY
// vital product data page or MODE SENSE page; -1 any), the sense, and how
// many times (-1 always).
struct BayFault {
    int opcode = 0;
    int page = -1;
    SenseCode sense;
    int count = -1;
};

struct BaySettings {
    int bay = 0;                      // drive position 0..7
    std::string node;                 // unit path of the block node ("/dev/sda" for bay 0 when empty)
    std::string sgNode;               // unit path of the generic node, optional
    std::string image;                // host path of the image; empty: the node file itself
    uint64_t blocks = 0;              // logical blocks; 0: from the image's size, else 64 MiB
    uint32_t blockSize = 512;
    std::string vendor = "QUENDRAL";
    std::string product = "VIRTUAL DISK";
    std::string revision = "1.00";
    bool hasSerial = true;
    std::string serial;               // empty with hasSerial: "VBAY000<bay>"
    uint8_t deviceType = 0;           // INQUIRY peripheral device type
    uint32_t cylinders = 0;           // 0: blocks / (heads * sectorsPerTrack)
    uint8_t heads = 16;
    uint16_t sectorsPerTrack = 63;
    // Caching page flags byte (RCD bit 0, WCE bit 2, DISC bit 4).
    uint8_t cacheCurrent = 0x04;
    uint8_t cacheChangeable = 0x04;
    uint8_t cacheSaved = 0x04;
    int notReadyCommands = 0;         // commands answered "becoming ready" first
    bool neverStarts = false;         // never becomes ready, START fails
    bool stoppedAtPowerOn = false;    // waits for START
    bool present = true;              // false: a bay with no drive
    std::vector<BayFault> faults;
    // Data returned instead of the disk's own, GOOD status, by replyKey.
    std::map<int, std::vector<uint8_t>> replies;
};

// Key of a reply: opcode and page (-1 for none / standard INQUIRY).
int replyKey(uint8_t opcode, int page);

// "N:key=value,key=value,...": see the virtual-unit program's usage.
bool parseBaySpec(const std::string& text, BaySettings& out, std::string& err);

struct Bay {
    BaySettings settings;
    std::string hostImage;            // the image file on the host
    bool stopped = false;
    int notReadyLeft = 0;
    std::vector<std::vector<uint8_t>> commands;   // every CDB received
    std::vector<std::vector<uint8_t>> selects;    // every MODE SELECT parameter list
    int count(uint8_t opcode) const;
};

class ScsiBays {
public:
    // Installs itself as the unit's SG_IO responder.
    explicit ScsiBays(VirtualUnit& unit);
    ~ScsiBays();

    // Adds a bay and makes its node under the unit root (none for a bay
    // with no drive). False with a message when it cannot.
    bool add(const BaySettings& settings, std::string& err);
    Bay* bay(int number);
    Bay* bayAt(const std::string& unitPath);

    int respond(int fd, const std::string& unitPath, void* hdr);

private:
    VirtualUnit& unit_;
    std::vector<std::unique_ptr<Bay>> bays_;
};

}  // namespace quendral::virt
