#include "platform/virtual/unit_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/virtual/virtual_unit.h"

// POSIX leaves this declaration to the program; hostTool() hands it on so that a child inherits
// this process's environment.
extern char** environ;

namespace quendral::virt {

namespace {

// Host tools the unit runs on its own image files, with their arguments
// moved under the unit root.
const char* const kHostTools[] = {"sg_dd", "sg_inq"};

// Where the unit's package manager keeps its record of installed packages.
constexpr const char* kDpkgStatus = "/var/lib/dpkg/status";
constexpr const char* kUnitMounts = "/proc/mounts";

// Largest control member the unit's dpkg reads, packed and unpacked.
constexpr size_t kMaxControlBytes = 1 << 20;

// Packs an exit code the way waitpid() reports a normal exit, so that built-in commands and
// hostTool() can return through the same int. Code 2 becomes 0x0200, and 300 is cut to its low
// byte, 44.
int exitStatus(int code) { return (code & 0xFF) << 8; }

// The comparison is with the exact first word, so a tool given with a directory in front is not
// recognised and ends as "not found".
bool isHostTool(const std::string& name) {
    for (const char* t : kHostTools)
        if (name == t) return true;
    return false;
}

// --------------------------------------------------------------- ar + tar

constexpr char kArMagic[] = "!<arch>\n";
// The array above also holds a terminating NUL, so the bytes to compare are counted here instead
// of with sizeof.
constexpr size_t kArMagicBytes = 8;
// arMembers() uses three parts of this fixed header: the name in bytes 0 to 15, the decimal size
// in bytes 48 to 57, and the two end marks at 58 and 59.
constexpr size_t kArHeaderBytes = 60;
constexpr size_t kTarBlock = 512;

// A view into the buffer given to arMembers(). It owns nothing, so the archive bytes must outlive
// it.
struct ArMember {
    std::string name;
    const uint8_t* data;
    size_t size;
};

// Walks the archive header by header and stops after limit members without looking at what follows
// them. On false, out may already hold the members found before the damage. An archive of just the
// magic succeeds with no members, so the caller has to check the count.
bool arMembers(const uint8_t* data, size_t size, std::vector<ArMember>& out, size_t limit) {
    if (size < kArMagicBytes || std::memcmp(data, kArMagic, kArMagicBytes) != 0) return false;
    size_t at = kArMagicBytes;
    while (at < size && out.size() < limit) {
        // The loop condition keeps at below size, so this subtraction cannot wrap.
        if (size - at < kArHeaderBytes) return false;
        const char* h = reinterpret_cast<const char*>(data + at);
        if (h[58] != '`' || h[59] != '\n') return false;
        std::string name(h, 16);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        // GNU ar ends a short name with a slash; without this, "control.tar.gz/" would not match
        // the name readDebPackage() looks for.
        if (!name.empty() && name.back() == '/') name.pop_back();
        std::string sizeText(h + 48, 10);
        size_t len = 0;
        bool digits = false;
        for (char c : sizeText) {
            if (c == ' ') break;
            if (c < '0' || c > '9') return false;
            // Tested before the multiplication: with len no larger than this, len * 10 + 9 still
            // fits in size_t.
            if (len > (SIZE_MAX - 9) / 10) return false;
            len = len * 10 + static_cast<size_t>(c - '0');
            digits = true;
        }
        if (!digits) return false;
        at += kArHeaderBytes;
        // Compared with the bytes that remain rather than by adding len to at, since that sum
        // could wrap for a huge size.
        if (len > size - at) return false;
        out.push_back({name, data + at, len});
        // Members start at even offsets, so a 5-byte member advances by 6. If the last padding
        // byte is absent, at ends one past size and the loop condition stops there.
        at += len + (len & 1);
    }
    return true;
}

// The file ./control in a tar stream, or false.
bool tarFile(const std::string& tar, const std::string& wanted, std::string& out) {
    size_t at = 0;
    while (tar.size() - at >= kTarBlock) {
        const char* h = tar.data() + at;
        if (h[0] == 0) return false;   // end of archive
        // A name that fills its whole 100-byte field has no terminator, hence the bounded length.
        std::string name(h, strnlen(h, 100));
        // The ustar format moves the leading directories of a long path into a second field; they
        // have to be joined again before the name is compared.
        if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345]) {
            std::string prefix(h + 345, strnlen(h + 345, 155));
            name = prefix + "/" + name;
        }
        uint64_t len = 0;
        // The size is octal text: "00000001750" gives 1*512 + 7*64 + 5*8 = 1000 bytes. Blanks are
        // skipped and a NUL ends the number early.
        for (int i = 124; i < 136 && h[i]; ++i) {
            if (h[i] == ' ') continue;
            if (h[i] < '0' || h[i] > '7') return false;
            len = len * 8 + static_cast<uint64_t>(h[i] - '0');
            // Checking after each digit keeps len within the size of the tar, so the next
            // multiplication by 8 has no chance to overflow.
            if (len > tar.size()) return false;
        }
        at += kTarBlock;
        if (len > tar.size() - at) return false;
        while (name.rfind("./", 0) == 0) name.erase(0, 2);
        // Type '0', or NUL in older archives, marks a regular file. A directory or link named like
        // the wanted file is passed over.
        if (name == wanted && (h[156] == '0' || h[156] == 0)) {
            out.assign(tar.data() + at, static_cast<size_t>(len));
            return true;
        }
        at += static_cast<size_t>((len + kTarBlock - 1) / kTarBlock * kTarBlock);
    }
    return false;
}

// Unpacks a gzip member held in memory, with both sides bounded by kMaxControlBytes. True means
// the end of the stream was reached within those bounds; on false, out may hold a partial result.
bool gunzip(const uint8_t* data, size_t size, std::string& out) {
    z_stream z{};
    // 15 selects the largest window and the added 16 makes zlib expect a gzip header and trailer
    // instead of a zlib one.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(std::min<size_t>(size, kMaxControlBytes));
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buf, sizeof buf - z.avail_out);
        // Checked once a buffer, so out passes the limit by at most 16 KiB before the loop ends.
        // It also overrides Z_STREAM_END: a stream that finishes but is too large still fails.
        if (out.size() > kMaxControlBytes) rc = Z_DATA_ERROR;
        // Input used up while output space is left means the stream was cut short, and another
        // round could make no progress. With a full output buffer zlib may still hold data, so the
        // loop goes on.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_BUF_ERROR;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

// Finds the first line starting with the name, in either letter case, and returns its value
// without surrounding blanks. The colon is part of the key, so "Package" does not match
// "Package-Type:". A missing field and an empty one both give "". Control files and stanzas of the
// status record are both read this way.
std::string field(const std::string& control, const char* name) {
    std::istringstream lines(control);
    std::string line, key = std::string(name) + ":";
    while (std::getline(lines, line)) {
        if (line.size() < key.size() || strncasecmp(line.c_str(), key.c_str(), key.size()) != 0) continue;
        std::string v = line.substr(key.size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
        while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
        return v;
    }
    return "";
}

// A control field value the status record can hold: one line of printable
// characters without blanks.
bool plainValue(const std::string& v) {
    // Refusing the empty string makes a missing field invalid. The range test below also refuses
    // line breaks, which would otherwise start a new field in the stanza recordPackage() writes.
    if (v.empty() || v.size() > 200) return false;
    for (unsigned char c : v)
        if (c <= ' ' || c >= 0x7F) return false;
    return true;
}

// ---------------------------------------------------------------- listing

std::string modeText(const struct ::stat& st) {
    std::string m = S_ISDIR(st.st_mode) ? "d" : S_ISLNK(st.st_mode) ? "l" : S_ISCHR(st.st_mode) ? "c"
                  : S_ISBLK(st.st_mode) ? "b" : S_ISFIFO(st.st_mode) ? "p" : "-";
    const char* rwx = "rwxrwxrwx";
    // The mask moves from owner read down to others execute, so mode 0640 gives "rw-r-----".
    // Set-id and sticky bits are not shown.
    for (int i = 0; i < 9; ++i) m += (st.st_mode & (0400 >> i)) ? rwx[i] : '-';
    return m;
}

}  // namespace

// ------------------------------------------------------------ shell words

bool parseShellLine(const std::string& line, std::vector<ShellStage>& stages, std::string& err) {
    // One pass over the characters: word collects the current word, inWord tells whether one has
    // begun, and pending tells where it goes once finished. On false, err is set and stages may be
    // partly filled.
    stages.assign(1, ShellStage{});
    std::string word;
    bool inWord = false;
    enum { None, Out, Append, Err } pending = None;
    auto finish = [&]() -> bool {
        // The flag is tested, not word.empty(), because a quoted empty string ('') is a real
        // argument and must be kept.
        if (!inWord) return true;
        ShellStage& s = stages.back();
        switch (pending) {
        case None: s.words.push_back(word); break;
        case Out: s.outFile = word; s.outAppend = false; break;
        case Append: s.outFile = word; s.outAppend = true; break;
        case Err: s.errFile = word; break;
        }
        pending = None;
        word.clear();
        inWord = false;
        return true;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\'') {
            size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) return err = "unterminated quote", false;
            // Quoted text is appended to the word in progress, so a'b c'd becomes the single word
            // "ab cd". Nothing inside single quotes is special, not even a backslash.
            word += line.substr(i + 1, end - i - 1);
            inWord = true;
            i = end;
        } else if (c == '"') {
            inWord = true;
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '$' || line[i] == '`') return err = "substitutions are not modelled", false;
                // Inside double quotes a backslash disappears only before a quote, backslash,
                // dollar sign or backquote; in "a\n" it stays as text.
                if (line[i] == '\\' && i + 1 < line.size() && std::strchr("\"\\$`", line[i + 1])) ++i;
                word += line[i];
            }
            if (i >= line.size()) return err = "unterminated quote", false;
        } else if (c == '\\') {
            if (i + 1 >= line.size()) return err = "a backslash at the end", false;
            word += line[++i];
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            finish();
        } else if (c == '|') {
            if (i + 1 < line.size() && line[i + 1] == '|') return err = "command lists are not modelled", false;
            finish();
            // finish() clears pending only when there was a word to store, so "ls > | cat" still
            // has it set here and is refused.
            if (pending != None || stages.back().words.empty()) return err = "an empty pipeline stage", false;
            stages.emplace_back();
        } else if (c == '>' || (c == '2' && !inWord && i + 1 < line.size() && line[i + 1] == '>')) {
            // A 2 is a descriptor number only at the start of a word: "file2>x" yields the word
            // file2 and sends standard output to x. Finishing first also lets "a>b" work without
            // blanks.
            finish();
            if (pending != None) return err = "a redirection without a file", false;
            if (c == '2') {
                ++i;
                if (line.compare(i, 3, ">&1") == 0) {
                    stages.back().errToOut = true;
                    // i stands on the '>' here; two steps bring it to the '1', and the loop's own
                    // increment moves past that.
                    i += 2;
                    continue;
                }
                pending = Err;
            } else if (i + 1 < line.size() && line[i + 1] == '>') {
                pending = Append;
                ++i;
            } else {
                pending = Out;
            }
        } else if (std::strchr(";&<$`(){}*?[~", c)) {
            // A real shell would give these characters a meaning, so the line is refused instead
            // of passing them on as plain text. Within single quotes or after a backslash they
            // have been consumed by the branches above.
            return err = std::string("'") + c + "' is not modelled", false;
        } else {
            word += c;
            inWord = true;
        }
    }
    finish();
    if (pending != None) return err = "a redirection without a file", false;
    // Catches a line ending in a pipe. A single stage without words is allowed, so ">f" parses,
    // runs nothing and creates an empty file.
    if (stages.size() > 1 && stages.back().words.empty()) return err = "an empty pipeline stage", false;
    return true;
}

// --------------------------------------------------------------- packages

bool readDebPackage(const uint8_t* data, size_t size, DebPackage& out, std::string& why) {
    // There are three outcomes: false with a reason; true with the fields filled in; or true with
    // an empty package name, when the control member uses a format not unpacked here, such as
    // control.tar.xz. The caller must handle the last case. Reading stops after three members, so
    // later ones are ignored.
    std::vector<ArMember> members;
    if (!arMembers(data, size, members, 3) || members.size() < 3) {
        why = "is not a Debian format archive";
        return false;
    }
    const ArMember& version = members[0];
    // The size is tested before the bytes are indexed. Format numbers starting with "2." are
    // accepted whatever follows.
    if (version.name != "debian-binary" || version.size < 4 || version.data[0] != '2' || version.data[1] != '.') {
        why = "is not a Debian format archive";
        return false;
    }
    if (members[1].name.rfind("control.tar", 0) != 0 || members[2].name.rfind("data.tar", 0) != 0) {
        why = "is not a Debian format archive";
        return false;
    }
    out = {};
    std::string tar, control;
    const std::string& cname = members[1].name;
    bool readable = false;
    if (cname == "control.tar") {
        tar.assign(reinterpret_cast<const char*>(members[1].data), std::min(members[1].size, kMaxControlBytes));
        readable = true;
    } else if (cname == "control.tar.gz") {
        readable = gunzip(members[1].data, members[1].size, tar);
        if (!readable) {
            why = "has a damaged control member";
            return false;
        }
    }
    if (readable) {
        if (!tarFile(tar, "control", control)) {
            why = "has no control file";
            return false;
        }
        out.package = field(control, "Package");
        out.version = field(control, "Version");
        out.architecture = field(control, "Architecture");
        if (!plainValue(out.package) || !plainValue(out.version)) {
            why = "has a control file without a valid Package and Version";
            return false;
        }
        // Unlike the name and version, an unusable architecture does not reject the package.
        if (!plainValue(out.architecture)) out.architecture = "all";
    }
    return true;
}

// ----------------------------------------------------------------- shell

int UnitCommands::shell(const std::string& line, bool capture, std::string& output) {
    // Runs one shell line and returns the status of its last stage, as a pipeline does. With
    // capture, what the last stage leaves in its output goes to the caller instead of standard
    // output. A line that cannot be parsed runs nothing and gives exit code 2.
    output.clear();
    std::vector<ShellStage> stages;
    std::string err;
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) return 0;   // an empty command does nothing
    if (!parseShellLine(line, stages, err)) {
        std::fprintf(stderr, "quendral-virtual: command not run on the unit (%s): %s\n", err.c_str(), line.c_str());
        return exitStatus(2);
    }
    // Declared outside the loop because its input text must survive from one stage to the next.
    Io io;
    int status = 0;
    for (size_t i = 0; i < stages.size(); ++i) {
        const ShellStage& s = stages[i];
        const bool last = i + 1 == stages.size();
        const bool outNull = s.outFile == "/dev/null";
        const bool errNull = s.errFile == "/dev/null";
        io.out.clear();
        io.err.clear();
        // Output that goes on to a pipe or a file is collected; the last
        // stage writes standard output itself unless it is captured.
        bool collect = !last || capture || !s.outFile.empty();
        status = command(s.words, io, outNull, errNull, s.errToOut, collect);
        // Built-in commands keep the two streams apart, so they are joined here, error text last.
        // A host tool that was started has already joined them itself through its descriptors.
        if (s.errToOut) {
            io.out += io.err;
            io.err.clear();
        }
        if (!io.err.empty() && !errNull) {
            if (!s.errFile.empty()) {
                std::ofstream(unit_.resolve(s.errFile.c_str()), std::ios::app) << io.err;
            } else {
                // Standard output is buffered and standard error normally is not; flushing first
                // keeps earlier output ahead of this message when both go to the same place.
                std::fflush(stdout);
                std::fputs(io.err.c_str(), stderr);
            }
        }
        if (!s.outFile.empty() && !outNull) {
            std::ofstream f(unit_.resolve(s.outFile.c_str()), s.outAppend ? std::ios::app : std::ios::trunc);
            if (!f) {
                std::fprintf(stderr, "sh: 1: cannot create %s: No such file or directory\n", s.outFile.c_str());
                // The command has already run by now; the failed redirection replaces its status,
                // and the write below does nothing on the failed stream.
                status = exitStatus(2);
            }
            f << io.out;
            io.out.clear();
        } else if (outNull) {
            io.out.clear();
        }
        // A redirected stage has had its output cleared by now, so in "ls >f | grep x" the second
        // stage gets empty input.
        io.in = io.out;
    }
    if (capture) {
        output = io.out;
    } else if (!io.out.empty()) {
        std::fwrite(io.out.data(), 1, io.out.size(), stdout);
    }
    return status;
}

// Takes arguments already split, so '|' or '>' in one is ordinary text. An empty vector gives -1,
// which no built-in command returns.
int UnitCommands::run(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    Io io;
    // With collection off, a host tool writes straight to this process's streams, and io then
    // carries just the built-in commands' text and the message for a tool that cannot be started.
    int status = command(argv, io, false, false, false, false);
    std::fflush(stdout);
    if (!io.out.empty()) std::fwrite(io.out.data(), 1, io.out.size(), stdout);
    if (!io.err.empty()) std::fputs(io.err.c_str(), stderr);
    return status;
}

// Picks the implementation by the first word. Built-in commands put their text in io whatever the
// flags say, and the caller redirects or drops it; the flags matter to hostTool(), whose child has
// its descriptors set before it starts.
int UnitCommands::command(const std::vector<std::string>& words, Io& io, bool outNull, bool errNull, bool errToOut,
                          bool capture) {
    if (words.empty()) return 0;
    const std::string& name = words[0];
    // Noted before the choice is made, so a name that turns out not to exist is noted too.
    unit_.note("run " + name);
    if (name == "ls") return ls(words, io);
    if (name == "grep") return grep(words, io);
    if (name == "cat") return cat(words, io);
    if (name == "dpkg") return dpkg(words, io);
    if (name == "mount") return mount(words, io, false);
    if (name == "umount") return mount(words, io, true);
    if (name == "true" || name == "sync") return 0;
    if (name == "false") return exitStatus(1);
    if (name == "echo") {
        for (size_t i = 1; i < words.size(); ++i) io.out += (i > 1 ? " " : "") + words[i];
        io.out += "\n";
        return 0;
    }
    if (name == "exit") {
        int code = words.size() > 1 ? std::atoi(words[1].c_str()) : 0;
        // This ends its own stage and not the whole line: later stages of the pipeline still run.
        // A word that is not a number counts as 0.
        return exitStatus(code);
    }
    if (name == "reboot") {
        unit_.reboot();
        return exitStatus(1);
    }
    if (isHostTool(name)) return hostTool(words, io, outNull, errNull, errToOut, capture);
    io.err += "sh: 1: " + name + ": not found\n";
    return exitStatus(127);
}

int UnitCommands::ls(const std::vector<std::string>& words, Io& io) {
    bool longFormat = false;
    std::vector<std::string> paths;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A lone "-" is taken as a path. Letters can be combined, as in "-l1"; "1" is accepted
        // without effect because output already has one name a line.
        if (w.size() > 1 && w[0] == '-') {
            for (char c : w.substr(1)) {
                if (c == 'l') longFormat = true;
                else if (c != '1') {
                    io.err += std::string("ls: invalid option -- '") + c + "'\n";
                    return exitStatus(2);
                }
            }
        } else {
            paths.push_back(w);
        }
    }
    if (paths.empty()) paths.push_back(".");
    int status = 0;
    auto entryLine = [&](const std::string& host, const std::string& name) {
        // lstat describes a link itself rather than its target. An entry that vanished after the
        // directory was read is skipped silently.
        struct ::stat st {};
        if (::lstat(host.c_str(), &st) != 0) return;
        if (!longFormat) {
            io.out += name + "\n";
            return;
        }
        char when[32];
        time_t t = st.st_mtime;
        struct tm tmv {};
        // UTC keeps the listing independent of the host's time zone.
        gmtime_r(&t, &tmv);
        std::strftime(when, sizeof when, "%b %e %H:%M", &tmv);
        char head[96];
        std::snprintf(head, sizeof head, "%s %lu root root %lld %s ", modeText(st).c_str(),
                      static_cast<unsigned long>(st.st_nlink), static_cast<long long>(st.st_size), when);
        std::string line = head + name;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
            if (n >= 0) {
                // readlink does not terminate its result, so the string is built from the returned
                // length.
                std::string to(target, static_cast<size_t>(n));
                // A link the unit made to a host file shows the unit path.
                const std::string& root = unit_.root();
                // The slash in the test matters: with root /tmp/u, the target /tmp/u/dev/sda
                // becomes /dev/sda, while /tmp/u2/x stays as it is.
                if (to.rfind(root + "/", 0) == 0) to = to.substr(root.size());
                line += " -> " + to;
            }
        }
        io.out += line + "\n";
    };
    for (const auto& p : paths) {
        std::string host = unit_.resolve(p.c_str());
        struct ::stat st {};
        // stat follows links, unlike entryLine: a link to a directory lists that directory's
        // contents, and a dangling link is reported as an error.
        if (::stat(host.c_str(), &st) != 0) {
            io.err += "ls: cannot access '" + p + "': " + std::strerror(errno) + "\n";
            status = exitStatus(2);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            entryLine(host, p);
            continue;
        }
        DIR* d = ::opendir(host.c_str());
        if (!d) {
            io.err += "ls: cannot open directory '" + p + "': " + std::strerror(errno) + "\n";
            status = exitStatus(2);
            continue;
        }
        std::vector<std::string> names;
        while (struct dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
        // readdir gives no particular order; sorting makes the listing repeatable.
        std::sort(names.begin(), names.end());
        if (longFormat) {
            unsigned long blocks = 0;
            for (const auto& n : names) {
                struct ::stat es {};
                // Linux counts st_blocks in 512-byte units, and halving gives the 1 KiB units of
                // the "total" line: 8 becomes 4.
                if (::lstat((host + "/" + n).c_str(), &es) == 0) blocks += static_cast<unsigned long>(es.st_blocks / 2);
            }
            io.out += "total " + std::to_string(blocks) + "\n";
        }
        for (const auto& n : names) entryLine(host + "/" + n, n);
    }
    return status;
}

int UnitCommands::grep(const std::vector<std::string>& words, Io& io) {
    size_t i = 1;
    while (i < words.size() && words[i].size() > 1 && words[i][0] == '-' && words[i] != "--") {
        io.err += "grep: option " + words[i] + " is not modelled\n";
        return exitStatus(2);
    }
    if (i < words.size() && words[i] == "--") ++i;
    if (i >= words.size()) {
        io.err += "Usage: grep PATTERN [FILE]...\n";
        return exitStatus(2);
    }
    const std::string pattern = words[i++];
    // The program's patterns are plain words; they are matched as fixed text.
    std::vector<std::string> inputs;
    if (i >= words.size()) {
        inputs.push_back(io.in);
    } else {
        for (; i < words.size(); ++i) {
            std::string text;
            if (!plat::readRegularHostFile(unit_.resolve(words[i].c_str()), text)) {
                io.err += "grep: " + words[i] + ": No such file or directory\n";
                continue;
            }
            inputs.push_back(text);
        }
    }
    bool any = false;
    for (const auto& text : inputs) {
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.find(pattern) != std::string::npos) {
                io.out += line + "\n";
                any = true;
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return any ? 0 : exitStatus(1);
}

int UnitCommands::cat(const std::vector<std::string>& words, Io& io) {
    if (words.size() == 1) {
        io.out += io.in;
        return 0;
    }
    int status = 0;
    for (size_t i = 1; i < words.size(); ++i) {
        std::string text;
        if (!plat::readRegularHostFile(unit_.resolve(words[i].c_str()), text)) {
            io.err += "cat: " + words[i] + ": No such file or directory\n";
            status = exitStatus(1);
            continue;
        }
        io.out += text;
    }
    return status;
}

// dpkg on the unit: "-i" or "--install" with its force options. A package
// is checked as dpkg-deb checks it and recorded in the unit's own status
// file; nothing is unpacked and nothing of the host is touched.
int UnitCommands::dpkg(const std::vector<std::string>& words, Io& io) {
    bool install = false;
    std::vector<std::string> files;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-i" || w == "--install") install = true;
        else if (w.rfind("--force-", 0) == 0 || w.rfind("--no-force-", 0) == 0) continue;
        else if (w.size() > 1 && w[0] == '-') {
            io.err += "dpkg: error: unknown option " + w + "\n";
            return exitStatus(2);
        } else files.push_back(w);
    }
    if (!install) {
        io.err += "dpkg: error: need an action option\n";
        return exitStatus(2);
    }
    if (files.empty()) {
        io.err += "dpkg: error: --install needs at least one package archive file argument\n";
        return exitStatus(2);
    }
    std::vector<std::string> failed;
    for (const auto& file : files) {
        std::string bytes;
        if (!plat::readRegularHostFile(unit_.resolve(file.c_str()), bytes)) {
            io.err += "dpkg: error processing archive " + file + " (--install):\n cannot access archive '" + file +
                      "': No such file or directory\n";
            failed.push_back(file);
            continue;
        }
        DebPackage pkg;
        std::string why;
        if (!readDebPackage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), pkg, why)) {
            io.err += "dpkg-deb: error: '" + file + "' " + why + "\n";
            io.err += "dpkg: error processing archive " + file +
                      " (--install):\n dpkg-deb --control subprocess returned error exit status 2\n";
            failed.push_back(file);
            continue;
        }
        if (pkg.package.empty()) {
            // A control member this dpkg cannot unpack: the record names
            // the package by its file name, NAME_VERSION_ARCH.deb.
            std::string base = file.substr(file.rfind('/') + 1);
            if (base.size() > 4 && base.compare(base.size() - 4, 4, ".deb") == 0) base.resize(base.size() - 4);
            std::vector<std::string> parts;
            std::stringstream s(base);
            for (std::string p; std::getline(s, p, '_');) parts.push_back(p);
            pkg.package = parts.empty() ? base : parts[0];
            pkg.version = parts.size() > 1 ? parts[1] : "unknown";
            pkg.architecture = parts.size() > 2 ? parts[2] : "all";
            if (!plainValue(pkg.package) || !plainValue(pkg.version) || !plainValue(pkg.architecture)) {
                io.err += "dpkg: error processing archive " + file + " (--install):\n cannot name the package\n";
                failed.push_back(file);
                continue;
            }
        }
        io.out += "Preparing to unpack " + file + " ...\nUnpacking " + pkg.package + " (" + pkg.version + ") ...\n";
        std::string err;
        if (!recordPackage(pkg, err)) {
            io.err += "dpkg: error processing package " + pkg.package + " (--install):\n " + err + "\n";
            failed.push_back(file);
            continue;
        }
        io.out += "Setting up " + pkg.package + " (" + pkg.version + ") ...\n";
    }
    if (failed.empty()) return 0;
    io.err += "Errors were encountered while processing:\n";
    for (const auto& f : failed) io.err += " " + f + "\n";
    return exitStatus(1);
}

bool UnitCommands::recordPackage(const DebPackage& pkg, std::string& err) {
    std::string path = unit_.resolve(kDpkgStatus);
    std::string dir = path.substr(0, path.rfind('/'));
    // Creates the missing directories one level at a time, starting below the root: var, var/lib,
    // then var/lib/dpkg. The final round has at equal to npos, so substr yields the whole path.
    // Results are ignored because the directories usually exist.
    for (size_t at = unit_.root().size() + 1; at != std::string::npos;) {
        at = dir.find('/', at + 1);
        ::mkdir(dir.substr(0, at).c_str(), 0755);
    }
    // The record keeps one stanza a package; the new one replaces the old.
    std::string kept;
    {
        std::ifstream in(path);
        std::string stanza, line;
        auto flush = [&] {
            // Stanzas of other packages are kept with their separating blank line put back.
            // Repeated blank lines find an empty stanza and add nothing.
            if (!stanza.empty() && field(stanza, "Package") != pkg.package) kept += stanza + "\n";
            stanza.clear();
        };
        while (std::getline(in, line)) {
            if (line.empty()) flush();
            else stanza += line + "\n";
        }
        // The last stanza may have no blank line after it and would otherwise be lost.
        flush();
    }
    // Opening truncates the file, so the old stanzas must already be in kept, and the reader above
    // has been closed by its scope.
    std::ofstream out(path, std::ios::trunc);
    out << kept << "Package: " << pkg.package << "\nStatus: install ok installed\nVersion: " << pkg.version
        << "\nArchitecture: " << pkg.architecture << "\n\n";
    if (!out) {
        err = "cannot write " + std::string(kDpkgStatus);
        return false;
    }
    return true;
}

// The unit's mount table lives in its own /proc/mounts: "mount" lists
// it, "mount DEVICE DIR" adds a line and "umount DIR" takes it away.
int UnitCommands::mount(const std::vector<std::string>& words, Io& io, bool unmount) {
    std::vector<std::string> args;
    // -t and -o take their value with them: "mount -t ext4 /dev/sda1 /mnt" leaves /dev/sda1 and
    // /mnt. Other dash words are dropped alone.
    for (size_t i = 1; i < words.size(); ++i)
        if (words[i][0] != '-') args.push_back(words[i]);
        else if (words[i] == "-t" || words[i] == "-o") ++i;
    std::string table = unit_.resolve(kUnitMounts);
    std::vector<std::string> lines;
    {
        std::ifstream in(table);
        // The whole table is held in memory because a change rewrites the file from scratch. A
        // missing file simply counts as an empty table.
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    if (!unmount && args.empty()) {
        for (const auto& l : lines) io.out += l + "\n";
        return 0;
    }
    if (unmount) {
        if (args.empty()) {
            io.err += "umount: bad usage\n";
            return exitStatus(1);
        }
        // The argument may name either the device or the directory, and one matching line is
        // removed per call.
        auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            std::istringstream s(l);
            std::string dev, dir;
            s >> dev >> dir;
            return dir == args[0] || dev == args[0];
        });
        if (it == lines.end()) {
            io.err += "umount: " + args[0] + ": not mounted.\n";
            return exitStatus(32);
        }
        lines.erase(it);
    } else {
        // args[0] exists here, since a mount without arguments has already returned with the
        // listing.
        if (args.size() < 2) {
            io.err += "mount: " + args[0] + ": can't find in /etc/fstab.\n";
            return exitStatus(1);
        }
        // The directory must exist in the unit's tree; the device name is recorded without being
        // checked.
        struct ::stat st {};
        if (::stat(unit_.resolve(args[1].c_str()).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            io.err += "mount: " + args[1] + ": mount point does not exist.\n";
            return exitStatus(32);
        }
        // The line has the six /proc/mounts fields, with fixed type and options: "/dev/sda1 /mnt
        // auto rw 0 0".
        lines.push_back(args[0] + " " + args[1] + " auto rw 0 0");
    }
    std::ofstream out(table, std::ios::trunc);
    for (const auto& l : lines) out << l << "\n";
    return 0;
}

// A host tool on the unit's own files: started directly, every argument
// that names a unit path moved under the root, no shell in between.
int UnitCommands::hostTool(const std::vector<std::string>& words, Io& io, bool outNull, bool errNull, bool errToOut,
                           bool capture) {
    // args is filled completely before pointers into its strings are taken, because growing the
    // vector could move them. It must also stay alive until the spawn call.
    std::vector<std::string> args;
    for (const auto& w : words) args.push_back(unit_.rewriteCommand(w));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads end of file at once; text from an earlier pipeline stage is not passed to
    // it.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    int pipeFd[2] = {-1, -1};
    if (capture && !outNull) {
        // Close-on-exec drops both pipe ends in the child, leaving it just the copy that dup2
        // places on standard output.
        if (::pipe2(pipeFd, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&actions, pipeFd[1], STDOUT_FILENO);
    } else if (outNull) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Spawn actions run in the order they were added. Standard output is already settled, so
    // copying it here sends errors to the same pipe, file or terminal.
    if (errNull) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    else if (errToOut) posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Empties this process's buffers first, so that text printed earlier appears before what the
    // child writes directly.
    std::fflush(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end before reading, or the read loop below would not see
    // end of file when the child exits.
    if (pipeFd[1] >= 0) ::close(pipeFd[1]);
    // posix_spawnp returns its error number directly. Without a child there is nothing to wait
    // for, so the pipe is closed and the shell's usual 127 is given.
    if (rc != 0) {
        if (pipeFd[0] >= 0) ::close(pipeFd[0]);
        io.err += "sh: 1: " + words[0] + ": not found\n";
        return exitStatus(127);
    }
    if (pipeFd[0] >= 0) {
        char buf[4096];
        ssize_t n;
        // The pipe is drained before waiting: a child with more output than the pipe holds would
        // block on writing, and waiting first would hang both sides. Reads interrupted by a signal
        // are repeated.
        while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) io.out.append(buf, static_cast<size_t>(n));
        ::close(pipeFd[0]);
    }
    int status = 0;
    // Collects the child so that it does not remain a zombie. The status is returned as it comes,
    // including death by a signal, in the same form exitStatus() imitates.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

}  // namespace quendral::virt
