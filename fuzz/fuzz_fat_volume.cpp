// A small FAT16 or FAT32 master volume whose boot-sector counts, FAT and
// directories come from the input is measured and copied by one of the
// three copies onto one target. Whatever the volume holds, the copy ends
// with a code, the master is not written, and nothing is written on the
// target outside its partition.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "clone/estimate.h"
#include "stream/progress.h"
#include "discovery/devnodes.h"
#include "drive/slots.h"
#include "fat/fat.h"
#include "ondisk/byte_order.h"
#include "partition/partition.h"
#include "platform/platform.h"
#include "entry/entry.h"
#include "base/helpers.h"
#include "base/records.h"
#include "support/tool_support.h"

using namespace quendral;

namespace {

constexpr uint64_t kStart = 63;
constexpr uint64_t kSlack = 64;   // sectors after the target partition that must stay untouched

tool::ImageUnit* unit() {
    static tool::ImageUnit* u = [] {
        auto* made = new tool::ImageUnit;
        std::string err;
        if (!made->start("/tmp", "qd-fuzz-fat", &err)) std::abort();
        // The work directory goes when the fuzzer ends.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(unit()->dir(), ec);
        });
        tool::allocTransferBuffers();
        return made;
    }();
    return u;
}

// What the input's first byte picks.
struct Volume {
    bool fat32;
    int copy;          // 0 cluster-keeping, 1 defragmenting, 2 conversion, 3 estimate only
    uint64_t mSize;    // the master partition, in sectors
    uint64_t tSize;    // the target partition: smaller or larger
    uint8_t type() const { return fat32 ? 0x0B : 0x06; }
};

Volume volumeOf(uint8_t mode) {
    Volume v;
    v.fat32 = mode & 1;
    v.copy = (mode >> 1) % 4;
    v.mSize = v.fat32 ? 0x11000 : 0x9000;
    v.tSize = (mode & 0x10) ? v.mSize - 20000 : v.mSize * 2 + 16065;
    return v;
}

void writeAt(int fd, uint64_t lba, const void* data, size_t bytes) {
    if (pwrite(fd, data, bytes, static_cast<off_t>(lba * 512)) != static_cast<ssize_t>(bytes)) std::abort();
}

// A boot sector with counts from the input; its reserved sectors and FAT
// size.
void makeBootSector(const Volume& v, const uint8_t* data, uint8_t* boot, uint16_t* reserved, uint32_t* fatSize) {
    boot[0] = 0xEB, boot[1] = 0x3C, boot[2] = 0x90;
    putLe16(boot + 11, 512);
    boot[13] = data[1];
    *reserved = v.fat32 ? static_cast<uint16_t>(32 + (data[2] & 7)) : static_cast<uint16_t>(1 + (data[2] & 1));
    putLe16(boot + 14, *reserved);
    boot[16] = (data[2] & 0x80) ? 1 : 2;
    putLe16(boot + 17, v.fat32 ? 0 : static_cast<uint16_t>(data[3] * 16));
    boot[21] = 0xF8;
    *fatSize = getLe16(data + 4);
    putLe32(boot + 28, kStart);
    putLe32(boot + 32, static_cast<uint32_t>((data[6] & 1) ? v.mSize + 1000 : v.mSize));
    if (v.fat32) {
        putLe32(boot + 36, *fatSize);
        putLe32(boot + 44, 2 + (data[7] & 3));
        std::memcpy(boot + 71, "FUZZ       ", 11);
    } else {
        putLe16(boot + 22, static_cast<uint16_t>(*fatSize));
        std::memcpy(boot + 43, "FUZZ       ", 11);
    }
    boot[510] = 0x55, boot[511] = 0xAA;
}

// The master: the boot sector, then the rest of the input laid over the FAT
// and over the directory area.
void makeMaster(int mfd, const Volume& v, const uint8_t* data, size_t size) {
    uint8_t boot[512] = {};
    uint16_t reserved;
    uint32_t fatSize;
    makeBootSector(v, data, boot, &reserved, &fatSize);
    writeAt(mfd, kStart, boot, 512);
    const uint8_t* rest = data + 8;
    size_t n = size - 8, half = n / 2;
    uint64_t fat1 = kStart + reserved;
    if (half) {
        writeAt(mfd, fat1, rest, half);
        if (fatSize) writeAt(mfd, fat1 + fatSize, rest, half);
    }
    uint64_t dirArea = fat1 + 2ull * fatSize;
    if (n - half && (dirArea + (n - half) / 512 + 1) < kStart + v.mSize) writeAt(mfd, dirArea, rest + half, n - half);
}

// The drives and their records: one partition each at sector 63.
void setUpDrives(const Volume& v, int tfd) {
    tool::startDrives(1);
    vnode[0].fd = plat::open("/dev/sda", O_RDONLY);
    vnode[1].fd = tfd;
    driveSlot[0] = {0, 0};
    driveSlot[1] = {0, 1};
    initDriveInfo(&master);
    master.number = 0;
    master.s = 63, master.h = 255;
    master.totalSectors = kStart + v.mSize;
    master.partitionIndex = 4;
    master.allPartitions[0] = {0x80, 1, 1, v.type(), 254, 0, kStart, v.mSize};
    PartitionProp& p = master.prop[0];
    p.selected = 1;
    p.copyKind = v.copy == 1 ? (v.fat32 ? kCopyFat32Defrag : kCopyFat16Defrag)
                             : v.copy == 2 && !v.fat32 ? kCopyFat16To32 : (v.fat32 ? kCopyFat32 : kCopyFat16);
    initTargetArray(&tgtDriveArray);
    DriveInfo* t = &tgtDriveArray.tgtDrives[0];
    t->number = 1;
    t->s = 63, t->h = 255;
    t->totalSectors = kStart + v.tSize + kSlack;
    t->partitionIndex = 4;
    t->allPartitions[0] = {0x80, 1, 1, v.type(), 254, 0, kStart, v.tSize};
    tgtDriveArray.tgtMask = 1;
    tgtDriveArray.maxTgts = 1;
    resetProgress();
}

// The load measured and the volume copied by the copy the input picked.
int32_t copyVolume(const Volume& v) {
    uint64_t total = 0;
    int32_t rc = estimateLoad(&master, 0, &total);
    if (rc != 0 || v.copy == 3) return rc;
    const uint32_t kind = v.fat32 ? kCopyFat32 : kCopyFat16;
    if (master.prop[0].copyKind == kCopyFat16To32) return cloneFat16To32(&master, &tgtDriveArray, 0, 0);
    if (v.copy == 1) return cloneCleverFile(&master, &tgtDriveArray, 0, 0, kind);
    return partFAT(&master, &tgtDriveArray, 0, 0, kind);
}

// Nothing outside the target partition: the sectors before it and the
// slack after it are still zeros, and the image did not grow.
void checkOutsideUntouched(int tfd, const Volume& v) {
    struct stat st{};
    fstat(tfd, &st);
    if (static_cast<uint64_t>(st.st_size) != (kStart + v.tSize + kSlack) * 512) std::abort();
    std::vector<uint8_t> buf(kSlack * 512);
    if (pread(tfd, buf.data(), kStart * 512, 0) != static_cast<ssize_t>(kStart * 512)) std::abort();
    for (size_t i = 0; i < kStart * 512; ++i)
        if (buf[i]) std::abort();
    if (pread(tfd, buf.data(), kSlack * 512, static_cast<off_t>((kStart + v.tSize) * 512)) !=
        static_cast<ssize_t>(kSlack * 512))
        std::abort();
    for (uint8_t b : buf)
        if (b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    tool::ImageUnit* u = unit();
    const Volume v = volumeOf(data[0]);
    int mfd = ::open(u->hostNode(0).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    int tfd = ::open(u->hostNode(1).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (mfd < 0 || tfd < 0) std::abort();
    if (ftruncate(mfd, static_cast<off_t>((kStart + v.mSize) * 512)) ||
        ftruncate(tfd, static_cast<off_t>((kStart + v.tSize + kSlack) * 512)))
        std::abort();
    makeMaster(mfd, v, data, size);
    ::close(mfd);

    setUpDrives(v, tfd);
    dropResult(copyVolume(v), "whatever the volume holds, the copy only has to end; the target is judged below");
    checkOutsideUntouched(tfd, v);
    plat::close(vnode[0].fd);
    vnode[0].fd = -1;
    ::close(tfd);
    vnode[1].fd = -1;
    return 0;
}
