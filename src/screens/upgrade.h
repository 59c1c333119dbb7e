// Setup-mode actions: software upgrade from the thumb drive and the
// administrator's factory reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quendral {

inline constexpr const char* kUpgradeDir = "/mnt/upgrade";
inline constexpr const char* kPackageWord = "quendral";
inline constexpr const char* kPackageExt = ".deb";
// The installation's administrator password: six decimal digits.
inline constexpr const char* kAdminPasswordFile = "/tervalon/admin.pw";
inline constexpr int32_t kResetCancelled = 0xBACC;

int32_t loadNewSoftware();
// The package file in dir: its whole name, or -1 when there is none.
int32_t findUpgradePackage(const char* word, const char* ext, const char* dir, std::string& out);
int32_t confirmFactoryReset();
int32_t revert_to_factory();

// The password setting, its six digits as written; false when it is
// missing or not six digits.
bool adminPassword(std::string& out);

// The menu actions: each restarts the unit or comes back to the menu.
void loadNewSoftwareScreen();
void factoryResetScreen();

}  // namespace quendral
