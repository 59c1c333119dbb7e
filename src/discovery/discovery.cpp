/*
 * Works out which block node and which generic node belong to each drive position, by reading the
 * sysfs links of the disks and comparing them with addresses or port numbers gathered beforehand.
 * vexadev_get_nodes drives it: it waits for the disks, clears the node table, lets findScsiNodes
 * collect what each position should look like, then walks the disk letters and matches each link.
 * SAS units match by port number, the others by the text of the SCSI address. The expected links
 * and indexes are globals that must be filled before the letters are walked, and a generic node
 * can be looked up only once the block node is in the table. The same search fills the add and
 * remove commands of the positions.
 */
#include "discovery/discovery.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "discovery/kernel_commands.h"
#include "discovery/platform_select.h"
#include "platform/platform.h"
#include "base/debug.h"
#include "base/edition.h"

namespace quendral {

// Expected addresses such as 2:0:1:0, which matchScsiLetter looks for inside each disk's device
// link. An empty master or target text means nothing to match.
char scsi_master_link[kLinkBytes];
char scsi_target_link[4][kLinkBytes];
char ideMasterLink[kLinkBytes];

int32_t masterIndex = -1;
int32_t targetIndex[4] = {-1, -1, -1, -1};
int32_t ideMasterIndex = -1;

// Both indexes are searched for only while they are -1, so a found value is kept over later scans
// until resetDiscoveryState, and a failed search is repeated on the next scan.
int32_t sas_node_index = -1;
int32_t hbaNodeIndex = -1;
uint8_t sasPortPathsBuilt = 0;
// Host and id where the master's device was found; findHbaMasterNode builds the text it searches
// for from the host.
int32_t masterLinkHost = -1;
int32_t masterLinkId = -1;

// Four parallel tables: row i of each holds one part, as text, of the same device's
// host:channel:id:lun address.
char scsiHostTbl[kListingEntries][kListingPartBytes];
char scsiChannelTbl[kListingEntries][kListingPartBytes];
char scsiIdTbl[kListingEntries][kListingPartBytes];
char scsiLunTbl[kListingEntries][kListingPartBytes];

namespace {

// One attempt a second, so the wait for the first drive gives up after about 50 seconds.
constexpr int kFirstDriveAttempts = 50;
constexpr unsigned kSettleSeconds = 20;
constexpr unsigned kPerLetterSeconds = 2;
constexpr unsigned kPortRetrySeconds = 2;
constexpr int kPortRetries = 3;
constexpr int kSasPositions = 6;
constexpr int kSasPhyPaths = 7;
constexpr int kMaxScsiIds = 16;
constexpr int kHbaHostPositions = 8;
constexpr int kReadLinkBytes = 1024;
constexpr int kSgLinkBytes = 1014;
constexpr int kSgNodeNumbers = 256;
// Exact length of a port path with one-digit numbers: 33 characters of controller directory, 6 for
// /host0, 8 for /phy-0:2 and 5 for /port make 52. findSasNodeIndex returns at most 6, so a found
// index keeps to one digit.
constexpr int kSasPortPathChars = 52;
constexpr const char* kScsiDevicesDir = "/sys/bus/scsi/devices/";
constexpr const char* kSasControllerDir = "/sys/bus/pci/devices/0000:02:00.0";
constexpr const char* kIdeMasterAddress = "1:0:0:0";
// Has five parts where a device address has four, so no address can contain it, while the master
// link still isn't empty.
constexpr const char* kNoMasterLink = "0:1:2:3:4";

bool exists(const char* path) {
    struct ::stat st {};
    return plat::stat(path, &st) == 0;
}

// The link text, always terminated; false when it cannot be read.
bool readLinkText(const char* path, char* out, size_t size) {
    // readlink adds no terminator, so one byte is held back for it; a longer link is cut to size -
    // 1 characters.
    ssize_t n = plat::readlink(path, out, size - 1);
    if (n < 0) {
        out[0] = 0;
        return false;
    }
    out[n] = 0;
    return true;
}

void copyText(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src); }

// The decimal number behind the first ':' after "port-" in a link text, or
// -1 when the text names no port.
int32_t portNumberIn(const char* link) {
    // For a link holding port-0:3/end_device-0:3 the search stops at port-, then at the colon, and
    // gives 3. The number before the colon is not used.
    const char* s1 = std::strstr(link, "port-");
    if (!s1) return -1;
    DBG(dbgGeneral, "substr1 = %s\n", s1);
    const char* s2 = std::strchr(s1, ':');
    if (!s2) return -1;
    DBG(dbgGeneral, "substr2 = %s\n", s2);
    return static_cast<int32_t>(std::strtol(s2 + 1, nullptr, 10));
}

// The SCSI address ("host:channel:id:lun") a device link names: its last
// path component.
const char* deviceAddressIn(const char* link) {
    // A link ending in /2:0:1:0 gives 2:0:1:0, and a text without a slash is returned whole. The
    // result points into the caller's buffer and lives only as long as it does.
    const char* slash = std::strrchr(link, '/');
    return slash ? slash + 1 : link;
}

// Every position the letter's drive was matched to gets that drive's
// generic node, on every edition: whichever bay a drive sits in, its
// sectors may need the sg_dd path.
void findSgNodesOfLetter(char letter, const char* link) {
    char devnode[sizeof vnode[0].devnode];
    std::snprintf(devnode, sizeof devnode, "/dev/sd%c", letter);
    for (auto& n : vnode) {
        if (std::strcmp(n.devnode, devnode) != 0) continue;
        // findSgNode writes only on a match, so clearing first keeps a node from an earlier search
        // from surviving a failed one.
        n.sgnode[0] = 0;
        findSgNode(&n, deviceAddressIn(link));
    }
}

// Leaves path alone: the SAS port paths are built once and must outlive each rescan. The -1 in
// index matters later, as it can't equal a port number and tells vexadev_get_nodes that the master
// is still unplaced.
void resetNodeRecords() {
    for (auto& n : vnode) {
        n.fd = -1;
        n.sgfd = -1;
        n.index = -1;
        n.devnode[0] = 0;
        n.sgnode[0] = 0;
    }
}

// Port numbers of the SAS positions, from their phy ports' links.
void readSasPorts() {
    // Each position gets one look and up to three more, two seconds apart, so an absent port costs
    // about six seconds. The index moves on only when the port is found or its retries are used
    // up.
    int retries = kPortRetries;
    for (int i = 0; i < kSasPositions;) {
        if (!exists(vnode[i].path)) {
            DBG(dbgGeneral, "stat for port %d (%s) failed\n", i, vnode[i].path);
            if (retries > 0) {
                --retries;
                plat::sleep(kPortRetrySeconds);
                continue;
            }
            retries = kPortRetries;
            ++i;
            continue;
        }
        DBG(dbgGeneral, "\nport %d Exists !!!\n", i);
        DBG(dbgGeneral, "vnode port: %s\n", vnode[i].path);
        char link[kReadLinkBytes];
        // A failed read leaves an empty text, in which portNumberIn finds no port, so the position
        // keeps index -1.
        readLinkText(vnode[i].path, link, sizeof link);
        DBG(dbgGeneral, "link (%d bytes): %s\n", static_cast<int>(std::strlen(link)), link);
        int32_t port = portNumberIn(link);
        if (port >= 0) {
            vnode[i].index = port;
            DBG(dbgGeneral, "port[%d] is %d\n", i, port);
        }
        retries = kPortRetries;
        ++i;
    }
}

void matchSasLetter(char letter, const char* link) {
    int32_t port = portNumberIn(link);
    if (port < 0) return;
    DBG(dbgGeneral, "/sys/block/sd%c index is %d\n", letter, port);
    // The first position with this port number takes the letter. Positions without a port hold -1
    // and can't match, because negative ports were turned away above.
    for (int k = 0; k < kDevNodeCount; ++k) {
        DBG(dbgGeneral, "vnode[%d].index = %d\n", k, vnode[k].index);
        if (vnode[k].index != port) continue;
        if (k == 0) sasMasterPresent = 1;
        std::snprintf(vnode[k].devnode, sizeof vnode[k].devnode, "/dev/sd%c", letter);
        return;
    }
}

void matchScsiLetter(char letter, const char* link) {
    DBG(dbgGeneral, "scsi_master_link = %s\n", scsi_master_link);
    // The test for an empty text is needed because strstr finds an empty string in every link,
    // which would make each disk the master.
    if (scsi_master_link[0] && std::strstr(link, scsi_master_link)) {
        std::snprintf(vnode[0].devnode, sizeof vnode[0].devnode, "/dev/sd%c", letter);
        vnode[0].index = masterIndex;
        DBG(dbgGeneral, "SCSI Master = %s (index = %d)\n", vnode[0].devnode, vnode[0].index);
        scsiMasterPresent = 1;
        // A SCSI master takes precedence: if an earlier letter was taken as the IDE master, its
        // node and index have just been overwritten, and its flag goes too.
        ideMasterPresent = 0;
    }
    // This edition has a single target and no IDE master, so the rest of the matching is left out.
    if (is1to1) {
        DBG(dbgGeneral, "scsi_target_link[0] = %s\n", scsi_target_link[0]);
        if (scsi_target_link[0][0] && std::strstr(link, scsi_target_link[0])) {
            std::snprintf(vnode[1].devnode, sizeof vnode[1].devnode, "/dev/sd%c", letter);
            vnode[1].index = targetIndex[0];
            DBG(dbgGeneral, "Target = %s (index = %d)\n", vnode[1].devnode, vnode[1].index);
        }
        return;
    }
    // The IDE address is tried only while no SCSI master has been seen, so a later letter can't
    // displace one.
    if (scsiMasterPresent == 0) {
        DBG(dbgGeneral, "SCSI 1-4: No SCSI Master. Check for IDE Master...");
        DBG(dbgGeneral, "Checking %s\n", link);
        if (std::strstr(link, ideMasterLink)) {
            DBG(dbgGeneral, "IDE Master Match %s\n", link);
            std::snprintf(vnode[0].devnode, sizeof vnode[0].devnode, "/dev/sd%c", letter);
            vnode[0].index = ideMasterIndex;
            DBG(dbgGeneral, "IDE Master = %s (index = %d)\n", vnode[0].devnode, vnode[0].index);
            ideMasterPresent = 1;
        }
    }
    for (int t = 0; t < 4; ++t) {
        // Target t belongs to table entry t + 1, since entry 0 is the master. An unset link is
        // passed over, as it would match every disk.
        if (!scsi_target_link[t][0] || !std::strstr(link, scsi_target_link[t])) continue;
        std::snprintf(vnode[t + 1].devnode, sizeof vnode[t + 1].devnode, "/dev/sd%c", letter);
        vnode[t + 1].index = targetIndex[t];
        DBG(dbgGeneral, "Target = %s (index = %d)\n", vnode[t + 1].devnode, vnode[t + 1].index);
    }
}

// The master on the SAS unit's extra adapter, looked for from /dev/sda on.
void findHbaMasterNode() {
    DBG(dbgGeneral, "\nNo SAS Master and SCSI HBA...\n");
    char want[24];
    // Relies on masterLinkHost, which find_scsi_host_index sets when it finds a device on the
    // extra adapter.
    std::snprintf(want, sizeof want, "host%d", masterLinkHost);
    for (char letter = 'a'; letter <= 'h'; ++letter) {
        char path[64];
        std::snprintf(path, sizeof path, "/sys/block/sd%c", letter);
        DBG(dbgGeneral, "\nChecking %s:\n", path);
        if (!exists(path)) {
            std::perror(path);
            DBG(dbgGeneral, "%s not found\n", path);
            // A missing letter is a gap, not the end of the list, so the search goes on to h.
            continue;
        }
        char linkPath[80];
        std::snprintf(linkPath, sizeof linkPath, "%s/device", path);
        char link[kReadLinkBytes];
        readLinkText(linkPath, link, sizeof link);
        DBG(dbgGeneral, "SCSI Master link: %s\n", link);
        if (!std::strstr(link, want)) continue;
        std::snprintf(vnode[0].devnode, sizeof vnode[0].devnode, "/dev/sd%c", letter);
        scsiMasterPresent = 1;
        // For this master the index is a host number, while the other SAS positions hold port
        // numbers.
        vnode[0].index = masterLinkHost;
        DBG(dbgGeneral, "SCSI Master Node is: %s\n", vnode[0].devnode);
        // Must follow the writing of devnode above, because the lookup picks its table entries by
        // comparing that name.
        findSgNodesOfLetter(letter, link);
        return;
    }
}

void printNodeTable() {
    for (int k = 0; k < kDevNodeCount; ++k) {
        if (k == 0)
            DBG(dbgGeneral, "Master:\n");
        else
            DBG(dbgGeneral, "Target%d:\n", k);
        DBG(dbgGeneral, "\tindex: %d\n", vnode[k].index);
        DBG(dbgGeneral, "\tnode: %s\n", vnode[k].devnode);
    }
}

// One position of the SCSI 1-1 edition: its adapter searched twice at most.
void findOneHostPosition(int32_t (*host)(), const char* (*path)(), uint8_t isMaster, int32_t* index,
                         const char* failure) {
    // Both callbacks are asked again on the second try. A search that finds no device returns -1
    // instead of the host; after two such failures the message is printed and *index keeps its
    // earlier value.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int32_t h = host();
        if (find_scsi_one_host_index(h, path(), isMaster) == h) {
            *index = h;
            return;
        }
    }
    std::puts(failure);
}

}  // namespace

void resetDiscoveryState() {
    std::memset(scsi_master_link, 0, sizeof scsi_master_link);
    std::memset(scsi_target_link, 0, sizeof scsi_target_link);
    std::memset(ideMasterLink, 0, sizeof ideMasterLink);
    masterIndex = -1;
    for (auto& t : targetIndex) t = -1;
    ideMasterIndex = -1;
    sas_node_index = -1;
    hbaNodeIndex = -1;
    sasPortPathsBuilt = 0;
    masterLinkHost = -1;
    masterLinkId = -1;
    std::memset(scsiHostTbl, 0, sizeof scsiHostTbl);
    std::memset(scsiChannelTbl, 0, sizeof scsiChannelTbl);
    std::memset(scsiIdTbl, 0, sizeof scsiIdTbl);
    // The listing tables are emptied along with the links, so no later lookup can pick up a device
    // from the previous run.
    std::memset(scsiLunTbl, 0, sizeof scsiLunTbl);
    // Goes together with clearing sasPortPathsBuilt: the next SAS scan finds the flag at 0 and
    // builds the paths anew.
    for (auto& n : vnode) n.path[0] = 0;
}

// Blocks for a long time: up to 50 seconds for the first drive, 20 to settle and 2 for each of
// seven letters, besides the port retries. Returns 3 when no drive appears.
int vexadev_get_nodes() {
    int attempt = 1;
    for (; attempt <= kFirstDriveAttempts; ++attempt) {
        plat::sleep(1);
        // The second disk is awaited because the letter walk below starts at b; sda alone does not
        // count as a drive having arrived.
        if (exists("/dev/sdb")) break;
        if (attempt < kFirstDriveAttempts) std::perror("Still Scanning for drives...");
    }
    // The counter reaches 51 only when all 50 attempts ran out; a break leaves it at 50 or less.
    if (attempt > kFirstDriveAttempts) {
        DBG(dbgGeneral, "vexadev_get_nodes: Did not detect any drives !!!");
        return 3;
    }
    // The first drive's node says nothing about the others, so the remaining ones get time to
    // appear before anything is matched.
    plat::sleep(kSettleSeconds);
    // The order of these three steps matters: the reset would wipe the port numbers if it came
    // later, and readSasPorts needs the paths that findScsiNodes builds.
    resetNodeRecords();
    findScsiNodes();
    if (isSAS) readSasPorts();

    DBG(dbgGeneral, "\nChecking all /dev/sd's\n");
    for (char letter = 'b'; letter <= 'h'; ++letter) {
        plat::sleep(kPerLetterSeconds);
        char path[64];
        std::snprintf(path, sizeof path, "/sys/block/sd%c", letter);
        // Skips the ten characters of /sys/block, so the message shows /sdb.
        DBG(dbgGeneral, "\nChecking  %s:\n", path + 10);
        if (!exists(path)) {
            std::perror(path);
            DBG(dbgGeneral, "%s not found\n", path);
            continue;
        }
        DBG(dbgGeneral, "%s link found\n", path);
        char linkPath[80];
        std::snprintf(linkPath, sizeof linkPath, "%s/device", path);
        char link[kReadLinkBytes];
        readLinkText(linkPath, link, sizeof link);
        DBG(dbgGeneral, "link: %s\n", link);
        if (isSAS)
            matchSasLetter(letter, link);
        else
            matchScsiLetter(letter, link);
        // Runs after the matching, which sets the block node names this lookup compares with. A
        // letter matched to no position changes nothing here.
        findSgNodesOfLetter(letter, link);
    }

    // Falls back to the extra adapter only when position 0 got no port number. A port that was
    // found keeps its index even if no disk letter matched it, and then this search is not made.
    if (isSAS && hbaAttached && vnode[0].index == -1) findHbaMasterNode();
    printNodeTable();
    plat::sleep(1);
    // Zero says that the scan ran, not that every position has a drive; an unmatched position is
    // left with an empty devnode.
    return 0;
}

void findScsiNodes() {
    if (!isSAS) {
        // Target links and commands are rebuilt on every scan of a SCSI unit, so a target that is
        // gone leaves no command from the scan before.
        std::memset(scsi_target_link, 0, sizeof scsi_target_link);
        std::memset(targetAddCmd, 0, sizeof targetAddCmd);
        std::memset(targetRemoveCmd, 0, sizeof targetRemoveCmd);
        if (is1to1) {
            // A failed listing is only reported here, as both positions are found through the
            // adapter paths of platformOps and not through the listing tables.
            if (find_scsi_devices() == 1) std::puts("1->1: Could not find any SCSI devices !!!");
            findOneHostPosition(platformOps.getMasterHost, platformOps.getMasterHostPath, 1, &masterIndex,
                                "Could not find MASTER SCSI device !!!");
            findOneHostPosition(platformOps.getTargetHost, platformOps.getTargetHostPath, 0, &targetIndex[0],
                                "Could not find Target 1 !!!");
            return;
        }
        if (find_scsi_devices() == 1) std::puts("Could not find any SCSI devices !!!");
        // The listing must be read first, because this search and the target searches below take
        // their addresses from its tables.
        if (find_scsi_master("2", nullptr) == 1) std::puts("Could not find MASTER SCSI device !!!");
        // The hosts are fixed in this edition: 2 for the SCSI master, 1 for the IDE master and 4
        // to 7 for the targets. The indexes are set even when no device was found there.
        masterIndex = 2;
        copyText(ideMasterLink, sizeof ideMasterLink, kIdeMasterAddress);
        setNumericCommands(ideAddCmd, ideRemoveCmd, 1, 0, kCmdSlotBytes);
        ideMasterIndex = 1;
        static const char* const hosts[4] = {"4", "5", "6", "7"};
        static const char* const failures[4] = {"Could not find Target 1 !!!", "Could not find Target 2 !!!",
                                                "Could not find Target 3 !!!", "Could not find Target 4 !!!"};
        for (int t = 0; t < 4; ++t) {
            if (t == 3) std::printf("Target 3: scsi_target_link[2] = %s\n", scsi_target_link[2]);
            // A target not listed still gets a link such as 4:0:0:0 from this call, so a disk that
            // turns up at that address during the letter walk is matched.
            if (find_scsi_target(hosts[t], t, nullptr) == 1) std::puts(failures[t]);
            targetIndex[t] = 4 + t;
        }
        return;
    }

    // Comes before the adapter search, which leaves out the host found here; otherwise a SAS disk
    // could be taken for the master on the extra adapter.
    if (sas_node_index == -1) {
        sas_node_index = findSasNodeIndex();
        DBG(dbgGeneral, "SAS nodes are at index %d\n", sas_node_index);
    }
    if (hbaAttached && hbaNodeIndex == -1) {
        hbaNodeIndex = find_scsi_host_index();
        DBG(dbgGeneral, "SCSI node is at index %d\n", hbaNodeIndex);
        DBG(dbgGeneral, "SCSI host is at index %d\n", masterLinkHost);
    }
    if (!sasPortPathsBuilt) {
        // Position i is tied to phy i of the controller: with host 0, position 2 gets a path
        // ending in host0/phy-0:2/port.
        for (int i = 0; i < kSasPhyPaths; ++i)
            std::snprintf(vnode[i].path, kSasPortPathChars + 1, "%s/host%d/phy-%d:%d/port", kSasControllerDir,
                          sas_node_index, sas_node_index, i);
        sasPortPathsBuilt = 1;
    }
}

// Device names only ("host:channel:id:lun"): kernels that also list their
// hosts and targets in this directory give names that are no drive's.
int scsiDeviceFilter(const struct dirent* entry) {
    // Accepts 2:0:1:0, with three colons and a digit before each and at the end. It refuses host2
    // and target2:0:1 at their first letter, 2::1:0 at the second colon, and 2:0:1: for its
    // missing last number.
    const char* name = entry->d_name;
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) return 0;
    int colons = 0;
    bool digitBefore = false;
    for (const char* p = name; *p; ++p) {
        if (*p == ':') {
            if (!digitBefore) return 0;
            ++colons;
            digitBefore = false;
        } else if (std::isdigit(static_cast<unsigned char>(*p))) {
            digitBefore = true;
        } else {
            return 0;
        }
    }
    return colons == 3 && digitBefore ? 1 : 0;
}

int find_scsi_devices() {
    // Cleared before anything can fail, so after a return of 1 the tables are empty and
    // listingEntryFor finds no old device.
    std::memset(scsiHostTbl, 0, sizeof scsiHostTbl);
    std::memset(scsiChannelTbl, 0, sizeof scsiChannelTbl);
    std::memset(scsiIdTbl, 0, sizeof scsiIdTbl);
    std::memset(scsiLunTbl, 0, sizeof scsiLunTbl);

    DIR* dir = plat::opendir(kScsiDevicesDir);
    if (!dir) {
        std::perror("scandir");
        return 1;
    }
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(dir))
        if (scsiDeviceFilter(e)) names.emplace_back(e->d_name);
    ::closedir(dir);
    // Text order, not number order: 10:0:0:0 comes before 2:0:0:0.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    });
    if (names.empty()) {
        std::puts("find_scsi_devices: Could not find a matching entry!");
        return 1;
    }
    std::printf("find_scsi_devices: Found %d entries\n", static_cast<int>(names.size()));
    // At most one row is filled for each drive of the unit, and no more than the tables hold.
    int limit = std::min(numDrives, kListingEntries);
    int i = 0;
    // Goes from the last name to the first: 2:0:0:0, 4:0:0:0 and 5:0:0:0 put host 5 in row 0 and
    // host 2 in row 2. With more names than rows, those sorting first are left out.
    for (int n = static_cast<int>(names.size()) - 1; n >= 0 && i < limit; --n, ++i) {
        std::printf("n = %d: %s\n", n, names[static_cast<size_t>(n)].c_str());
        char* parts[4] = {scsiHostTbl[i], scsiChannelTbl[i], scsiIdTbl[i], scsiLunTbl[i]};
        const char* p = names[static_cast<size_t>(n)].c_str();
        for (int part = 0; part < 4; ++part) {
            const char* end = std::strchr(p, ':');
            size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
            // A part too long for its column is cut, leaving room for the terminator.
            if (len > kListingPartBytes - 1) len = kListingPartBytes - 1;
            std::memcpy(parts[part], p, len);
            parts[part][len] = 0;
            // The fourth part has no colon behind it and ends the split; the filter has already
            // made sure that there are four.
            if (!end) break;
            p = end + 1;
        }
        std::printf("%d: scsi%s, channel %s, id %s, lun %s\n", i, scsiHostTbl[i], scsiChannelTbl[i], scsiIdTbl[i],
                    scsiLunTbl[i]);
    }
    return 0;
}

namespace {

// The first of the listed entries whose host begins with host's character.
int listingEntryFor(const char* host) {
    // Rows run from the highest name down, so when host 4 lists both 4:0:0:0 and 4:0:1:0, the
    // lookup returns 4:0:1:0. Unfilled rows have an empty host and are passed over.
    int limit = std::min(numDrives, kListingEntries);
    for (int i = 0; i < limit; ++i)
        if (scsiHostTbl[i][0] && scsiHostTbl[i][0] == host[0]) return i;
    return -1;
}

}  // namespace

int find_scsi_master(const char* host, const char*) {
    std::printf("find_scsi_master: Check in host%s\n", host);
    std::memset(scsi_master_link, 0, sizeof scsi_master_link);
    int i = listingEntryFor(host);
    if (i < 0) {
        // On failure the link gets a text that no address contains, and the master's add and
        // remove commands keep what they held.
        copyText(scsi_master_link, sizeof scsi_master_link, kNoMasterLink);
        return 1;
    }
    std::snprintf(scsi_master_link, sizeof scsi_master_link, "%s:%s:%s:%s", scsiHostTbl[i], scsiChannelTbl[i],
                  scsiIdTbl[i], scsiLunTbl[i]);
    setTextCommands(masterAddCmd, masterRemoveCmd, scsiHostTbl[i], scsiChannelTbl[i], scsiIdTbl[i], scsiLunTbl[i]);
    return 0;
}

int find_scsi_target(const char* host, int t, const char*) {
    std::printf("find_scsi_target: target %d is in host%s\n", t + 1, host);
    int i = listingEntryFor(host);
    if (i < 0) {
        // Eight bytes hold a one-digit host, the six characters of :0:0:0 and the terminator. The
        // return of 1 still reports the target as missing, and its commands stay as findScsiNodes
        // cleared them.
        std::snprintf(scsi_target_link[t], 8, "%s:0:0:0", host);
        std::printf("find_scsi_target: scsi_target_link[%d] set to %s\n", t, scsi_target_link[t]);
        return 1;
    }
    std::snprintf(scsi_target_link[t], sizeof scsi_target_link[t], "%s:%s:%s:%s", scsiHostTbl[i], scsiChannelTbl[i],
                  scsiIdTbl[i], scsiLunTbl[i]);
    setTextCommands(targetAddCmd[t], targetRemoveCmd[t], scsiHostTbl[i], scsiChannelTbl[i], scsiIdTbl[i],
                    scsiLunTbl[i]);
    return 0;
}

int32_t find_scsi_one_host_index(int32_t host, const char* prefix, uint8_t isMaster) {
    DBG(dbgGeneral, "find_scsi_one_host_index: Call with host = %d\n", host);
    // Tries ids 0 to 15 on channel 0 and stops at the first that exists, so the lowest id wins.
    for (int id = 0; id < kMaxScsiIds; ++id) {
        char path[1200];
        // With host 3 and id 5, the prefix is followed by 3/target3:0:5. A null prefix counts as
        // empty.
        std::snprintf(path, sizeof path, "%s%d/target%d:0:%d", prefix ? prefix : "", host, host, id);
        if (!exists(path)) {
            std::perror(path);
            continue;
        }
        // A target fills only the first target's commands and link; masterLinkHost and
        // masterLinkId must keep describing the master.
        if (!isMaster) {
            DBG(dbgGeneral, "Found SCSI device link: %s !\n", path);
            DBG(dbgGeneral, "find_scsi_one_host_index: Found link at host%d\n", host);
            setNumericCommands(targetAddCmd[0], targetRemoveCmd[0], host, id, kCmdShortBytes);
            std::snprintf(scsi_target_link[0], sizeof scsi_target_link[0], "%d:0:%d:0", host, id);
            return host;
        }
        masterLinkHost = host;
        masterLinkId = id;
        DBG(dbgGeneral, "Found SCSI device link: %s !\n", path);
        DBG(dbgGeneral, "find_scsi_one_host_index: Found link at index %d (host%d)\n", host, host);
        DBG(dbgGeneral, "find_scsi_one_host_index: Found master node %d\n", id);
        setNumericCommands(masterAddCmd, masterRemoveCmd, host, id, kCmdSlotBytes);
        std::snprintf(scsi_master_link, sizeof scsi_master_link, "%d:0:%d:0", host, id);
        // Returning the host itself lets findOneHostPosition tell success by comparing it with the
        // number it passed in.
        return host;
    }
    return -1;
}

int32_t find_scsi_host_index() {
    DBG(dbgGeneral, "find_scsi_host_index: sas_node_index = %d\n", sas_node_index);
    int32_t found = -1;
    // Looks at hosts 2 to 9. The result is the position in that range, not the host: a device on
    // host 5 gives 3, while masterLinkHost gets 5.
    for (int p = 0; p < kHbaHostPositions; ++p) {
        int h = p + 2;
        if (h == sas_node_index) continue;
        char prefix[48];
        std::snprintf(prefix, sizeof prefix, "%s%d:0:", kScsiDevicesDir, h);
        for (int id = 0; id < kMaxScsiIds; ++id) {
            char path[64];
            std::snprintf(path, sizeof path, "%s%d:0", prefix, id);
            if (!exists(path)) {
                std::perror(path);
                continue;
            }
            masterLinkHost = h;
            masterLinkId = id;
            DBG(dbgGeneral, "Found SCSI device link: %s !\n", path);
            DBG(dbgGeneral, "find_scsi_host_index: Found link at index %d (host%d)\n", p, h);
            DBG(dbgGeneral, "find_scsi_host_index: Found master node %d\n", id);
            setNumericCommands(masterAddCmd, masterRemoveCmd, h, id, kCmdSlotBytes);
            found = p;
            // Leaves only the id loop, so the remaining hosts are still searched. With devices on
            // hosts 3 and 5, the link, the commands and the result all end up describing host 5.
            break;
        }
    }
    return found;
}

int32_t findSasNodeIndex() {
    // The controller's host number is recognised by its first phy: the lowest host from 0 to 6
    // with a phy-N:0 entry is taken, and -1 means none has one.
    for (int i = 0; i <= 6; ++i) {
        char path[80];
        std::snprintf(path, sizeof path, "%s/host%d/phy-%d:0", kSasControllerDir, i, i);
        if (exists(path)) return i;
        std::perror(path);
    }
    return -1;
}

// The generic node whose device is the one at the address: its device
// link names the same address as its last component (a text such as
// 0:0:1:0 inside 10:0:1:0 is another device). The kernel numbers generic
// nodes from 0 in the order devices appear, past 9 on a unit with more
// devices than bays.
void findSgNode(DevNode* node, const char* address) {
    // An unreadable device link reaches this point as an empty address; the node's sgnode then
    // stays empty.
    if (!address || !address[0]) return;
    for (int number = 0; number < kSgNodeNumbers; ++number) {
        char path[64];
        std::snprintf(path, sizeof path, "/sys/class/scsi_generic/sg%d", number);
        // Numbers can have gaps after a device has gone, so a missing one does not end the search.
        if (!exists(path)) continue;
        char linkPath[80];
        std::snprintf(linkPath, sizeof linkPath, "%s/device", path);
        char link[kSgLinkBytes + 1];
        if (!readLinkText(linkPath, link, sizeof link)) continue;
        if (std::strcmp(deviceAddressIn(link), address) == 0)
            std::snprintf(node->sgnode, sizeof node->sgnode, "/dev/sg%d", number);
    }
}

int isScsiHbaAttached() {
    // Host numbers may be missing in between as well, so all from 0 to 98 are tried until a driver
    // name fits.
    for (int n = 0; n <= 98; ++n) {
        char path[64];
        std::snprintf(path, sizeof path, "/sys/class/scsi_host/host%d/proc_name", n);
        FILE* f = plat::fopenRegular(path, "r");
        if (!f) continue;
        // Eight characters are read at most, and the zeroed ninth byte ends the text.
        char name[9] = {};
        size_t got = std::fread(name, 1, 8, f);
        std::fclose(f);
        if (got == 0) continue;
        DBG(dbgGeneral, "Driver name is %s\n", name);
        // Four characters are enough to cover both the aic7xxx and the aic79xx driver.
        if (std::strncmp(name, "aic7", 4) == 0) return 1;
    }
    return 0;
}

}  // namespace quendral
