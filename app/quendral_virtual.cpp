// The virtual unit: the same program on a modelled appliance.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/virtual/front_panel.h"
#include "platform/virtual/io_faults.h"
#include "platform/virtual/kernel_view.h"
#include "platform/virtual/scsi_bays.h"
#include "platform/virtual/virtual_unit.h"
#include "entry/entry.h"

namespace {

// Goes to standard output for --help, which ends with status 0, and to standard error after an
// unknown option or a missing --unit, which end with status 2.
void usage(FILE* out) {
    std::fputs(
        "usage: quendral-virtual --unit DIR [options] [--] [program arguments]\n"
        "  --unit DIR          the unit directory (made as a new unit when missing)\n"
        "  --edition E         1-1, 1-4 (default) or sas\n"
        "  --seconds N         end the run after N seconds of unit time\n"
        "  --keys SCRIPT       key script: a file, '-' for standard input, or the steps\n"
        "                      themselves separated by commas (UP,DOWN,SELECT,START)\n"
        "  --shots DIR         where the script's screenshots (shot NAME) go\n"
        "  --live              show the panel live in the terminal; with no key\n"
        "                      script the keyboard is the keypad\n"
        "  --real-time         run on the real clock with real sleeps\n"
        "  --setup             hold the setup line at power-on\n"
        "  --cpld-base PORT    where the front-panel CPLD answers (0x8300, 0x1f1, 0x171)\n"
        "  --cpld-version V    what its version register reads\n"
        "  --dip V             what its DIP switch reads\n"
        "  --no-iopl           refuse the I/O privilege\n"
        "  --bay N:SETTINGS    a SCSI bay at drive position N (0 master, k target k); SETTINGS\n"
        "                      is a comma-separated list of:\n"
        "                        image=PATH   disk image (default: a file in the unit)\n"
        "                        size=BYTES[K|M|G|T] or blocks=N   capacity (default: the image's, or 64M)\n"
        "                        lbs=N        logical block size (512, 520, 4096...)\n"
        "                        vendor=TEXT model=TEXT rev=TEXT   INQUIRY texts\n"
        "                        serial=TEXT  unit serial number; serial= or noserial: none\n"
        "                        type=N       INQUIRY peripheral device type (0 disk, 5 CD-ROM)\n"
        "                        cyl=N heads=N spt=N   geometry of mode pages 4 and 3\n"
        "                        cache=CUR/CHG/SAVED   caching page flags in hex (RCD 01, WCE 04, DISC 10)\n"
        "                        notready=N   the first N commands answer \"becoming ready\"\n"
        "                        nostart      the drive never becomes ready\n"
        "                        stopped      the drive waits for START STOP UNIT\n"
        "                        fail=OP[.PAGE][:KK/AA/QQ][*COUNT]   check condition on a command (hex)\n"
        "                        nodrive      the bay holds no drive\n"
        "                      The drives' /dev/sdX and /dev/sgN nodes are the kernel's: they appear\n"
        "                      while a bay is powered and attached. /dev/sda is the unit's own\n"
        "                      system disk; the drives take the next letters in the order they\n"
        "                      appear: with a master and targets 1 and 2, the master is /dev/sdb,\n"
        "                      target 1 /dev/sdc, target 2 /dev/sdd.\n"
        "  --fault PLAN        a planned failure of reads, writes or flushes on a node, repeatable:\n"
        "                      PATH,read|write,OFFSET+LENGTH[,short][,inside][,times=N|always][,errno=N]\n"
        "                      [,hold=MS] (the transfer hit waits MS ms first)\n"
        "                      (bytes; LENGTH end: to the end), e.g. /dev/sdc,write,45000000+1,times=1\n"
        "                      (target 1's writes, with the master and target 1 in their bays), or\n"
        "                      PATH,flush[,times=N|always][,errno=N][,hold=MS]\n"
        "  --mainboard M       original, vb8001 or epia: where the SCSI adapters sit; a unit\n"
        "                      without /tervalon/platform.txt gets one naming M (default: the\n"
        "                      epia layout and no platform file)\n"
        "  --hba               SAS: an extra parallel SCSI adapter is fitted\n"
        "  --master-bus B      ide (SCSI 1-4: the master on the IDE channel) or hba (SAS: the\n"
        "                      master on the extra adapter; implies --hba)\n"
        "Arguments that are not options (LOG, TURNON) go to the program unchanged.\n",
        out);
}

// Base 0 lets strtol take decimal, 0x hexadecimal and octal with a leading 0, so "0x1f1" gives 497
// and "010" gives 8. An empty text would convert to 0, hence the test of its first character. A
// value too large for long comes back clamped to the limits of long and fails the range test, so
// errno need not be read. On refusal out keeps its old value.
bool number(const char* text, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 0);
    if (!text[0] || *end || v < 0 || v > 0xFFFF) return false;
    out = static_cast<int>(v);
    return true;
}

// A key script from a file or standard input; a value that names no file
// is taken as the steps themselves.
bool readKeyScript(const char* v, std::string& out) {
    FILE* f = nullptr;
    if (!std::strcmp(v, "-")) {
        f = stdin;
    } else if (std::strchr(v, '/') || std::strchr(v, '.')) {
        // A slash or a dot marks the value as a path, so failing to open it is an error and not a
        // reason to read it as steps. Without either, a file of that name still wins: "UP,DOWN"
        // becomes the script text only when it cannot be opened as a file.
        f = std::fopen(v, "r");
        if (!f) {
            std::fprintf(stderr, "quendral-virtual: cannot read the key script %s: %s\n", v, std::strerror(errno));
            return false;
        }
    } else if (FILE* g = std::fopen(v, "r")) {
        f = g;
    } else {
        out = v;
        return true;
    }
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // Standard input belongs to the whole process, so only a stream opened here is closed.
    if (f != stdin) std::fclose(f);
    return true;
}

// What the command line asks for.
struct Options {
    quendral::virt::Config config;
    // Pointers into main's argv, not copies, with argv[0] first. The closing null is added just
    // before the program is started.
    std::vector<char*> programArgs;
    std::vector<quendral::virt::BaySettings> bays;
    std::vector<quendral::virt::IoFault> faults;
    quendral::virt::Mainboard mainboard = quendral::virt::Mainboard::Unnamed;
    bool hba = false;
    // Set by both values of --master-bus. addBays applies it to drive position 0 alone.
    bool altMaster = false;
};

// The command line's words one by one; a value missing or refused ends the
// run with status 2.
struct Args {
    int argc;
    char** argv;
    // Index of the word being read, starting past the program's name. The option parsers share it
    // with the loop in parseArguments.
    int i = 1;
    // Moves on to the option's value and leaves i there, so the loop's own step goes to the word
    // after it: with --unit at 1, the value is argv[2] and the loop resumes at 3. The next word is
    // taken as it stands, even if it begins with a dash, which is how "--keys -" works.
    const char* value(const char* name) {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "quendral-virtual: %s needs a value\n", name);
            std::exit(2);
        }
        return argv[++i];
    }
    [[noreturn]] static void bad(const char* name, const char* v) {
        std::fprintf(stderr, "quendral-virtual: bad value '%s' for %s\n", v, name);
        std::exit(2);
    }
};

// Options that set the unit's hardware; false when a is none of them.
bool parseHardwareOption(const std::string& a, Args& args, Options& o) {
    using namespace quendral;
    if (a == "--edition") {
        // The numbered editions must match exactly, while sas is taken in upper or lower case.
        const char* e = args.value("--edition");
        if (!std::strcmp(e, "1-1")) o.config.edition = virt::Edition::Scsi1to1;
        else if (!std::strcmp(e, "1-4")) o.config.edition = virt::Edition::Scsi1to4;
        else if (!strcasecmp(e, "sas")) o.config.edition = virt::Edition::Sas;
        else Args::bad("--edition", e);
    } else if (a == "--setup") {
        o.config.setupLine = true;
    } else if (a == "--no-iopl") {
        o.config.iopl = false;
    } else if (a == "--cpld-base" || a == "--cpld-version" || a == "--dip") {
        const char* v = args.value(a.c_str());
        int n = 0;
        // number allows up to 0xFFFF, which suits the base port; the version and the DIP switch
        // must also fit in one byte. So 0x8300 passes for --cpld-base, but 0x100 is refused for
        // --dip. The conditional that follows picks the field the value is stored in.
        if (!number(v, n) || (a != "--cpld-base" && n > 0xFF)) Args::bad(a.c_str(), v);
        (a == "--cpld-base" ? o.config.cpldBase : a == "--cpld-version" ? o.config.cpldVersion : o.config.dipSwitch) = n;
    } else if (a == "--mainboard") {
        const char* v = args.value("--mainboard");
        if (!virt::parseMainboard(v, o.mainboard)) Args::bad("--mainboard", v);
    } else if (a == "--hba") {
        o.hba = true;
    } else if (a == "--master-bus") {
        // "ide" only moves the master, while "hba" also fits the adapter that the master moves to.
        // --hba alone fits the adapter and leaves the master where it is.
        std::string v = args.value("--master-bus");
        if (v == "ide") o.altMaster = true;
        else if (v == "hba") o.altMaster = o.hba = true;
        else Args::bad("--master-bus", v.c_str());
    } else {
        // No word has been consumed at this point, so the next parser can try the same option.
        return false;
    }
    return true;
}

// Options that set the run: its time, keys and views. Returns 1 when a is
// one of them, 0 when it is none, -2 when its value is refused.
int parseRunOption(const std::string& a, Args& args, Options& o) {
    using namespace quendral;
    if (a == "--unit") {
        o.config.unitDir = args.value("--unit");
    } else if (a == "--seconds") {
        const char* v = args.value("--seconds");
        char* end = nullptr;
        o.config.secondsLimit = std::strtod(v, &end);
        // Written as !(x > 0) rather than x <= 0 so that NaN, which strtod accepts as text, is
        // refused too: every ordered comparison with NaN is false.
        if (!v[0] || *end || !(o.config.secondsLimit > 0) || o.config.secondsLimit > virt::kMaxRunSeconds) {
            std::fprintf(stderr, "quendral-virtual: bad value '%s' for --seconds (more than 0, at most %.0f)\n", v,
                         virt::kMaxRunSeconds);
            std::exit(2);
        }
    } else if (a == "--keys") {
        if (!readKeyScript(args.value("--keys"), o.config.keys)) return -2;
        // The parsed keys are dropped; config keeps the script as text. Parsing it here makes a
        // bad script end the run before any unit is built.
        std::vector<virt::KeyPress> keys;
        std::string err;
        if (!virt::parseKeys(o.config.keys, keys, err)) {
            std::fprintf(stderr, "quendral-virtual: %s\n", err.c_str());
            return -2;
        }
    } else if (a == "--shots") {
        o.config.shotsDir = args.value("--shots");
    } else if (a == "--live") {
        o.config.live = true;
    } else if (a == "--real-time") {
        o.config.realTime = true;
    } else {
        return 0;
    }
    return 1;
}

// Options that add a bay or a planned fault. Same results as parseRunOption.
int parseDriveOption(const std::string& a, Args& args, Options& o) {
    using namespace quendral;
    std::string err;
    if (a == "--bay") {
        virt::BaySettings bay;
        if (!virt::parseBaySpec(args.value("--bay"), bay, err)) {
            std::fprintf(stderr, "quendral-virtual: --bay: %s\n", err.c_str());
            return -2;
        }
        // Kept in command-line order, which is also the order in which addBays adds them.
        o.bays.push_back(bay);
    } else if (a == "--fault") {
        virt::IoFault fault;
        if (!virt::parseIoFault(args.value("--fault"), fault, err)) {
            std::fprintf(stderr, "quendral-virtual: --fault: %s\n", err.c_str());
            return -2;
        }
        o.faults.push_back(fault);
    } else {
        return 0;
    }
    return 1;
}

// The whole command line; -1 to go on, or the status to end with.
int parseArguments(int argc, char** argv, Options& o) {
    Args args{argc, argv};
    o.programArgs.push_back(argv[0]);
    bool optionsDone = false;
    for (; args.i < argc; ++args.i) {
        std::string a = argv[args.i];
        // rfind with position 0 can match only at the start, so this is a prefix test. LOG or a
        // word with a single dash goes to the program, and after "--" so does a word such as
        // --live.
        if (optionsDone || a.rfind("--", 0) != 0) {
            // The argv pointer is stored, not a.c_str(), because a is gone at the end of this
            // pass.
            o.programArgs.push_back(argv[args.i]);
            continue;
        }
        if (a == "--") {
            optionsDone = true;
            continue;
        }
        if (a == "--help") {
            usage(stdout);
            return 0;
        }
        // A plain bool is enough here, since a bad hardware value exits inside the parser.
        if (parseHardwareOption(a, args, o)) continue;
        int r = parseRunOption(a, args, o);
        if (r == 0) r = parseDriveOption(a, args, o);
        // The parser that returned -2 has already printed the reason.
        if (r < 0) return 2;
        if (r > 0) continue;
        std::fprintf(stderr, "quendral-virtual: unknown option %s\n", a.c_str());
        usage(stderr);
        return 2;
    }
    // Tested after the loop so that --unit may stand anywhere among the words. An empty value
    // given to --unit ends here as well.
    if (o.config.unitDir.empty()) {
        std::fprintf(stderr, "quendral-virtual: --unit DIR is required\n");
        usage(stderr);
        return 2;
    }
    return -1;
}

bool makeShotsDir(const std::string& dir) {
    // No directory was asked for, which counts as success.
    if (dir.empty()) return true;
    std::error_code ec;
    // The error_code form reports failure without throwing, and a directory that already exists is
    // not an error.
    std::filesystem::create_directories(dir, ec);
    if (!ec) return true;
    std::fprintf(stderr, "quendral-virtual: cannot make the shots directory %s: %s\n", dir.c_str(),
                 ec.message().c_str());
    return false;
}

// The bays behind the unit's SCSI adapters and in its kernel's view.
bool addBays(const Options& o, quendral::virt::ScsiBays& scsiBays, quendral::virt::KernelView& kernel) {
    using namespace quendral;
    std::string err;
    // A copy, so the node paths set below do not change the options.
    for (auto bay : o.bays) {
        // The bay answers SG_IO under a path of its own; the kernel view
        // gives it its /dev nodes.
        bay.node = "/bays/bay" + std::to_string(bay.bay);
        bay.sgNode.clear();
        // Must come before the kernel's part, which looks this bay up in scsiBays to get its image
        // path. Both calls share err, so one message below serves either failure.
        bool ok = scsiBays.add(bay, err);
        if (ok) {
            virt::KernelBay kb;
            kb.drive = bay.bay;
            kb.image = scsiBays.bay(bay.bay)->hostImage;
            kb.present = bay.present;
            // Only position 0, the master, can move to the other bus. With --master-bus given, bay
            // 0 gets true and bay 2 gets false.
            kb.altMaster = o.altMaster && bay.bay == 0;
            // The same path the bay was added under, such as /bays/bay2, which ties the kernel's
            // entry to it.
            kb.bayPath = bay.node;
            ok = kernel.addBay(kb, err);
        }
        if (!ok) {
            std::fprintf(stderr, "quendral-virtual: bay %d: %s\n", bay.bay, err.c_str());
            return false;
        }
    }
    return true;
}

// The modelled unit built from the options, then the program run on it.
int runUnit(Options& o) {
    using namespace quendral;
    std::string err;
    // Static, as are the objects below, so they last until the process exits, beyond this
    // function's return. They are destroyed in reverse order, so the unit outlives the parts built
    // on it. A static is initialized only once, so a second call would keep the first call's
    // configuration.
    static virt::VirtualUnit unit(o.config);
    // A restart of the unit ends the run, whatever else is going on.
    unit.endAtRestart = true;
    if (!unit.prepare(err)) {
        std::fprintf(stderr, "quendral-virtual: %s\n", err.c_str());
        return 1;
    }
    static virt::IoFaults ioFaults;
    for (const auto& f : o.faults) ioFaults.add(f);
    // Attached only when a fault was planned; otherwise the unit's own setting is left alone.
    if (!o.faults.empty()) unit.ioFaults = &ioFaults;
    static virt::ScsiBays scsiBays(unit);
    static virt::KernelView kernel(unit, o.mainboard, o.hba, &scsiBays);
    // Needs both the adapters and the kernel view, and runs before the program can look for
    // drives.
    if (!addBays(o, scsiBays, kernel)) return 1;
    static virt::FrontPanel panel(unit);
    if (o.config.live && !panel.startLive(err)) {
        std::fprintf(stderr, "quendral-virtual: %s\n", err.c_str());
        return 1;
    }
    // Done once the unit, its bays and its panel are ready, because the program starts right
    // after.
    plat::setBackend(&unit);
    // Gives the program the usual argv form, with a null after the last argument that is not
    // counted. For LOG alone the vector holds three entries, and the program gets an argc of 2.
    o.programArgs.push_back(nullptr);
    int status = quendralMain(static_cast<int>(o.programArgs.size()) - 1, o.programArgs.data());
    // A null argument flushes every open output stream.
    std::fflush(nullptr);
    return status;
}

}  // namespace

// Ends with 0 after --help, 2 for a refused command line, 1 when the shots directory or the unit
// cannot be set up, and otherwise with the program's own status.
int main(int argc, char** argv) {
    Options options;
    // parseArguments returns -1 to go on, so any status from 0 up, including the 0 of --help, ends
    // the run here.
    if (int status = parseArguments(argc, argv, options); status >= 0) return status;
    if (!makeShotsDir(options.config.shotsDir)) return 1;
    return runUnit(options);
}
