// Drives of the partition fuzz targets: memory files standing in for the
// drive nodes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>


namespace quendral::fuzz {

// A memory file of `bytes` bytes (at least `size`) starting with data.
inline int memoryDisk(const uint8_t* data, size_t size, uint64_t bytes) {
    int fd = memfd_create("disk", 0);
    if (fd < 0) std::abort();
    if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    if (bytes > size && ftruncate(fd, static_cast<off_t>(bytes)) != 0) std::abort();
    return fd;
}

inline uint64_t fileSize(int fd) {
    struct stat st{};
    fstat(fd, &st);
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace quendral::fuzz
