// Fixtures of the NTFS tests: a virtual unit whose drives are image files
// at the unit's /dev/sdX, NTFS volumes made by mkntfs and filled with
// ntfscp, and the ntfs-3g tools as judges.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "stream/progress.h"
#include "discovery/devnodes.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "ntfs/ntfs.h"
#include "panel/cpld.h"
#include "partition/partition.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_unit.h"
#include "base/debug.h"
#include "entry/entry.h"
#include "base/records.h"
#include "support/image_unit.h"
#include "test_support.h"

namespace quendral::ntest {

namespace fs = std::filesystem;
inline constexpr uint64_t kMiB = 1024 * 1024;

inline bool haveTool(const char* name) {
    return test::runCommand(std::string("command -v ") + name + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

inline std::string run(const std::string& cmd, int* status = nullptr) {
    return test::runCommand(cmd + " 2>&1", status);
}

inline std::vector<uint8_t> readFile(const std::string& path, uint64_t from = 0, uint64_t n = UINT64_MAX) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    uint64_t size = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    if (from > size) from = size;
    n = std::min(n, size - from);
    std::vector<uint8_t> out(n);
    in.seekg(static_cast<std::streamoff>(from));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    return out;
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& data, uint64_t at) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// An image of the given size filled with a byte that no volume holds in
// long runs, so that a structure the copy forgot to write shows.
inline void filledImage(const std::string& path, uint64_t bytes, uint8_t fill) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(kMiB, static_cast<char>(fill));
    for (uint64_t done = 0; done < bytes; done += chunk.size())
        out.write(chunk.data(), static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), bytes - done)));
}

inline void sparseImage(const std::string& path, uint64_t bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    fs::resize_file(path, bytes);
}

// A partition table sector with one entry.
inline void putMbrEntry(const std::string& disk, int slot, uint8_t type, uint64_t start, uint64_t size) {
    std::vector<uint8_t> mbr = readFile(disk, 0, 512);
    mbr.resize(512);
    uint8_t* e = mbr.data() + 446 + 16 * slot;
    std::memset(e, 0, 16);
    e[1] = 1;
    e[2] = 1;
    e[4] = type;
    e[5] = 0xFE;
    e[6] = 0xFF;
    e[7] = 0xFF;
    for (int i = 0; i < 4; ++i) {
        e[8 + i] = static_cast<uint8_t>(start >> (8 * i));
        e[12 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    writeFile(disk, mbr, 0);
}

// The drives of one test: a virtual unit, drive k's image at /dev/sdX.
class NtfsUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetProgramState();
        dir_ = test::makeTempDir("ntfs");
        virt::Config config;
        config.unitDir = dir_ + "/unit";
        config.edition = virt::Edition::Sas;
        unit_ = test::startVirtualUnit(config);
        ASSERT_NE(unit_, nullptr);
        fs::create_directories(unit_->root() + "/dev");
        test::useImageDriveRecords();
    }
    void TearDown() override {
        for (auto& n : vnode) {
            if (n.fd >= 0) plat::close(n.fd);
            n.fd = -1;
        }
        plat::setBackend(nullptr);
        unit_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string imagePath(int k) const { return unit_->root() + "/dev/sd" + static_cast<char>('a' + k); }
    DriveInfo* drive(int k) { return k == 0 ? &master : &tgtDriveArray.tgtDrives[k - 1]; }

    // Drive k's image exists at imagePath(k): open it as the drive, with the
    // geometry bring-up gives an image (63 sectors, 255 heads).
    void attach(int k) {
        uint64_t bytes = fs::file_size(imagePath(k));
        DriveInfo* d = drive(k);
        d->number = k;
        d->totalSectors = bytes / 512;
        d->s = 63;
        d->h = 255;
        d->c = d->totalSectors / (255 * 63);
        driveSlot[k] = {0, k};
        std::string unitPath = std::string("/dev/sd") + static_cast<char>('a' + k);
        vnode[k].fd = plat::open(unitPath.c_str(), k == 0 ? O_RDONLY : O_RDWR);
        ASSERT_GE(vnode[k].fd, 0);
        if (k > 0) tgtDriveArray.tgtMask = static_cast<uint8_t>(tgtDriveArray.tgtMask | drvBit[k - 1]);
    }

    // One primary NTFS partition of the given sectors at 63 on drive k.
    void setPartition(int k, uint64_t sectors) {
        DriveInfo* d = drive(k);
        d->allPartitions[0] = PartitionEntry{0, 1, 1, 0x07, 0xFE, 0xFFFF, 63, sectors};
        d->partitionIndex = 1;
    }

    std::string dir_;
    std::unique_ptr<virt::VirtualUnit> unit_;
};

// mkntfs on a partition image of the given sectors, at 63 on a disk.
inline std::string mkntfs(const std::string& part, uint64_t sectors, int clusterBytes, const char* label) {
    sparseImage(part, sectors * 512);
    return run("mkntfs -F -q -Q -s 512 -c " + std::to_string(clusterBytes) + " -p 63 -H 255 -S 63 -L '" + label +
               "' '" + part + "' " + std::to_string(sectors));
}

// The partition's bytes copied out of a disk image.
inline void extract(const std::string& disk, uint64_t startLba, uint64_t sectors, const std::string& out) {
    std::vector<uint8_t> data = readFile(disk, startLba * 512, sectors * 512);
    std::ofstream(out, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// ntfsfix -n and ntfsresize --info on a partition image: "" when both are
// content, else what they said.
inline std::string judgeVolume(const std::string& part) {
    int st = -1;
    std::string fix = run("ntfsfix -n '" + part + "'", &st);
    if (st != 0) return "ntfsfix -n: " + fix;
    std::string info = run("ntfsresize --info --force --no-progress-bar '" + part + "'", &st);
    if (st != 0 || info.find("accounting mismatch") != std::string::npos || info.find("ERROR") != std::string::npos)
        return "ntfsresize --info: " + info;
    return "";
}

}  // namespace quendral::ntest
