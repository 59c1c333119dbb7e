// The appliance's backend: real ports, real system calls, unit root "/".
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <scsi/sg.h>
#include <spawn.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quendral::plat {

namespace {

class LinuxBackend final : public Backend {
public:
    std::string resolve(const char* path) override { return path; }
    int iopl(int level) override { return ::iopl(level); }
    uint8_t inb(uint16_t port) override { return ::inb(port); }
    // The C library's outb takes the value first and the port second, so the arguments swap places
    // here.
    void outb(uint16_t port, uint8_t value) override { ::outb(value, port); }
    int sgIo(int fd, void* hdr) override { return ::ioctl(fd, SG_IO, hdr); }
    int system(const char* command) override { return ::system(command); }
    FILE* popen(const char* command, const char* mode) override { return ::popen(command, mode); }
    int pclose(FILE* stream) override { return ::pclose(stream); }
    // Returns the raw wait status, not the exit code: a program that exits with 3 gives 768, to be
    // read with WEXITSTATUS. A failed spawn or wait gives -1. argv must end with a null pointer.
    int run(const char* const argv[]) override {
        pid_t pid;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            return -1;
        int status = 0;
        // A signal can interrupt the wait; trying again keeps the child from being left unreaped.
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return -1;
        return status;
    }
    int64_t time() override { return ::time(nullptr); }
    void sleep(unsigned seconds) override { ::sleep(seconds); }
    void usleep(uint64_t us) override {
        // 2,500,000 us becomes 2 s and 500,000,000 ns, which keeps tv_nsec below one second.
        // nanosleep writes the time left back into ts, so an interrupted sleep resumes.
        timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    void sync() override { ::sync(); }
    int reboot() override { return ::reboot(RB_AUTOBOOT); }
};

}  // namespace

Backend& linuxBackend() {
    static LinuxBackend instance;
    return instance;
}

}  // namespace quendral::plat
