/*
 * Picks the backend that calls go to and supplies file operations that a backend inherits unless
 * it overrides them. Those taking a path pass it through the virtual resolve first; those taking a
 * descriptor go straight to the host.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

namespace quendral::plat {

namespace {
// Not owned: a backend set here must outlive its use.
Backend* current = nullptr;
}

Backend& backend() { return current ? *current : linuxBackend(); }
void setBackend(Backend* b) { current = b; }

// File access shared by both backends: the unit path is resolved, then the
// host's own call does the work.
int Backend::open(const char* path, int flags, unsigned mode) {
    // The string from resolve lives until the whole call ends, so its c_str() stays valid.
    return ::open(resolve(path).c_str(), flags, mode);
}
int Backend::close(int fd) { return ::close(fd); }
ssize_t Backend::read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t Backend::write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
int64_t Backend::lseek(int fd, int64_t offset, int whence) { return ::lseek(fd, offset, whence); }
int Backend::fsync(int fd) { return ::fsync(fd); }
FILE* Backend::fopen(const char* path, const char* mode) { return ::fopen(resolve(path).c_str(), mode); }
int Backend::unlink(const char* path) { return ::unlink(resolve(path).c_str()); }
int Backend::stat(const char* path, struct ::stat* st) { return ::stat(resolve(path).c_str(), st); }
DIR* Backend::opendir(const char* path) { return ::opendir(resolve(path).c_str()); }
// As with the host call, buf gets no terminating zero; the return value is the length.
ssize_t Backend::readlink(const char* path, char* buf, size_t size) {
    return ::readlink(resolve(path).c_str(), buf, size);
}

}  // namespace quendral::plat
