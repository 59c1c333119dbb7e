// The commands the program hands to the shell or runs, as the virtual unit
// carries them out: inside the unit directory and never through the host's
// shell. The few host tools the unit deliberately uses on its own image
// files (sg_dd, sg_inq) are started directly with their arguments; every
// other command is modelled here (ls, grep, cat, echo, exit, true, sync,
// mount, umount, reboot, dpkg) or answered as a shell answers a command it
// cannot find.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quendral::virt {

class VirtualUnit;

// One shell word list split into pipeline stages with their redirections.
struct ShellStage {
    std::vector<std::string> words;
    std::string outFile;        // "> FILE" (unit path), "" for none
    bool outAppend = false;     // ">>"
    std::string errFile;        // "2> FILE"
    bool errToOut = false;      // "2>&1"
};

// Splits a command line of the forms the program uses: words, single and
// double quotes, backslashes, pipes and output redirections. False with a
// message for anything else (command lists, substitutions, variables,
// globs, input redirections, background jobs).
bool parseShellLine(const std::string& line, std::vector<ShellStage>& stages, std::string& err);

// What a Debian binary package holds in its control file, as far as the
// unit's dpkg reads it.
struct DebPackage {
    std::string package, version, architecture;
};
// Checks the ar archive layout of a Debian binary package (debian-binary
// "2.x", then control.tar[.gz|.xz|.zst], then data.tar[...]) and reads the
// control fields when the control member is a plain or gzip tar. False
// with dpkg-deb's reason when the bytes are not such a package.
bool readDebPackage(const uint8_t* data, size_t size, DebPackage& out, std::string& why);

// Carries out commands for one unit.
class UnitCommands {
public:
    explicit UnitCommands(VirtualUnit& unit) : unit_(unit) {}

    // A shell command line: status as the shell's wait status; output is
    // what went to standard output when capture is set (popen), else it
    // is written to standard output.
    int shell(const std::string& line, bool capture, std::string& output);
    // A program run directly with its arguments.
    int run(const std::vector<std::string>& argv);

private:
    struct Io {
        std::string in;
        std::string out;
        std::string err;
    };
    int command(const std::vector<std::string>& words, Io& io, bool outNull, bool errNull, bool errToOut,
                bool capture);
    int ls(const std::vector<std::string>& words, Io& io);
    int grep(const std::vector<std::string>& words, Io& io);
    int cat(const std::vector<std::string>& words, Io& io);
    int dpkg(const std::vector<std::string>& words, Io& io);
    int mount(const std::vector<std::string>& words, Io& io, bool unmount);
    int hostTool(const std::vector<std::string>& words, Io& io, bool outNull, bool errNull, bool errToOut,
                 bool capture);
    bool recordPackage(const DebPackage& pkg, std::string& err);

    VirtualUnit& unit_;
};

}  // namespace quendral::virt
