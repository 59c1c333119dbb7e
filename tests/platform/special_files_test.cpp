// Something other than a regular file where the program reads one of its
// files (a FIFO nobody writes to, a directory) is read as a missing file,
// at once: the program never waits for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "discovery/platform_select.h"
#include "screens/drive_screens.h"
#include "screens/serial.h"
#include "screens/upgrade.h"
#include "base/debug.h"
#include "base/settings.h"
#include "test_support.h"

namespace quendral {
namespace {

namespace fs = std::filesystem;

enum class Kind { Fifo, Directory };

class SpecialFiles : public test::VirtualUnitTest {
protected:
    void make(const std::string& unitPath, Kind kind) {
        const std::string p = path(unitPath);
        fs::create_directories(fs::path(p).parent_path());
        fs::remove_all(p);
        if (kind == Kind::Fifo) {
            ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
        } else {
            fs::create_directory(p);
        }
    }
    // Runs action; should it still wait after ten seconds, the test fails
    // and the FIFO is fed and closed until the action gives up.
    std::string finishing(const std::string& unitPath, const std::function<std::string()>& action) {
        auto result = std::async(std::launch::async, action);
        if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return result.get();
        ADD_FAILURE() << "still waiting on " << unitPath;
        while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            int fd = ::open(path(unitPath).c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                const char bytes[64] = {};
                (void)!::write(fd, bytes, sizeof bytes);
                ::close(fd);
            }
        }
        return result.get();
    }
};

TEST_F(SpecialFiles, AreReadAsMissingFiles) {
    struct Case {
        const char* name;
        std::string file;
        std::function<std::string()> read;
        const char* instead = nullptr;   // the outcome when it is not what a missing file gives
    };
    auto captured = [](const std::function<void()>& f) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        f();
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    };
    const Case cases[] = {
        {"serial number on the About screen", kSerialFile,
         [&] { return captured([] { std::printf("serial %lu\n", static_cast<unsigned long>(get_unit_sernum())); }); },
},
        {"serial number check", kSerialFile,
         [&] { return captured([] { check_serialnum_file(); }); }},
        {"contact text", kContactFile,
         [] {
             char text[kContactTextBytes];
             readContactText(text, sizeof text);
             return std::string(text);
         },
},
        {"administrator password", kAdminPasswordFile,
         [] {
             std::string pw;
             return std::string(adminPassword(pw) ? "password " + pw : "no password");
         },
},
        {"platform file", kPlatformFile, [&] { return captured([] { selectPlatform(); }); }},
        {"settings file", kSettingsFile,
         [] { return std::string("read ") + std::to_string(get_user_settings()); }},
        // A missing log file is made; one that cannot be is the error line.
        {"log file", std::string("/") + kLogFileName,
         [&] {
             logToFile = 1;
             std::string out = captured([] { openLogFile(); });
             closeLogFile();
             logToFile = 0;
             return out;
         },
         "Error: Unable to open logfile <pellvar.log>\n"},
        {"file read by the unit's cat", kContactFile,
         [] {
             std::string out;
             FILE* p = plat::popen("cat /tervalon/contact.txt", "r");
             if (!p) return std::string("no pipe");
             char buf[256];
             size_t n;
             while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
             return out + "status " + std::to_string(plat::pclose(p));
         },
},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path(c.file));
        const std::string missing = c.read();
        for (Kind kind : {Kind::Fifo, Kind::Directory}) {
            SCOPED_TRACE(kind == Kind::Fifo ? "FIFO" : "directory");
            make(c.file, kind);
            std::string seen = finishing(c.file, c.read);
            // The same outcome as without the file, apart from the system's
            // reason in the error text.
            for (const char* reason : {"No such file or directory", "No such device or address", "Is a directory"}) {
                for (size_t at; (at = seen.find(reason)) != std::string::npos;) seen.replace(at, std::strlen(reason), "-");
            }
            std::string expected = c.instead ? c.instead : missing;
            for (size_t at; (at = expected.find("No such file or directory")) != std::string::npos;)
                expected.replace(at, 25, "-");
            EXPECT_EQ(seen, expected);
            fs::remove_all(path(c.file));
        }
    }
}

// A FIFO or directory named like a package is no package: the upgrade
// takes the regular file beside it, or finds none.
TEST_F(SpecialFiles, UpgradePackageIsARegularFile) {
    fs::create_directories(path(kUpgradeDir));
    for (Kind kind : {Kind::Fifo, Kind::Directory}) {
        SCOPED_TRACE(kind == Kind::Fifo ? "FIFO" : "directory");
        make(std::string(kUpgradeDir) + "/quendral-1.deb", kind);
        std::string name;
        EXPECT_EQ(findUpgradePackage(kPackageWord, kPackageExt, kUpgradeDir, name), -1);
        std::ofstream(path(std::string(kUpgradeDir) + "/quendral-2.deb")) << "package";
        EXPECT_EQ(findUpgradePackage(kPackageWord, kPackageExt, kUpgradeDir, name), 0);
        EXPECT_EQ(name, "quendral-2.deb");
        fs::remove_all(path(kUpgradeDir));
        fs::create_directories(path(kUpgradeDir));
    }
}

}  // namespace
}  // namespace quendral
