// The virtual-unit program driven by key scripts and the keyboard: the
// script's timeline, the shots, the live view, the unit directory as a
// plain path, and the limits of a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "test_support.h"

namespace quendral {
namespace {

namespace fs = std::filesystem;

std::string shellWord(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class ScriptRun : public test::TempDirTest {
protected:
    ScriptRun() : TempDirTest("script") {}
    static std::string program() { return std::string(QUENDRAL_BIN_DIR) + "/quendral-virtual"; }
    // Runs the program in dir_ with args (already quoted); standard error
    // is kept apart.
    std::string run(const std::string& args, int* status) {
        return test::runCommand("cd " + shellWord(dir_) + " && timeout 120 " + program() + " " + args +
                                    " </dev/null 2>" + shellWord(dir_ + "/stderr"),
                                status);
    }
    std::string stderrText() const { return fileText(dir_ + "/stderr"); }
    static std::string fileText(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A unit that has its serial number, so it starts on the main screen.
    std::string unitWithSerial(const std::string& name, const std::string& edition = "1-4") {
        std::string unit = dir_ + "/" + name;
        int status = -1;
        run("--unit " + shellWord(unit) + " --edition " + edition + " --seconds 1", &status);
        std::ofstream(unit + "/tervalon/serial.num", std::ios::binary) << std::string("\x39\x30\0\0\0\0\0\0", 8);
        return unit;
    }
    // The unit time at which the run ended.
    double endTime() const {
        std::smatch m;
        std::string err = stderrText();
        if (!std::regex_search(err, m, std::regex("after ([0-9.]+) s of unit time"))) return -1;
        return std::stod(m[1]);
    }
};

TEST_F(ScriptRun, WaitsAddUpAndShotsShowTheScreenAtTheirPoint) {
    std::string unit = unitWithSerial("u");
    int status = -1;
    run("--unit " + shellWord(unit) + " --keys 'wait 20'", &status);
    const double one = endTime();
    run("--unit " + shellWord(unit) + " --keys 'wait 20,wait 20'", &status);
    const double two = endTime();
    EXPECT_EQ(status, 0);
    EXPECT_NEAR(two - one, 20.0, 0.1) << stderrText();

    // The first shot shows the main screen the program drew, the same as a
    // second later; eight seconds on, the animation has moved on. The
    // shots directory is made.
    const std::string shots = dir_ + "/shots/main";
    run("--unit " + shellWord(unit) + " --shots " + shellWord(shots) + " --keys 'shot first,wait 1,shot same,wait 7,shot later'",
        &status);
    EXPECT_EQ(status, 0) << stderrText();
    const std::string first = fileText(shots + "/first.png");
    ASSERT_FALSE(first.empty()) << stderrText();
    EXPECT_EQ(first, fileText(shots + "/same.png"));
    EXPECT_NE(first, fileText(shots + "/later.png"));
    EXPECT_EQ(stderrText().find("shot"), std::string::npos) << stderrText();
}

TEST_F(ScriptRun, KeysFromTheStartReachTheProgramAndPendingShotsAreTakenAtARestart) {
    std::string unit = unitWithSerial("u");
    int status = -1;
    std::string out = run("--unit " + shellWord(unit) + " --keys START", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("setMainScreen: pressed CLONE"), std::string::npos) << out;

    // Load new SW on SCSI 1-1 with nothing on the medium: the unit restarts
    // right after the failure screen, which the last shot shows.
    std::string setup = unitWithSerial("s", "1-1");
    out = run("--unit " + shellWord(setup) + " --edition 1-1 --setup --shots " + shellWord(dir_ + "/shots") +
                  " --keys 'shot menu,SELECT,shot failed,wait 5,shot later'",
              &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(stderrText().find("the program restarted the unit"), std::string::npos) << stderrText();
    for (const char* name : {"menu", "failed", "later"})
        EXPECT_TRUE(fs::exists(dir_ + "/shots/" + name + ".png")) << name;
    EXPECT_NE(fileText(dir_ + "/shots/menu.png"), fileText(dir_ + "/shots/failed.png"));
}

TEST_F(ScriptRun, DebugLevelTwoWritesOneMessageALine) {
    std::string unit = unitWithSerial("u");
    int status = -1;
    // The diagnostics gesture, two steps to level 2, back, then the drives
    // map, which powers the drives up.
    run("--unit " + shellWord(unit) + " --bay 0:size=8M --bay 1:size=8M"
        " --keys 'UP,DOWN,SELECT,SELECT,BACK,RIGHT,SELECT,wait 70' LOG",
        &status);
    EXPECT_EQ(status, 0) << stderrText();
    const std::string log = fileText(unit + "/pellvar.log");
    EXPECT_NE(log.find("*** DEBUG is now enabled !!! ***\n"), std::string::npos) << log.substr(0, 400);
    EXPECT_NE(log.find("\nturnAllDrivesOn: In\nturning ON drive 0\n"), std::string::npos) << log.substr(0, 400);
}

// The unit directory reaches no shell: blanks and shell characters in it
// are part of the name, and the PCI search still finds the adapters.
TEST_F(ScriptRun, UnitPathWithBlanksAndShellCharactersIsOnlyAPath) {
    std::string unit = unitWithSerial("u b;touch INJECTED;x", "1-1");
    int status = -1;
    std::string out = run("--unit " + shellWord(unit) + " --edition 1-1 --bay 0:size=8M --bay 1:size=8M"
                          " --keys 'RIGHT,SELECT,wait 70'",
                          &status);
    EXPECT_EQ(status, 0) << stderrText();
    EXPECT_NE(out.find("rescan-scsi-bus -w -c --hosts=3,4,3,4"), std::string::npos) << out;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        EXPECT_NE(e.path().filename(), "INJECTED") << e.path();
    EXPECT_FALSE(fs::exists(fs::current_path() / "INJECTED"));
}

TEST_F(ScriptRun, LimitsOfARunAreRefusedWithAClearError) {
    const struct {
        const char* args;
        const char* message;
    } cases[] = {
        {"--seconds nan", "bad value 'nan' for --seconds"},
        {"--seconds 1e300", "bad value '1e300' for --seconds (more than 0, at most 86400)"},
        {"--seconds inf", "bad value 'inf' for --seconds"},
        {"--seconds 0", "bad value '0' for --seconds"},
        {"--keys 'wait 1000000'", "wait 1000000' is longer than 3600 seconds of unit time"},
        {"--keys 'wait nan'", "bad wait 'wait nan'"},
        {"--keys 'wait -1'", "bad wait 'wait -1'"},
    };
    for (const auto& c : cases) {
        int status = -1;
        run("--unit " + shellWord(dir_ + "/u") + " " + c.args, &status);
        EXPECT_EQ(status, 2) << c.args;
        EXPECT_NE(stderrText().find(c.message), std::string::npos) << c.args << ": " << stderrText();
    }
}

// The live view needs a terminal: util-linux's script gives the program
// one, of a size set with stty.
class LiveRun : public ScriptRun {
protected:
    void SetUp() override {
        ScriptRun::SetUp();
        int status = -1;
        test::runCommand("command -v script >/dev/null && command -v timeout >/dev/null", &status);
        if (status != 0) GTEST_SKIP() << "util-linux script is not installed";
    }
    // Runs the program on a terminal; the keyboard types `typed`, a little
    // at a time.
    std::string live(const std::string& args, const std::string& typed, int* status) {
        std::string feed = "(sleep 0.3";
        for (char c : typed) feed += "; printf " + shellWord(std::string(1, c)) + "; sleep 0.2";
        feed += "; sleep 1)";
        std::string inner = "stty rows 80 cols 160; " + program() + " " + args + " 2>" + shellWord(dir_ + "/stderr");
        return test::runCommand(feed + " | timeout 60 script -qec " + shellWord(inner) + " /dev/null", status);
    }
    static size_t frames(const std::string& out) {
        size_t n = 0;
        for (size_t at = out.find("\x1b[1;1H"); at != std::string::npos; at = out.find("\x1b[1;1H", at + 1)) ++n;
        return n;
    }
};

TEST_F(LiveRun, ScriptedViewShowsEveryScreen) {
    std::string unit = unitWithSerial("u");
    int status = -1;
    std::string out = live("--unit " + shellWord(unit) + " --live --keys RIGHT,LEFT,RIGHT,LEFT,RIGHT,LEFT", "", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(stderrText().find("input used up"), std::string::npos) << stderrText();
    EXPECT_GE(frames(out), 7u) << "the main screen and each of the six moves";
}

TEST_F(LiveRun, KeyboardRunEndsAtARestartAndAtQ) {
    // SELECT on "Load new SW" of a SCSI 1-1 unit with no medium: the failed
    // upgrade restarts the unit, which ends the run.
    std::string setup = unitWithSerial("s", "1-1");
    int status = -1;
    live("--unit " + shellWord(setup) + " --edition 1-1 --setup --live", "\r", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(stderrText().find("the program restarted the unit"), std::string::npos) << stderrText();

    std::string unit = unitWithSerial("u");
    live("--unit " + shellWord(unit) + " --live", "q", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(stderrText().find("quit from the keyboard"), std::string::npos) << stderrText();
}

}  // namespace
}  // namespace quendral
