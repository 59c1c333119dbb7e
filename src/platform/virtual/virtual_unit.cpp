#include "platform/virtual/virtual_unit.h"

#include "platform/virtual/unit_commands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quendral::virt {

namespace {

// Costs in virtual time of the things a program does without sleeping.
constexpr int64_t kPortAccessUs = 1;
constexpr int64_t kClockReadUs = 1000;
// Gap between two queued key presses, and the default hold.
constexpr int64_t kKeyGapUs = 400000;
constexpr uint32_t kDefaultHoldMs = 0;   // until read once and paused
// Unit time that passes at each key poll while the script waits.
constexpr int64_t kWaitStepUs = 1000;
// The program waits for a key when it polls this often, or this long, with
// nothing else happening and no input left.
constexpr uint64_t kIdlePolls = 20000;
constexpr int64_t kIdleSpanUs = 30 * 1000000LL;

const char* const kKeyNames[] = {"UP", "DOWN", "LEFT", "RIGHT", "SELECT", "BACK", "HELP", "SET", "START"};
// Key-line patterns (active low) of keys 0..7; START is on the status port.
const uint8_t kKeyLinePattern[] = {0xF7, 0xBF, 0xDF, 0xEF, 0xFB, 0xFD, 0x7F, 0xFE};

// Directories the system prepares on a new unit.
const char* const kUnitDirs[] = {"quendral", "tervalon", "tervalon/ramdisk", "mnt", "mnt/upgrade",
                                 "dev", "sys", "proc"};
// Words of a shell command that name unit paths.
const char* const kUnitPrefixes[] = {"/quendral", "/tervalon", "/sys", "/proc", "/dev", "/mnt"};

int64_t realNowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The virtual clock starts at a fixed, plausible date so runs repeat.
constexpr int64_t kEpochStartUs = 1766000000LL * 1000000LL;

bool makeDirs(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct ::stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool parseKeys(const std::string& text, std::vector<KeyPress>& out, std::string& err) {
    // Steps are separated by new lines or commas; '#' starts a comment.
    std::vector<std::string> steps;
    std::string cur;
    bool comment = false;
    for (char c : text + "\n") {
        if (c == '\n' || c == '\r') {
            comment = false;
            steps.push_back(cur);
            cur.clear();
        } else if (comment) {
        } else if (c == '#') {
            comment = true;
        } else if (c == ',') {
            steps.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    for (std::string word : steps) {
        while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.erase(word.begin());
        while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.pop_back();
        if (word.empty()) continue;
        size_t space = word.find_first_of(" \t");
        if (space != std::string::npos) {
            std::string verb = word.substr(0, space);
            std::string arg = word.substr(word.find_first_not_of(" \t", space));
            if (strcasecmp(verb.c_str(), "wait") == 0) {
                char* endp = nullptr;
                double v = std::strtod(arg.c_str(), &endp);
                if (endp == arg.c_str() || *endp != '\0' || !(v >= 0) || !std::isfinite(v)) {
                    err = "bad wait '" + word + "' (seconds of unit time, 0 to " +
                          std::to_string(static_cast<int>(kMaxWaitSeconds)) + ")";
                    return false;
                }
                if (v > kMaxWaitSeconds) {
                    err = "wait '" + word + "' is longer than " + std::to_string(static_cast<int>(kMaxWaitSeconds)) +
                          " seconds of unit time";
                    return false;
                }
                KeyPress step{9, 0};
                step.kind = KeyPress::Wait;
                step.waitSeconds = v;
                out.push_back(step);
                continue;
            }
            if (strcasecmp(verb.c_str(), "shot") == 0) {
                bool ok = !arg.empty() && arg.size() <= 100;
                for (char c : arg)
                    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) ok = false;
                if (!ok || arg[0] == '.') {
                    err = "bad shot name '" + arg + "' (letters, digits, '-', '_', '.')";
                    return false;
                }
                KeyPress step{9, 0};
                step.kind = KeyPress::Shot;
                step.name = arg;
                out.push_back(step);
                continue;
            }
            err = "unknown step '" + word + "'";
            return false;
        }
        uint32_t hold = kDefaultHoldMs;
        if (size_t colon = word.find(':'); colon != std::string::npos) {
            char* endp = nullptr;
            unsigned long v = std::strtoul(word.c_str() + colon + 1, &endp, 10);
            if (endp == word.c_str() + colon + 1 || *endp != '\0' || v == 0 || v > 600000) {
                err = "bad hold time in key '" + word + "'";
                return false;
            }
            hold = static_cast<uint32_t>(v);
            word.resize(colon);
        }
        int code = -1;
        for (int k = 0; k < 9; ++k)
            if (strcasecmp(word.c_str(), kKeyNames[k]) == 0) code = k;
        if (code < 0) {
            err = "unknown key '" + word + "'";
            return false;
        }
        out.push_back({code, hold});
    }
    return true;
}

// ---------------------------------------------------------------- CPLD

Cpld::Cpld(VirtualUnit& unit, uint16_t base, uint8_t version, uint8_t dip, bool invertPowerReadback,
           bool setupLine)
    : unit_(unit), base_(base), version_(version), dip_(dip), invert_(invertPowerReadback), setup_(setupLine) {
    // Bays on the power register: master and one target (SCSI 1-1), four
    // targets (SCSI 1-4), five (SAS).
    const Edition e = unit.config().edition;
    bays_ = e == Edition::Scsi1to1 ? 2 : e == Edition::Scsi1to4 ? 5 : 6;
}

uint8_t Cpld::in(uint16_t port) {
    switch (port - base_) {
    case 0: return version_;
    case 2: return unit_.keyLines();
    case 3: {
        uint8_t v = 0;
        if (!unit_.startPressed()) v |= 0x80;
        if (setup_) v |= 0x40;
        // Bits 0 and 1 read back the low power bits; the SCSI 1-4 board
        // reads them inverted, and the program inverts them back.
        v |= invert_ ? (~power_ & 0x03) : (power_ & 0x03);
        return v;
    }
    case 4: return dip_;
    default: return 0xFF;
    }
}

void Cpld::out(uint16_t port, uint8_t value) {
    switch (port - base_) {
    case 0:
        led_ = value;
        ledWrites_.push_back(value);
        if (ledWrite) ledWrite(value);
        break;
    case 1:
        if (lcdData) lcdData(value);
        break;
    case 2:
        if (lcdControl) lcdControl(value);
        break;
    case 3:
        power(value);
        break;
    default: break;
    }
}

uint8_t Cpld::powerBitsOf(int drive) const {
    if (drive < 0 || drive >= bays_) return 0;
    if (invert_) return drive == 0 ? 0x30 : static_cast<uint8_t>(1u << (drive - 1));
    return static_cast<uint8_t>(1u << drive);
}

// The bays' power as this unit models it. The program writes, per call,
// the addressed drive's bits plus an echo of read-back bits 0 and 1, and
// never repeats the other drives' bits. The drives on bits 0 and 1 follow
// those two bits. Each drive above them has a latch: a write that holds
// its bits switches it on, and a write of 0 (the last write of every
// power-down, once bits 0 and 1 are cleared too) switches them all off.
// Any other write leaves the latches alone, so switching on a drive that
// is already on, or switching on a drive on bits 0 and 1, never cuts the
// power of the drives above them.
void Cpld::power(uint8_t value) {
    const uint8_t before = powered_;
    power_ = value;
    powerWrites_.push_back(value);
    for (int d = 0; d < 8; ++d) {
        uint8_t bits = powerBitsOf(d);
        if (!bits) continue;
        bool on = (powered_ >> d) & 1;
        if ((bits & 0xFC) == 0)
            on = (value & bits) == bits;
        else if ((value & bits) == bits)
            on = true;
        else if (value == 0)
            on = false;
        powered_ = static_cast<uint8_t>(on ? (powered_ | (1u << d)) : (powered_ & ~(1u << d)));
    }
    unit_.activity();
    if (onPower && before != powered_) onPower(before, powered_);
}

// ------------------------------------------------------------- Timer 2

uint16_t Timer2::countNow() const {
    // 1193182 Hz input clock; mode 0 counts down and wraps through 0.
    int64_t ticks = (unit_.nowUs() - loadedAtUs_) * 1193182 / 1000000;
    return static_cast<uint16_t>(reload_ - static_cast<uint16_t>(ticks));
}

uint8_t Timer2::in(uint16_t port) {
    if (port == 0x61) return port61_;
    if (port == 0x42) {
        uint8_t v = readLowNext_ ? static_cast<uint8_t>(latched_) : static_cast<uint8_t>(latched_ >> 8);
        readLowNext_ = !readLowNext_;
        return v;
    }
    return 0xFF;
}

void Timer2::out(uint16_t port, uint8_t value) {
    if (port == 0x61) {
        port61_ = value;
    } else if (port == 0x43) {
        if ((value & 0xC0) != 0x80) return;        // other channels are not modelled
        if ((value & 0x30) == 0) {                 // counter latch
            latched_ = countNow();
            readLowNext_ = true;
        } else {
            lowNext_ = true;
        }
    } else if (port == 0x42) {
        if (lowNext_) {
            reload_ = static_cast<uint16_t>((reload_ & 0xFF00) | value);
        } else {
            reload_ = static_cast<uint16_t>((reload_ & 0x00FF) | (value << 8));
            loadedAtUs_ = unit_.nowUs();
        }
        lowNext_ = !lowNext_;
    }
}

// -------------------------------------------------------- VirtualUnit

VirtualUnit::VirtualUnit(const Config& config) : config_(config), mainThread_(std::this_thread::get_id()) {
    root_ = config_.unitDir;
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    if (!root_.empty() && root_[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) root_ = std::string(cwd) + "/" + root_;
    }
    clockUs_ = kEpochStartUs;
    scriptAtUs_ = nextStepAtUs_ = kEpochStartUs;
    realStartUs_ = realNowUs();

    uint16_t base = 0x8300;
    uint8_t version = 0x02, dip = 0x00;
    switch (config_.edition) {
    case Edition::Scsi1to4: base = 0x8300; version = 0x02; dip = 0x00; break;
    case Edition::Scsi1to1: base = 0x1F1; version = 0x02; dip = 0x00; break;
    case Edition::Sas: base = 0x1F1; version = 0x04; dip = 0x0F; break;
    }
    if (config_.cpldBase >= 0) base = static_cast<uint16_t>(config_.cpldBase);
    if (config_.cpldVersion >= 0) version = static_cast<uint8_t>(config_.cpldVersion);
    if (config_.dipSwitch >= 0) dip = static_cast<uint8_t>(config_.dipSwitch);

    auto cpld = std::make_unique<Cpld>(*this, base, version, dip, config_.edition == Edition::Scsi1to4,
                                       config_.setupLine);
    cpld_ = cpld.get();
    for (uint16_t p = base; p < base + 5; ++p) attachPort(p, cpld_);
    owned_.push_back(std::move(cpld));

    auto timer = std::make_unique<Timer2>(*this);
    timer_ = timer.get();
    for (uint16_t p : {0x42, 0x43, 0x61}) attachPort(p, timer_);
    owned_.push_back(std::move(timer));

    std::vector<KeyPress> keys;
    std::string err;
    if (parseKeys(config_.keys, keys, err)) queueKeys(keys);
}

VirtualUnit::~VirtualUnit() {
    if (&plat::backend() == this) plat::setBackend(nullptr);
}

bool VirtualUnit::prepare(std::string& err) {
    if (root_.empty()) {
        err = "no unit directory given";
        return false;
    }
    struct ::stat st {};
    if (::stat(root_.c_str(), &st) != 0) {
        if (!makeDirs(root_)) {
            err = "cannot make the unit directory " + root_ + ": " + std::strerror(errno);
            return false;
        }
        for (const char* d : kUnitDirs) {
            if (!makeDirs(root_ + "/" + d)) {
                err = "cannot make " + root_ + "/" + d + ": " + std::strerror(errno);
                return false;
            }
        }
    } else if (!S_ISDIR(st.st_mode)) {
        err = "the unit directory " + root_ + " is not a directory";
        return false;
    }
    if (::access(root_.c_str(), R_OK | W_OK | X_OK) != 0) {
        err = "cannot use the unit directory " + root_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool VirtualUnit::onMainThread() const { return std::this_thread::get_id() == mainThread_; }

int64_t VirtualUnit::nowUs() const {
    if (config_.realTime) return kEpochStartUs + (realNowUs() - realStartUs_);
    return clockUs_.load();
}

void VirtualUnit::advanceUs(int64_t us) {
    if (!config_.realTime && us > 0) clockUs_ += us;
}

void VirtualUnit::checkLimit() {
    if (!endAtLimit || config_.secondsLimit <= 0 || !onMainThread()) return;
    if (nowUs() - kEpochStartUs >= static_cast<int64_t>(config_.secondsLimit * 1e6))
        endRun("virtual time limit reached");
}

[[noreturn]] void VirtualUnit::endRun(const char* why) {
    if (onMainThread()) takePendingShots();
    std::fflush(stdout);
    std::fprintf(stderr, "quendral-virtual: %s after %.3f s of unit time\n", why,
                 static_cast<double>(nowUs() - kEpochStartUs) / 1e6);
    std::fflush(nullptr);
    // The streams are flushed: the run ends without the static destructors
    // (only the handlers registered for a quick exit run, the live view's
    // terminal restore), so that a forked copy of the process, a death
    // test's child, leaves what its parent still uses alone.
    std::quick_exit(0);
}

void VirtualUnit::attachPort(uint16_t port, PortDevice* device) { ports_[port] = device; }

void VirtualUnit::addCommandHandler(CommandHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void VirtualUnit::setSgResponder(SgResponder responder) { sg_ = std::move(responder); }

std::string VirtualUnit::pathOf(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fdPaths_.find(fd);
    return it == fdPaths_.end() ? std::string() : it->second;
}

void VirtualUnit::queueKeys(const std::vector<KeyPress>& keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& k : keys) keys_.push_back(k);
}

size_t VirtualUnit::keysLeft() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A key still down, or a wait the script has not reached the end of,
    // counts as input to come.
    return keys_.size() + (keyDown_ && nowUs() < keyUntilUs_ ? 1 : 0) + (nowUs() < waitUntilUs_ ? 1 : 0);
}

void VirtualUnit::activity() {
    // Only the main thread waits for keys; the copy threads' I/O says
    // nothing about that.
    if (!onMainThread()) return;
    idlePolls_ = 0;
    idleSinceUs_ = nowUs();
}

// The key script's timeline. The steps run in order, each no sooner than
// the unit time the script has reached. A key is pressed at the program's
// next poll (a read of the key lines or the key status) and
// let go after its hold time, or with a hold of 0 once the program has
// read it and begins its pause; the key's step ends when that pause ends
// (0.4 s after a held key). A wait moves the script's time on by its
// length from the end of the step before it, so waits add up. A shot is
// taken at the first read of the key lines with no key down once its
// time has come: the screen the program drew before it polled. The run
// ends when the program waits for a key with no input left.
void VirtualUnit::pollKeys(bool keyPoll) {
    int64_t now = nowUs();
    bool idle = false;
    std::vector<std::string> shots;
    bool idleHook = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (keyDown_ && keyHoldMs_ > 0 && now >= keyUntilUs_) releaseKey(now + kKeyGapUs);
        while (!keyDown_ && !keys_.empty() && now >= nextStepAtUs_) {
            if (keys_.front().kind == KeyPress::Shot && !keyPoll) break;
            KeyPress step = keys_.front();
            keys_.pop_front();
            if (step.kind == KeyPress::Wait) {
                scriptAtUs_ += static_cast<int64_t>(step.waitSeconds * 1e6);
                nextStepAtUs_ = std::max(nextStepAtUs_, scriptAtUs_);
                waitUntilUs_ = scriptAtUs_;
            } else if (step.kind == KeyPress::Shot) {
                shots.push_back(step.name);
            } else {
                keyDown_ = true;
                keySeen_ = false;
                keyCode_ = step.code;
                keyHoldMs_ = step.holdMs;
                keyUntilUs_ = now + static_cast<int64_t>(step.holdMs) * 1000;
                idlePolls_ = 0;
                idleSinceUs_ = now;
            }
        }
        if (!keyDown_ && ((!keys_.empty() && now < nextStepAtUs_) || now < waitUntilUs_)) {
            // A script wait: the program polls meanwhile, let time pass
            // in steps small enough for its own timing.
            advanceUs(std::min<int64_t>(nextStepAtUs_ - now, kWaitStepUs));
        }
        if (!keyDown_ && keys_.empty() && now >= waitUntilUs_) {
            idleHook = true;
            if (idlePolls_ == 0) idleSinceUs_ = now;
            ++idlePolls_;
            idle = idlePolls_ >= kIdlePolls || (idlePolls_ > 2 && now - idleSinceUs_ >= kIdleSpanUs);
        } else {
            idlePolls_ = 0;
        }
    }
    if (onShot)
        for (const auto& name : shots) onShot(name);
    if (keyPoll && onKeyPoll && onMainThread()) onKeyPoll();
    if (idleHook && onIdlePoll && onMainThread()) onIdlePoll();
    if (idle && endWhenIdle && onMainThread() && keysLeft() == 0) endRun("input used up, the program waits for a key");
}

// The key now down is let go; its step ends at `next`.
void VirtualUnit::releaseKey(int64_t next) {
    keyDown_ = false;
    keyCode_ = 9;
    scriptAtUs_ = std::max(scriptAtUs_, next);
    nextStepAtUs_ = std::max(nextStepAtUs_, next);
}

void VirtualUnit::takePendingShots() {
    std::vector<std::string> shots;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!keys_.empty() && keys_.front().kind != KeyPress::Key) {
            if (keys_.front().kind == KeyPress::Shot) shots.push_back(keys_.front().name);
            keys_.pop_front();
        }
    }
    if (onShot)
        for (const auto& name : shots) onShot(name);
}

uint8_t VirtualUnit::keyLines() {
    pollKeys(true);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!keyDown_ || keyCode_ > 7) return 0xFF;
    keySeen_ = true;
    return kKeyLinePattern[keyCode_];
}

bool VirtualUnit::startPressed() {
    pollKeys(false);
    std::lock_guard<std::mutex> lock(mutex_);
    if (keyDown_ && keyCode_ == 8) startSeenAt_ = portAccesses_;
    return keyDown_ && keyCode_ == 8;
}

// ---------------------------------------------------------- backend

std::string VirtualUnit::resolve(const char* path) {
    if (!path) return root_;
    if (path[0] == '/') return root_ + path;
    return root_ + "/" + path;
}

int VirtualUnit::iopl(int level) {
    (void)level;
    if (!config_.iopl) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

uint8_t VirtualUnit::inb(uint16_t port) {
    ++portAccesses_;
    advanceUs(kPortAccessUs);
    checkLimit();
    auto it = ports_.find(port);
    return it == ports_.end() ? 0xFF : it->second->in(port);
}

void VirtualUnit::outb(uint16_t port, uint8_t value) {
    ++portAccesses_;
    advanceUs(kPortAccessUs);
    checkLimit();
    if (port == 0x3F6 || port == 0x376) {
        ataControl_[port] = value;
        return;
    }
    auto it = ports_.find(port);
    if (it != ports_.end()) it->second->out(port, value);
}

int VirtualUnit::sgIo(int fd, void* hdr) {
    activity();
    if (!sg_) {
        errno = ENOTTY;
        return -1;
    }
    return sg_(fd, pathOf(fd), hdr);
}

int VirtualUnit::open(const char* path, int flags, unsigned mode) {
    activity();
    if (!path || !path[0]) {   // as the kernel answers an empty name
        errno = ENOENT;
        return -1;
    }
    int fd = plat::Backend::open(path, flags, mode);
    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        fdPaths_[fd] = path;
    }
    return fd;
}

int VirtualUnit::close(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fdPaths_.erase(fd);
    }
    return plat::Backend::close(fd);
}

ssize_t VirtualUnit::read(int fd, void* buf, size_t count) {
    if (onMainThread()) activity();
    if (ioFaults) return ioFaults->transfer(fd, pathOf(fd), IoOp::Read, buf, count);
    return plat::Backend::read(fd, buf, count);
}

ssize_t VirtualUnit::write(int fd, const void* buf, size_t count) {
    if (onMainThread()) activity();
    if (ioFaults) return ioFaults->transfer(fd, pathOf(fd), IoOp::Write, const_cast<void*>(buf), count);
    return plat::Backend::write(fd, buf, count);
}

int VirtualUnit::fsync(int fd) {
    if (onMainThread()) activity();
    if (ioFaults) return ioFaults->flush(fd, pathOf(fd));
    return plat::Backend::fsync(fd);
}

FILE* VirtualUnit::fopen(const char* path, const char* mode) {
    activity();
    return plat::Backend::fopen(path, mode);
}

std::string VirtualUnit::rewriteCommand(const std::string& command) const {
    std::string out;
    out.reserve(command.size() + 64);
    for (size_t i = 0; i < command.size(); ++i) {
        char prev = i == 0 ? ' ' : command[i - 1];
        bool wordStart = prev == ' ' || prev == '\t' || prev == '=' || prev == '<' || prev == '>' ||
                         prev == '"' || prev == '\'' || prev == '|' || prev == ';' || prev == '(';
        // The null device is the host's own on every unit.
        bool nullDevice = command.compare(i, 9, "/dev/null") == 0 &&
                          (i + 9 == command.size() || command[i + 9] == ' ' || command[i + 9] == ';');
        if (command[i] == '/' && wordStart && !nullDevice) {
            for (const char* p : kUnitPrefixes) {
                size_t n = std::strlen(p);
                if (command.compare(i, n, p) == 0) {
                    char after = i + n < command.size() ? command[i + n] : ' ';
                    if (after == '/' || after == ' ' || after == '"' || after == '\'' || after == '\t' ||
                        after == ';' || after == '|' || after == ')' || i + n == command.size()) {
                        out += root_;
                        break;
                    }
                }
            }
        }
        out += command[i];
    }
    return out;
}

// The unit's own command handlers come first; true when one took it.
bool VirtualUnit::handleCommand(const char* command, int& status, std::string& output) {
    std::vector<CommandHandler> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handlers = handlers_;
    }
    for (auto& h : handlers) {
        status = 0;
        output.clear();
        if (h(command, status, output)) return true;
    }
    return false;
}

// Commands go to the unit's own handlers first (the kernel view's add,
// remove and rescan commands), then to the unit's model of the rest; none
// reaches the host's shell.
int VirtualUnit::system(const char* command) {
    activity();
    int status = 0;
    std::string output;
    if (handleCommand(command, status, output)) {
        std::fwrite(output.data(), 1, output.size(), stdout);
        return status;
    }
    return UnitCommands(*this).shell(command ? command : "", false, output);
}

FILE* VirtualUnit::popen(const char* command, const char* mode) {
    activity();
    int status = 0;
    std::string output;
    if (!handleCommand(command, status, output)) status = UnitCommands(*this).shell(command ? command : "", true, output);
    FILE* f = std::tmpfile();
    if (!f) return nullptr;
    if (mode && mode[0] == 'r') {
        std::fwrite(output.data(), 1, output.size(), f);
        std::rewind(f);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    handled_[f] = status;
    return f;
}

int VirtualUnit::pclose(FILE* stream) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handled_.find(stream);
        if (it != handled_.end()) {
            int status = it->second;
            handled_.erase(it);
            std::fclose(stream);
            return status;
        }
    }
    errno = ECHILD;
    return -1;
}

int VirtualUnit::run(const char* const argv[]) {
    activity();
    std::vector<std::string> words;
    for (int i = 0; argv && argv[i]; ++i) words.push_back(argv[i]);
    return UnitCommands(*this).run(words);
}

int64_t VirtualUnit::time() {
    advanceUs(kClockReadUs);
    checkLimit();
    return nowUs() / 1000000;
}

void VirtualUnit::sleep(unsigned seconds) { usleep(static_cast<uint64_t>(seconds) * 1000000); }

void VirtualUnit::usleep(uint64_t us) {
    if (onMainThread()) {
        // A finger on the key lets go once the program has read the key
        // and paused.
        std::lock_guard<std::mutex> lock(mutex_);
        // START is read on the key-status port, which the setup line and
        // the power switching read too: it was read as a key when the
        // program pauses right after the read that saw it.
        if (keyDown_ && keyCode_ == 8 && startSeenAt_ == portAccesses_) keySeen_ = true;
        if (keyDown_ && keySeen_ && keyHoldMs_ == 0) {
            releaseKey(nowUs() + static_cast<int64_t>(us));
        }
    }
    if (onSleep && onMainThread()) onSleep();
    if (config_.realTime) {
        plat::linuxBackend().usleep(us);
    } else if (onMainThread()) {
        advanceUs(static_cast<int64_t>(us));
    }
    checkLimit();
}

void VirtualUnit::sync() { activity(); }

void VirtualUnit::note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events.push_back(event);
}

int VirtualUnit::reboot() {
    activity();
    ++reboots;
    note("reboot");
    takePendingShots();
    std::printf("[virtual unit] restart requested\n");
    if (endWhenIdle || endAtRestart) endRun("the program restarted the unit");
    errno = EPERM;
    return -1;
}

}  // namespace quendral::virt
