// The setup mode on the virtual unit: serial-number entry, menu, software
// upgrade and factory reset, judged by the text the LCD controller shows,
// the files on the unit and the console.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "panel/cpld.h"
#include "panel/lcd.h"
#include "platform/platform.h"
#include "platform/virtual/front_panel.h"
#include "platform/virtual/virtual_unit.h"
#include "screens/serial.h"
#include "screens/setup.h"
#include "screens/upgrade.h"
#include "entry/entry.h"
#include "test_support.h"

namespace quendral {
namespace {

namespace fs = std::filesystem;

// Keys that enter the digits on the number entry and end with Done.
std::string entryKeys(const std::string& digits) {
    // For "12" this gives RIGHT,SELECT,RIGHT,SELECT, then eight RIGHT and a SELECT on Done. The
    // cursor is taken to start on 0, so each entry in a longer key list needs the program to begin
    // there again. Only the characters 0 to 9 make sense as input.
    std::string keys;
    int at = 0;   // digit under the cursor
    auto add = [&](const char* k) { keys += keys.empty() ? k : std::string(",") + k; };
    for (char c : digits) {
        int d = c - '0';
        for (; at < d; ++at) add("RIGHT");
        for (; at > d; --at) add("LEFT");
        add("SELECT");
    }
    // The walk to Done starts from the last digit entered. An empty string gives ten RIGHT and one
    // SELECT, which is Done with no digit.
    for (; at < 10; ++at) add("RIGHT");   // past 9 comes Done
    add("SELECT");
    return keys;
}

// Puts commas between the parts and skips empty ones, so no empty key appears in the list.
std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts)
        if (!p.empty()) out += out.empty() ? p : "," + p;
    return out;
}

class SetupTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The panel was built on the unit and goes before it, and the backend is cleared before
        // the unit is destroyed. Tests that loop over cases call this themselves, and the
        // framework calls it once more at the end; resetting empty pointers and removing a missing
        // directory then does nothing.
        panel.reset();
        plat::setBackend(nullptr);
        unit.reset();
        fs::remove_all(dir);
    }

    void makeUnit(virt::Edition edition, bool setupLine, const std::string& keys) {
        // One test may start several units in the same process, so what the previous setup run
        // left behind is cleared first.
        resetSetupState();
        // Only the unused name is wanted: the directory is removed again, and the unit is started
        // with a path that does not exist yet.
        dir = test::makeTempDir("setup");
        fs::remove(dir);
        virt::Config config;
        config.unitDir = dir;
        config.edition = edition;
        config.setupLine = setupLine;
        // A shot step before each key: the screen the program waits on.
        config.keys.clear();
        // "UP,SELECT" becomes "shot s,UP,shot s,SELECT,". The last key has no comma after it, so
        // its end is the end of the string, and the step past that ends the loop.
        for (size_t at = 0; at < keys.size();) {
            size_t comma = keys.find(',', at);
            if (comma == std::string::npos) comma = keys.size();
            config.keys += "shot s," + keys.substr(at, comma - at) + ",";
            at = comma + 1;
        }
        unit = test::startVirtualUnit(config);
        ASSERT_NE(unit, nullptr);
        panel = std::make_unique<virt::FrontPanel>(*unit);
        // The edition is set with the port base of the running unit, and the controller is
        // initialised after that, so both lines need the unit to be up.
        test::useEdition(edition, unit->cpld().base());
        initLcdController();
        // Keeps text screens only, and a screen just when it differs from the one before. A key
        // that changes nothing therefore adds no entry, and tests can count the entries as changes
        // of the display.
        unit->onShot = [this](const std::string&) {
            if (!panel->lcd().textOn()) return;
            std::string t = text();
            if (screens.empty() || screens.back() != t) screens.push_back(t);
        };
    }

    // The text area as the controller shows it: 16 rows of 16 columns.
    std::string text() const {
        // The controller's codes lie 0x20 below ASCII: code 0x21 is 'A' (0x41) and code 0 is a
        // blank. Codes from 0x5F up have no character here and become '?'. The result is one
        // string of 256 characters without line breaks.
        std::string t;
        for (int i = 0; i < 256; ++i) {
            uint8_t code = panel->lcd().memory(static_cast<uint16_t>(panel->lcd().textHome() + i));
            t += code < 0x5F ? static_cast<char>(code + 0x20) : '?';
        }
        return t;
    }
    // Rows count from 1, so row 3 starts at character 32.
    static std::string row(const std::string& screen, int r) { return screen.substr((r - 1) * 16, 16); }
    // Looks through every screen recorded so far, not just the current one. Since rows follow each
    // other without a break, a match may run over the end of a row.
    bool shown(const std::string& needle) const {
        for (const auto& s : screens)
            if (s.find(needle) != std::string::npos) return true;
        return false;
    }

    // Eight bytes, lowest first: 12345 is 0x3039 and gives 39 30 and six zeros.
    void writeSerial(uint64_t n) {
        std::ofstream f(dir + kSerialFile, std::ios::binary);
        for (int i = 0; i < 8; ++i) f.put(static_cast<char>(n >> (8 * i)));
    }
    void writePassword(const char* pw) { std::ofstream(dir + kAdminPasswordFile) << pw << "\n"; }
    std::string serialBytes() const {
        std::ifstream f(dir + kSerialFile, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string dir;
    std::unique_ptr<virt::VirtualUnit> unit;
    std::unique_ptr<virt::FrontPanel> panel;
    // TearDown leaves this list alone; a test that builds another unit and looks at screens has to
    // clear it first.
    std::vector<std::string> screens;
};

const std::string kQuit = "DOWN,DOWN,SELECT";   // from "Load new SW"

TEST_F(SetupTest, NewUnitAsksForTheSerialNumberAndWritesTheFile) {
    // 1234 is refused and asked again; 0,1,2,3,4,5 gives 12345.
    makeUnit(virt::Edition::Scsi1to4, false, join({entryKeys("1234"), entryKeys("012345"), kQuit}));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(handle_setup(), 3);
    std::string out = ::testing::internal::GetCapturedStdout();

    // 12345 lowest byte first; the zero typed in front of it changes nothing in the file. The
    // length 8 is needed because the string holds zero bytes.
    EXPECT_EQ(serialBytes(), std::string("\x39\x30\0\0\0\0\0\0", 8));
    struct ::stat st{};
    ASSERT_EQ(::stat((dir + kSerialFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(out.find("handle_setup: No serial number file (/tervalon/serial.num)!"), std::string::npos);
    EXPECT_NE(out.find("get_serial_number: SN# = 1234\n"), std::string::npos);
    EXPECT_NE(out.find("get_serial_number: SN# = 12345\n"), std::string::npos);
    EXPECT_NE(out.find("User wants to Quit setup\n"), std::string::npos);

    // The entry is legible text: prompt, help, number and the digit row.
    ASSERT_FALSE(screens.empty());
    // The shot taken before the first key, so the number still reads 0.
    const std::string& first = screens.front();
    EXPECT_EQ(row(first, 1), "Enter Serial No.");
    EXPECT_EQ(row(first, 3), " Press BACK or  ");
    EXPECT_EQ(row(first, 7).substr(0, 10), "Entered: 0");
    EXPECT_EQ(row(first, 9), "0123456789  Done");
    EXPECT_TRUE(shown("Entered: 1234"));
    EXPECT_TRUE(shown("Entered: 12345"));
    // Back in graphics mode for the screens.
    EXPECT_TRUE(panel->lcd().graphicsOn());
    EXPECT_FALSE(panel->lcd().textOn());
    EXPECT_TRUE(panel->lcd().faults.empty());
}

// The number entry shows its cursor: on, blinking, two lines at the bottom
// of the cell of the digit or of "Done" it stands on; off again after.
TEST_F(SetupTest, NumberEntryShowsWhereTheCursorStands) {
    // Four RIGHT go to the digit 4, four LEFT go back to 0 and the fifth wraps round to Done. The
    // single RIGHT wraps to 0 again, where entryKeys expects the cursor.
    makeUnit(virt::Edition::Scsi1to4, false,
             join({"RIGHT,RIGHT,RIGHT,RIGHT", "LEFT,LEFT,LEFT,LEFT,LEFT", "RIGHT", entryKeys("12345"), kQuit}));
    struct Seen {
        bool on, blinks;
        int column, row, lines;
        // 128 lines of 16 bytes, one bit for each pixel, the leftmost pixel in the top bit.
        std::array<uint8_t, 2048> picture;
    };
    std::vector<Seen> seen;
    // Takes the place of the recorder set by makeUnit, so screens stays empty in this test. Every
    // shot is kept, equal ones too, which makes seen[n] the display after n keys.
    unit->onShot = [&](const std::string&) {
        const auto& lcd = panel->lcd();
        seen.push_back({lcd.cursorOn(), lcd.cursorBlinks(), lcd.cursorColumn(), lcd.cursorRow(), lcd.cursorLines(),
                        lcd.picture()});
    };
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(handle_setup(), 3);
    ::testing::internal::GetCapturedStdout();
    ASSERT_GE(seen.size(), 12u);
    // True only if all 16 pixels of the two bottom lines of the cell are lit, in the ninth text
    // row. For column 4 those are bytes (64 + 6) * 16 + 4 = 1124 and 1140 of the picture.
    auto cursorCell = [](const Seen& s, int column) {
        for (int x = 0; x < 8; ++x)
            for (int y = 6; y < 8; ++y)
                if (!(s.picture[(8 * 8 + y) * 16 + column] & (0x80 >> x))) return false;
        return true;
    };
    const Seen& start = seen[0];    // before the first key: on the digit 0
    const Seen& onFour = seen[4];   // after four RIGHT
    const Seen& onDone = seen[9];   // four LEFT back to 0, one more to Done
    EXPECT_TRUE(start.on);
    EXPECT_TRUE(start.blinks);
    EXPECT_EQ(start.lines, 2);
    // The controller counts rows from 0, so 8 is the digit row that row() calls 9.
    EXPECT_EQ(start.row, 8);
    EXPECT_EQ(start.column, 0);
    EXPECT_EQ(onFour.column, 4);
    // The D of "Done" stands at column 12 of "0123456789  Done".
    EXPECT_EQ(onDone.column, 12);
    EXPECT_TRUE(cursorCell(onFour, 4));
    EXPECT_FALSE(cursorCell(onFour, 12));
    EXPECT_TRUE(cursorCell(onDone, 12));
    EXPECT_FALSE(cursorCell(onDone, 4));
    EXPECT_NE(onFour.picture, onDone.picture);
    EXPECT_FALSE(seen.back().on) << "the menu shows no cursor";
}

TEST_F(SetupTest, SerialFileDecidesWhetherTheMenuOpens) {
    struct Case {
        uint64_t serial;
        bool setupLine;
        bool asks;      // the serial entry comes first
        int32_t result;
    };
    // The edges of the accepted range: 9999 and 100000 are asked for again, 10000 and 99999 are
    // taken as they are. With an accepted number the setup line decides: without it the result is
    // 2 and no menu opens, with it the menu runs until Quit and gives 3.
    const Case cases[] = {
        {9999, false, true, 3}, {100000, false, true, 3}, {12345, false, false, 2},
        {99999, true, false, 3}, {10000, true, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        // A unit that asks needs an entry and the way to Quit, one that only opens the menu needs
        // the way to Quit, and the unit that returns 2 gets no keys at all.
        std::string keys = c.asks ? join({entryKeys("54321"), kQuit}) : c.result == 3 ? kQuit : "";
        makeUnit(virt::Edition::Scsi1to1, c.setupLine, keys);
        writeSerial(c.serial);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(handle_setup(), c.result);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("handle_setup: serial number = " + std::to_string(c.serial) + "\n"), std::string::npos);
        EXPECT_EQ(out.find("get_serial_number: In") != std::string::npos, c.asks);
        // Nothing left over means the program waited for each key it was given and did not return
        // early.
        EXPECT_EQ(unit->keysLeft(), 0u);
        if (c.asks) {
            // 54321 is 0xD431, so the file starts with 31 D4: the new number has replaced the
            // refused one.
            EXPECT_EQ(serialBytes(), std::string("\x31\xD4\0\0\0\0\0\0", 8));
        }
        EXPECT_TRUE(panel->lcd().graphicsOn());
        // The next case starts a new unit in the same fixture, so this one is taken down by hand.
        TearDown();
        screens.clear();
    }
}

TEST_F(SetupTest, MenuMarkWrapsAround) {
    // Five shots but four screens: the start, after UP, after DOWN and after the second UP. The
    // shot after HELP equals the one before it and is not recorded.
    makeUnit(virt::Edition::Scsi1to4, true, "UP,DOWN,HELP,UP,SELECT");
    writeSerial(12345);
    EXPECT_EQ(handle_setup(), 3);
    ASSERT_GE(screens.size(), 3u);
    const std::string& menu = screens[0];
    EXPECT_EQ(row(menu, 1), "*QUENDRAL SETUP*");
    EXPECT_EQ(row(menu, 2), "      " + std::string(kVersion1to4) + "      ");
    EXPECT_EQ(row(menu, 4), "> Load new SW   ");
    EXPECT_EQ(row(menu, 5), "  Admin         ");
    EXPECT_EQ(row(menu, 6), "  Quit setup    ");
    EXPECT_EQ(row(menu, 8), "Use the UP/DOWN ");
    EXPECT_EQ(row(menu, 10), "SELECT          ");
    EXPECT_EQ(row(screens[1], 6), "> Quit setup    ");   // UP on the first entry
    EXPECT_EQ(row(screens[2], 4), "> Load new SW   ");   // DOWN on the last
    ASSERT_EQ(screens.size(), 4u);                       // HELP changes nothing
    EXPECT_EQ(row(screens[3], 6), "> Quit setup    ");
    EXPECT_EQ(menuIndex, kSetupQuit);
}

TEST_F(SetupTest, SasUpgradeShowsTheNoteAndComesBackToTheMenu) {
    // SELECT opens the note and BACK leaves it. The mark is then still on the first entry, which
    // is where kQuit has to start from.
    makeUnit(virt::Edition::Sas, true, "SELECT,BACK," + kQuit);
    writeSerial(12345);
    EXPECT_EQ(handle_setup(), 3);
    ASSERT_GE(screens.size(), 3u);
    EXPECT_EQ(row(screens[0], 1), "*PELLVAR SETUP* ");
    EXPECT_EQ(row(screens[0], 2), "     " + std::string(kVersionSas) + "       ");
    EXPECT_EQ(row(screens[0], 4), " > Load new SW  ");
    EXPECT_EQ(row(screens[1], 1), "SW Upgrades are ");
    EXPECT_EQ(row(screens[1], 10), "  to continue...");
    EXPECT_EQ(row(screens[2], 4), " > Load new SW  ");   // the mark stays
    EXPECT_EQ(row(screens[2], 10), "SELECT          ");  // nothing left of the note
    EXPECT_EQ(unit->reboots, 0);
}

TEST_F(SetupTest, FactoryResetRefusesWrongOrUnsetPasswordAndCancel) {
    struct Case {
        const char* setting;   // nullptr: no setting installed
        std::string keys;
        int badPasswords;
    };
    // Three refusals end the attempt. After two wrong entries BACK at the prompt counts as the
    // third; after a right entry it cancels the confirmation, so the count stays at 1. The last
    // DOWN,SELECT goes from Admin to Quit, which works because the mark stays on Admin.
    const Case cases[] = {
        {"123456", join({"DOWN,SELECT", entryKeys("12345"), entryKeys("1234567"), "BACK", "DOWN,SELECT"}), 3},
        {nullptr, join({"DOWN,SELECT", entryKeys("123456"), entryKeys("0"), "BACK", "DOWN,SELECT"}), 3},
        {"123456", join({"DOWN,SELECT", entryKeys("9"), entryKeys("123456"), "BACK", "DOWN,SELECT"}), 1},
        // The digits as entered, all six: no entry, fewer or more zeros in
        // front are other passwords.
        {"000000", join({"DOWN,SELECT", entryKeys(""), entryKeys("00000"), entryKeys("0000000"), "BACK", "DOWN,SELECT"}),
         3},
        {"012345", join({"DOWN,SELECT", entryKeys("12345"), entryKeys("0012345"), entryKeys("12345"), "BACK",
                         "DOWN,SELECT"}),
         3},
        {"012345", join({"DOWN,SELECT", entryKeys("12345"), entryKeys("012345"), "BACK", "DOWN,SELECT"}), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        makeUnit(virt::Edition::Scsi1to4, true, c.keys);
        writeSerial(12345);
        if (c.setting) writePassword(c.setting);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(handle_setup(), 3);
        std::string out = ::testing::internal::GetCapturedStdout();
        // Counts the refusals by searching again from one character past each hit.
        size_t bad = 0;
        for (size_t at = out.find("Bad Admin Password\n"); at != std::string::npos;
             at = out.find("Bad Admin Password\n", at + 1))
            ++bad;
        EXPECT_EQ(bad, static_cast<size_t>(c.badPasswords));
        EXPECT_NE(out.find("Exit Factory Defaults"), std::string::npos);
        EXPECT_EQ(out.find("123456"), std::string::npos);   // the password is never printed
        EXPECT_EQ(serialBytes().size(), 8u);                // nothing deleted
        EXPECT_EQ(unit->reboots, 0);
        EXPECT_TRUE(shown("Enter Password:"));
        EXPECT_FALSE(shown("Entered: 1"));                  // digits stay hidden
        // Every case has an entry of at least six digits, so six stars in a row must turn up on
        // some screen.
        EXPECT_TRUE(shown("Entered: ******"));
        // The accepted password reaches the confirmation, cancelled by BACK;
        // the menu comes back without its rows.
        EXPECT_EQ(shown("Are you sure you"), c.badPasswords < 3);
        EXPECT_EQ(row(screens.back(), 6), "> Quit setup    ");
        // Row 12 is blank in the menu, so text left there would come from the screens shown in
        // between.
        EXPECT_EQ(row(screens.back(), 12), std::string(16, ' '));
        TearDown();
        screens.clear();
    }
}

TEST_F(SetupTest, FactoryResetDeletesTheSerialFileAndRestarts) {
    // The last SELECT is the yes to the confirmation that the cases above cancel with BACK.
    makeUnit(virt::Edition::Scsi1to4, true, join({"DOWN,SELECT", entryKeys("123456"), "SELECT"}));
    writeSerial(12345);
    writePassword("123456");
    // The statement runs in a child process, so nothing it changes in memory comes back; the files
    // on the unit do, and they are checked afterwards. Only stderr is matched, which is why the
    // console output is sent there first.
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            unit->endWhenIdle = true;
            handle_setup();
        },
        ::testing::ExitedWithCode(0),
        "User wants to Reset to Factory Defaults(.|\n)*Deleted serial number file(.|\n)*"
        "Rebooting with Factory Defaults(.|\n)*the program restarted the unit");
    // The reset removes the serial number and leaves the admin password in place.
    EXPECT_FALSE(fs::exists(dir + kSerialFile));
    EXPECT_TRUE(fs::exists(dir + kAdminPasswordFile));
}

TEST_F(SetupTest, FindsThePackageWhoseLineEndsWithTheExtension) {
    struct Case {
        std::vector<std::string> files;
        int32_t result;
        std::string name;
    };
    // The word may stand anywhere in the name, but the extension must end it: a trailing ".txt"
    // does not pass, and neither does a doubled ".deb.deb". In byte order a newline sorts before a
    // blank and a dash before letters, which decides the two cases with several candidates. When
    // nothing fits, the result is -1 and the name is empty.
    const Case cases[] = {
        {{"quendral-3.08.deb.txt", "quendral-3.08.deb"}, 0, "quendral-3.08.deb"},
        {{"tools-quendral_3.08.deb"}, 0, "tools-quendral_3.08.deb"},
        {{"quendral-3.08.deb.txt", "other.deb", "quendral.tar", "quendral.deb.deb"}, -1, ""},
        // The name whole, whatever it holds; the first in name order.
        {{"quendral\n3.09.deb", "quendral 3.10.deb"}, 0, "quendral\n3.09.deb"},
        {{"-quendral.deb", "quendral-3.08.deb"}, 0, "-quendral.deb"},
        {{}, -1, ""},
    };
    for (const auto& c : cases) {
        makeUnit(virt::Edition::Scsi1to4, false, "");
        for (const auto& f : c.files) std::ofstream(dir + "/mnt/upgrade/" + f) << "x";
        fs::create_directory(dir + "/mnt/upgrade/quendral-dir.deb");   // no file: never the package
        std::string name;
        EXPECT_EQ(findUpgradePackage(kPackageWord, kPackageExt, kUpgradeDir, name), c.result) << c.name;
        EXPECT_EQ(name, c.name);
        TearDown();
    }
}

// The unit's own dpkg installs the package: the host's dpkg is never run
// (a dpkg first on PATH would leave a mark) and the host's package
// database stays as it was.
class UpgradeTest : public SetupTest {
protected:
    void SetUp() override {
        bin = test::makeTempDir("dpkg");
        // The script's $0 is its own path, so a run leaves the file dpkg.ran beside it, which
        // TearDown looks for.
        std::ofstream(bin + "/dpkg") << "#!/bin/sh\ntouch \"$0.ran\"\nexit 0\n";
        fs::permissions(bin + "/dpkg", fs::perms::owner_all);
        // getenv gives null for an unset variable, and a string must not be built from null.
        const char* path = std::getenv("PATH");
        oldPath = path ? path : "";
        ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
        hostStatus = fileText(kHostDpkgStatus);
    }
    void TearDown() override {
        // Both checks come before the directory is removed, since the mark would go with it.
        EXPECT_FALSE(fs::exists(bin + "/dpkg.ran")) << "the host's dpkg was run";
        EXPECT_EQ(fileText(kHostDpkgStatus), hostStatus) << "the host's package database changed";
        ::setenv("PATH", oldPath.c_str(), 1);
        fs::remove_all(bin);
        SetupTest::TearDown();
    }
    // A file that cannot be opened gives an empty string, so a host without a package database
    // compares equal before and after.
    static std::string fileText(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // A real Debian package built by dpkg-deb, or "" when the tool is missing.
    std::string buildPackage(const std::string& version) {
        std::string root = bin + "/pkg";
        fs::create_directories(root + "/DEBIAN");
        std::ofstream(root + "/DEBIAN/control") << "Package: quendral\nVersion: " << version
                                                << "\nArchitecture: amd64\nMaintainer: Unit <unit@example.com>\n"
                                                   "Description: the control program\n";
        // Starts as a failure, so only a status of 0 reported by the command lets the package be
        // read.
        int status = -1;
        // The directory in front on PATH has only a dpkg in it, so dpkg-deb is still found further
        // along.
        test::runCommand("dpkg-deb -Zgzip --root-owner-group --build " + root + " " + bin + "/p.deb >/dev/null 2>&1",
                         &status);
        return status == 0 ? fileText(bin + "/p.deb") : "";
    }
    static constexpr const char* kHostDpkgStatus = "/var/lib/dpkg/status";
    std::string bin, oldPath, hostStatus;
};

TEST_F(UpgradeTest, InstallsThePackageOnTheUnitWithItsNameAsOneArgumentAndRestarts) {
    const std::string deb = buildPackage("3.08");
    if (deb.empty()) GTEST_SKIP() << "dpkg-deb is not installed";
    struct Case {
        std::string content;
        const char* expect;      // on the LCD and the console
        bool recorded;
    };
    // A whole package, a file that is no archive and a package cut in half. All three runs end in
    // a restart with exit code 0; only the first may leave a record of the installation. The texts
    // are regular expressions, hence the escaped brackets and dots.
    const Case cases[] = {
        {deb, "Setting up quendral \\(3\\.08\\)(.|\n)*Done LOADING", true},
        {"package", "is not a Debian format archive(.|\n)*    Failed!", false},
        {deb.substr(0, deb.size() / 2), "is not a Debian format archive", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect);
        // SCSI 1-4: the insert prompt waits for SELECT, other keys ignored.
        // The last shot is still pending when the unit restarts: it shows
        // the screen the restart left.
        makeUnit(virt::Edition::Scsi1to4, true, "SELECT,BACK,SELECT,shot end");
        writeSerial(12345);
        // The leading dash, the blank, the newline and the shell characters would each break the
        // name up or turn it into something else if it passed through a shell or were taken as an
        // option. The dash also sorts it in front of the decoy.
        const std::string name = "-quendral 3.08;touch $HOME.x`id`'\"\n.deb";
        std::ofstream(dir + "/mnt/upgrade/" + name, std::ios::binary) << c.content;
        std::ofstream(dir + "/mnt/upgrade/quendral-3.09.deb.txt") << "decoy";
        EXPECT_EXIT(
            {
                ::dup2(2, 1);
                unit->endWhenIdle = true;
                unit->onShot = [this](const std::string&) {
                    // stdout is buffered and stderr is not, though both now go to the same place.
                    // Without the flush the screen text could overtake console lines printed
                    // earlier, and the expected order would not match.
                    std::fflush(stdout);
                    if (panel->lcd().textOn()) std::fprintf(stderr, "[%s]\n", text().c_str());
                };
                handle_setup();
            },
            ::testing::ExitedWithCode(0), std::string("User wants to load new SW(.|\n)*") + c.expect);
        const std::string record = fileText(dir + "/var/lib/dpkg/status");
        // Checked both ways: a refused package must leave no such record, just as the good one
        // must leave it. The file was written by the child process on the shared unit directory.
        EXPECT_EQ(record.find("Package: quendral\nStatus: install ok installed\nVersion: 3.08\n") != std::string::npos,
                  c.recorded)
            << record;
        EXPECT_EQ(serialBytes().size(), 8u);
        TearDown();
        // TearDown has removed the marked dpkg and restored PATH, so both are set up again for the
        // next case and for the framework's own TearDown after the last.
        SetUp();
    }
}

TEST_F(UpgradeTest, NoPackageFailsWithoutRunningTheInstaller) {
    makeUnit(virt::Edition::Scsi1to1, false, "");
    std::ofstream(dir + "/mnt/upgrade/quendral.deb.txt") << "x";
    // The only file ends in ".txt", so the search fails and its -1 comes back before anything is
    // run.
    EXPECT_EQ(loadNewSoftware(), -1);
    EXPECT_EQ(std::count(unit->events.begin(), unit->events.end(), "run dpkg"), 0);
    std::ofstream(dir + "/mnt/upgrade/quendral.deb") << "x";
    EXPECT_EQ(loadNewSoftware(), 1);   // dpkg's status for an archive it cannot read
    // One run after two calls, so the count belongs to the second call alone.
    EXPECT_EQ(std::count(unit->events.begin(), unit->events.end(), "run dpkg"), 1);
}

}  // namespace
}  // namespace quendral
