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
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "clone/estimate.h"
#include "clone/progress.h"
#include "discovery/devnodes.h"
#include "drive/buffers.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "fat/fat.h"
#include "ondisk/byte_order.h"
#include "panel/cpld.h"
#include "partition/partition.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_unit.h"
#include "startup/entry.h"
#include "startup/records.h"

using namespace quendral;

namespace {

constexpr uint64_t kStart = 63;
constexpr uint64_t kSlack = 64;   // sectors after the target partition that must stay untouched

std::string rootDir;

virt::VirtualUnit* unit() {
    static virt::VirtualUnit* u = [] {
        char templ[] = "/tmp/qd-fuzz-fat-XXXXXX";
        if (!mkdtemp(templ)) std::abort();
        rootDir = templ;
        virt::Config c;
        c.unitDir = rootDir + "/unit";
        auto* made = new virt::VirtualUnit(c);
        made->endWhenIdle = false;
        made->endAtLimit = false;
        std::string err;
        if (!made->prepare(err)) std::abort();
        plat::setBackend(made);
        setCpldPorts(made->cpld().base());
        mkdir((c.unitDir + "/dev").c_str(), 0755);
        for (auto& b : transferBuffer) b = static_cast<uint8_t*>(std::aligned_alloc(512, kTransferBufferBytes));
        return made;
    }();
    return u;
}

void writeAt(int fd, uint64_t lba, const void* data, size_t bytes) {
    if (pwrite(fd, data, bytes, static_cast<off_t>(lba * 512)) != static_cast<ssize_t>(bytes)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    virt::VirtualUnit* u = unit();
    const uint8_t mode = data[0];
    const bool fat32 = mode & 1;
    const int copy = (mode >> 1) % 4;   // 0 cluster-keeping, 1 defragmenting, 2 conversion, 3 estimate only
    const uint64_t mSize = fat32 ? 0x11000 : 0x9000;
    const uint64_t tSize = (mode & 0x10) ? mSize - 20000 : mSize * 2 + 16065;

    // The master: a boot sector with counts from the input, then the input
    // laid over the FAT and over the directory area.
    std::string mPath = u->root() + "/dev/sda", tPath = u->root() + "/dev/sdb";
    int mfd = ::open(mPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    int tfd = ::open(tPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (mfd < 0 || tfd < 0) std::abort();
    if (ftruncate(mfd, static_cast<off_t>((kStart + mSize) * 512)) ||
        ftruncate(tfd, static_cast<off_t>((kStart + tSize + kSlack) * 512)))
        std::abort();
    uint8_t boot[512] = {};
    boot[0] = 0xEB, boot[1] = 0x3C, boot[2] = 0x90;
    putLe16(boot + 11, 512);
    boot[13] = data[1];
    uint16_t reserved = fat32 ? static_cast<uint16_t>(32 + (data[2] & 7)) : static_cast<uint16_t>(1 + (data[2] & 1));
    putLe16(boot + 14, reserved);
    boot[16] = (data[2] & 0x80) ? 1 : 2;
    putLe16(boot + 17, fat32 ? 0 : static_cast<uint16_t>(data[3] * 16));
    boot[21] = 0xF8;
    uint32_t fatSize = getLe16(data + 4);
    putLe32(boot + 28, kStart);
    putLe32(boot + 32, static_cast<uint32_t>((data[6] & 1) ? mSize + 1000 : mSize));
    if (fat32) {
        putLe32(boot + 36, fatSize);
        putLe32(boot + 44, 2 + (data[7] & 3));
        std::memcpy(boot + 71, "FUZZ       ", 11);
    } else {
        putLe16(boot + 22, static_cast<uint16_t>(fatSize));
        std::memcpy(boot + 43, "FUZZ       ", 11);
    }
    boot[510] = 0x55, boot[511] = 0xAA;
    writeAt(mfd, kStart, boot, 512);
    const uint8_t* rest = data + 8;
    size_t n = size - 8, half = n / 2;
    uint64_t fat1 = kStart + reserved;
    if (half) {
        writeAt(mfd, fat1, rest, half);
        if (fatSize) writeAt(mfd, fat1 + fatSize, rest, half);
    }
    uint64_t dirArea = fat1 + 2ull * fatSize;
    if (n - half && (dirArea + (n - half) / 512 + 1) < kStart + mSize) writeAt(mfd, dirArea, rest + half, n - half);
    ::close(mfd);
    uint8_t mbr[512] = {};
    mbr[510] = 0x55, mbr[511] = 0xAA;

    // The drives and their records.
    numTargets = 1;
    numDrives = 2;
    initSectorSizes();
    resetDevNodes();
    vnode[0].fd = plat::open("/dev/sda", O_RDONLY);
    vnode[1].fd = tfd;
    driveSlot[0] = {0, 0};
    driveSlot[1] = {0, 1};
    initDriveInfo(&master);
    master.number = 0;
    master.s = 63, master.h = 255;
    master.totalSectors = kStart + mSize;
    master.partitionIndex = 4;
    master.allPartitions[0] = {0x80, 1, 1, static_cast<uint8_t>(fat32 ? 0x0B : 0x06), 254, 0, kStart, mSize};
    PartitionProp& p = master.prop[0];
    p.selected = 1;
    p.copyKind = copy == 1 ? (fat32 ? kCopyFat32Defrag : kCopyFat16Defrag)
                           : copy == 2 && !fat32 ? kCopyFat16To32 : (fat32 ? kCopyFat32 : kCopyFat16);
    initTargetArray(&tgtDriveArray);
    DriveInfo* t = &tgtDriveArray.tgtDrives[0];
    t->number = 1;
    t->s = 63, t->h = 255;
    t->totalSectors = kStart + tSize + kSlack;
    t->partitionIndex = 4;
    t->allPartitions[0] = {0x80, 1, 1, static_cast<uint8_t>(fat32 ? 0x0B : 0x06), 254, 0, kStart, tSize};
    tgtDriveArray.tgtMask = 1;
    tgtDriveArray.maxTgts = 1;
    resetProgress();

    uint64_t total = 0;
    int32_t rc = estimateLoad(&master, 0, &total);
    if (rc == 0 && copy != 3) {
        uint32_t kind = fat32 ? kCopyFat32 : kCopyFat16;
        if (p.copyKind == kCopyFat16To32)
            rc = cloneFat16To32(&master, &tgtDriveArray, 0, 0);
        else if (copy == 1)
            rc = cloneCleverFile(&master, &tgtDriveArray, 0, 0, kind);
        else
            rc = partFAT(&master, &tgtDriveArray, 0, 0, kind);
    }
    (void)rc;

    // Nothing outside the target partition: the sectors before it and the
    // slack after it are still zeros, and the image did not grow.
    struct stat st{};
    fstat(tfd, &st);
    if (static_cast<uint64_t>(st.st_size) != (kStart + tSize + kSlack) * 512) std::abort();
    std::vector<uint8_t> buf(kSlack * 512);
    if (pread(tfd, buf.data(), kStart * 512, 0) != static_cast<ssize_t>(kStart * 512)) std::abort();
    for (size_t i = 0; i < kStart * 512; ++i)
        if (buf[i]) std::abort();
    if (pread(tfd, buf.data(), kSlack * 512, static_cast<off_t>((kStart + tSize) * 512)) !=
        static_cast<ssize_t>(kSlack * 512))
        std::abort();
    for (uint8_t b : buf)
        if (b) std::abort();
    (void)mbr;
    plat::close(vnode[0].fd);
    vnode[0].fd = -1;
    ::close(tfd);
    vnode[1].fd = -1;
    return 0;
}
