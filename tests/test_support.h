// Shared fixtures: a fresh virtual unit per test, installed as the backend.
// Every test begins from the program state of a fresh process
// (support/fresh_state.cpp resets it before each test). A fixture that a
// test runs again for its next case brings back, through the files' own
// resets, the part of the state the fixture set up.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "panel/cpld.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_unit.h"
#include "entry/entry.h"

namespace quendral::test {

inline std::string makeTempDir(const char* tag) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string("qd-") + tag + "-XXXXXX")).string();
    char* made = ::mkdtemp(templ.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    return made;
}

// Where the shared test tools live (disktools, lab), or "" when absent.
inline std::string sharedDir() {
    if (const char* env = std::getenv("QUENDRAL_SHARED"); env && *env) return env;
    std::filesystem::path p = std::filesystem::path(QUENDRAL_SOURCE_DIR).parent_path() / "shared";
    return std::filesystem::exists(p / "disktools") ? p.string() : std::string();
}

// The virtual unit of config, prepared (a unit directory that does not
// exist yet is made as a new unit) and installed as the backend. It never
// ends the test process: neither running out of keys nor a time limit ends
// its run. Null, with the test failed, when it cannot be prepared.
inline std::unique_ptr<virt::VirtualUnit> startVirtualUnit(const virt::Config& config) {
    auto unit = std::make_unique<virt::VirtualUnit>(config);
    unit->endWhenIdle = false;
    unit->endAtLimit = false;
    std::string err;
    if (!unit->prepare(err)) {
        ADD_FAILURE() << "the virtual unit cannot be prepared: " << err;
        return nullptr;
    }
    plat::setBackend(unit.get());
    return unit;
}

// The edition flags and drive counts as the start-up's probe leaves them
// for the edition.
inline void useEdition(virt::Edition edition) {
    is1to1 = edition == virt::Edition::Scsi1to1;
    is1to4 = edition == virt::Edition::Scsi1to4;
    isSAS = edition == virt::Edition::Sas;
    setDriveCounts();
}
// The same, with the CPLD ports at base, as the probe finds them.
inline void useEdition(virt::Edition edition, uint16_t cpldBase) {
    useEdition(edition);
    setCpldPorts(cpldBase);
}

// A virtual unit in a new temporary directory, the backend for the test's
// duration. It never ends the test process.
class VirtualUnitTest : public ::testing::Test {
protected:
    virtual virt::Config unitConfig() {
        virt::Config c;
        c.edition = virt::Edition::Scsi1to4;
        return c;
    }
    void SetUp() override {
        dir_ = makeTempDir("unit");
        std::filesystem::remove(dir_);  // prepare() makes it as a new unit
        virt::Config c = unitConfig();
        c.unitDir = dir_;
        unit_ = startVirtualUnit(c);
        ASSERT_NE(unit_, nullptr);
    }
    void TearDown() override {
        plat::setBackend(nullptr);
        unit_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& unitPath) const { return dir_ + unitPath; }

    std::string dir_;
    std::unique_ptr<virt::VirtualUnit> unit_;
};

// A new temporary directory for each test, dir_, removed with all it holds
// when the test ends.
class TempDirTest : public ::testing::Test {
protected:
    explicit TempDirTest(const char* tag) : tag_(tag) {}
    void SetUp() override { dir_ = makeTempDir(tag_); }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string dir_;

private:
    const char* tag_;
};

// Runs a command, returns its standard output; status in *status.
inline std::string runCommand(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

}  // namespace quendral::test
