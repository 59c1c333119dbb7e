// The commands the program names, as the virtual unit carries them out:
// inside the unit directory, never through the host's shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/virtual/unit_commands.h"
#include "test_support.h"

namespace quendral {
namespace {

namespace fs = std::filesystem;

// Runs command lines through plat's popen, system and run and checks that the virtual unit answers
// them itself. Paths in a command mean files under the unit directory, which the tests fill
// through path() before the command and inspect after it. Results come back as wait statuses, with
// the exit code in the high byte. The last test calls the line parser directly, to see the stages,
// words and redirections it makes of a line.
class UnitCommandsTest : public test::VirtualUnitTest {
protected:
    // popen's output and pclose's status.
    std::string output(const std::string& cmd, int* status = nullptr) {
        FILE* p = plat::popen(cmd.c_str(), "r");
        std::string out;
        // When popen fails the caller's status is left as it was, so callers that check it start
        // from -1.
        if (!p) return out;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int st = plat::pclose(p);
        if (status) *status = st;
        return out;
    }
};

TEST_F(UnitCommandsTest, ListingsFiltersAndFilesComeFromTheUnit) {
    fs::create_directories(path("/sys/bus/pci/devices/0000:00:0f.1/host3"));
    std::ofstream(path("/sys/bus/pci/devices/0000:00:0f.1/class")) << "0x010000\n";
    // The link's target is a path inside the unit directory on the host; the listing below must
    // show it without that prefix.
    fs::create_directory_symlink(path("/sys/bus/pci/devices/0000:00:0f.1"), path("/sys/bus/pci/devices/link"));
    // The space and the semicolon in the name must come through the listing and the filter
    // unchanged.
    std::ofstream(path("/mnt/upgrade/quendral 3.08;id.deb")) << "x";
    int status = -1;
    std::string ls = output("ls -l /sys/bus/pci/devices/0000:00:0f.1 | grep host", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(ls.find(" host3\n"), std::string::npos) << ls;
    EXPECT_EQ(ls.find("class"), std::string::npos) << "grep keeps only the lines with the word";
    EXPECT_EQ(output("cat /sys/bus/pci/devices/0000:00:0f.1/class"), "0x010000\n");
    // A link the unit made to its own files shows the unit's path.
    EXPECT_NE(output("ls -l /sys/bus/pci/devices").find("link -> /sys/bus/pci/devices/0000:00:0f.1\n"),
              std::string::npos);
    EXPECT_NE(output("ls -l /mnt/upgrade | grep quendral").find(" quendral 3.08;id.deb\n"), std::string::npos);
    EXPECT_EQ(output("ls /nowhere", &status), "");
    // Exit code 2 as a wait status, 512; a grep without a match gives 1, or 256.
    EXPECT_EQ(status, 2 << 8);
    output("grep nothing /sys/bus/pci/devices/0000:00:0f.1/class", &status);
    EXPECT_EQ(status, 1 << 8);
    EXPECT_EQ(plat::system("echo hello > /tervalon/note"), 0);
    std::ifstream note(path("/tervalon/note"));
    std::string line;
    std::getline(note, line);
    EXPECT_EQ(line, "hello");
}

TEST_F(UnitCommandsTest, NothingElseReachesTheHost) {
    // The marker lies beside the unit directory, not in it: for /tmp/u it is /tmp/u-MARK. A touch
    // that ran on the host would leave it there, and taking the name from the unit directory keeps
    // it apart from those of other units.
    const std::string marker = dir_ + "/../" + fs::path(dir_).filename().string() + "-MARK";
    // Two kinds of refusal: 127 for a command the unit does not know, 2 for a line whose syntax it
    // does not accept. The sh line is well formed and fails because sh itself is unknown.
    const struct {
        std::string cmd;
        int status;
    } cases[] = {
        {"touch " + marker, 127 << 8},           // not a command of the unit
        {"ls /; touch " + marker, 2 << 8},        // command lists are refused
        {"ls $(touch " + marker + ")", 2 << 8},   // so are substitutions
        {"ls `touch " + marker + "`", 2 << 8},
        {"ls /dev && touch " + marker, 2 << 8},
        {"sh -c 'touch " + marker + "'", 127 << 8},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(plat::system(c.cmd.c_str()), c.status) << c.cmd;
        testing::internal::GetCapturedStderr();
    }
    // run takes its words ready split, so this covers the route that has no command line to parse.
    const char* const argv[] = {"touch", marker.c_str(), nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(plat::run(argv), 127 << 8);
    testing::internal::GetCapturedStderr();
    // Checked once at the end, so it covers all the commands above.
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UnitCommandsTest, MountsAreTheUnitsOwn) {
    int status = -1;
    EXPECT_EQ(plat::system("mount /dev/sdb1 /mnt/upgrade"), 0);
    EXPECT_EQ(output("mount", &status), "/dev/sdb1 /mnt/upgrade auto rw 0 0\n");
    EXPECT_EQ(plat::system("umount /mnt/upgrade"), 0);
    EXPECT_EQ(output("mount"), "");
    testing::internal::CaptureStderr();
    // The first umount removed the entry, so a second one fails with 32, the code mount and umount
    // use for failure.
    EXPECT_EQ(plat::system("umount /mnt/upgrade"), 32 << 8);
    EXPECT_EQ(plat::system("mount /dev/sdb1 /mnt/none"), 32 << 8);
    testing::internal::GetCapturedStderr();
}

TEST(ShellLine, WordsQuotesPipesAndRedirections) {
    std::vector<virt::ShellStage> stages;
    std::string err;
    ASSERT_TRUE(virt::parseShellLine(R"(echo "scsi add-single-device 2 0 1 0" > /proc/scsi/scsi)", stages, err));
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0].words, (std::vector<std::string>{"echo", "scsi add-single-device 2 0 1 0"}));
    EXPECT_EQ(stages[0].outFile, "/proc/scsi/scsi");
    ASSERT_TRUE(virt::parseShellLine("sg_dd if=/dev/sg1 of='a b' bs=512 > /dev/null 2>&1", stages, err));
    // Quotes inside a word join it to the unquoted text before them, and the quote marks are
    // dropped. Redirections are not left among the words.
    EXPECT_EQ(stages[0].words, (std::vector<std::string>{"sg_dd", "if=/dev/sg1", "of=a b", "bs=512"}));
    EXPECT_EQ(stages[0].outFile, "/dev/null");
    EXPECT_TRUE(stages[0].errToOut);
    ASSERT_TRUE(virt::parseShellLine("ls -l /mnt/upgrade | grep quendral", stages, err));
    // The same vector served the earlier lines, so a size of 2 also shows that parsing replaces
    // old stages instead of adding to them.
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[1].words, (std::vector<std::string>{"grep", "quendral"}));
    // Besides lists, variables and wildcards, this refuses input redirection, a pipe or
    // redirection with nothing after it, and an unclosed quote.
    for (const char* bad : {"a; b", "a && b", "a || b", "a &", "a < b", "a $HOME", "ls *", "a |", "a >", "'open"})
        EXPECT_FALSE(virt::parseShellLine(bad, stages, err)) << bad;
}

}  // namespace
}  // namespace quendral
