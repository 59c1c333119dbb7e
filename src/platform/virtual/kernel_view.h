// The kernel's view of the virtual unit's bays: the sysfs trees and /dev
// nodes that a Linux kernel shows for the unit's host adapters and drives,
// per edition and mainboard, kept under the unit root as real directories,
// files and symbolic links. A drive shows only while its bay is powered
// (through the CPLD's power register) and attached: drives on parallel
// SCSI adapters are attached by "scsi add-single-device" written to
// /proc/scsi/scsi or by the rescan command, drives on SATA and SAS ports as
// soon as their bay powers up; "scsi remove-single-device" detaches a
// drive, and a bay that powers down loses its drive. Block nodes get the
// lowest free sd letter and generic nodes the lowest free sg number, in
// the order the drives appear; /dev/sda is the unit's own system disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quendral::virt {

class VirtualUnit;
class ScsiBays;

enum class Mainboard { Unnamed, Original, Vb8001, Epia };

// Parses "original", "vb8001", "epia"; false for anything else.
bool parseMainboard(const std::string& text, Mainboard& out);

struct KernelBay {
    int drive = 0;                 // drive position: 0 master, k target k
    std::string image;             // host path of the disk image
    bool present = true;           // false: an empty bay
    int scsiId = 0;                // target id on a parallel SCSI adapter
    // The master on its other bus: the IDE channel (SCSI 1-4) or the
    // extra parallel SCSI adapter (SAS).
    bool altMaster = false;
    // Unit path the SCSI bays answer SG_IO for; SG_IO on the drive's
    // /dev nodes is handed to them under this path.
    std::string bayPath;
};

class KernelView {
public:
    // Lays out the host adapters of the unit's edition on the mainboard
    // (and, on SAS units with hba, the extra parallel SCSI adapter),
    // replacing any earlier tree under the unit root, and installs its
    // command handler, its power hook and, with bays, the SG_IO routing.
    KernelView(VirtualUnit& unit, Mainboard mainboard, bool hba, ScsiBays* bays = nullptr);
    ~KernelView();
    KernelView(const KernelView&) = delete;
    KernelView& operator=(const KernelView&) = delete;

    bool addBay(const KernelBay& bay, std::string& err);

    // What the kernel shows now for a drive position: "/dev/sdX" and
    // "/dev/sgN", or "" while it shows nothing; its address "H:C:I:L".
    std::string blockNode(int drive) const;
    std::string genericNode(int drive) const;
    std::string address(int drive) const;
    // Commands the view carried out, as written.
    std::vector<std::string> commands;

    struct Host;
    struct Drive;

private:
    void layout();
    void addPci(const std::string& parent, const std::string& name, const char* cls);
    void addHost(int number, const std::string& pciDir, const char* procName, int kind);
    Host* hostOf(int number);
    Host* hostFor(const KernelBay& bay);
    void powerChanged(uint8_t before, uint8_t after);
    bool attach(Drive& d);
    void detach(Drive& d);
    bool handleCommand(const std::string& cmd, int& status, std::string& output);
    int rescan(const std::string& cmd, std::string& output);
    int respondSg(int fd, const std::string& path, void* hdr);
    bool powered(int drive) const;

    VirtualUnit& unit_;
    Mainboard mainboard_;
    bool hba_;
    ScsiBays* bays_;
    std::vector<Host*> hosts_;
    std::vector<Drive*> drives_;
    bool letterUsed_[26] = {};
    bool sgUsed_[256] = {};
    int nextSasPort_ = 0;
    int nextSasTarget_ = 0;
    std::shared_ptr<KernelView*> self_;
};

}  // namespace quendral::virt
