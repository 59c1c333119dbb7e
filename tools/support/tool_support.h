// What the image tools and the fuzz targets that run the copy path share:
// number arguments, the error table's text for a code, image files brought up as
// the drives of the sector interface, the way drive bring-up leaves real
// drives, and a virtual unit whose /dev holds them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/virtual/io_faults.h"
#include "platform/virtual/virtual_unit.h"
#include "base/records.h"

namespace quendral::tool {

// A decimal number in [lo, hi] that is the whole of text.
bool parseNumber(const char* text, long lo, long hi, long* out);

// The error table's text for a result code as the error box shows it
// ("done" for 0), without the line end the driver texts carry.
std::string codeText(int32_t code);

// A drive record as bring-up leaves a drive without a geometry page: its
// capacity, 63 sectors a track, the heads given and the cylinders that
// follow, named "image N".
void bringUp(DriveInfo* d, int32_t number, uint64_t sectors, uint8_t heads = 255);

// A session of drives 0 (the master) to `targets`: the drive counts set,
// the sector sizes and device nodes reset.
void startDrives(int targets);

// Opens node as drive k of the sector interface, the master (k 0) read-only.
// Its size in whole sectors, or 0 with the reason in why (it cannot be
// opened, or is smaller than one sector).
uint64_t openDrive(int k, const std::string& node, std::string* why);

// Closes every drive node that is open.
void closeDrives();

// The two transfer buffers of the copies, where they are not there yet.
void allocTransferBuffers();

// Targets 1 to count of the target set brought up with their sizes
// (sectors[1..count]) and all in its working mask.
void bringUpTargets(const uint64_t* sectors, int count, uint8_t heads = 255);

// The copy plan, target by target: "target N PATH: S sectors, geometry
// C/H/S", then a line for each copy pair by pair(target, master entry,
// target entry). paths: the master, then the targets.
void printPlan(const std::vector<std::string>& paths, void (*pair)(const DriveInfo* target, int mi, int ti));

// A virtual unit in a directory of its own, the platform's backend while it
// runs: its /dev holds the drives ("/dev/sda" the master, "/dev/sdb"... the
// targets), keypad and LEDs are those of a unit nobody touches, and the
// faults planned on its nodes hit the transfers.
class ImageUnit {
public:
    ~ImageUnit() { stop(); }

    // Makes the directory (a fresh "PREFIX-XXXXXX" in base) and starts the
    // unit there; false with the reason in err.
    bool start(const std::string& base, const std::string& prefix, std::string* err);
    // Drive k's node as the program opens it.
    static std::string node(int k);
    // Drive k's node in the unit directory.
    std::string hostNode(int k) const;
    // Makes drive k's node a link to the image file at path.
    void linkImage(int k, const std::string& path);
    // Closes the drives, ends the backend and removes the directory.
    void stop();
    const std::string& dir() const { return dir_; }

    virt::IoFaults faults;

private:
    std::unique_ptr<virt::VirtualUnit> unit_;
    std::string dir_;
};

}  // namespace quendral::tool
