#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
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
    return ::open(resolve(path).c_str(), flags, mode);
}
int Backend::close(int fd) { return ::close(fd); }
ssize_t Backend::read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t Backend::write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
int64_t Backend::lseek(int fd, int64_t offset, int whence) { return ::lseek(fd, offset, whence); }
int Backend::fsync(int fd) { return ::fsync(fd); }
FILE* Backend::fopen(const char* path, const char* mode) { return ::fopen(resolve(path).c_str(), mode); }
int Backend::unlink(const char* path) { return ::unlink(resolve(path).c_str()); }
int Backend::rename(const char* from, const char* to) {
    return ::rename(resolve(from).c_str(), resolve(to).c_str());
}
int Backend::stat(const char* path, struct ::stat* st) { return ::stat(resolve(path).c_str(), st); }
DIR* Backend::opendir(const char* path) { return ::opendir(resolve(path).c_str()); }
ssize_t Backend::readlink(const char* path, char* buf, size_t size) {
    return ::readlink(resolve(path).c_str(), buf, size);
}

namespace {

// Opening with O_NONBLOCK never waits for a FIFO's other end; what was
// opened is then kept only when it is a regular file, and made blocking
// again. 0, or the errno the refusal reports.
int refusalOf(int fd) {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return ENXIO;
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
    return 0;
}

constexpr int kNoWait = O_NONBLOCK | O_NOCTTY;

}  // namespace

int openRegular(const char* path, int flags, unsigned mode) {
    int fd = backend().open(path, flags | kNoWait, mode);
    if (fd < 0) return fd;
    if (int e = refusalOf(fd); e != 0) {
        backend().close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

FILE* fopenRegular(const char* path, const char* mode) {
    const std::string m = mode ? mode : "";
    int flags;
    if (m == "r") flags = O_RDONLY;
    else if (m == "r+") flags = O_RDWR;
    else if (m == "w") flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (m == "w+") flags = O_RDWR | O_CREAT | O_TRUNC;
    else if (m == "a") flags = O_WRONLY | O_CREAT | O_APPEND;
    else if (m == "a+") flags = O_RDWR | O_CREAT | O_APPEND;
    else {
        errno = EINVAL;
        return nullptr;
    }
    // A file that is to be truncated is truncated only once it is known to
    // be a regular one (truncating anything else is refused by the kernel
    // or means nothing).
    int fd = openRegular(path, flags, 0666);
    if (fd < 0) return nullptr;
    // The stream owns a descriptor of its own, closed by fclose, as one
    // from fopen is; the backend's is closed through the backend.
    int own = ::fcntl(fd, F_DUPFD, 0);
    int e = errno;
    backend().close(fd);
    FILE* f = own >= 0 ? ::fdopen(own, mode) : nullptr;
    if (!f) {
        if (own >= 0) {
            e = errno;
            ::close(own);
        }
        errno = e;
    }
    return f;
}

bool readRegularHostFile(const std::string& hostPath, std::string& out) {
    out.clear();
    int fd = ::open(hostPath.c_str(), O_RDONLY | kNoWait | O_CLOEXEC);
    if (fd < 0) return false;
    if (int e = refusalOf(fd); e != 0) {
        ::close(fd);
        errno = e;
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace quendral::plat
