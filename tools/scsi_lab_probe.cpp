// Runs the drive access of the program on real disks through the
// appliance's backend and prints what it found, one line per drive, for a
// comparison with what sg3-utils report about the same disks.
//
//   scsi-lab-probe NODE0 [NODE1 ...]
//
// NODEk is the block node of drive k (k is also its SCSI id in the scan).
// Each PROBE line holds key=value words; texts are in single quotes.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

#include "discovery/devnodes.h"
#include "drive/scsi.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "partition/partition.h"
#include "platform/platform.h"
#include "entry/entry.h"
#include "base/records.h"

using namespace quendral;

namespace {

// The caching page's flags byte as the program reads it, or -1.
int cachingFlags(int drive) {
    uint8_t buffer[kSectorBufBytes];
    if (scsiGetModePage(getDriveHaId(drive), getDriveTargetId(drive), buffer, 8, 0) != 0) return -1;
    return buffer[4 + buffer[3] + 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > kMaxDrives + 1) {
        std::fprintf(stderr, "usage: scsi-lab-probe NODE0 [NODE1 ...] (at most %d)\n", kMaxDrives);
        return 2;
    }
    void* low = ::mmap(nullptr, kScsiBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                       -1, 0);
    if (low == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    scsiBuffer = static_cast<uint8_t*>(low);
    numTargets = argc - 2;
    numDrives = argc - 1;
    initSectorSizes();
    resetDevNodes();
    if (initScsiDrvr(1u << 20) != 0) return 1;
    // The nodes given stand for what discovery finds; opened as the
    // transport opens them.
    for (int k = 1; k < argc; ++k) {
        std::snprintf(vnode[k - 1].devnode, sizeof vnode[0].devnode, "%s", argv[k]);
        vnode[k - 1].fd = plat::open(vnode[k - 1].devnode, O_RDWR);
        if (vnode[k - 1].fd < 0) {
            std::perror(argv[k]);
            return 1;
        }
    }

    resetDriveInfo(&master);
    resetTargetArray(&tgtDriveArray);
    int scan = enumerateDrives(&master, &tgtDriveArray, 1);
    std::printf("PROBE scan=%d tgtMask=0x%02x\n", scan, tgtDriveArray.tgtMask);

    for (int d = 0; d < numDrives; ++d) {
        DriveInfo* drive = d == 0 ? &master : &tgtDriveArray.tgtDrives[d - 1];
        drive->number = d;
        int before = cachingFlags(d);
        int rc = initOneDrive(drive);
        int after = cachingFlags(d);
        int ready = scsiDriveIsReady(static_cast<uint32_t>(d));
        int stop = scsiAtomicStartStop(getDriveHaId(d), getDriveTargetId(d), 0, turDelaySeconds);
        int readyStopped = scsiDriveIsReady(static_cast<uint32_t>(d));
        int start = scsiAtomicStartStop(getDriveHaId(d), getDriveTargetId(d), 1, 20);
        int readyStarted = scsiDriveIsReady(static_cast<uint32_t>(d));
        std::printf("PROBE drive=%d node=%s init=%d error=%d model='%s' serial='%s' total=%llu lbs=%llu c=%llu h=%u "
                    "s=%u cache_before=%d cache_after=%d tur=%d stop=%d tur_stopped=%d start=%d tur_started=%d\n",
                    d, argv[d + 1], rc, drive->errorCode, drive->model, drive->serial,
                    static_cast<unsigned long long>(drive->totalSectors), static_cast<unsigned long long>(sectorSize[d]),
                    static_cast<unsigned long long>(drive->c), drive->h, drive->s, before, after, ready, stop,
                    readyStopped, start, readyStarted);
    }
    closeAspi();
    return 0;
}
