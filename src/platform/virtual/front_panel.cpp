/*
 * Shows a virtual unit's display, LEDs and contrast as a PNG picture or as text in a terminal.
 * Hooks on the unit's Cpld feed register writes into the LCD controller and the contrast pot, and
 * both views are drawn from that state. The live view, once started, is redrawn from the unit's
 * key-poll, idle and sleep hooks, which also read the keyboard, so it needs no thread of its own.
 * Terminal state sits in globals because exit and signal handlers must be able to restore it
 * without an object.
 */
#include "platform/virtual/front_panel.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace quendral::virt {

namespace {

constexpr int kScale = 3;
constexpr int kBezel = 12;
constexpr int kSide = 168;
constexpr uint32_t kCase = 0x2B2F36;
constexpr uint32_t kLcdLight = 0xB9C9A4;
constexpr uint32_t kLcdDark = 0x1C2430;
constexpr uint32_t kLabel = 0xE6E6E6;
constexpr uint32_t kLedOff = 0x3D4A3D;
constexpr uint32_t kLedOn = 0x4CFF5A;

// LED register bits (0 to 5) and their names on each edition.
struct LedName {
    int bit;
    const char* name;
};
constexpr LedName kLeds1to1[] = {{1, "MASTER"}, {0, "TARGET 1"}};
// Table order is the order on the panel, not bit order, and a bit's meaning depends on the
// edition: register 0x04 lights TARGET 1 here but TARGET 2 in kLedsSas.
constexpr LedName kLeds1to4[] = {{0, "MASTER"}, {1, "IDE MASTER"}, {2, "TARGET 1"},
                                 {4, "TARGET 2"}, {3, "TARGET 3"},  {5, "TARGET 4"}};
constexpr LedName kLedsSas[] = {{0, "MASTER"},   {1, "TARGET 1"}, {2, "TARGET 2"},
                                {3, "TARGET 3"}, {4, "TARGET 4"}, {5, "TARGET 5"}};

template <size_t N>
constexpr size_t count(const LedName (&)[N]) {
    return N;
}

// Leaves table and n untouched for an edition outside the cases, so callers start them at null and
// 0, which gives an empty list.
void ledTable(Edition e, const LedName*& table, size_t& n) {
    switch (e) {
    case Edition::Scsi1to1: table = kLeds1to1; n = count(kLeds1to1); break;
    case Edition::Scsi1to4: table = kLeds1to4; n = count(kLeds1to4); break;
    case Edition::Sas: table = kLedsSas; n = count(kLedsSas); break;
    }
}

// Blends each colour channel separately: t = 0 gives a, t = 1 gives b. Adding 0.5 before the cast
// rounds to nearest instead of down.
uint32_t mix(uint32_t a, uint32_t b, double t) {
    auto ch = [&](int s) {
        double v = ((a >> s) & 0xFF) * (1 - t) + ((b >> s) & 0xFF) * t;
        return static_cast<uint32_t>(v + 0.5) << s;
    };
    return ch(16) | ch(8) | ch(0);
}

// Text in the picture, in the controller's own character set, twice size.
void drawText(RgbImage& img, int x, int y, const std::string& text, uint32_t color, int scale = 2) {
    for (char c : text) {
        // The ROM starts at the space character, so 'A' (0x41) is glyph 33. A code outside the
        // table draws nothing but still takes up a cell.
        int code = static_cast<unsigned char>(c) - 0x20;
        if (code >= 0 && code < 128)
            for (int r = 0; r < 8; ++r)
                for (int col = 0; col < 8; ++col)
                    if (lcdCharacterRom[code][r] & (0x80 >> col))
                        img.fillRect(x + col * scale, y + r * scale, x + col * scale + scale - 1,
                                     y + r * scale + scale - 1, color);
        // Cells are 8 columns wide but advance by 7, so at scale 2 each character moves on 14
        // pixels.
        x += 7 * scale;
    }
}

void fillCircle(RgbImage& img, int cx, int cy, int r, uint32_t color) {
    for (int y = -r; y <= r; ++y)
        for (int x = -r; x <= r; ++x)
            if (x * x + y * y <= r * r) img.set(cx + x, cy + y, color);
}

// Host time from a steady clock, kept apart from the unit's own clock, which can be moved on by
// hand. Blinking and the frame limit use it.
int64_t realUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

struct termios savedTermios;
bool termiosSaved = false;
int liveTty = -1;
int liveRows = 0;

// May run more than once, from the destructor, an exit handler, SIGINT or the q key. The saved
// settings are applied once; the screen sequence is sent for as long as liveTty holds a
// descriptor.
void restoreTerminal() {
    if (termiosSaved) tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
    termiosSaved = false;
    if (liveTty >= 0) {
        // Scroll region back to the whole screen, cursor shown, to the bottom.
        char seq[64];
        // Resetting the scroll region also moves the cursor home, so the move to the bottom row
        // has to come after it.
        int n = std::snprintf(seq, sizeof seq, "\x1b[r\x1b[?25h\x1b[%d;1H\n", liveRows > 0 ? liveRows : 1);
        if (::write(liveTty, seq, static_cast<size_t>(n)) < 0) {
        }
    }
}

}  // namespace

// One step is taken when bit 6 falls while bit 7 stays the same; bit 7 gives the direction. 0xC0
// then 0x80 raises the position by one, 0x40 then 0x00 lowers it, and 0xC0 then 0x00 does nothing
// because bit 7 changed too.
void ContrastPot::write(uint8_t value) {
    bool fell6 = (last_ & 0x40) && !(value & 0x40);
    bool same7 = (last_ & 0x80) == (value & 0x80);
    last_ = value;
    if (!fell6 || !same7) return;
    // Counts pulses, including those that arrive when the position is already at an end stop.
    ++steps;
    if (value & 0x80) {
        if (position < kMax) ++position;
    } else if (position > 0) {
        --position;
    }
}

// The hooks capture this, so the panel must stay at one address while they are set, and the unit
// must outlive it because the destructor clears them.
FrontPanel::FrontPanel(VirtualUnit& unit) : unit_(unit) {
    Cpld& cpld = unit_.cpld();
    cpld.lcdData = [this](uint8_t v) { lcd_.data(v); };
    cpld.lcdControl = [this](uint8_t v) { lcd_.control(v); };
    cpld.ledWrite = [this](uint8_t v) { pot_.write(v); };
    unit_.onShot = [this](const std::string& name) {
        std::string err;
        if (!shot(name, err)) std::fprintf(stderr, "quendral-virtual: shot %s: %s\n", name.c_str(), err.c_str());
    };
}

FrontPanel::~FrontPanel() {
    Cpld& cpld = unit_.cpld();
    cpld.lcdData = nullptr;
    cpld.lcdControl = nullptr;
    cpld.ledWrite = nullptr;
    unit_.onShot = nullptr;
    unit_.onIdlePoll = nullptr;
    unit_.onKeyPoll = nullptr;
    unit_.onSleep = nullptr;
    // Must come before the close, since it writes to the same descriptor. Clearing liveTty
    // afterwards stops the exit handlers from writing to a closed or reused one.
    if (live_) restoreTerminal();
    if (ttyFd_ >= 0) ::close(ttyFd_);
    if (liveTty == ttyFd_) liveTty = -1;
}

std::string FrontPanel::ledText() const {
    const LedName* table = nullptr;
    size_t n = 0;
    ledTable(unit_.config().edition, table, n);
    std::string out;
    uint8_t reg = unit_.cpld().ledRegister();
    for (size_t i = 0; i < n; ++i)
        if (reg & (1u << table[i].bit)) out += (out.empty() ? "" : ", ") + std::string(table[i].name);
    return out.empty() ? "none" : out;
}

RgbImage FrontPanel::picture() const {
    const int screen = LcdController::kWidth * kScale;
    RgbImage img(kBezel * 2 + screen + kSide, kBezel * 2 + screen, kCase);
    // Contrast: the dark pixels come out of the background as the wiper
    // rises; at 0 they can hardly be told from it.
    const double t = 0.12 + 0.88 * pot_.position / ContrastPot::kMax;
    // At full contrast t reaches 1 and the dark pixels are exactly kLcdDark.
    const uint32_t dark = mix(kLcdLight, kLcdDark, t);
    const uint32_t light = lcd_.displayOn() ? kLcdLight : mix(kLcdLight, kCase, 0.35);
    img.fillRect(kBezel - 2, kBezel - 2, kBezel + screen + 1, kBezel + screen + 1, 0x111111);
    for (int y = 0; y < LcdController::kHeight; ++y)
        for (int x = 0; x < LcdController::kWidth; ++x)
            img.fillRect(kBezel + x * kScale, kBezel + y * kScale, kBezel + x * kScale + kScale - 1,
                         kBezel + y * kScale + kScale - 1, lcd_.pixel(x, y) ? dark : light);

    int sx = kBezel * 2 + screen;
    int y = kBezel + 4;
    drawText(img, sx, y, "LEDS", kLabel);
    y += 26;
    const LedName* table = nullptr;
    size_t n = 0;
    ledTable(unit_.config().edition, table, n);
    uint8_t reg = unit_.cpld().ledRegister();
    for (size_t i = 0; i < n; ++i) {
        bool on = reg & (1u << table[i].bit);
        fillCircle(img, sx + 8, y + 7, 7, on ? kLedOn : kLedOff);
        drawText(img, sx + 22, y, table[i].name, kLabel);
        y += 24;
    }
    y += 12;
    drawText(img, sx, y, "CONTRAST", kLabel);
    y += 22;
    img.fillRect(sx, y, sx + 132, y + 14, 0x111111);
    // The bar is scaled to 130 columns, so half contrast fills 65. At 0 nothing is drawn, as the
    // right edge would fall left of the start.
    int w = pot_.position * 130 / ContrastPot::kMax;
    if (w > 0) img.fillRect(sx + 1, y + 1, sx + w, y + 13, 0xD8C060);
    y += 20;
    char level[32];
    std::snprintf(level, sizeof level, "%d OF %d", pot_.position, ContrastPot::kMax);
    drawText(img, sx, y, level, kLabel);
    if (!lcd_.displayOn()) drawText(img, sx, y + 30, "DISPLAY OFF", 0xFF8060);
    return img;
}

bool FrontPanel::shot(const std::string& name, std::string& err) {
    std::string dir = unit_.config().shotsDir.empty() ? "." : unit_.config().shotsDir;
    std::error_code ec;
    // An existing directory is not an error here, so later shots go through the same call.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        err = "cannot make the shots directory " + dir + ": " + ec.message();
        return false;
    }
    return writePng(dir + "/" + name + ".png", picture(), err);
}

std::string FrontPanel::textView(bool compact) const {
    std::string out;
    if (compact) {
        // Braille: 2 x 4 pixels a character.
        static const int dotBit[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
        for (int y = 0; y < LcdController::kHeight; y += 4) {
            for (int x = 0; x < LcdController::kWidth; x += 2) {
                int bits = 0;
                for (int dy = 0; dy < 4; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        if (lcd_.pixel(x + dx, y + dy)) bits |= dotBit[dy][dx];
                // Braille patterns start at U+2800 and always take three UTF-8 bytes. With all
                // eight dots set, 0x28FF is written as E2 A3 BF.
                unsigned cp = 0x2800 + bits;
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
            out += '\n';
        }
    } else {
        for (int y = 0; y < LcdController::kHeight; y += 2) {
            for (int x = 0; x < LcdController::kWidth; ++x) {
                // Each character covers two pixel rows, using the full, upper-half or lower-half
                // block, so the text has half as many lines as the display has rows.
                bool top = lcd_.pixel(x, y), bottom = lcd_.pixel(x, y + 1);
                out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
            }
            out += '\n';
        }
    }
    char line[160];
    std::snprintf(line, sizeof line, "LEDs: %s   contrast %d/%d%s\n", ledText().c_str(), pot_.position,
                  ContrastPot::kMax, lcd_.displayOn() ? "" : "   (display off)");
    out += line;
    return out;
}

// Returns false with err set, and no hooks or handlers installed, when there is no terminal or it
// is too small.
bool FrontPanel::startLive(std::string& err) {
    ttyFd_ = ::open("/dev/tty", O_WRONLY | O_CLOEXEC);
    if (ttyFd_ < 0) {
        err = std::string("no terminal for the live view: ") + std::strerror(errno);
        return false;
    }
    struct winsize ws {};
    int rows = 0, cols = 0;
    if (ioctl(ttyFd_, TIOCGWINSZ, &ws) == 0) {
        rows = ws.ws_row;
        cols = ws.ws_col;
    }
    // The full view needs 128 columns and 72 rows, the compact one 64 and 38. A terminal of 80 x
    // 50 gets the compact view; a failed size query leaves zeros and is refused as too small.
    compact_ = rows < 64 + 8 || cols < 128;
    if (compact_ && (rows < 32 + 6 || cols < 64)) {
        err = "the terminal is too small for the live view (at least 64 x 38)";
        ::close(ttyFd_);
        ttyFd_ = -1;
        return false;
    }
    live_ = true;
    liveTty = ttyFd_;
    liveRows = rows;
    watchInput_ = isatty(STDIN_FILENO);
    // Keys already queued mean a scripted run: typed keys are then not passed to the unit, though
    // p and q still work.
    keyboard_ = watchInput_ && unit_.keysLeft() == 0;
    if (watchInput_) {
        struct termios t {};
        if (tcgetattr(STDIN_FILENO, &t) == 0) {
            savedTermios = t;
            termiosSaved = true;
            // Without line mode and echo, keys arrive as they are pressed. ISIG stays on, so
            // Ctrl-C still raises SIGINT. VMIN and VTIME of 0 make a read return at once even with
            // no input.
            t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
            t.c_cc[VMIN] = 0;
            t.c_cc[VTIME] = 0;
            tcsetattr(STDIN_FILENO, TCSANOW, &t);
        }
        if (keyboard_) unit_.endWhenIdle = false;
    }
    std::atexit(restoreTerminal);
    std::at_quick_exit(restoreTerminal);
    // _Exit skips the atexit handlers, so the terminal is restored here first. 130 is the shell's
    // usual status for death by SIGINT, 128 + 2.
    std::signal(SIGINT, [](int) {
        restoreTerminal();
        std::_Exit(130);
    });
    int panelRows = (compact_ ? 32 : 64) + 3;
    char seq[64];
    // Limits scrolling to the rows below the panel, so console output there does not push the view
    // away. In compact form the panel takes 35 rows and the region starts at row 36.
    int n = std::snprintf(seq, sizeof seq, "\x1b[2J\x1b[?25l\x1b[%d;%dr\x1b[%d;1H", panelRows + 1, rows,
                          panelRows + 1);
    if (::write(ttyFd_, seq, static_cast<size_t>(n)) < 0) {
    }
    unit_.onIdlePoll = [this] { idlePoll(); };
    unit_.onKeyPoll = [this] { redrawLive(false); };
    unit_.onSleep = [this] { sleepTick(); };
    redrawLive(true);
    return true;
}

void FrontPanel::redrawLive(bool force) {
    if (!live_) return;
    int64_t now = realUs();
    // At the keyboard a blinking cursor blinks in real time; pictures and
    // scripted runs show it lit.
    lcd_.blinkVisible = !keyboard_ || (now / 500000) % 2 == 0;
    bool changed = lcd_.version != shownVersion_ || unit_.cpld().ledRegister() != shownLeds_ ||
                   pot_.position != shownContrast_ || (lcd_.cursorOn() && lcd_.blinkVisible != shownBlink_);
    // A scripted run shows every screen the program drew; at the keyboard
    // the view keeps to about 25 frames a second.
    if (!force && (!changed || (keyboard_ && now - lastDrawRealUs_ < 40000))) return;
    // Only a drawn frame updates the shown state, so a change held back by the frame limit still
    // counts as a change on the next call.
    lastDrawRealUs_ = now;
    shownBlink_ = lcd_.blinkVisible;
    shownVersion_ = lcd_.version;
    shownLeds_ = unit_.cpld().ledRegister();
    shownContrast_ = pot_.position;
    // The literal is split because a hex escape takes every hex digit that follows: "\x1b7" would
    // be read as one number.
    std::string frame = "\x1b" "7\x1b[1;1H";   // save cursor, go home
    std::string view = textView(compact_);
    size_t pos = 0;
    while (pos < view.size()) {
        // Relies on textView ending every line with a newline. Without one, end would be npos, pos
        // would wrap to 0 and the loop would never finish.
        size_t end = view.find('\n', pos);
        // Erasing to the end of the line removes what a longer earlier line, such as a longer LED
        // list, left behind.
        frame += view.substr(pos, end - pos) + "\x1b[K\r\n";
        pos = end + 1;
    }
    frame += keyboard_ ? "keys: arrows, Enter SELECT, Backspace/Esc BACK, h HELP, s SET, space START, "
                         "p picture, q quit\x1b[K"
                       : watchInput_ ? "keys from the key script; q quits\x1b[K" : "keys from the key script\x1b[K";
    frame += "\x1b" "8";   // back to the console's cursor
    if (::write(ttyFd_, frame.data(), frame.size()) < 0) {
    }
}

void FrontPanel::readKeyboard() {
    char buf[32];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return;
    std::vector<KeyPress> keys;
    for (ssize_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(buf[i]);
        int code = -1;
        // Arrow keys arrive as Esc, '[' and a letter. An unknown letter is swallowed with its
        // prefix and gives no key, while an Esc without the full sequence falls through to BACK.
        if (c == 0x1B && i + 2 < n && buf[i + 1] == '[') {
            switch (buf[i + 2]) {
            case 'A': code = 0; break;
            case 'B': code = 1; break;
            case 'D': code = 2; break;
            case 'C': code = 3; break;
            default: break;
            }
            i += 2;
        } else if (c == 0x1B || c == 0x7F || c == 0x08 || c == 'b') {
            code = 5;
        } else if (c == '\r' || c == '\n') {
            code = 4;
        } else if (c == 'h' || c == '?') {
            code = 6;
        } else if (c == 's') {
            code = 7;
        } else if (c == ' ' || c == 'g') {
            code = 8;
        } else if (c == 'p') {
            std::string err;
            char name[32];
            std::snprintf(name, sizeof name, "live-%03d", ++liveShots_);
            if (!shot(name, err)) std::fprintf(stderr, "quendral-virtual: %s\n", err.c_str());
        } else if (c == 'q') {
            // The terminal is put back before the run is ended; a second restore at exit does no
            // harm to the settings.
            restoreTerminal();
            unit_.endRun("quit from the keyboard");
        }
        if (code >= 0 && keyboard_) keys.push_back({code, 0});
    }
    if (!keys.empty()) unit_.queueKeys(keys);
}

// While the program sleeps (powering drives, waiting for them, restarting)
// the view still follows the display, and q still ends the run.
void FrontPanel::sleepTick() {
    redrawLive(false);
    if (!watchInput_) return;
    struct pollfd p {STDIN_FILENO, POLLIN, 0};
    // A timeout of 0 only checks for input, so the program's sleep is not held up by the keyboard.
    if (::poll(&p, 1, 0) > 0) readKeyboard();
}

void FrontPanel::idlePoll() {
    if (!keyboard_) {
        // Looks at the terminal on every 64th call only, which keeps system calls from slowing a
        // scripted run.
        if (watchInput_ && ++idleCalls_ % 64 == 0) sleepTick();
        return;
    }
    redrawLive(false);
    if (++idleCalls_ % 64 != 0) return;
    // Nothing to do until a key comes: wait for the keyboard a little in
    // real time and let the unit's clock follow.
    struct pollfd p {STDIN_FILENO, POLLIN, 0};
    // Waits at most 10 ms, and a key ends the wait early. Unless the unit runs in real time, its
    // clock then moves on by the full 10,000 us, whether or not a key came.
    int r = ::poll(&p, 1, 10);
    if (!unit_.config().realTime) unit_.advanceUs(10000);
    if (r > 0) readKeyboard();
}

}  // namespace quendral::virt
