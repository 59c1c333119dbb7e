// The settings file: the 16 bytes of RixSet, raw.
#pragma once

namespace quendral {

inline constexpr const char* kSettingsFile = "/quendral/settings.bin";

int save_user_settings();
int get_user_settings();
int storeUserSettings();

}  // namespace quendral
