// Drive discovery: which block and generic device node belongs to which
// bay, found in sysfs for the unit's edition and mainboard.
#pragma once

#include <cstdint>
#include <dirent.h>

#include "discovery/devnodes.h"

namespace quendral {

inline constexpr int kLinkBytes = 32;
inline constexpr int kListingEntries = 8;
inline constexpr int kListingPartBytes = 8;

extern char scsi_master_link[kLinkBytes];
extern char scsi_target_link[4][kLinkBytes];
extern char ideMasterLink[kLinkBytes];

extern int32_t masterIndex;
extern int32_t targetIndex[4];
extern int32_t ideMasterIndex;

extern int32_t sas_node_index;
extern int32_t hbaNodeIndex;
extern uint8_t sasPortPathsBuilt;
extern int32_t masterLinkHost;
extern int32_t masterLinkId;

extern char scsiHostTbl[kListingEntries][kListingPartBytes];
extern char scsiChannelTbl[kListingEntries][kListingPartBytes];
extern char scsiIdTbl[kListingEntries][kListingPartBytes];
extern char scsiLunTbl[kListingEntries][kListingPartBytes];

int vexadev_get_nodes();
void findScsiNodes();
int find_scsi_devices();
int32_t find_scsi_one_host_index(int32_t host, const char* prefix, uint8_t isMaster);
int find_scsi_master(const char* host, const char* path);
int find_scsi_target(const char* host, int t, const char* path);
int32_t find_scsi_host_index();
int32_t findSasNodeIndex();
void findSgNode(DevNode* node, const char* address);
int scsiDeviceFilter(const struct dirent* entry);

// Everything discovery keeps across power-ups back to its start values
// (a new run).
void resetDiscoveryState();

}  // namespace quendral
