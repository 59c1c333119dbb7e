// Drive replies from the fuzzer's bytes: every SG_IO call of the bring-up
// takes the next reply (a flags byte, a length byte, the data), so that the
// INQUIRY, vital product data, READ CAPACITY and mode-page parsers and the
// caching page see malformed and short data; the sense decoders get the
// bytes directly.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <scsi/sg.h>
#include <sys/mman.h>

#include "discovery/devnodes.h"
#include "drive/scsi.h"
#include "drive/slots.h"
#include "platform/platform.h"
#include "base/debug.h"
#include "entry/entry.h"
#include "base/records.h"

namespace {

using namespace quendral;

const uint8_t* input;
size_t inputLeft;

// A machine whose one disk answers with the fuzzer's bytes.
class ReplyBackend final : public plat::Backend {
public:
    std::string resolve(const char* path) override { return path ? path : ""; }
    int iopl(int) override { return 0; }
    uint8_t inb(uint16_t) override { return 0xFF; }
    void outb(uint16_t, uint8_t) override {}
    int sgIo(int, void* hdrPtr) override {
        auto* h = static_cast<sg_io_hdr_t*>(hdrPtr);
        h->status = h->masked_status = 0;
        h->host_status = h->driver_status = 0;
        h->sb_len_wr = 0;
        h->info = 0;
        h->resid = 0;
        if (inputLeft < 2) {
            h->status = 2;
            h->info = SG_INFO_CHECK;
            return 0;
        }
        uint8_t flags = input[0];
        size_t n = input[1];
        input += 2;
        inputLeft -= 2;
        if (n > inputLeft) n = inputLeft;
        if (h->dxfer_direction == SG_DXFER_FROM_DEV) {
            size_t copy = n < h->dxfer_len ? n : h->dxfer_len;
            std::memcpy(h->dxferp, input, copy);
            // Bit 1: a driver that reports no residual count.
            h->resid = (flags & 2) ? 0 : static_cast<int>(h->dxfer_len - copy);
        }
        if (flags & 1) {
            size_t s = n < h->mx_sb_len ? n : h->mx_sb_len;
            std::memcpy(h->sbp, input, s);
            h->sb_len_wr = static_cast<unsigned char>(s);
            h->status = 2;
            h->masked_status = 1;
            h->info = SG_INFO_CHECK;
        }
        if (flags & 4) h->masked_status = flags >> 4;   // odd status without the check flag
        input += n;
        inputLeft -= n;
        return 0;
    }
    int system(const char*) override { return -1; }
    FILE* popen(const char*, const char*) override { return nullptr; }
    int pclose(FILE*) override { return -1; }
    int run(const char* const*) override { return -1; }
    int64_t time() override { return now_ += 1; }
    void sleep(unsigned) override {}
    void usleep(uint64_t) override {}
    void sync() override {}
    int reboot() override { return -1; }

private:
    int64_t now_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ReplyBackend backend;
    static uint8_t* low = [] {
        void* p = ::mmap(nullptr, kScsiBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                         -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }();
    // The capacity line is printed whatever the debug switch says.
    static bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    if (!low || !quiet) return 0;
    plat::setBackend(&backend);
    scsiBuffer = low;
    // Every debug line is formatted (its arguments read) but printed nowhere.
    debugMask = ~0u;
    logToFile = 1;
    logFile = nullptr;
    numTargets = 1;
    numDrives = 2;
    headOverride = 0;
    turDelaySeconds = 30;
    vnode[0].fd = 100;   // a node the backend answers on
    driveSlot[0] = {0, 0};

    input = data;
    inputLeft = size;
    DriveInfo drive{};
    drive.number = 0;
    initOneDrive(&drive);
    modelNumMatch(&drive);
    serialNumMatch(&drive);
    waitDriveReady(0, 2);

    uint8_t sense[256] = {};
    std::memcpy(sense, data, size < sizeof sense ? size : sizeof sense);
    decodeSense(sense, static_cast<int32_t>(size < 255 ? size : 255));
    scsiPrintSenseData(sense);
    modePageOffset(sense, static_cast<uint32_t>(size), 3);

    vnode[0].fd = -1;
    plat::setBackend(nullptr);
    return 0;
}
