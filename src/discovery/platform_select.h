// The platform file and the mainboard's hook table: which mainboard the
// unit runs on, where its master and target SCSI host adapters sit, their
// host numbers and the command that rescans them.
#pragma once

#include <cstdint>

namespace quendral {

inline constexpr const char* kPlatformFile = "/tervalon/platform.txt";

struct PlatformEntry {
    const char* key;
    int32_t id;
    void (*init)();
};

// The seven hooks of the chosen mainboard, in slot order.
struct PlatformOps {
    int32_t (*getPlatformId)();
    const char* (*getPlatformName)();
    int32_t (*getMasterHost)();
    int32_t (*getTargetHost)();
    const char* (*getRescanCommand)();
    const char* (*getMasterHostPath)();
    const char* (*getTargetHostPath)();
};

// What the PCI search of the EPIA_M840 mainboard found.
struct ScsiHostInfo {
    int32_t masterHost;
    int32_t targetHost;
    char masterPath[1024];
    char targetPath[1024];
    char rescanCmd[1024];
};

inline constexpr int kPlatformCount = 3;
extern const PlatformEntry platformTable[kPlatformCount];
extern PlatformOps platformOps;
extern ScsiHostInfo scsiHostInfo;
void resetPlatformState();

inline constexpr const char* kOriginalMasterPath =
    "/sys/bus/pci/devices/0000:00:02.0/0000:01:00.0/0000:02:04.1/host";
inline constexpr const char* kOriginalTargetPath =
    "/sys/bus/pci/devices/0000:00:02.0/0000:01:00.0/0000:02:04.0/host";
inline constexpr const char* kPciDevicesDir = "/sys/bus/pci/devices";
inline constexpr int kMaxPciScsiControllers = 10;

// Start-up constructor: reads the platform file and fills the hook table.
void selectPlatform();
// 0 with the id of the first table row whose key occurs in line, else -1.
int32_t lookupPlatform(const char* line, int32_t* id);

void initPlatformOriginal();
void initPlatformVb8001();
void initPlatformEpia();

// Runs "ls -l dir | grep pattern" and returns the first occurrence of the
// pattern in its output (inside out), or nullptr.
char* grepOutput(char* out, int32_t size, const char* dir, const char* pattern);
// The SCSI host number under a PCI function's "<dir>/host" path, or -1
// when none is listed there.
int32_t getScsiHostNumber(const char* hostPath);
// Paths of the PCI devices of class SCSI bus controller, at most max.
int32_t findPciScsiControllers(char (*paths)[1024], int32_t max);
int32_t discoverScsiHosts();

}  // namespace quendral
