// The virtual-unit program run as a user runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include "test_support.h"

namespace quendral {
namespace {

namespace fs = std::filesystem;

// Runs the built quendral-virtual program through a shell and checks its exit status, its standard
// output, the errors it prints and the files it leaves in its unit directory. Standard error goes
// to one file under dir_ that each run overwrites, so stderrText() describes the latest run only
// and has to be read before the next. Unit directories also live under dir_ and outlast a run,
// which lets a test start the same unit twice and see what was kept.
class VirtualRun : public test::TempDirTest {
protected:
    VirtualRun() : TempDirTest("e2e") {}
    // Runs the program with args; stdin from `input` (or /dev/null).
    std::string run(const std::string& args, int* status, const std::string& input = "") {
        // args reaches the shell unquoted and is split at blanks: "--seconds 30 LOG" becomes three
        // arguments. A caller must quote a value that holds blanks or shell characters itself.
        std::string cmd = std::string(QUENDRAL_BIN_DIR) + "/quendral-virtual " + args;
        // With no input the program meets end of file at its first read instead of waiting on the
        // terminal of whoever runs the tests.
        if (input.empty()) {
            cmd += " </dev/null";
        } else {
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before the command reads it.
            std::ofstream(dir_ + "/stdin") << input;
            cmd += " <" + dir_ + "/stdin";
        }
        return test::runCommand(cmd + " 2>" + dir_ + "/stderr", status);
    }
    std::string stderrText() {
        std::ifstream in(dir_ + "/stderr");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string fileBytes(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// One row of the edition test: the value for --edition and two texts that standard output must
// contain for it.
struct EditionRun {
    const char* edition;
    const char* probe;
    const char* banner;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EditionRun. It makes a failure name the edition instead of dumping the bytes of the struct.
void PrintTo(const EditionRun& e, std::ostream* os) { *os << e.edition; }

class EveryEdition : public VirtualRun, public ::testing::WithParamInterface<EditionRun> {};

TEST_P(EveryEdition, NewUnitStartsProbesAndWritesSettings) {
    const auto& e = GetParam();
    std::string unit = dir_ + "/unit";
    // Starts at a value no check accepts, so a status that was never filled in cannot pass for
    // success.
    int status = -1;
    std::string out = run(std::string("--edition ") + e.edition + " --unit " + unit + " --seconds 30 LOG", &status);
    EXPECT_EQ(status, 0) << stderrText();
    EXPECT_NE(out.find(e.probe), std::string::npos) << out;
    EXPECT_NE(out.find(e.banner), std::string::npos) << out;
    EXPECT_NE(out.find("\n pellvar.log opened successfully\n"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(unit + "/pellvar.log"));
    for (const char* d : {"/quendral", "/tervalon/ramdisk", "/mnt/upgrade"}) EXPECT_TRUE(fs::is_directory(unit + d));
    // A first start makes the directories but must not invent a serial number file.
    EXPECT_FALSE(fs::exists(unit + "/tervalon/serial.num"));
    const char expected[16] = {0, 0, 100, 0, 0, 0, 0, 2, 0, 1, 0, 3, 0, 0, 22, 0};
    // The length is given because the array begins with a zero byte; built without it, the string
    // would end there and be empty.
    EXPECT_EQ(fileBytes(unit + "/quendral/settings.bin"), std::string(expected, 16));

    // The same unit again, with a saved contrast of its own and no LOG.
    std::string settings(expected, 16);
    // Byte 14 goes from the default 22 to 9. Finding 9 after the second run shows that an existing
    // settings file is kept, not replaced by the defaults.
    settings[14] = 9;
    std::ofstream(unit + "/quendral/settings.bin", std::ios::binary) << settings;
    // Removes the first run's log, so that a log found later could only come from the run without
    // LOG.
    fs::remove(unit + "/pellvar.log");
    out = run(std::string("--edition ") + e.edition + " --unit " + unit + " --seconds 30", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.find("pellvar.log"), std::string::npos);
    EXPECT_FALSE(fs::exists(unit + "/pellvar.log"));
    EXPECT_EQ(fileBytes(unit + "/quendral/settings.bin")[14], 9);
}

// The banners stop after "Version " so that the number itself is not tested. The last argument
// builds test names without the dash, which GoogleTest does not allow there: "1-1" gives e1, "1-4"
// gives e4 and "sas" stays sas.
INSTANTIATE_TEST_SUITE_P(
    Editions, EveryEdition,
    ::testing::Values(
        EditionRun{"1-1", "IDE1: CPLD Version = 0x2!\nVersion = 0x2 => SCSI 1 TO 1 !\n",
                   "\n                 Welcome to Tervalon Quendral 1-1!\n              Version "},
        EditionRun{"1-4", "SCSI: CPLD Version = 0x2!\nSCSI_1To4 present !\n",
                   "\n                 Welcome to Tervalon Quendral 1-4!\n              Version "},
        EditionRun{"sas", "IDE1: CPLD Version = 0x4!\nDip Switch = 0xf\npellvar_present\n",
                   "\n                 Welcome to Tervalon Pellvar!\n              Version "}),
    [](const auto& info) { return info.param.edition[0] == 's' ? std::string("sas") : std::string("e") + info.param.edition[2]; });

TEST_F(VirtualRun, ArgumentsMatchOnlyTheirExactCases) {
    // Words all in capitals or all in small letters match, even with letters added, as in LOGGING
    // and turnonx; the mixed forms Log and TurnOn are ignored and the unit starts normally.
    struct {
        const char* args;
        bool logOpened;
        bool utility;
    } cases[] = {
        {"LOGGING", true, false},
        {"Log", false, false},
        {"log TURNON", false, true},   // logging asked for, but the utility runs first
        {"turnonx", false, true},
        {"TurnOn", false, false},
    };
    // c must be a reference: its address minus the start of the array is the row's index, so the
    // third row uses u-2. A unit of its own keeps one row's files out of the next row's checks.
    for (auto& c : cases) {
        std::string unit = dir_ + "/u-" + std::to_string(&c - cases);
        int status = -1;
        std::string out = run("--unit " + unit + " --seconds 10 " + c.args, &status);
        EXPECT_EQ(status, 0) << c.args;
        EXPECT_EQ(out.find("pellvar.log opened successfully") != std::string::npos, c.logOpened) << c.args;
        EXPECT_EQ(fs::exists(unit + "/pellvar.log"), c.logOpened) << c.args;
        EXPECT_EQ(out.find("Power Drives Utility:\n") != std::string::npos, c.utility) << c.args;
        // The utility never starts the drivers, so no settings file appears.
        EXPECT_EQ(fs::exists(unit + "/quendral/settings.bin"), !c.utility) << c.args;
    }
}

TEST_F(VirtualRun, PowerUtilityActsOnlyOnNumbersItRead) {
    // Input is read number by number. In the second row 7 counts as on, then abc ends the reading,
    // so the 0 behind it is never acted on. The empty row goes through /dev/null and must end at
    // the first prompt.
    struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"1\n0\n", "Enter Number (0: Off, 1: On): dummy is: 1!!!\nTurn all drives on !!!\n"
                   "Enter Number (0: Off, 1: On): dummy is: 0!!!\nTurn all drives off !!!\n"
                   "Turn All drives off !\nEnter Number (0: Off, 1: On): "},
        {"7 abc 0\n", "dummy is: 7!!!\nTurn all drives on !!!\nEnter Number (0: Off, 1: On): \nNot a number"},
        {"", "Power Drives Utility:\nEnter Number (0: Off, 1: On): \nNo more input."},
    };
    for (auto& c : cases) {
        int status = -1;
        std::string out = run("--unit " + dir_ + "/u --seconds 60 TURNON", &status, c.input);
        EXPECT_EQ(status, 0);
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
        EXPECT_EQ(out.find("Turn all drives off !!!\nEnter Number (0: Off, 1: On): dummy is: 0"), std::string::npos);
    }
}

TEST_F(VirtualRun, RefusedPrivilegeEndsWithTheSystemText) {
    int status = -1;
    std::string out = run("--unit " + dir_ + "/u --no-iopl", &status);
    // The refusal shows only in the error text; the exit status is still 0.
    EXPECT_EQ(status, 0);
    EXPECT_NE(stderrText().find("iopl: Operation not permitted"), std::string::npos) << stderrText();
    EXPECT_EQ(out.find("Welcome"), std::string::npos);
}

TEST_F(VirtualRun, BadUnitDirectoryOrOptionsGiveClearErrors) {
    // A regular file where a directory is needed: naming it as the unit gives one error, naming a
    // path below it another, since nothing can be created under a file.
    std::ofstream(dir_ + "/plainfile") << "x";
    // Status 1 stands for a unit directory that cannot be used, 2 for a bad command line.
    struct {
        // A std::string, unlike in the tables above, because the rows are joined from dir_ at run
        // time and a plain pointer would outlive the temporary text.
        std::string args;
        int status;
        const char* message;
    } cases[] = {
        {"--unit " + dir_ + "/plainfile", 1, "is not a directory"},
        {"--unit " + dir_ + "/plainfile/below", 1, "cannot make the unit directory"},
        {"--seconds 5", 2, "--unit DIR is required"},
        {"--unit " + dir_ + "/u --edition 2-2", 2, "bad value '2-2' for --edition"},
        {"--unit " + dir_ + "/u --keys UP,NOPE", 2, "unknown key 'NOPE'"},
        {"--unit " + dir_ + "/u --fault /dev/sdb,write,0", 2, "--fault: bad fault '/dev/sdb,write,0'"},
    };
    for (auto& c : cases) {
        int status = -1;
        run(c.args, &status);
        EXPECT_EQ(status, c.status) << c.args;
        EXPECT_NE(stderrText().find(c.message), std::string::npos) << c.args << ": " << stderrText();
    }
}

TEST_F(VirtualRun, RunEndsWhenKeysAreUsedUpOrTimeRunsOut) {
    int status = -1;
    // No --seconds here, so using up the keys has to end the run.
    run("--unit " + dir_ + "/u --keys UP,DOWN,START", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(stderrText().find("input used up"), std::string::npos) << stderrText();
    run("--unit " + dir_ + "/u --keys UP:60000 --seconds 5", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(stderrText().find("virtual time limit reached"), std::string::npos) << stderrText();
}

// FIFOs in place of the files the start-up reads (serial number, platform
// file, settings, log) are read as missing files: the unit starts at once,
// asks for its serial number and writes its settings file anew.
TEST_F(VirtualRun, FifosInPlaceOfTheUnitsFilesDoNotStopTheStart) {
    const std::string unit = dir_ + "/u";
    int status = -1;
    // This first run creates the directories that mkfifo needs below.
    run("--unit " + unit + " --seconds 1", &status);
    ASSERT_EQ(status, 0) << stderrText();
    for (const char* f : {"/tervalon/serial.num", "/tervalon/platform.txt", "/quendral/settings.bin", "/pellvar.log"}) {
        // mkfifo fails on a name that exists. Removing a missing file, such as the serial number
        // here, is no error.
        fs::remove(unit + f);
        ASSERT_EQ(::mkfifo((unit + f).c_str(), 0600), 0) << f;
    }
    // Opening a FIFO to read blocks until someone writes, and nobody does. timeout turns such a
    // hang into a failed status.
    std::string out = test::runCommand("timeout 60 " + std::string(QUENDRAL_BIN_DIR) + "/quendral-virtual --unit " +
                                           unit + " --seconds 30 LOG </dev/null 2>" + dir_ + "/stderr",
                                       &status);
    EXPECT_EQ(status, 0) << "the run did not end by itself\n" << out << stderrText();
    for (const char* line : {"***ERROR*** opening /tervalon/platform.txt", "Error: Unable to open logfile <pellvar.log>",
                             "handle_setup: No serial number file (/tervalon/serial.num)!", "get_serial_number: In"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // Sixteen bytes show that a regular file has taken the FIFO's place.
    EXPECT_EQ(fileBytes(unit + "/quendral/settings.bin").size(), 16u);
}

}  // namespace
}  // namespace quendral
