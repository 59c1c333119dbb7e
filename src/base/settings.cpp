#include "base/settings.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#include "platform/platform.h"
#include "base/debug.h"
#include "base/records.h"

namespace quendral {

namespace {

// The new contents are written beside the file and take its place in one
// rename, once they are known to be on the medium: a power cut while
// saving leaves the old file or the new one, never a torn one.
constexpr const char* kSettingsTemp = "/quendral/settings.bin.new";
constexpr const char* kSettingsDir = "/quendral";

// errno for a transfer that moved less than asked.
void shortTransfer(ssize_t n) {
    if (n >= 0) errno = n == 0 ? EIO : ENOSPC;
}

bool writeTemp() {
    plat::unlink(kSettingsTemp);   // whatever was left there by an earlier cut
    int fd = plat::openRegular(kSettingsTemp, O_WRONLY | O_CREAT | O_EXCL, 0700);
    if (fd < 3) {
        std::perror("save_user_settings: fopen");
        if (fd >= 0) plat::close(fd);
        return false;
    }
    bool ok = true;
    ssize_t n = plat::write(fd, &RixSet, sizeof RixSet);
    if (n != static_cast<ssize_t>(sizeof RixSet)) {
        shortTransfer(n);
        std::perror("save_user_settings: fwrite");
        ok = false;
    } else if (plat::fsync(fd) != 0) {
        std::perror("save_user_settings: fsync");
        ok = false;
    }
    if (plat::close(fd) != 0) {
        std::perror("save_user_settings: fclose");
        ok = false;
    }
    return ok;
}

// The directory entry of the renamed file reaches the medium too.
bool syncDirectory() {
    int fd = plat::open(kSettingsDir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        std::perror("save_user_settings: fsync directory");
        return false;
    }
    bool ok = plat::fsync(fd) == 0;
    if (!ok) std::perror("save_user_settings: fsync directory");
    plat::close(fd);
    return ok;
}

}  // namespace

int save_user_settings() {
    DBG(dbgGeneral, "save_user_settings: In\n");
    bool ok = writeTemp();
    if (ok && plat::rename(kSettingsTemp, kSettingsFile) != 0) {
        std::perror("save_user_settings: rename");
        ok = false;
    }
    if (!ok) plat::unlink(kSettingsTemp);
    if (ok) ok = syncDirectory();
    if (ok) {
        DBG(dbgGeneral, "save_user_settings: SUCCESS\n");
        return 0;
    }
    DBG(dbgGeneral, "save_user_settings: FAILURE\n");
    return 2;
}

int get_user_settings() {
    int fd = plat::openRegular(kSettingsFile, O_RDWR);
    if (fd < 3) {
        if (fd >= 0) plat::close(fd);
        DBG(dbgGeneral, "get_user_settings: FAIL\n");
        return 2;
    }
    DBG(dbgGeneral, "get_user_settings: opened %s\n", kSettingsFile);
    if (plat::read(fd, &RixSet, sizeof RixSet) < 0) {
        std::perror("get_user_settings: read");
        plat::close(fd);
        DBG(dbgGeneral, "get_user_settings: FAIL\n");
        return 2;
    }
    DBG(dbgGeneral, "get_user_settings: Contrast = %d\n", RixSet.Contrast);
    if (plat::close(fd) != 0) {
        std::perror("close");
        DBG(dbgGeneral, "get_user_settings: FAIL\n");
        return 2;
    }
    DBG(dbgGeneral, "get_user_settings: closed %s\n", kSettingsFile);
    if (RixSet.OnError > 3) RixSet.OnError = 1;
    // A mode no part of the program knows would run an operation that does
    // nothing and looks done: it is read as the default mode.
    if (RixSet.CloneMode > cmREPAIR) RixSet.CloneMode = cmCLEVER;
    DBG(dbgGeneral, "rixset.OnError = %d\n", RixSet.OnError);
    DBG(dbgGeneral, "get_user_settings: SUCCESS\n");
    return 0;
}

int storeUserSettings() { return save_user_settings(); }

}  // namespace quendral
