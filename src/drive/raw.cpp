#include "drive/raw.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "discovery/devnodes.h"
#include "drive/sector.h"
#include "platform/platform.h"
#include "base/debug.h"
#include "base/errors.h"
#include "base/records.h"

namespace quendral {

namespace {

// Status of a sg_dd line that was not run because its node is unusable.
constexpr int32_t kDdNotRun = -1;

int32_t nodeFd(uint32_t drive) { return drive < kDevNodeCount ? vnode[drive].fd : -1; }

// lseek to the LBA's byte offset; a node that is not open fails like a
// closed descriptor.
bool seekTo(int32_t fd, uint64_t lba) {
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    return plat::lseek(fd, static_cast<int64_t>(lba * kRawSectorBytes), SEEK_SET) >= 0;
}

size_t byteCount(uint32_t count) { return static_cast<size_t>(count & 0xFFFF) * kRawSectorBytes; }

// Reads until the buffer is full or the drive ends. Returns the bytes
// read, or -1 when a read failed.
int64_t readFully(int32_t fd, uint8_t* buffer, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        ssize_t n = plat::read(fd, buffer + done, bytes - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// Writes the whole buffer. Returns the last call's result when it could
// not: below 0 for an error, 0 when the drive takes no more bytes.
ssize_t writeFully(int32_t fd, const uint8_t* buffer, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        ssize_t n = plat::write(fd, buffer + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return n;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Paths that go into a shell line: only plain absolute paths may.
bool plainPath(const char* node) {
    if (!node || node[0] != '/') return false;
    for (const char* p = node; *p; ++p) {
        char c = *p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '_' || c == '-' || c == '.';
        if (!plain) return false;
    }
    return true;
}

// Where the drive ends by the sector count its bring-up recorded (the
// master's record for drive 0, target k's for drive k), in bytes.
uint64_t driveEndByte(uint32_t drive) {
    const DriveInfo* d = drive == 0 ? &master : drive < kMaxDrives ? &tgtDriveArray.tgtDrives[drive - 1] : nullptr;
    if (!d) return 0;
    const uint64_t bps = sectorSize[drive];
    return d->totalSectors > UINT64_MAX / bps ? UINT64_MAX : d->totalSectors * bps;
}

const char* sgNodeOf(uint32_t drive) { return drive < kDevNodeCount ? vnode[drive].sgnode : ""; }

}  // namespace

int32_t scsiRead10Counted(uint32_t /*adapter*/, uint32_t drive, uint64_t lba, uint32_t count, void* buffer,
                          uint64_t* gotBytes) {
    if (gotBytes) *gotBytes = 0;
    int32_t fd = nodeFd(drive);
    if (!seekTo(fd, lba)) {
        std::printf("scsiRead10: lseek of drive %d Failed\n", drive);
        std::perror("scsiRead10:lseek64: ");
        return kErrSeekFailed;
    }
    size_t bytes = byteCount(count);
    auto* p = static_cast<uint8_t*>(buffer);
    int64_t got = readFully(fd, p, bytes);
    if (got < 0) {
        std::printf("scsiRead10: read to drive %d Failed (fd=%d, len = Length*512 = %d))\n", drive, fd,
                    static_cast<int>(bytes));
        std::perror("scsiRead10:read: ");
        return kErrReadFailed;
    }
    if (static_cast<size_t>(got) < bytes) {
        // The node gave no more bytes. That is the drive's end only where
        // its sector count says it ends: before that, data is missing and
        // the read failed.
        const uint64_t endByte = lba * kRawSectorBytes + static_cast<uint64_t>(got);
        if (endByte < driveEndByte(drive)) {
            std::printf("scsiRead10: read to drive %d Failed (fd=%d, len = Length*512 = %d))\n", drive, fd,
                        static_cast<int>(bytes));
            errno = EIO;
            std::perror("scsiRead10:read: ");
            return kErrReadFailed;
        }
        // What lies beyond the drive's end is no data, and no earlier
        // block's bytes may stay in its place.
        std::memset(p + got, 0, bytes - static_cast<size_t>(got));
    }
    if (gotBytes) *gotBytes = static_cast<uint64_t>(got);
    return kOk;
}

int32_t scsiRead10(uint32_t adapter, uint32_t drive, uint64_t lba, uint32_t count, void* buffer) {
    return scsiRead10Counted(adapter, drive, lba, count, buffer, nullptr);
}

int32_t scsiWrite10(uint32_t /*adapter*/, uint32_t drive, uint64_t lba, uint32_t count, const void* buffer) {
    DBG(dbgScsi, "scsiWrite10: in for drive %d\n", drive);
    int32_t fd = nodeFd(drive);
    if (!seekTo(fd, lba)) {
        std::printf("scsiWrite10: lseek of drive %d Failed\n", drive);
        std::perror("scsiWrite10:lseek64: ");
        return kErrSeekFailed;
    }
    ssize_t n = writeFully(fd, static_cast<const uint8_t*>(buffer), byteCount(count));
    if (n <= 0 && byteCount(count) > 0) {
        std::printf("scsiWrite10: write to drive %d Failed with %d\n", drive, static_cast<int>(n));
        std::perror("scsiWrite10:write: ");
        return kErrWriteFailed;
    }
    return kOk;
}

int32_t scsiWrite10Fd(int32_t fd, uint64_t lba, uint32_t count, const void* buffer) {
    if (!seekTo(fd, lba)) {
        std::printf("scsiWrite10: lseek of drive Failed\n");
        std::perror("scsiWrite10:lseek64: ");
        return kErrSeekFailed;
    }
    ssize_t n = writeFully(fd, static_cast<const uint8_t*>(buffer), byteCount(count));
    if (n <= 0 && byteCount(count) > 0) {
        std::printf("scsiWrite10: write to drive Failed\n");
        std::perror("scsiWrite10:write: ");
        return kErrWriteFailed;
    }
    return kOk;
}

int32_t scsiRead10_bytes(uint32_t /*adapter*/, uint32_t drive, int64_t skip, int64_t count, const char* outFile,
                         int32_t bs) {
    const char* node = sgNodeOf(drive);
    char command[kDdCommandBytes];
    int32_t rt = kDdNotRun;
    if (plainPath(node)) {
        std::snprintf(command, sizeof command, "sg_inq %s > /dev/null 2>&1", node);
        plat::system(command);
    }
    int len = std::snprintf(command, sizeof command,
                            "sg_dd if=%s of=%s bs=%d skip=%ld count=%ld retries=5 > /dev/null 2>&1", node, outFile,
                            bs, static_cast<long>(skip), static_cast<long>(count));
    if (plainPath(node) && plainPath(outFile) && len > 0 && len < static_cast<int>(sizeof command))
        rt = plat::system(command);
    if (rt != 0) {
        std::printf("\n\t***** %s *****\n", command);
        char text[64];
        std::snprintf(text, sizeof text, "scsiRead10_bytes() rt: %d;  ", rt);
        std::perror(text);
    }
    return rt;
}

int32_t scsiWrite_dd(uint32_t /*adapter*/, uint32_t drive, uint64_t seek, uint64_t count, const char* inFile,
                     int32_t bs) {
    const char* node = sgNodeOf(drive);
    char command[kDdCommandBytes];
    int32_t rt = kDdNotRun;
    int len = std::snprintf(command, sizeof command, "sg_dd if=%s of=%s bs=%d seek=%ld count=%ld > /dev/null 2>&1",
                            inFile, node, bs, static_cast<long>(seek), static_cast<long>(count));
    if (plainPath(node) && plainPath(inFile) && len > 0 && len < static_cast<int>(sizeof command))
        rt = plat::system(command);
    if (rt != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "scsiWrite_dd() rt: %d;  ", rt);
        std::perror(text);
    }
    return rt;
}

}  // namespace quendral
