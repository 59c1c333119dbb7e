// The virtual unit: the appliance's hardware and kernel modelled below the
// platform boundary, so that the very same program runs on any machine.
//
// The unit directory is the unit root: every system path resolves inside
// it. Ports are served by the devices attached to them (the front-panel
// CPLD, the ATA control ports, the system control port and PIT channel 2);
// later pieces of the unit attach further devices, SG_IO responders and
// command handlers through the hooks below. Time is virtual: sleeps move
// the clock at once, and every read of the clock or a port moves it a
// little, so loops that wait for a deadline by reading the clock end.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/virtual/io_faults.h"

namespace quendral::virt {

enum class Edition { Scsi1to1, Scsi1to4, Sas };

struct Config {
    std::string unitDir;
    Edition edition = Edition::Scsi1to4;
    // The CPLD answering the edition probe. Negative values mean "what the
    // edition's own CPLD answers".
    int cpldBase = -1;
    int cpldVersion = -1;
    int dipSwitch = -1;
    bool setupLine = false;      // status bit 6 held at power-on
    bool realTime = false;       // real clock and real sleeps
    double secondsLimit = 0;     // end the run after this much virtual time (0: none)
    std::string keys;            // key presses, see parseKeys
    std::string shotsDir;        // where screenshots go ("" : the working directory)
    bool live = false;           // live view of the panel in the terminal
    bool iopl = true;            // whether the I/O privilege call succeeds
};

// Key codes as the keypad reports them: 0 UP .. 8 START. A step of a key
// script is a key press, a pause of the script, or a screenshot.
struct KeyPress {
    KeyPress(int c = 9, uint32_t hold = 0) : code(c), holdMs(hold) {}
    int code;
    uint32_t holdMs;             // 0: held until the program has read it once and paused
    enum Kind { Key, Wait, Shot } kind = Key;
    double waitSeconds = 0;      // Wait: virtual seconds before the next step
    std::string name;            // Shot: picture name
};
// The longest run and the longest single wait of a key script, in seconds
// of unit time.
inline constexpr double kMaxRunSeconds = 86400;
inline constexpr double kMaxWaitSeconds = 3600;

// "UP,DOWN,START" or "SELECT:1500" (held 1.5 s); names are case-insensitive.
// Returns false and sets err on an unknown name.
bool parseKeys(const std::string& text, std::vector<KeyPress>& out, std::string& err);

// A device on one or more I/O ports.
struct PortDevice {
    virtual ~PortDevice() = default;
    virtual uint8_t in(uint16_t port) = 0;
    virtual void out(uint16_t port, uint8_t value) = 0;
};

class VirtualUnit;

// The front-panel CPLD at its base port B: B+0 LEDs / version, B+1 LCD
// data, B+2 LCD control / key lines, B+3 drive power / key status, B+4 DIP.
class Cpld final : public PortDevice {
public:
    Cpld(VirtualUnit& unit, uint16_t base, uint8_t version, uint8_t dip, bool invertPowerReadback,
         bool setupLine);
    uint8_t in(uint16_t port) override;
    void out(uint16_t port, uint8_t value) override;

    uint16_t base() const { return base_; }
    uint8_t ledRegister() const { return led_; }
    uint8_t powerRegister() const { return power_; }
    const std::vector<uint8_t>& ledWrites() const { return ledWrites_; }
    const std::vector<uint8_t>& powerWrites() const { return powerWrites_; }
    // Bays whose power is on, by the model in power(): bit k is drive k.
    uint8_t poweredBays() const { return powered_; }
    // Raw power bit of drive k for this edition (master 0x30 on SCSI 1-4).
    uint8_t powerBitsOf(int drive) const;

    // Lines the LCD controller listens to; the panel model hooks in here.
    std::function<void(uint8_t)> lcdData;
    std::function<void(uint8_t)> lcdControl;
    // Every write of the LED register (the contrast lines included).
    std::function<void(uint8_t)> ledWrite;
    // Called when the set of powered bays changes (bit k is drive k).
    std::function<void(uint8_t before, uint8_t after)> onPower;

private:
    void power(uint8_t value);

    VirtualUnit& unit_;
    uint16_t base_;
    uint8_t version_;
    uint8_t dip_;
    bool invert_;
    bool setup_;
    int bays_ = 6;
    uint8_t led_ = 0;
    uint8_t power_ = 0;
    uint8_t powered_ = 0;
    std::vector<uint8_t> ledWrites_;
    std::vector<uint8_t> powerWrites_;
};

// PIT channel 2 (ports 0x42, 0x43) and the system control port 0x61.
class Timer2 final : public PortDevice {
public:
    explicit Timer2(VirtualUnit& unit) : unit_(unit) {}
    uint8_t in(uint16_t port) override;
    void out(uint16_t port, uint8_t value) override;
    uint8_t controlPort() const { return port61_; }

private:
    uint16_t countNow() const;
    VirtualUnit& unit_;
    uint8_t port61_ = 0x00;
    uint16_t reload_ = 0;
    int64_t loadedAtUs_ = 0;
    bool lowNext_ = true;        // next count byte written is the low one
    uint16_t latched_ = 0;
    bool readLowNext_ = true;
};

class VirtualUnit final : public plat::Backend {
public:
    explicit VirtualUnit(const Config& config);
    ~VirtualUnit() override;

    // Makes the unit directory when it does not exist (a new unit fresh
    // from the factory) and checks that it can be used. False with a
    // message when it cannot.
    bool prepare(std::string& err);

    const Config& config() const { return config_; }
    const std::string& root() const { return root_; }
    Cpld& cpld() { return *cpld_; }
    Timer2& timer() { return *timer_; }

    // --- clock ------------------------------------------------------
    int64_t nowUs() const;
    void advanceUs(int64_t us);

    // --- hooks for the rest of the unit -------------------------------
    void attachPort(uint16_t port, PortDevice* device);
    // A handler may take a shell command: it returns true and sets status
    // (and output for popen) when the command is its own.
    using CommandHandler = std::function<bool(const std::string& cmd, int& status, std::string& output)>;
    void addCommandHandler(CommandHandler handler);
    // SG_IO on a descriptor: the responder gets the unit path the
    // descriptor was opened with. Without one, SG_IO fails with ENOTTY.
    using SgResponder = std::function<int(int fd, const std::string& unitPath, void* hdr)>;
    void setSgResponder(SgResponder responder);
    // The unit path behind an open descriptor, or "" when unknown.
    std::string pathOf(int fd);
    // Reads and writes on descriptors go through these faults and trace
    // when set (tests set it; nothing else does).
    IoFaults* ioFaults = nullptr;

    // Key presses still to come; the run ends once they are used up and
    // the program only waits for a key.
    void queueKeys(const std::vector<KeyPress>& keys);
    size_t keysLeft();
    // What the CPLD key lines and the START status bit show now.
    uint8_t keyLines();
    bool startPressed();
    // Shot steps still waiting, up to the next key, taken now: the unit
    // restarts or the run ends.
    void takePendingShots();

    // Something other than polling the keys and the clock happened.
    void activity();
    // Called by the unit itself when the run is to end: flushes the
    // console and exits with status 0.
    [[noreturn]] void endRun(const char* why);
    // Whether the run ends when the program waits for a key with no input
    // left (true for the virtual-unit program, false inside tests).
    bool endWhenIdle = true;
    bool endAtLimit = true;
    // Whether a restart request ends the run even when waiting for keys
    // does not (the live view's keyboard); a restart otherwise ends the run
    // exactly when endWhenIdle does.
    bool endAtRestart = false;
    // Called at every sleep of the program's main thread (the live view
    // reads its keyboard here as well).
    std::function<void()> onSleep;
    // Called for a script's shot step when the program next polls the keys
    // with none pressed.
    std::function<void(const std::string& name)> onShot;
    // Called whenever the program polls the keys with none pressed and no
    // script step due (the live view reads the keyboard here).
    std::function<void()> onIdlePoll;
    // Called at every read of the key lines, after the script's steps
    // (the live view shows each screen the program drew here).
    std::function<void()> onKeyPoll;

    // --- plat::Backend ----------------------------------------------------
    std::string resolve(const char* path) override;
    int iopl(int level) override;
    uint8_t inb(uint16_t port) override;
    void outb(uint16_t port, uint8_t value) override;
    int sgIo(int fd, void* hdr) override;
    int open(const char* path, int flags, unsigned mode) override;
    int close(int fd) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    int fsync(int fd) override;
    FILE* fopen(const char* path, const char* mode) override;
    int system(const char* command) override;
    FILE* popen(const char* command, const char* mode) override;
    int pclose(FILE* stream) override;
    int run(const char* const argv[]) override;
    int64_t time() override;
    void sleep(unsigned seconds) override;
    void usleep(uint64_t us) override;
    void sync() override;
    int reboot() override;

    // A command word with every unit path in it (a word beginning with
    // /quendral, /tervalon, /sys, /proc, /dev or /mnt) moved under the root;
    // for the host tools the unit runs on its own image files.
    std::string rewriteCommand(const std::string& command) const;
    // Console lines of the unit itself (reboot requests, the commands it
    // ran and the like); note() adds one from any thread.
    std::vector<std::string> events;
    void note(const std::string& event);
    int reboots = 0;

private:
    void pollKeys(bool keyPoll);
    void releaseKey(int64_t next);
    bool handleCommand(const char* command, int& status, std::string& output);
    void checkLimit();
    bool onMainThread() const;

    Config config_;
    std::string root_;
    mutable std::mutex mutex_;
    std::atomic<int64_t> clockUs_{0};
    int64_t realStartUs_ = 0;
    std::map<uint16_t, PortDevice*> ports_;
    Cpld* cpld_ = nullptr;
    Timer2* timer_ = nullptr;
    std::vector<std::unique_ptr<PortDevice>> owned_;
    std::map<uint16_t, uint8_t> ataControl_;
    std::vector<CommandHandler> handlers_;
    SgResponder sg_;
    std::map<int, std::string> fdPaths_;
    std::map<FILE*, int> handled_;     // popen streams and their commands' status

    std::deque<KeyPress> keys_;
    bool keyDown_ = false;
    int keyCode_ = 9;
    int64_t keyUntilUs_ = 0;
    int64_t scriptAtUs_ = 0;     // unit time the script has reached
    int64_t nextStepAtUs_ = 0;   // the next step runs no sooner
    int64_t waitUntilUs_ = 0;    // end of the script's last wait
    bool keySeen_ = false;       // the program has read the key now down
    uint64_t startSeenAt_ = ~0ull;   // port access that last saw START down
    uint64_t portAccesses_ = 0;
    uint32_t keyHoldMs_ = 0;
    uint64_t idlePolls_ = 0;
    int64_t idleSinceUs_ = 0;
    std::thread::id mainThread_;

public:
    std::map<uint16_t, uint8_t>& ataControlWrites() { return ataControl_; }
};

}  // namespace quendral::virt
