#include "screens/upgrade.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "panel/keypad.h"
#include "panel/lcd.h"
#include "platform/platform.h"
#include "screens/serial.h"
#include "screens/setup.h"
#include "base/edition.h"
#include "base/helpers.h"

namespace quendral {

namespace {

constexpr int kPasswordDigits = 6;
constexpr int kPasswordAttempts = 3;

// One text of 16-column rows, each padded with blanks; the last as given.
std::string rows(std::initializer_list<const char*> list) {
    // Padding makes each row end where the next begins; an empty string therefore becomes a blank
    // row. The last row stays short, so it leaves the rest of its line untouched.
    std::string text;
    size_t i = 0;
    for (const char* r : list) {
        std::string row(r);
        if (++i < list.size()) row.resize(kTextColumns, ' ');
        text += row;
    }
    return text;
}

void screen(const std::string& text) {
    lcdTextGoto(1, 1);
    lcdTextWrite(text.c_str());
}

// show takes a plain function pointer, so the lambdas passed in cannot capture anything.
void restartWith(void (*show)()) {
    lcdClear();
    show();
    rebootSystem();
}

}  // namespace

int32_t findUpgradePackage(const char* word, const char* ext, const char* dir, std::string& out) {
    // The names come from the directory itself, whole, whatever characters
    // they hold; the first in name order that holds the word and whose
    // first occurrence of the extension ends it is the package.
    DIR* d = plat::opendir(dir);
    if (!d) return -1;
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(d)) {
        if (e->d_type == DT_DIR) continue;
        const std::string name = e->d_name;
        const size_t at = name.find(ext);
        if (name.find(word) == std::string::npos || at == std::string::npos) continue;
        if (at + std::strlen(ext) != name.size()) continue;
        // Only a regular file is a package: dpkg would wait for ever on a
        // FIFO of that name, and a device or socket holds none.
        struct ::stat st {};
        const std::string path = std::string(dir) + "/" + name;
        if (plat::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        names.push_back(name);
    }
    ::closedir(d);
    if (names.empty()) return -1;
    out = *std::min_element(names.begin(), names.end());
    return 0;
}

// 0 means dpkg succeeded and a positive value is its exit status. -1 stands for no package, a
// failed run or a dpkg that did not exit normally.
int32_t loadNewSoftware() {
    std::string name;
    if (findUpgradePackage(kPackageWord, kPackageExt, kUpgradeDir, name) != 0) return -1;
    // dpkg gets the path as one argument; no shell sees the file name, and
    // the path starts with the directory, so a name that starts with "-"
    // is never taken for an option.
    std::string path = std::string(kUpgradeDir) + "/" + name;
    // argv only borrows the text of path, so path must stay alive and unchanged until run returns.
    const char* const argv[] = {"dpkg", "--force-all", "-i", path.c_str(), nullptr};
    int status = plat::run(argv);
    plat::sleep(5);
    if (status < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The SAS edition installs nothing here: it shows a notice and returns on any key. The 1-to-4
// edition waits for SELECT, ignoring other keys, while the remaining one starts searching at once.
void loadNewSoftwareScreen() {
    std::printf("User wants to load new SW\n");
    lcdClear();
    lcdTextHome();
    if (isSAS) {
        screen(rows({"SW Upgrades are ", "copied directly ", "to the Compact  ", "Flash.          ", "",
                     "Please check the", "User's Manual.  ", "", "Press <ANY>     ", "  to continue..."}));
        waitKey();
        return;
    }
    if (is1to4) {
        screen(rows({"Insert Thumdrive", "containing SW   ", "updates.        ", "", "Press <SELECT>  ",
                     "  to continue..."}));
        while (waitKey() != kKeySelect) {
        }
    }
    lcdClear();
    // Starting at column 2 still lines up both rows: the first begins at address 33 and fills 16
    // columns, so the second begins at 49, which is row 4, column 2.
    lcdTextWriteAt(3, 2, rows({"Searching for   ", "new SW...       "}).c_str());
    lcdTextWriteAt(6, 2, "Please wait...  ");
    if (loadNewSoftware() == 0) {
        restartWith([] {
            lcdTextWriteAt(3, 1, "Done LOADING.   ");
            lcdTextWriteAt(6, 1, "System will  ");
            lcdTextWriteAt(7, 1, "restart now...       ");
        });
    }
    // A missing package and a dpkg error end in this same message; the return value is not shown.
    restartWith([] {
        lcdTextWriteAt(3, 1,
                       rows({"Loading new SW  ", "    Failed!     ", "", "Please          ", "try again...    "}).c_str());
    });
}

bool adminPassword(std::string& out) {
    FILE* f = plat::fopenRegular(kAdminPasswordFile, "r");
    if (!f) return false;
    char text[16] = {};
    bool ok = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    if (!ok) return false;
    int digits = 0;
    for (const char* p = text; *p && *p != '\n'; ++p)
        if (*p < '0' || *p > '9' || ++digits > kPasswordDigits) return false;
    if (digits != kPasswordDigits) return false;
    out.assign(text, kPasswordDigits);
    return true;
}

// With the file gone, handle_setup asks for a new serial number at the next start. A file that is
// already missing counts as a failure, since unlink reports an error.
int32_t revert_to_factory() {
    std::printf("revert_to_factory: In !\n");
    if (plat::unlink(kSerialFile) != 0) {
        std::perror("unlink");
        std::printf("Failed to delete serial number file\n");
        return -1;
    }
    std::printf("Deleted serial number file\n");
    return 0;
}

// Has three outcomes the caller must tell apart: kResetCancelled for any key but SELECT, 0 for a
// deleted file and -1 for a failed deletion.
int32_t confirmFactoryReset() {
    char version[kTextColumns + 1];
    setupVersionRow(version, 6);
    screen(rows({setupBanner(), version, "", "Are you sure you", "want to revert  ", "to factory      ",
                 "defaults ?      ", "", "", "Press SELECT to ", "confirm, any    ", "other key to    ", "exit"}));
    if (waitKey() != kKeySelect) return kResetCancelled;
    return revert_to_factory();
}

void factoryResetScreen() {
    // Without a valid password setting no entry can match. The entry is
    // compared digit for digit, all six: "012345" is not "12345".
    std::string password;
    // A missing or malformed setting does not end the dialogue early; the user still gets all
    // three prompts, and each is refused.
    bool havePassword = adminPassword(password);
    bool granted = false;
    for (int attempt = 0; attempt < kPasswordAttempts && !granted; ++attempt) {
        lcdClear();
        lcdTextWriteAt(1, 1, "Enter Password:");
        // Compared as text because a number would lose leading zeros. The entry accepts up to nine
        // digits, so one that is too long fails the comparison too.
        const std::string entered = getEnteredDigits(1);
        if (havePassword && entered == password) {
            granted = true;
        } else {
            std::printf("Bad Admin Password\n");
        }
    }
    if (!granted) {
        std::printf("Exit Factory Defaults\n");
        return;
    }
    std::printf("User wants to Reset to Factory Defaults\n");
    lcdClear();
    int32_t result = confirmFactoryReset();
    if (result == 0) {
        std::printf("Rebooting with Factory Defaults...\n");
        rebootSystem();
    }
    if (result == kResetCancelled) {
        std::printf("Exit Factory Defaults\n");
        return;
    }
    // Only a failed deletion is left at this point; unlike a cancelled reset, it restarts the
    // unit.
    std::printf("Error reverting to Factory Defaults !!! Restarting the system...\n");
    restartWith([] { lcdTextWriteAt(3, 1, "ERROR ocurred!  "); });
}

}  // namespace quendral
