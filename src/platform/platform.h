// The one boundary between the program and the machine it runs on.
//
// Everything that touches hardware or the kernel goes through these calls:
// port I/O, the SG_IO pass-through, files and device nodes, shell commands,
// the clock, sleeps, sync and restart. Paths are the unit's own absolute
// paths ("/quendral/settings.bin", "/sys/...", "/dev/sda"); the backend
// resolves them under its unit root, which is "/" on the appliance.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <dirent.h>
#include <sys/stat.h>

namespace quendral::plat {

class Backend {
public:
    virtual ~Backend() = default;

    // Host path of a unit path. Relative paths are taken from the
    // program's working directory on the unit, which is the unit root.
    virtual std::string resolve(const char* path) = 0;

    virtual int iopl(int level) = 0;
    virtual uint8_t inb(uint16_t port) = 0;
    virtual void outb(uint16_t port, uint8_t value) = 0;

    // ioctl(fd, SG_IO, hdr) with a version-3 sg_io_hdr.
    virtual int sgIo(int fd, void* hdr) = 0;

    virtual int open(const char* path, int flags, unsigned mode);
    virtual int close(int fd);
    virtual ssize_t read(int fd, void* buf, size_t count);
    virtual ssize_t write(int fd, const void* buf, size_t count);
    virtual int64_t lseek(int fd, int64_t offset, int whence);
    virtual int fsync(int fd);

    virtual FILE* fopen(const char* path, const char* mode);
    virtual int unlink(const char* path);
    virtual int rename(const char* from, const char* to);
    virtual int stat(const char* path, struct ::stat* st);
    virtual DIR* opendir(const char* path);
    virtual ssize_t readlink(const char* path, char* buf, size_t size);

    // Shell commands: run and wait (the shell's status), or read the output.
    virtual int system(const char* command) = 0;
    virtual FILE* popen(const char* command, const char* mode) = 0;
    virtual int pclose(FILE* stream) = 0;
    // A program run directly with its arguments, no shell in between.
    virtual int run(const char* const argv[]) = 0;

    virtual int64_t time() = 0;            // whole seconds
    virtual void sleep(unsigned seconds) = 0;
    virtual void usleep(uint64_t microseconds) = 0;
    virtual void sync() = 0;
    virtual int reboot() = 0;              // returns only on failure
};

Backend& backend();
void setBackend(Backend* b);   // nullptr restores the appliance's backend
Backend& linuxBackend();

inline std::string resolve(const char* path) { return backend().resolve(path); }
inline int iopl(int level) { return backend().iopl(level); }
inline uint8_t inb(uint16_t port) { return backend().inb(port); }
inline void outb(uint16_t port, uint8_t value) { backend().outb(port, value); }
inline int sgIo(int fd, void* hdr) { return backend().sgIo(fd, hdr); }
inline int open(const char* path, int flags, unsigned mode = 0) { return backend().open(path, flags, mode); }
inline int close(int fd) { return backend().close(fd); }
inline ssize_t read(int fd, void* buf, size_t n) { return backend().read(fd, buf, n); }
inline ssize_t write(int fd, const void* buf, size_t n) { return backend().write(fd, buf, n); }
inline int64_t lseek(int fd, int64_t off, int whence) { return backend().lseek(fd, off, whence); }
inline int fsync(int fd) { return backend().fsync(fd); }
inline FILE* fopen(const char* path, const char* mode) { return backend().fopen(path, mode); }
inline int unlink(const char* path) { return backend().unlink(path); }
inline int rename(const char* from, const char* to) { return backend().rename(from, to); }
inline int stat(const char* path, struct ::stat* st) { return backend().stat(path, st); }
inline DIR* opendir(const char* path) { return backend().opendir(path); }
inline ssize_t readlink(const char* path, char* buf, size_t size) { return backend().readlink(path, buf, size); }
inline int system(const char* command) { return backend().system(command); }
inline FILE* popen(const char* command, const char* mode) { return backend().popen(command, mode); }
inline int pclose(FILE* stream) { return backend().pclose(stream); }
inline int run(const char* const argv[]) { return backend().run(argv); }
inline int64_t time() { return backend().time(); }
inline void sleep(unsigned seconds) { backend().sleep(seconds); }
inline void usleep(uint64_t us) { backend().usleep(us); }
inline void sync() { backend().sync(); }
inline int reboot() { return backend().reboot(); }

// The program's files (settings, serial number, platform, contact text,
// passwords, the log, sysfs attributes) are opened with these: something
// other than a regular file in a file's place (a FIFO, a socket, a device,
// a directory) could block the program for good or hand it endless data,
// so it is refused at once, as if it were not there: -1 (or null) with
// errno EISDIR for a directory, ENXIO for anything else. The descriptor of
// a regular file is blocking as usual.
int openRegular(const char* path, int flags, unsigned mode = 0);
// mode "r", "r+", "w", "w+", "a" or "a+", as fopen takes it.
FILE* fopenRegular(const char* path, const char* mode);
// The same check for a backend's own models of files, on a host path: the
// whole file into out; false with errno set when it cannot be read.
bool readRegularHostFile(const std::string& hostPath, std::string& out);

}  // namespace quendral::plat
