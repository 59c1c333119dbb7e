/*
 * Copies the shared RixSet record to and from the settings file as raw bytes, through the plat
 * file calls. Saving and loading both return 0 on success and 2 on failure, and both turn down
 * descriptors 0 to 2. Loading also corrects an out-of-range OnError, but only in memory: the file
 * keeps the old value until the next save.
 */
#include "startup/settings.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#include "platform/platform.h"
#include "startup/debug.h"
#include "startup/records.h"

namespace quendral {

int save_user_settings() {
    DBG(dbgGeneral, "save_user_settings: In\n");
    bool ok = false;
    // Without O_TRUNC, the old contents stay in place until the write replaces them.
    int fd = plat::open(kSettingsFile, O_RDWR | O_CREAT, 0700);
    if (fd < 3) {
        std::perror("save_user_settings: fopen");
        if (fd >= 0) plat::close(fd);
    } else {
        ssize_t n = plat::write(fd, &RixSet, sizeof RixSet);
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied for perror to print.
            if (n == 0) errno = EIO;
            std::perror("save_user_settings: fwrite");
        } else {
            ok = n == static_cast<ssize_t>(sizeof RixSet);
            if (!ok) {
                errno = ENOSPC;
                std::perror("save_user_settings: fwrite");
            }
        }
        plat::fsync(fd);
        // A close error overrides a full write, and the save then returns 2.
        if (plat::close(fd) != 0) {
            std::perror("save_user_settings: fclose");
            ok = false;
        }
    }
    if (ok) {
        DBG(dbgGeneral, "save_user_settings: SUCCESS\n");
        return 0;
    }
    DBG(dbgGeneral, "save_user_settings: FAILURE\n");
    return 2;
}

int get_user_settings() {
    // There is no O_CREAT here, so a missing settings file gives 2 instead of a new empty one.
    int fd = plat::open(kSettingsFile, O_RDWR);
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
    // Values above 3 fall back to 1: a stored 7 becomes 1, a stored 3 stays.
    if (RixSet.OnError > 3) RixSet.OnError = 1;
    DBG(dbgGeneral, "rixset.OnError = %d\n", RixSet.OnError);
    DBG(dbgGeneral, "get_user_settings: SUCCESS\n");
    return 0;
}

int storeUserSettings() { return save_user_settings(); }

}  // namespace quendral
