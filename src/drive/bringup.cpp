#include "drive/bringup.h"

#include <cstdio>
#include <cstring>
#include <sys/mman.h>

#include "drive/buffers.h"
#include "drive/commands.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "drive/transport.h"
#include "base/debug.h"
#include "base/edition.h"
#include "base/errors.h"
#include "base/records.h"

namespace quendral {

// Stays 0 until initScsiDrvr has run. enumerateDrives loops up to it, so a scan before
// initialisation probes nothing.
uint32_t hostAdapterCount = 0;

void resetBringupState() { hostAdapterCount = 0; }

namespace {

// Replaces a turDelaySeconds of 0, because scsiWaitOnAspi reports a limit of 0 as a timeout at
// once.
constexpr int16_t kDefaultTurDelaySeconds = 30;
constexpr int16_t kStartTimeoutSeconds = 20;
// Used when the geometry page gave no head count. With 63 sectors per track it makes 1008 sectors
// per cylinder.
constexpr uint8_t kDefaultHeads = 16;
constexpr uint8_t kSectorsPerTrack = 63;
// An upper bound for strncmp. A freshly read model has at most 16 characters, so its terminating
// zero ends the comparison earlier.
constexpr size_t kModelCompareBytes = 40;
// Limits both the reading and the comparison of serials: two longer serials that agree in their
// first 20 characters count as equal.
constexpr size_t kSerialChars = 20;

// Caching page flags.
constexpr uint8_t kRcd = 0x01;
// Set means the write cache is on. kRcd works the other way round: set means the read cache is
// off.
constexpr uint8_t kWce = 0x04;
constexpr uint8_t kDisc = 0x10;

// The slot is looked up at each call, so after a new scan the same record may address another
// device.
int32_t adapterOf(const DriveInfo* drive) { return getDriveHaId(drive->number); }
int32_t idOf(const DriveInfo* drive) { return getDriveTargetId(drive->number); }

// Targets count from 1 as in driveSlot, while the array starts at 0: target 1 is tgtDrives[0]. k
// must be at least 1.
DriveInfo* targetRecord(DriveArray* targets, int k) { return &targets->tgtDrives[k - 1]; }

// Memory of `bytes` that is never given back, page aligned.
uint8_t* allocateBuffer(uint64_t bytes) {
    // mmap refuses a length of 0, so the empty request is answered here with the same nullptr as a
    // failed mapping.
    if (bytes == 0) return nullptr;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// A scratch record for the comparisons: the same drive number, empty.
DriveInfo* scratchRecord(const DriveInfo* drive) {
    // One static record serves all comparisons. The next call wipes it, so a result must be used
    // before then, and two threads must not compare at once.
    static DriveInfo scratch;
    std::memset(&scratch, 0, sizeof scratch);
    // The number must be copied, since the identification steps find the adapter and SCSI id
    // through it.
    scratch.number = drive->number;
    return &scratch;
}

}  // namespace

// Answers -1 for a number outside the table as well as for a slot that the scan left empty.
int32_t getDriveHaId(int32_t drive) { return drive >= 0 && drive < kMaxDrives ? driveSlot[drive].adapter : -1; }

int32_t getDriveTargetId(int32_t drive) { return drive >= 0 && drive < kMaxDrives ? driveSlot[drive].scsiId : -1; }

// Both stubs answer 0 without sending a request or touching shared state.
int32_t aspiStubZeroAWrapper() { return 0; }
int32_t aspiStubZeroBWrapper() { return 0; }

// ------------------------------------------------------ initialisation

uint32_t initScsiDrvr(uint64_t bufferSize) {
    DBG(dbgGeneral, "initScsiDrvr: In with buffersize = %lu Bytes\n", static_cast<unsigned long>(bufferSize));
    gScsiDrvrLastError = 0;
    if (turDelaySeconds == 0) turDelaySeconds = kDefaultTurDelaySeconds;
    DBG(dbgGeneral, " Test Unit Ready time delay is %d seconds. \n", turDelaySeconds);

    int32_t count = getHostAdapterCount();
    hostAdapterCount = count > 0 ? static_cast<uint32_t>(count) : 0;
    DBG(dbgGeneral, " There %s %d host adapte%s attached to the system. \n\n", count == 1 ? "is" : "are", count,
        count == 1 ? "r" : "rs");
    // Having no adapter does not end the initialisation: the buffers are still allocated, and the
    // error is returned at the end unless a failed allocation replaces it.
    if (count < 1) {
        gScsiDrvrLastError = kErrNoHostAdapter;
        DBG(dbgGeneral, "\n Host Adaptor Count: %s", getErrorText(-1));
        DBG(dbgGeneral, "\n Error scanning for host adapters, error 0x%04X. ", gScsiDrvrLastError);
    }

    for (int i = 0; i < 2; ++i) {
        // A buffer from an earlier call is kept, so calling again does not map new memory over a
        // pointer that is still in use.
        if (transferBuffer[i]) continue;
        transferBuffer[i] = allocateBuffer(bufferSize);
        if (!transferBuffer[i]) {
            DBG(dbgGeneral, "Failed to allocate Transfer Buffer !\n");
            gScsiDrvrLastError = kErrNoBuffers;
            return gScsiDrvrLastError;
        }
        DBG(dbgGeneral, "Transfer Buffer[%d] at %p\n", i, static_cast<void*>(transferBuffer[i]));
    }
    transferBufferBytes = bufferSize;
    // Counts in sectors of 512 bytes, whatever sector size a drive reports later. A buffer of 16
    // MiB gives 32768.
    Max_Transfer_Block = bufferSize / 512;
    DBG(dbgGeneral, "Max_Transfer_Block: %lu Sectors\n", static_cast<unsigned long>(Max_Transfer_Block));
    return gScsiDrvrLastError;
}

// ------------------------------------------------------------ bus scan

int32_t enumerateDrives(DriveInfo* masterDrive, DriveArray* targets, uint32_t masterOnlyOk) {
    DBG(dbgScsi, "enumerateDrives: In");
    // Old assignments are dropped first, so that a drive removed since the last scan does not keep
    // its slot.
    for (int d = 0; d < numDrives && d < kMaxDrives; ++d) driveSlot[d] = {-1, -1};

    int scanned = 0;
    for (uint32_t a = 0; a < hostAdapterCount; ++a) {
        DBG(dbgScsi, "\n Scanning Host Adapter %d, Scsi ID\n", a);
        // The SCSI id is also the slot index, so id 0 becomes the master. When the same id answers
        // on two adapters the later one wins: id 2 on adapters 0 and 1 ends as {1, 2}.
        for (int id = 0; id <= numTargets && id < kMaxDrives; ++id) {
            DBG(dbgScsi, "SCSI ID: %d\n", id);
            ++scanned;
            SRB* srb = scsiInquiry(static_cast<int32_t>(a), id, 0, 0);
            // scsiInquiry gives no block when the call itself failed, so an empty id leaves its
            // slot as it was.
            if (!srb) continue;
            // Both levels must agree: the driver completed the request and the device itself
            // reported good status.
            if (srb->status == ASPI_STATUS_OK && srb->TargetStatus == 0) {
                driveSlot[id] = {static_cast<int32_t>(a), id};
                DBG(dbgScsi, " ASPI SCSI_INQUIRY OK...");
                DBG(dbgScsi, "enumerateDrives: Adapter %d, ScsiId %d, Drive %d\n", a, id, scanned);
                DBG(dbgScsi, " ASPI Target Status OK...");
            }
            scsiReleaseSrb(srb);
        }
    }

    // The mask is rebuilt from the drives that start below. A target that answered INQUIRY but
    // fails to start keeps its slot and gets no bit.
    targets->tgtMask = 0;
    DBG(dbgScsi, "\n Sending Start Command to found drives.\n");
    if (driveSlot[0].scsiId >= 0) {
        DBG(dbgScsi, "\n Master, ");
        // scsiAtomicStartStop returns 0 or 2, so the narrowing to one byte loses nothing.
        masterDrive->errorCode = static_cast<uint8_t>(
            scsiAtomicStartStop(driveSlot[0].adapter, driveSlot[0].scsiId, 1, kStartTimeoutSeconds));
        if (masterDrive->errorCode == 0) {
            DBG(dbgScsi, "Master Drive found...\n");
            // The unit is microseconds, so this pause lasts 3 ms.
            scsiSleep(3000);
        } else {
            DBG(dbgScsi, "Master Drive has a problem...\n");
        }
    } else {
        masterDrive->errorCode = kErrDriveNotDetected;
    }

    for (int k = 1; k <= numTargets && k < kMaxDrives; ++k) {
        DriveInfo* t = targetRecord(targets, k);
        bool started = false;
        if (driveSlot[k].scsiId >= 0) {
            DBG(dbgScsi, "\n Target %d, (id=%d, adapter=%d) ", k, driveSlot[k].scsiId, driveSlot[k].adapter);
            t->errorCode = static_cast<uint8_t>(
                scsiAtomicStartStop(driveSlot[k].adapter, driveSlot[k].scsiId, 1, kStartTimeoutSeconds));
            started = t->errorCode == 0;
        } else {
            t->errorCode = kErrDriveNotDetected;
        }
        if (started) {
            scsiSleep(3000);
            // Target k owns bit k - 1 of the table drvBit, matching its place in tgtDrives.
            targets->tgtMask = static_cast<uint8_t>(targets->tgtMask | drvBit[k - 1]);
        } else {
            DBG(dbgScsi, "Target %d not detected...\n", k);
            targets->tgtMask = static_cast<uint8_t>(targets->tgtMask & ~drvBit[k - 1]);
        }
    }

    int32_t result;
    // One started target is enough for success, even if the master failed. The master's failure
    // then shows in masterDrive->errorCode alone, so a caller that needs the master must look
    // there.
    if (targets->tgtMask != 0) {
        DBG(dbgScsi, "aDriveArray->tgtMask = 0x%x\n", targets->tgtMask);
        result = 0;
    } else if (masterOnlyOk) {
        // With no target running, a started master is accepted if the caller allows it.
        result = masterDrive->errorCode == 0 ? 0 : kErrDriveNotDetected;
    } else {
        DBG(dbgScsi, "enumerateDrives: Check for target drives only\n");
        result = kErrDriveNotDetected;
    }
    DBG(dbgScsi, "enumerateDrives: result = %d\n", result);
    return result;
}

// ------------------------------------------------------ identification

uint64_t readManufacturerProduct(DriveInfo* drive) {
    DBG(dbgScsi, "readManufacturerProduct: drive-Number = %d\n", drive->number);
    SRB* srb = scsiInquiry(adapterOf(drive), idOf(drive), 0, 0);
    if (!srb) {
        drive->errorCode = kErrDriveNotDetected;
        return 1;
    }
    // One byte longer than the fields of 8 and 16 characters and zeroed, because
    // scsiProcessInquiry copies them without a terminator.
    char vendor[9] = {};
    char product[17] = {};
    uint32_t detail = 1;
    // A device that is not a disk fails here too, so the capacity is not asked of it.
    int32_t rc = scsiProcessInquiry(srb, reinterpret_cast<uint8_t*>(vendor), reinterpret_cast<uint8_t*>(product),
                                    &detail);
    scsiReleaseSrb(srb);
    if (rc != 0) {
        drive->errorCode = kErrDriveNotDetected;
        return 1;
    }
    std::memset(drive->model, 0, sizeof drive->model);
    // Padding spaces inside the 16 characters are kept. modelNumMatch reads the model the same
    // way, so both sides carry them.
    std::memcpy(drive->model, product, strnlen(product, 16));
    drive->errorCode = 0;
    DBG(dbgScsi, "readManufacturerProduct: Manufacturer = %s\n", vendor);
    DBG(dbgScsi, "readManufacturerProduct: Product      = %s\n", product);
    DBG(dbgScsi, "readManufacturerProduct: model        = %s\n", drive->model);
    return 0;
}

uint64_t readCapacity(DriveInfo* drive) {
    uint64_t lastLba = 0, blockLength = 0;
    uint32_t detail = 1;
    // Starts as a failure, so that a missing request block is handled like a refused reply.
    int32_t rc = 2;
    SRB* srb = scsiReadCapacity(adapterOf(drive), idOf(drive));
    if (srb) {
        rc = scsiProcessReadCapacity(srb, &lastLba, &blockLength, &detail);
        // The values are already copied out, so the second capacity request below may overwrite
        // the block.
        scsiReleaseSrb(srb);
    }
    // A drive of more sectors than ten bytes of command can name answers
    // all ones; its real size comes from READ CAPACITY(16). Should that
    // fail, the drive still has at least what it gave.
    if (rc == 0 && lastLba == kReadCapacity10Beyond) {
        uint64_t last16 = 0, length16 = 0;
        uint32_t detail16 = 1;
        if (SRB* srb16 = scsiReadCapacity16(adapterOf(drive), idOf(drive))) {
            if (scsiProcessReadCapacity16(srb16, &last16, &length16, &detail16) == 0 && last16 >= lastLba) {
                lastLba = last16;
                blockLength = length16;
            }
            scsiReleaseSrb(srb16);
        }
    }
    std::printf("\n\t********** Result: %d, drive: %d LogicalBlocks: %ld, BlockLength: %ld *****\n", rc,
                drive->number, static_cast<long>(lastLba), static_cast<long>(blockLength));
    if (rc != 0) {
        drive->errorCode = kErrDriveReset;
        return 1;
    }
    // takeCapacity has refused lengths of 0 and above 0x7FFFFFFF, so the cast to int32_t keeps the
    // value.
    setSectorSize(drive, static_cast<int32_t>(blockLength));
    // The drive names its last address, not its sector count: a last LBA of 999999 means 1000000
    // sectors. The parsers keep it below 2^48, so the addition cannot overflow.
    drive->totalSectors = lastLba + 1;
    drive->errorCode = 0;
    return 0;
}

// Asks for the saved values, unlike the geometry step, which asks for the current ones. On success
// the low byte of the count goes into s, but initOneDrive later replaces it with 63.
uint64_t readFormatModePage(DriveInfo* drive) {
    SRB* srb = scsiModeSense6(adapterOf(drive), idOf(drive), kPageFormatDevice, kPcSaved);
    if (!srb) return 1;
    uint32_t sectors = 0;
    uint32_t detail = 1;
    int32_t rc = scsiProcessFormatPage(srb, &sectors, &detail);
    scsiReleaseSrb(srb);
    if (rc != 0) return 1;
    drive->s = static_cast<uint8_t>(sectors);
    drive->errorCode = 0;
    return 0;
}

// Of the two values stored here, initOneDrive recomputes c, while h survives if it is not 0 and no
// head override is set. On failure both keep what the record held before.
uint64_t readDiskGeometryModePage(DriveInfo* drive) {
    DBG(dbgScsi, "\n DISK GEOMETRY MODE PAGE Drive %u...\n", drive->number);
    SRB* srb = scsiModeSense6(adapterOf(drive), idOf(drive), kPageRigidGeometry, kPcCurrent);
    if (!srb) return 1;
    uint64_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t detail = 1;
    int32_t rc = scsiProcessDiskGeometryPage(srb, &cylinders, &heads, &detail);
    scsiReleaseSrb(srb);
    if (rc != 0) return 1;
    drive->c = cylinders;
    drive->h = static_cast<uint8_t>(heads);
    drive->errorCode = 0;
    return 0;
}

// Returns 0 when the drive lists the serial number page. A drive without it and a failed request
// both give 1, so initOneDrive goes on without a serial in either case.
uint64_t serialNumberSupported(DriveInfo* drive) {
    SRB* srb = scsiInquiry(adapterOf(drive), idOf(drive), 1, kVpdSupportedPages);
    if (!srb) return 1;
    uint8_t* page = nullptr;
    uint32_t detail = 1;
    uint64_t result = 1;
    // The reply must name the page that was asked for, since a drive that ignores the page request
    // would return other data.
    if (scsiProcessInquiryEVDP(srb, &page, &detail) == 0 && page[1] == kVpdSupportedPages) {
        // The list of page codes starts at byte 4 and has page[3] entries; the parser has checked
        // that they all lie inside the reply.
        for (uint32_t i = 0; i < page[3]; ++i)
            if (page[4 + i] == kVpdUnitSerial) result = 0;
    }
    scsiReleaseSrb(srb);
    return result;
}

uint64_t readSerialNumber(DriveInfo* drive) {
    uint64_t result = 1;
    SRB* srb = scsiInquiry(adapterOf(drive), idOf(drive), 1, kVpdUnitSerial);
    if (srb) {
        uint8_t* page = nullptr;
        uint32_t detail = 1;
        if (scsiProcessInquiryEVDP(srb, &page, &detail) == 0 && page[1] == kVpdUnitSerial) {
            // The old serial is cleared after the reply has been accepted, so a failed read leaves
            // it in place.
            std::memset(drive->serial, 0, sizeof drive->serial);
            size_t length = page[3] < kSerialChars ? page[3] : kSerialChars;
            // Copies up to the first zero byte. A page length of 8 gives at most 8 characters, one
            // of 32 is cut to 20.
            for (size_t i = 0; i < length && page[4 + i] != 0; ++i) drive->serial[i] = static_cast<char>(page[4 + i]);
            result = 0;
        }
        scsiReleaseSrb(srb);
    }
    drive->errorCode = 0;
    return result;
}

// ------------------------------------------------------- caching page

int32_t optimize_drive_transfers(int32_t drive) {
    int32_t adapter = getDriveHaId(drive);
    int32_t target = getDriveTargetId(drive);
    // The two replies go to separate buffers because each request overwrites the shared block.
    // sectorBuf and bootBuf lose their former contents here.
    int32_t rc = scsiGetModePage(adapter, target, sectorBuf, kPageCaching, kPcCurrent);
    if (rc != 0) return rc;
    rc = scsiGetModePage(adapter, target, bootBuf, kPageCaching, kPcChangeable);
    if (rc != 0) return rc;

    // Both pages are taken at the current values' offset; each must hold
    // the flags byte there.
    uint32_t offset = 4u + sectorBuf[3];
    // Byte 0 does not count itself, hence the + 1. With a block descriptor of 8 bytes the page
    // starts at 12 and its flags are byte 14, so at least 15 bytes must be present.
    if (offset + 3 > sectorBuf[0] + 1u || (sectorBuf[offset] & 0x3F) != kPageCaching) {
        DBG(dbgScsi, "optimize_drive_transfers, Mode Page data is incorrect !!!");
        return 2;
    }
    if (offset + 3 > bootBuf[0] + 1u || (bootBuf[offset] & 0x3F) != kPageCaching) {
        DBG(dbgScsi, "\n In optimize_drive_transfers, Mode Page data is incorrect !!!");
        return 2;
    }
    // Bits are changed where the drive marks them changeable. Flags of 0x01 with a changeable mask
    // of 0x15 become 0x14: read cache on, discontinuity on, write cache on. With a mask of 0x04
    // they become 0x05.
    uint8_t flags = sectorBuf[offset + 2];
    uint8_t changeable = bootBuf[offset + 2];
    uint8_t wanted = flags;

    if (flags & kRcd) {
        DBG(dbgScsi, "Read Cache is disabled !");
        if (changeable & kRcd) {
            DBG(dbgScsi, "Read Cache Bit is changeable...");
            wanted = static_cast<uint8_t>(wanted & ~kRcd);
        }
    } else {
        DBG(dbgScsi, "Read Cache is enabled...");
    }
    if (flags & kDisc) {
        DBG(dbgScsi, "Discontinuity Bit is enabled...");
    } else {
        DBG(dbgScsi, "Discontinuity Bit is disabled !");
        if (changeable & kDisc) {
            DBG(dbgScsi, "Discontinuity Bit is changeable...");
            wanted = static_cast<uint8_t>(wanted | kDisc);
        }
    }
    if (flags & kWce) {
        DBG(dbgScsi, "Write Cache is enabled...");
    } else {
        DBG(dbgScsi, "Write Cache is disabled !");
        if (changeable & kWce) {
            DBG(dbgScsi, "Write Cache Bit is changeable...");
            wanted = static_cast<uint8_t>(wanted | kWce);
        }
    }
    // Nothing to change, or nothing the drive lets us change: no MODE SELECT is sent.
    if (wanted == flags) return 0;

    // Drops the top bit that MODE SENSE may set beside the page code, as it is reserved in MODE
    // SELECT.
    sectorBuf[offset] = kPageCaching;
    sectorBuf[offset + 2] = wanted;
    // The last argument asks the drive not to save the page, so the setting does not outlast a
    // power cycle.
    rc = scsiPutModePage(adapter, target, sectorBuf, 0);
    if (rc == 0) {
        DBG(dbgScsi, "Mode Page Select successfull...");
        return 0;
    }
    DBG(dbgScsi, "Mode Page Select FAILED !");
    return rc;
}

// ------------------------------------------------------ whole drives

int32_t initOneDrive(DriveInfo* drive) {
    DBG(dbgScsi, "initOneDrive: In (drive = %d)\n", drive->number);
    bool ok = true;
    // The order matters: INQUIRY weeds out devices that are not disks, and capacity is needed for
    // the geometry. Each step gets a second try from the dispatcher.
    if (subfunctionDispatcher(drive, readManufacturerProduct) != 0) {
        DBG(dbgScsi, "initOneDrive: readManufacturerProduct Failed !!!\n");
        ok = false;
    } else if (subfunctionDispatcher(drive, readCapacity) != 0) {
        DBG(dbgScsi, "initOneDrive: readCapacity Failed...\n");
        ok = false;
    } else {
        // The results of the two mode pages are ignored, because defaults below cover what they
        // would supply. A drive that refuses them costs a two-second retry pause for each.
        subfunctionDispatcher(drive, readFormatModePage);
        subfunctionDispatcher(drive, readDiskGeometryModePage);
        // The serial is read if its page is listed. A listed page that cannot be read fails the
        // drive, an unlisted one does not.
        if (subfunctionDispatcher(drive, serialNumberSupported) == 0 &&
            subfunctionDispatcher(drive, readSerialNumber) != 0) {
            DBG(dbgScsi, "initOneDrive: readSerialNumber Failed...\n");
            ok = false;
        }
    }
    if (!ok) {
        DBG(dbgScsi, "initOneDrive: Failed, drive = %d !!!\n", drive->number);
        DBG(dbgScsi, "Error message is: %s\n", getErrorText(-1));
        // A reply the parsers refused leaves no driver error: the record's
        // code then tells the failure, so that it is never taken for success.
        return gScsiDrvrLastError ? static_cast<int32_t>(gScsiDrvrLastError) : drive->errorCode;
    }

    // The result is ignored: a drive whose cache settings cannot be changed is still usable.
    optimize_drive_transfers(drive->number);

    drive->s = kSectorsPerTrack;
    // h must be settled before c is computed, and must not be 0, since the next division uses it.
    // A head override beats both the drive's value and the default.
    if (drive->h == 0) drive->h = kDefaultHeads;
    if (headOverride) drive->h = headOverride;
    // Rounds down: 1000000 sectors with 16 heads give 992 cylinders, which cover 999936 sectors.
    // Code that needs the full size must use totalSectors, not the product of c, h and s.
    drive->c = drive->totalSectors / (static_cast<uint64_t>(drive->h) * kSectorsPerTrack);
    DBG(dbgScsi, "initOneDrive: Successful, drive = %d !!!\n", drive->number);
    DBG(dbgScsi, "drive->h: %u, drive->s: %u...\n", drive->h, drive->s);
    DBG(dbgScsi, "drive->c: %lu...\n", static_cast<unsigned long>(drive->c));
    DBG(dbgScsi, "drive->totalSectors: %lu...\n", static_cast<unsigned long>(drive->totalSectors));
    DBG(dbgScsi, "initOneDrive: Out");
    return 0;
}

// Stops at the first drive that fails, so the targets after it stay uninitialised. The master goes
// first, and without it no target is tried.
int32_t initAllDrives(DriveInfo* masterDrive, DriveArray* targets) {
    DBG(dbgScsi, "initAllDrives: In");
    if (initOneDrive(masterDrive) != 0) {
        DBG(dbgScsi, "initAllDrives: Failed to init Master drive!");
        return masterDrive->errorCode;
    }
    for (int k = 1; k <= numTargets && k <= kMaxTargets; ++k) {
        if (!targetActive(targets, k - 1)) continue;
        DriveInfo* t = targetRecord(targets, k);
        if (initOneDrive(t) != 0) {
            if (t->errorCode != 0) DBG(dbgScsi, "initAllDrives: Failed to init Target drive!");
            return t->errorCode;
        }
    }
    DBG(dbgScsi, "initAllDrives: Out");
    return 0;
}

// Unlike initAllDrives it goes on past failures and returns 0 regardless.
int32_t initAllDrivesInfo(DriveInfo* masterDrive, DriveArray* targets) {
    DBG(dbgScsi, "initAllDrivesInfo: In");
    initOneDrive(masterDrive);
    for (int k = 1; k <= numTargets && k <= kMaxTargets; ++k)
        if (targetActive(targets, k - 1)) initOneDrive(targetRecord(targets, k));
    return 0;
}

// --------------------------------------------------------- comparisons

int32_t modelNumMatch(DriveInfo* drive) {
    DriveInfo* now = scratchRecord(drive);
    // A drive that does not answer counts as a mismatch. Note the sense of the result: 1 is a
    // match, while the identification steps use 0 for success.
    if (subfunctionDispatcher(now, readManufacturerProduct) != 0) return 0;
    return std::strncmp(now->model, drive->model, kModelCompareBytes) == 0 ? 1 : 0;
}

// Reads the serial afresh into the scratch record and leaves the caller's record alone. A drive
// that does not list a serial page gives false, even if the stored serial is empty.
bool serialNumMatch(DriveInfo* drive) {
    DriveInfo* now = scratchRecord(drive);
    if (subfunctionDispatcher(now, serialNumberSupported) != 0) return false;
    if (subfunctionDispatcher(now, readSerialNumber) != 0) return false;
    return std::strncmp(now->serial, drive->serial, kSerialChars) == 0;
}

// ---------------------------------------------------------- power-down

void driveStop(int32_t drive) {
    DBG(dbgScsi, "driveStop: In");
    // An empty slot is skipped, so this may be called for each drive number without knowing which
    // drives are present.
    if (drive >= 0 && drive < numDrives && drive < kMaxDrives && driveSlot[drive].scsiId >= 0) {
        // After an accepted stop it pauses two seconds, because the stop request lets the drive
        // answer before it has spun down. A failure is logged and not passed on.
        if (scsiAtomicStartStop(driveSlot[drive].adapter, driveSlot[drive].scsiId, 0, turDelaySeconds) != 0)
            DBG(dbgScsi, "driveStop: scsiAtomicStartStop Failed !\n");
        else
            scsiSleep(2000000);
    }
    DBG(dbgScsi, "driveStop: Out");
}

// -------------------------------------------------------------- resets

int32_t resetDriveInfo(DriveInfo* drive) {
    // The cleared number is 0, the master's slot. A target record reset this way needs its number
    // set again before it is used.
    std::memset(drive, 0, sizeof *drive);
    drive->errorCode = kErrDriveReset;
    return 0;
}

void resetTargetArray(DriveArray* targets) {
    std::memset(targets, 0, sizeof *targets);
    // Marks the first four targets as present until enumerateDrives replaces the mask with the
    // targets that really started.
    targets->tgtMask = 0x0F;
    targets->maxTgts = static_cast<uint8_t>(numTargets);
    for (int k = 1; k <= numTargets && k <= kMaxTargets; ++k) {
        DriveInfo* t = targetRecord(targets, k);
        std::memset(t, 0, sizeof *t);
        t->errorCode = kErrDriveReset;
        // Ties the record to its slot; without it the target would address the master in slot 0.
        t->number = k;
    }
}

}  // namespace quendral
