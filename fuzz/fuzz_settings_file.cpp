// Any settings file, of any length or content, is read without reading or
// writing past the record, and leaves a usable error rule and clone mode.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/virtual/virtual_unit.h"
#include "entry/entry.h"
#include "base/records.h"
#include "base/settings.h"

using namespace quendral;

namespace {

virt::VirtualUnit* unit() {
    static virt::VirtualUnit* u = [] {
        char templ[] = "/tmp/qd-fuzz-settings-XXXXXX";
        if (!mkdtemp(templ)) std::abort();
        virt::Config c;
        c.unitDir = std::string(templ) + "/unit";
        auto* made = new virt::VirtualUnit(c);
        made->endWhenIdle = false;
        made->endAtLimit = false;
        std::string err;
        if (!made->prepare(err)) std::abort();
        plat::setBackend(made);
        return made;
    }();
    return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string file = unit()->resolve(kSettingsFile);
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    initGlobals();
    if (get_user_settings() != 0) std::abort();
    if (RixSet.OnError > 3) std::abort();
    if (RixSet.CloneMode > cmREPAIR) std::abort();   // an unknown mode is read as the default
    return 0;
}
