// A virtual unit whose drives are image files: drive k's block node is
// /dev/sdX (X = 'a' + k) and, when asked for, its generic node /dev/sgK,
// both opened or named in the device-node table as drive power-up leaves
// them. Every image starts filled with bytes that tell its drive and
// position apart, so a sector in the wrong place or a stray write shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/virtual/io_faults.h"
#include "platform/virtual/scsi_bays.h"
#include "platform/virtual/virtual_unit.h"
#include "base/records.h"

namespace quendral::test {

class ImageUnit {
public:
    ImageUnit();
    ~ImageUnit();
    ImageUnit(const ImageUnit&) = delete;
    ImageUnit& operator=(const ImageUnit&) = delete;

    // Drive k (0 master, k target k) of the given size. A target is put
    // into tgtMask. With generic, the image is drive k's SCSI generic
    // node instead of its block node (the sg_dd path).
    void addDrive(int k, uint64_t sectors, uint32_t bytesPerSector = 512, bool generic = false);
    // Puts drive k's image behind a loop device, so that its node is a
    // real block device. False when this machine does not allow it.
    bool attachLoop(int k);
    // The drive's record claims this many sectors, whatever the image holds.
    void claimSectors(int k, uint64_t sectors);

    std::string unitPath(int k) const;     // "/dev/sdb" or "/dev/sg1"
    std::string hostPath(int k) const;
    std::vector<uint8_t> contents(int k) const;
    // What drive k held when it was made.
    const std::vector<uint8_t>& original(int k) const { return original_[k]; }

    // "" when a[aFrom, aFrom+n) equals b[bFrom, bFrom+n), else where they
    // first differ.
    static std::string firstDifference(const std::vector<uint8_t>& a, uint64_t aFrom, const std::vector<uint8_t>& b,
                                       uint64_t bFrom, uint64_t n);

    // Target k holds the master's bytes [mFrom, mFrom + n) at tFrom, and
    // its own original bytes everywhere else; its size is unchanged.
    std::string checkCopy(int k, uint64_t mFromByte, uint64_t tFromByte, uint64_t nBytes) const;
    // The master is exactly as it was made, and no write reached it.
    std::string checkMasterUntouched() const;

    virt::VirtualUnit& unit() { return *unit_; }
    virt::IoFaults faults;

private:
    std::string dir_;
    std::unique_ptr<virt::VirtualUnit> unit_;
    // Each block-node drive also answers SCSI commands, so that the
    // copies' own identification of the drives sees the image.
    std::unique_ptr<virt::ScsiBays> bays_;
    std::vector<uint8_t> original_[8];
    bool generic_[8] = {};
    std::string loops_[8];
};

// Table entry i of the drive's record (type, first sector, length) on the
// geometry bring-up gives an image (63 sectors, 255 heads); the record's
// entry count covers it.
void placePartition(DriveInfo* d, int i, uint8_t type, uint64_t start, uint64_t size);

// The program's records as the image-drive tests begin: the SAS edition
// (five targets) with its CPLD ports, the start-up's ramdisk names and
// sector sizes, the master and every target record empty and numbered, no
// target in the mask, the progress counters as an operation starts and
// full-size transfer buffers.
void useImageDriveRecords();

// The stream engine's transfer buffers, allocated once for the test run,
// filled with a byte no image holds in long runs.
void prepareTransferBuffers(uint8_t fill = 0xEE);

}  // namespace quendral::test
