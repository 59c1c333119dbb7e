#include "discovery/platform_select.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace quendral {

PlatformOps platformOps;
ScsiHostInfo scsiHostInfo;

namespace {

constexpr int kLineBufBytes = 1024;
constexpr int kLineReadChars = 1014;   // at most 1013 characters per read
constexpr int kGrepOutBytes = 502;
constexpr int kPipelineBytes = 299;    // "ls -l ... | grep ..." cut at 298 characters
constexpr int kRescanBytes = 300;
constexpr int kClassReadBytes = 1014;
constexpr int kPciNameChars = 12;      // domain:bus:device.function
constexpr const char* kScsiBusControllerClass = "0x010000";

// Static because the rescan functions return a pointer into them; the text stays until the next
// call rewrites it or resetPlatformState empties it.
char rescanOriginal[kRescanBytes];
char rescanVb8001[kRescanBytes];

// A PCI device name as the kernel writes it: "0000:02:04.1".
bool isPciName(const char* name) {
    // Characters 4 and 7 must be colons and 10 a point, the rest hexadecimal digits. A text that
    // ends early fails at its terminator, and anything after the twelfth character is not looked
    // at.
    for (int i = 0; i < kPciNameChars; ++i) {
        char c = name[i];
        bool sep = i == 4 || i == 7 ? c == ':' : i == 10 ? c == '.' : false;
        if (i == 4 || i == 7 || i == 10) {
            if (!sep) return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Fixed-path mainboards: both host numbers looked up again on every call.
const char* fixedRescan(char* buffer) {
    int32_t target = getScsiHostNumber(kOriginalTargetPath);
    int32_t master = getScsiHostNumber(kOriginalMasterPath);
    std::snprintf(buffer, kRescanBytes, "rescan-scsi-bus -w -c --hosts=%d,%d", master, target);
    return buffer;
}

int32_t getPlatformIdOriginal() { return 0; }
const char* getPlatformNameOriginal() { return platformTable[getPlatformIdOriginal()].key; }
int32_t getMasterHostOriginal() { return getScsiHostNumber(kOriginalMasterPath); }
int32_t getTargetHostOriginal() { return getScsiHostNumber(kOriginalTargetPath); }
const char* getRescanCommandOriginal() { return fixedRescan(rescanOriginal); }
const char* getMasterHostPathOriginal() { return kOriginalMasterPath; }
const char* getTargetHostPathOriginal() { return kOriginalTargetPath; }

// Same paths as the original board; the id, the name and the rescan buffer differ.
int32_t getPlatformIdVb8001() { return 1; }
const char* getPlatformNameVb8001() { return platformTable[getPlatformIdVb8001()].key; }
int32_t getMasterHostVb8001() { return getScsiHostNumber(kOriginalMasterPath); }
int32_t getTargetHostVb8001() { return getScsiHostNumber(kOriginalTargetPath); }
const char* getRescanCommandVb8001() { return fixedRescan(rescanVb8001); }
const char* getMasterHostPathVb8001() { return kOriginalMasterPath; }
const char* getTargetHostPathVb8001() { return kOriginalTargetPath; }

// These answer from the scan made by initPlatformEpia, so a host number that changes later is seen
// only after another scan.
int32_t getPlatformIdEpia() { return 2; }
const char* getPlatformNameEpia() { return platformTable[getPlatformIdEpia()].key; }
int32_t getMasterHostEpia() { return scsiHostInfo.masterHost; }
int32_t getTargetHostEpia() { return scsiHostInfo.targetHost; }
const char* getRescanCommandEpia() { return scsiHostInfo.rescanCmd; }
const char* getMasterHostPathEpia() { return scsiHostInfo.masterPath; }
const char* getTargetHostPathEpia() { return scsiHostInfo.targetPath; }

}  // namespace

// Rows have to stay in id order, since selectPlatform and the name functions use the id as row
// number.
const PlatformEntry platformTable[kPlatformCount] = {
    {"HW=SCSI_1_TO_1_PLATFORM_ORIGINAL", 0, initPlatformOriginal},
    {"HW=SCSI_1_TO_1_PLATFORM_VB8001", 1, initPlatformVb8001},
    {"HW=SCSI_1_TO_1_PLATFORM_EPIA_M840", 2, initPlatformEpia},
};

// No platform chosen, nothing found on the PCI bus, no rescan command made.
void resetPlatformState() {
    platformOps = PlatformOps{};
    scsiHostInfo = ScsiHostInfo{};
    rescanOriginal[0] = rescanVb8001[0] = 0;
}

void initPlatformOriginal() {
    platformOps = {getPlatformIdOriginal, getPlatformNameOriginal,   getMasterHostOriginal,
                   getTargetHostOriginal, getRescanCommandOriginal,  getMasterHostPathOriginal,
                   getTargetHostPathOriginal};
}

void initPlatformVb8001() {
    platformOps = {getPlatformIdVb8001, getPlatformNameVb8001,  getMasterHostVb8001, getTargetHostVb8001,
                   getRescanCommandVb8001, getMasterHostPathVb8001, getTargetHostPathVb8001};
}

void initPlatformEpia() {
    discoverScsiHosts();
    platformOps = {getPlatformIdEpia, getPlatformNameEpia,  getMasterHostEpia, getTargetHostEpia,
                   getRescanCommandEpia, getMasterHostPathEpia, getTargetHostPathEpia};
}

int32_t lookupPlatform(const char* line, int32_t* id) {
    for (const auto& row : platformTable) {
        // The key may stand anywhere in the line; without a match *id is left alone.
        if (std::strstr(line, row.key)) {
            *id = row.id;
            return 0;
        }
    }
    return -1;
}

void selectPlatform() {
    FILE* fp = plat::fopenRegular(kPlatformFile, "r");
    if (!fp) {
        std::printf("***ERROR*** opening %s, fp: %p\n", kPlatformFile, static_cast<void*>(fp));
    } else {
        char line[kLineBufBytes];
        while (std::fgets(line, kLineReadChars, fp)) {
            int32_t id = -1;
            if (lookupPlatform(line, &id) == 0) {
                std::fclose(fp);
                platformTable[id].init();
                return;
            }
        }
        std::fclose(fp);
    }
    platformTable[2].init();
}

// Runs the pipeline and returns a pointer into out at the first occurrence of pattern, or null
// when the pipe cannot be opened or nothing matched. The result lives only as long as the caller's
// buffer.
char* grepOutput(char* out, int32_t size, const char* dir, const char* pattern) {
    char command[kPipelineBytes];
    std::snprintf(command, sizeof command, "ls -l %s | grep %s", dir, pattern);
    std::memset(out, 0, static_cast<size_t>(size));
    FILE* pipe = plat::popen(command, "r");
    if (!pipe) return nullptr;
    size_t got = std::fread(out, 1, static_cast<size_t>(size - 1), pipe);
    out[got] = 0;
    plat::pclose(pipe);
    return std::strstr(out, pattern);
}

int32_t getScsiHostNumber(const char* hostPath) {
    char dir[kLineBufBytes];
    std::snprintf(dir, sizeof dir, "%s", hostPath);
    size_t n = std::strlen(dir);
    // Removes the closing host but keeps the slash before it: .../0000:02:04.1/host becomes
    // .../0000:02:04.1/. The slash makes ls list the directory behind the sysfs link and not the
    // link itself.
    dir[n >= 4 ? n - 4 : 0] = 0;
    char out[kGrepOutBytes];
    const char* found = grepOutput(out, sizeof out, dir, "host");
    // No host directory under the function: there is no host number.
    if (!found || !std::isdigit(static_cast<unsigned char>(found[4]))) return -1;
    return static_cast<int32_t>(std::strtol(found + 4, nullptr, 10));
}

int32_t findPciScsiControllers(char (*paths)[1024], int32_t max) {
    char command[kLineBufBytes];
    std::snprintf(command, sizeof command, "ls -l %s", kPciDevicesDir);
    FILE* listing = plat::popen(command, "r");
    if (!listing) return 0;
    int32_t count = 0;
    char line[kLineBufBytes];
    // count is tested first, so a full table ends the loop before another line is read.
    while (count < max && std::fgets(line, kLineReadChars, listing)) {
        // ls -l prints a link's name before its destination, so the first 0000: belongs to the
        // device entry. Other PCI domains are passed over.
        const char* start = std::strstr(line, "0000:");
        if (!start || std::strlen(start) < static_cast<size_t>(kPciNameChars) || !isPciName(start)) continue;
        char name[kPciNameChars + 1];
        std::memcpy(name, start, kPciNameChars);
        name[kPciNameChars] = 0;

        // The command buffer can be used again because the listing is already running.
        std::snprintf(command, sizeof command, "cat %s/%s/class", kPciDevicesDir, name);
        FILE* classPipe = plat::popen(command, "r");
        if (!classPipe) continue;
        char text[kClassReadBytes + 1];
        size_t got = std::fread(text, 1, kClassReadBytes, classPipe);
        text[got] = 0;
        plat::pclose(classPipe);
        if (std::strstr(text, kScsiBusControllerClass)) {
            std::snprintf(paths[count], 1024, "%s/%s", kPciDevicesDir, name);
            ++count;
        }
    }
    plat::pclose(listing);
    return count;
}

int32_t discoverScsiHosts() {
    static char paths[kMaxPciScsiControllers][1024];
    std::memset(paths, 0, sizeof paths);
    std::memset(&scsiHostInfo, 0, sizeof scsiHostInfo);
    int32_t found = findPciScsiControllers(paths, kMaxPciScsiControllers);
    for (int32_t i = 0; i < found; ++i) {
        size_t n = std::strlen(paths[i]);
        // Function 1 is taken as the master's controller and any other as the target's:
        // 0000:02:04.1 goes to the master, 0000:02:04.0 to the target. If several fit one side,
        // the last one listed stays.
        char function = n ? paths[i][n - 1] : 0;
        char hostPath[1024];
        paths[i][sizeof hostPath - 6] = 0;
        // 1017 characters, the five of /host and the terminator come to 1023, within the 1024
        // bytes.
        std::snprintf(hostPath, sizeof hostPath, "%.1017s/host", paths[i]);
        int32_t host = getScsiHostNumber(hostPath);
        if (function == '1') {
            scsiHostInfo.masterHost = host;
            std::memcpy(scsiHostInfo.masterPath, hostPath, sizeof hostPath);
        } else {
            scsiHostInfo.targetHost = host;
            std::memcpy(scsiHostInfo.targetPath, hostPath, sizeof hostPath);
        }
    }
    // Both hosts are listed twice: master 3 and target 2 give --hosts=3,2,3,2.
    std::snprintf(scsiHostInfo.rescanCmd, sizeof scsiHostInfo.rescanCmd,
                  "rescan-scsi-bus -w -c --hosts=%d,%d,%d,%d", scsiHostInfo.masterHost, scsiHostInfo.targetHost,
                  scsiHostInfo.masterHost, scsiHostInfo.targetHost);
    return 0;
}

}  // namespace quendral
