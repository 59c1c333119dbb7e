// Shared fixtures: a fresh virtual unit per test, installed as the backend.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/virtual/virtual_unit.h"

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
        unit_ = std::make_unique<virt::VirtualUnit>(c);
        unit_->endWhenIdle = false;
        unit_->endAtLimit = false;
        std::string err;
        ASSERT_TRUE(unit_->prepare(err)) << err;
        plat::setBackend(unit_.get());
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
