#include "drive/raw.h"

#include <cstdio>
#include <unistd.h>

#include "discovery/devnodes.h"
#include "platform/platform.h"
#include "startup/debug.h"
#include "startup/errors.h"

namespace quendral {

namespace {

int32_t nodeFd(uint32_t drive) { return drive < kDevNodeCount ? vnode[drive].fd : -1; }

int64_t byteOffset(uint64_t lba) { return static_cast<int64_t>(lba * kRawSectorBytes); }

size_t byteCount(uint32_t count) { return static_cast<size_t>(count & 0xFFFF) * kRawSectorBytes; }

}  // namespace

int32_t scsiRead10(uint32_t /*adapter*/, uint32_t drive, uint64_t lba, uint32_t count, void* buffer) {
    int32_t fd = nodeFd(drive);
    if (fd < 0 || plat::lseek(fd, byteOffset(lba), SEEK_SET) < 0) {
        std::printf("scsiRead10: lseek of drive %d Failed\n", drive);
        std::perror("scsiRead10:lseek64: ");
        return kErrSeekFailed;
    }
    size_t bytes = byteCount(count);
    if (plat::read(fd, buffer, bytes) < 0) {
        std::printf("scsiRead10: read to drive %d Failed (fd=%d, len = Length*512 = %d))\n", drive, fd,
                    static_cast<int>(bytes));
        std::perror("scsiRead10:read: ");
        return kErrReadFailed;
    }
    return kOk;
}

int32_t scsiWrite10(uint32_t /*adapter*/, uint32_t drive, uint64_t lba, uint32_t count, const void* buffer) {
    DBG(dbgScsi, "scsiWrite10: in for drive %d\n", drive);
    int32_t fd = nodeFd(drive);
    if (fd < 0 || plat::lseek(fd, byteOffset(lba), SEEK_SET) < 0) {
        std::printf("scsiWrite10: lseek of drive %d Failed\n", drive);
        std::perror("scsiWrite10:lseek64: ");
        return kErrSeekFailed;
    }
    ssize_t n = plat::write(fd, buffer, byteCount(count));
    if (n < 0) {
        std::printf("scsiWrite10: write to drive %d Failed with %d\n", drive, static_cast<int>(n));
        std::perror("scsiWrite10:write: ");
        return kErrWriteFailed;
    }
    return kOk;
}

int32_t scsiWrite10Fd(int32_t fd, uint64_t lba, uint32_t count, const void* buffer) {
    if (fd < 0 || plat::lseek(fd, byteOffset(lba), SEEK_SET) < 0) {
        std::printf("scsiWrite10: lseek of drive Failed\n");
        std::perror("scsiWrite10:lseek64: ");
        return kErrSeekFailed;
    }
    if (plat::write(fd, buffer, byteCount(count)) < 0) {
        std::printf("scsiWrite10: write to drive Failed\n");
        std::perror("scsiWrite10:write: ");
        return kErrWriteFailed;
    }
    return kOk;
}

}  // namespace quendral
