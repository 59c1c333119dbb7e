/*
 * Keeps a tree of sysfs, /proc/scsi and /dev entries under the unit's root in step with the drives
 * in its bays. The constructor lays out PCI functions and SCSI hosts for the edition and mainboard
 * and attaches the system disk; addBay then ties a bay to one of those hosts. Power changes and
 * scan commands lead to attach or detach, which make and remove a drive's directories, links and
 * nodes and share the tables of used letters and sg numbers. SG requests are led back from a
 * drive's current node to its bay.
 */
#include "platform/virtual/kernel_view.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "platform/virtual/scsi_bays.h"
#include "platform/virtual/virtual_unit.h"

namespace fs = std::filesystem;

namespace quendral::virt {

namespace {

// The kind decides when a drive shows up: kPort and kSas drives attach as their bay powers up,
// kParallel drives wait for an add or rescan command, and kAta hosts carry only the system disk.
enum HostKind { kAta = 0, kParallel = 1, kPort = 2, kSas = 3 };

constexpr int kSasPhys = 8;
constexpr uint64_t kSystemDiskBytes = 1u << 20;

// Paths below are unit paths; host paths are made by the unit.
std::string pciRoot() { return "/sys/devices/pci0000:00"; }

const char* editionKey(Mainboard m) {
    switch (m) {
    case Mainboard::Original: return "HW=SCSI_1_TO_1_PLATFORM_ORIGINAL";
    case Mainboard::Vb8001: return "HW=SCSI_1_TO_1_PLATFORM_VB8001";
    case Mainboard::Epia: return "HW=SCSI_1_TO_1_PLATFORM_EPIA_M840";
    default: return nullptr;
    }
}

}  // namespace

struct KernelView::Host {
    int number;
    std::string dir;        // unit path of hostN under its PCI function
    int kind;
};

// letter, sg, deviceDir and addr are set by attach and reset by detach. sasPort follows the bay's
// power instead, so it outlives a detach by command.
struct KernelView::Drive {
    KernelBay bay;
    Host* host = nullptr;
    bool attached = false;
    int id = 0;
    int letter = -1;
    int sg = -1;
    int sasPort = -1;       // SAS: the port of its phy while powered
    std::string deviceDir;  // unit path of H:C:I:L while attached
    std::string addr;
};

bool parseMainboard(const std::string& text, Mainboard& out) {
    if (text == "original") out = Mainboard::Original;
    else if (text == "vb8001") out = Mainboard::Vb8001;
    else if (text == "epia") out = Mainboard::Epia;
    else return false;
    return true;
}

// The command handler holds only a weak reference, so a call after the view is gone finds nothing
// and returns false. The power callback captures this directly and has to be cleared by the
// destructor. layout runs first, so the hosts and the system disk exist before a callback can
// arrive.
KernelView::KernelView(VirtualUnit& unit, Mainboard mainboard, bool hba, ScsiBays* bays)
    : unit_(unit), mainboard_(mainboard), hba_(hba), bays_(bays), self_(std::make_shared<KernelView*>(this)) {
    layout();
    std::weak_ptr<KernelView*> self = self_;
    unit_.addCommandHandler([self](const std::string& cmd, int& status, std::string& output) {
        auto p = self.lock();
        return p && *p && (*p)->handleCommand(cmd, status, output);
    });
    unit_.cpld().onPower = [this](uint8_t before, uint8_t after) { powerChanged(before, after); };
    if (bays_)
        unit_.setSgResponder([this](int fd, const std::string& path, void* hdr) { return respondSg(fd, path, hdr); });
}

// With bays, SG requests go straight to them afterwards, under the path as given. The tree itself
// stays on disk.
KernelView::~KernelView() {
    *self_ = nullptr;
    unit_.cpld().onPower = nullptr;
    if (bays_) {
        ScsiBays* b = bays_;
        unit_.setSgResponder([b](int fd, const std::string& path, void* hdr) { return b->respond(fd, path, hdr); });
    }
    for (auto* d : drives_) delete d;
    for (auto* h : hosts_) delete h;
}

void KernelView::addPci(const std::string& parent, const std::string& name, const char* cls) {
    std::string dir = parent + "/" + name;
    fs::create_directories(unit_.resolve(dir.c_str()));
    std::ofstream(unit_.resolve((dir + "/class").c_str())) << cls << "\n";
    // /sys/bus/pci/devices/NAME -> ../../../devices/...
    std::string link = unit_.resolve(("/sys/bus/pci/devices/" + name).c_str());
    fs::create_directories(fs::path(link).parent_path());
    // Cutting the four characters of "/sys" leaves "/devices/...", and three steps up from
    // /sys/bus/pci/devices is /sys. The link is relative so that it stays inside the unit's root;
    // an absolute one would lead into the host's own /sys.
    fs::create_directory_symlink("../../.." + dir.substr(4), link);
}

void KernelView::addHost(int number, const std::string& pciDir, const char* procName, int kind) {
    std::string n = std::to_string(number);
    std::string dir = pciDir + "/host" + n;
    fs::create_directories(unit_.resolve(dir.c_str()));
    std::string cls = "/sys/class/scsi_host/host" + n;
    fs::create_directories(unit_.resolve(cls.c_str()));
    std::ofstream(unit_.resolve((cls + "/proc_name").c_str())) << procName << "\n";
    fs::create_directory_symlink("../../.." + dir.substr(4), unit_.resolve(("/sys/bus/scsi/devices/host" + n).c_str()));
    // A SAS host 2 gets phy-2:0 to phy-2:7. They stay whatever the power does; a port link in one
    // appears only while its bay holds a powered drive.
    if (kind == kSas)
        for (int i = 0; i < kSasPhys; ++i)
            fs::create_directories(unit_.resolve((dir + "/phy-" + n + ":" + std::to_string(i)).c_str()));
    hosts_.push_back(new Host{number, dir, kind});
}

KernelView::Host* KernelView::hostOf(int number) {
    for (auto* h : hosts_)
        if (h->number == number) return h;
    return nullptr;
}

void KernelView::layout() {
    std::error_code ec;
    // Links left in this root by an earlier view would make the link calls below throw.
    fs::remove_all(unit_.resolve("/sys"), ec);
    for (const char* d : {"/sys/bus/pci/devices", "/sys/bus/scsi/devices", "/sys/block", "/sys/class/scsi_generic",
                          "/sys/class/scsi_host", "/proc/scsi", "/dev", "/bays"})
        fs::create_directories(unit_.resolve(d));
    for (const auto& e : fs::directory_iterator(unit_.resolve("/dev"))) {
        std::string name = e.path().filename().string();
        if (name.rfind("sd", 0) == 0 || name.rfind("sg", 0) == 0) fs::remove(e.path(), ec);
    }
    std::ofstream(unit_.resolve("/proc/scsi/scsi")) << "Attached devices:\n";

    const Edition edition = unit_.config().edition;
    const std::string root = pciRoot();
    addPci(root, "0000:00:00.0", "0x060000");
    addPci(root, "0000:00:0f.1", "0x01018a");
    addHost(0, root + "/0000:00:0f.1", "ata_piix", kAta);
    // On the 1-to-4 edition bay 0 can sit on host 1, which must then act as a port host to attach
    // it at power-up.
    addHost(1, root + "/0000:00:0f.1", "ata_piix", edition == Edition::Scsi1to4 ? kPort : kAta);

    if (edition == Edition::Scsi1to1) {
        std::string bus;
        if (mainboard_ == Mainboard::Original || mainboard_ == Mainboard::Vb8001) {
            addPci(root, "0000:00:02.0", "0x060400");
            addPci(root + "/0000:00:02.0", "0000:01:00.0", "0x060400");
            bus = root + "/0000:00:02.0/0000:01:00.0";
            addPci(bus, "0000:02:04.0", "0x010000");
            addPci(bus, "0000:02:04.1", "0x010000");
            addHost(2, bus + "/0000:02:04.0", "sym53c8xx", kParallel);
            addHost(3, bus + "/0000:02:04.1", "sym53c8xx", kParallel);
        } else {
            // The searched board: a RAID controller (no SCSI bus controller)
            // first, then the dual-channel adapter behind a bridge.
            addPci(root, "0000:00:0e.0", "0x010400");
            addHost(2, root + "/0000:00:0e.0", "megaraid_sas", kParallel);
            addPci(root, "0000:00:1c.0", "0x060400");
            bus = root + "/0000:00:1c.0";
            addPci(bus, "0000:03:00.0", "0x010000");
            addPci(bus, "0000:03:00.1", "0x010000");
            // Function 0 gets host 4 and function 1 gets host 3, so host order differs from PCI
            // order here; hostFor relies on these numbers.
            addHost(4, bus + "/0000:03:00.0", "sym53c8xx", kParallel);
            addHost(3, bus + "/0000:03:00.1", "sym53c8xx", kParallel);
        }
    } else if (edition == Edition::Scsi1to4) {
        addPci(root, "0000:00:1f.2", "0x010601");
        // Bay 0 uses host 2 unless altMaster is set, and bays 1 to 4 use hosts 4 to 7; host 3 has
        // no bay.
        for (int h = 2; h <= 7; ++h) addHost(h, root + "/0000:00:1f.2", "ahci", kPort);
    } else {
        addPci(root, "0000:00:02.0", "0x060400");
        addPci(root + "/0000:00:02.0", "0000:01:00.0", "0x060400");
        std::string bus = root + "/0000:00:02.0/0000:01:00.0";
        addPci(bus, "0000:02:00.0", "0x010000");
        addHost(2, bus + "/0000:02:00.0", "mptsas", kSas);
        if (hba_) {
            addPci(bus, "0000:02:04.0", "0x010000");
            addPci(bus, "0000:02:04.1", "0x010000");
            addHost(3, bus + "/0000:02:04.0", "aic7xxx", kParallel);
            addHost(4, bus + "/0000:02:04.1", "aic7xxx", kParallel);
        }
    }

    if (const char* key = editionKey(mainboard_)) {
        std::string platformFile = unit_.resolve("/tervalon/platform.txt");
        if (!fs::exists(platformFile)) {
            fs::create_directories(fs::path(platformFile).parent_path());
            std::ofstream(platformFile) << key << "\n";
        }
    }

    // The unit's own system disk: always there, /dev/sda on host 0.
    std::string image = unit_.resolve("/bays/system.img");
    if (!fs::exists(image)) {
        std::ofstream(image).close();
        fs::resize_file(image, kSystemDiskBytes);
    }
    auto* system = new Drive;
    // Drive -1 marks the system disk: it counts as powered at all times, and power changes,
    // commands, rescans and SG requests pass it over.
    system->bay.drive = -1;
    system->bay.image = image;
    system->host = hostOf(0);
    drives_.push_back(system);
    attach(*system);
}

// Must agree with the host numbers given out in layout. Null means the unit has no such bay. On
// SAS, altMaster moves bay 0 to host 4, which exists only with the extra adapter.
KernelView::Host* KernelView::hostFor(const KernelBay& bay) {
    switch (unit_.config().edition) {
    case Edition::Scsi1to1: {
        bool epia = !(mainboard_ == Mainboard::Original || mainboard_ == Mainboard::Vb8001);
        if (bay.drive == 0) return hostOf(3);
        return bay.drive == 1 ? hostOf(epia ? 4 : 2) : nullptr;
    }
    case Edition::Scsi1to4:
        if (bay.drive == 0) return hostOf(bay.altMaster ? 1 : 2);
        return bay.drive <= 4 ? hostOf(3 + bay.drive) : nullptr;
    case Edition::Sas:
        if (bay.drive == 0 && bay.altMaster) return hba_ ? hostOf(4) : nullptr;
        return bay.drive <= 5 ? hostOf(2) : nullptr;
    }
    return nullptr;
}

// All checks come before the new Drive, so a refused bay leaves no trace. For a bay that is
// already powered, powerChanged gets 0 as before and that bay's bit alone as after (bay 3: 0x08),
// so no other bay is touched.
bool KernelView::addBay(const KernelBay& bay, std::string& err) {
    for (auto* d : drives_)
        if (d->bay.drive == bay.drive) return err = "bay " + std::to_string(bay.drive) + " given twice", false;
    Host* host = hostFor(bay);
    if (!host) return err = "no bay " + std::to_string(bay.drive) + " on this unit", false;
    if (bay.scsiId < 0 || bay.scsiId > 15) return err = "SCSI id out of 0..15", false;
    auto* d = new Drive;
    d->bay = bay;
    d->host = host;
    drives_.push_back(d);
    // A bay powered already (a view added to a running unit) behaves as if
    // it had just powered up.
    if (powered(bay.drive)) powerChanged(0, static_cast<uint8_t>(1u << bay.drive));
    return true;
}

bool KernelView::powered(int drive) const {
    if (drive < 0) return true;
    return (unit_.cpld().poweredBays() >> drive) & 1;
}

void KernelView::powerChanged(uint8_t before, uint8_t after) {
    for (auto* d : drives_) {
        int k = d->bay.drive;
        if (k < 0 || k > 7) continue;
        const unsigned bit = 1u << k;
        if (((before ^ after) & bit) == 0) continue;
        const bool is = (after & bit) != 0;
        Host* h = d->host;
        if (is) {
            if (h->kind == kSas && d->bay.present) {
                int phy = k;
                // Ports are numbered anew at each power-up, so a drive cycled off and on returns
                // under a higher number. The port must be set before attach, which builds the
                // device path from it.
                d->sasPort = nextSasPort_++;
                std::string port = "port-" + std::to_string(h->number) + ":" + std::to_string(d->sasPort);
                fs::create_directories(unit_.resolve((h->dir + "/" + port).c_str()));
                std::string phyDir = h->dir + "/phy-" + std::to_string(h->number) + ":" + std::to_string(phy);
                fs::create_directory_symlink("../" + port, unit_.resolve((phyDir + "/port").c_str()));
            }
            if (d->bay.present && (h->kind == kPort || h->kind == kSas)) attach(*d);
        } else {
            detach(*d);
            if (h->kind == kSas && d->sasPort >= 0) {
                std::error_code ec;
                std::string port = "port-" + std::to_string(h->number) + ":" + std::to_string(d->sasPort);
                fs::remove_all(unit_.resolve((h->dir + "/" + port).c_str()), ec);
                std::string phyDir = h->dir + "/phy-" + std::to_string(h->number) + ":" + std::to_string(k);
                fs::remove(unit_.resolve((phyDir + "/port").c_str()), ec);
                d->sasPort = -1;
            }
        }
    }
}

// Returns false and changes nothing when the drive is already attached, absent or unpowered, or
// when names have run out, so callers may try it on any drive.
bool KernelView::attach(Drive& d) {
    if (d.attached || !d.bay.present || !powered(d.bay.drive)) return false;
    // The lowest free letter is taken, so names follow the order of attaching, not the bay number:
    // if sdb is detached while sdc stays, the next drive becomes sdb.
    int letter = 0;
    while (letter < 26 && letterUsed_[letter]) ++letter;
    int sg = 0;
    while (sg < 256 && sgUsed_[sg]) ++sg;
    if (letter == 26 || sg == 256) return false;
    Host* h = d.host;
    std::string n = std::to_string(h->number);
    std::string parent = h->dir;
    if (h->kind == kSas) {
        std::string p = n + ":" + std::to_string(d.sasPort);
        parent += "/port-" + p + "/end_device-" + p;
        d.id = nextSasTarget_++;
    } else {
        // Only a parallel bus takes the id from the bay; on a port host the drive sits at id 0.
        d.id = d.bay.drive < 0 || h->kind != kParallel ? 0 : d.bay.scsiId;
    }
    std::string target = n + ":0:" + std::to_string(d.id);
    d.addr = target + ":0";
    d.deviceDir = parent + "/target" + target + "/" + d.addr;
    fs::create_directories(unit_.resolve(d.deviceDir.c_str()));
    std::string sysRel = d.deviceDir.substr(4);   // "/devices/..."

    fs::create_directory_symlink("../../.." + sysRel, unit_.resolve(("/sys/bus/scsi/devices/" + d.addr).c_str()));
    fs::create_directory_symlink("../../.." + parent.substr(4) + "/target" + target,
                                 unit_.resolve(("/sys/bus/scsi/devices/target" + target).c_str()));
    std::string sd = std::string("sd") + static_cast<char>('a' + letter);
    std::string sgName = "sg" + std::to_string(sg);
    fs::create_directories(unit_.resolve(("/sys/block/" + sd).c_str()));
    fs::create_directory_symlink("../.." + sysRel, unit_.resolve(("/sys/block/" + sd + "/device").c_str()));
    fs::create_directories(unit_.resolve(("/sys/class/scsi_generic/" + sgName).c_str()));
    fs::create_directory_symlink("../../.." + sysRel,
                                 unit_.resolve(("/sys/class/scsi_generic/" + sgName + "/device").c_str()));
    fs::create_symlink(d.bay.image, unit_.resolve(("/dev/" + sd).c_str()));
    fs::create_symlink(d.bay.image, unit_.resolve(("/dev/" + sgName).c_str()));
    letterUsed_[letter] = true;
    sgUsed_[sg] = true;
    d.letter = letter;
    d.sg = sg;
    d.attached = true;
    return true;
}

void KernelView::detach(Drive& d) {
    if (!d.attached) return;
    std::error_code ec;
    std::string sd = std::string("sd") + static_cast<char>('a' + d.letter);
    std::string sgName = "sg" + std::to_string(d.sg);
    std::string target = d.addr.substr(0, d.addr.rfind(':'));
    fs::remove(unit_.resolve(("/dev/" + sd).c_str()), ec);
    fs::remove(unit_.resolve(("/dev/" + sgName).c_str()), ec);
    fs::remove_all(unit_.resolve(("/sys/block/" + sd).c_str()), ec);
    fs::remove_all(unit_.resolve(("/sys/class/scsi_generic/" + sgName).c_str()), ec);
    fs::remove(unit_.resolve(("/sys/bus/scsi/devices/" + d.addr).c_str()), ec);
    fs::remove(unit_.resolve(("/sys/bus/scsi/devices/target" + target).c_str()), ec);
    // Removes the whole target directory, one level above the device. On SAS the port above it
    // stays until the power goes.
    fs::remove_all(unit_.resolve(d.deviceDir.substr(0, d.deviceDir.rfind('/')).c_str()), ec);
    letterUsed_[d.letter] = false;
    sgUsed_[d.sg] = false;
    d.letter = d.sg = -1;
    d.attached = false;
    d.deviceDir.clear();
    d.addr.clear();
}

// True means the command was taken, kept in commands and answered in status; false means it is not
// one of these commands.
bool KernelView::handleCommand(const std::string& cmd, int& status, std::string& output) {
    static const std::regex single(
        R"re(^\s*echo\s+"scsi (add|remove)-single-device (\d+) (\d+) (\d+) (\d+)"\s*>\s*/proc/scsi/scsi\s*$)re");
    std::smatch m;
    if (std::regex_match(cmd, m, single)) {
        commands.push_back(cmd);
        int host = std::stoi(m[2]), channel = std::stoi(m[3]), id = std::stoi(m[4]), lun = std::stoi(m[5]);
        std::string addr = std::to_string(host) + ":" + std::to_string(channel) + ":" + std::to_string(id) + ":" +
                           std::to_string(lun);
        if (m[1] == "add") {
            status = 0;   // the write succeeds whether or not a drive answers
            if (channel != 0 || lun != 0) return true;
            // The id must match the bay's on a parallel bus and be 0 on a port host. SAS drives
            // are not added this way, and attach still refuses an unpowered bay.
            for (auto* d : drives_)
                if (d->bay.drive >= 0 && d->host->number == host && !d->attached && d->host->kind != kSas &&
                    (d->host->kind == kParallel ? d->bay.scsiId : 0) == id)
                    attach(*d);
            return true;
        }
        // Needs the full address of an attached bay drive, so naming the system disk falls through
        // to the error.
        for (auto* d : drives_) {
            if (d->attached && d->addr == addr && d->bay.drive >= 0) {
                detach(*d);
                status = 0;
                return true;
            }
        }
        std::fprintf(stderr, "sh: write error: No such device or address\n");
        // A wait status holds the exit code in its second byte: 256 means exit code 1.
        status = 1 << 8;
        return true;
    }
    // The name has 15 characters and must end there or at a space, so "rescan-scsi-bus.sh" is not
    // taken.
    if (cmd.rfind("rescan-scsi-bus", 0) == 0 && (cmd.size() == 15 || cmd[15] == ' ')) {
        commands.push_back(cmd);
        status = rescan(cmd, output);
        return true;
    }
    return false;
}

// Hosts are scanned in the order listed, and that order sets the letters: on a 1-to-1 unit with
// the original board and both bays powered, "--hosts=3,2" attaches bay 0 on host 3 first, while a
// plain rescan begins with bay 1 on host 2.
int KernelView::rescan(const std::string& cmd, std::string& output) {
    std::vector<int> hosts;
    std::istringstream words(cmd);
    std::string w;
    bool listed = false;
    while (words >> w) {
        if (w.rfind("--hosts=", 0) != 0) continue;
        listed = true;
        std::stringstream list(w.substr(8));
        std::string item;
        while (std::getline(list, item, ',')) {
            char* end = nullptr;
            long v = std::strtol(item.c_str(), &end, 10);
            if (!item.empty() && *end == 0 && v >= 0 &&
                std::find(hosts.begin(), hosts.end(), static_cast<int>(v)) == hosts.end())
                hosts.push_back(static_cast<int>(v));
        }
    }
    // An empty list after --hosts= still counts as listed and scans nothing.
    if (!listed)
        for (auto* h : hosts_) hosts.push_back(h->number);
    output = "Scanning SCSI subsystem for new devices\n";
    int found = 0;
    for (int host : hosts) {
        std::vector<Drive*> onHost;
        for (auto* d : drives_)
            if (d->bay.drive >= 0 && d->host->number == host) onHost.push_back(d);
        std::sort(onHost.begin(), onHost.end(), [](Drive* a, Drive* b) { return a->bay.scsiId < b->bay.scsiId; });
        for (auto* d : onHost)
            if (attach(*d)) ++found;
    }
    output += std::to_string(found) + " new or changed device(s) found.\n";
    return 0;
}

// A node's letter may belong to another bay after a detach, so the path is looked up among the
// attached drives each time and swapped for the bay's own path. The system disk and unknown nodes
// get ENXIO.
int KernelView::respondSg(int fd, const std::string& path, void* hdr) {
    for (auto* d : drives_) {
        if (!d->attached || d->bay.drive < 0 || d->bay.bayPath.empty()) continue;
        std::string sd = std::string("/dev/sd") + static_cast<char>('a' + d->letter);
        std::string sg = "/dev/sg" + std::to_string(d->sg);
        if (path == sd || path == sg) return bays_->respond(fd, d->bay.bayPath, hdr);
    }
    errno = ENXIO;
    return -1;
}

// Empty while the bay has no attached drive. The name can change at the next attach, so a caller
// should not keep it across a power change.
std::string KernelView::blockNode(int drive) const {
    for (auto* d : drives_)
        if (d->bay.drive == drive && d->attached) return std::string("/dev/sd") + static_cast<char>('a' + d->letter);
    return "";
}

std::string KernelView::genericNode(int drive) const {
    for (auto* d : drives_)
        if (d->bay.drive == drive && d->attached) return "/dev/sg" + std::to_string(d->sg);
    return "";
}

std::string KernelView::address(int drive) const {
    for (auto* d : drives_)
        if (d->bay.drive == drive && d->attached) return d->addr;
    return "";
}

}  // namespace quendral::virt
