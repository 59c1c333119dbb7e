// Helpers of the partition-table tests: temporary directories, commands,
// sparse images and sfdisk's reading of a table.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/records.h"
#include "test_support.h"

namespace quendral::ptest {

using test::makeTempDir;
using test::sharedDir;

// Standard output (and error, when asked) of a shell command; its exit
// status in *status.
inline std::string run(const std::string& cmd, int* status = nullptr, bool withStderr = true) {
    return test::runCommand(withStderr ? cmd + " 2>&1" : cmd, status);
}

// A table entry of a record: type, first sector and length, with the
// active flag and end head.
inline PartitionEntry partitionEntry(uint8_t type, uint64_t start, uint64_t size, uint8_t active = 0,
                                     uint8_t eHd = 0) {
    PartitionEntry e{};
    e.type = type;
    e.startLBA = start;
    e.sizeLBA = size;
    e.active = active;
    e.eHd = eHd;
    return e;
}

inline bool haveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline void sparseImage(const std::string& path, uint64_t bytes) {
    std::filesystem::remove(path);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fclose(f);
    std::filesystem::resize_file(path, bytes);
}

// One partition as sfdisk lists it; number is Linux style (1-4 the MBR
// slots, 5 and up the logical partitions in chain order).
struct SfPart {
    int number;
    uint64_t start;
    uint64_t size;
    unsigned type;
    bool boot;
    uint64_t end() const { return start + size; }
    bool extended() const { return type == 0x05 || type == 0x0F || type == 0x85; }
};

inline std::vector<SfPart> sfdiskDump(const std::string& image) {
    int status = 0;
    std::string out = run("sfdisk --dump '" + image + "'", &status, false);
    std::vector<SfPart> parts;
    std::regex line(R"(^\S*?(\d+) : start=\s*(\d+), size=\s*(\d+), type=([0-9a-fA-F]+)(, bootable)?)");
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        parts.push_back({std::stoi(m[1]), std::stoull(m[2]), std::stoull(m[3]),
                         static_cast<unsigned>(std::stoul(m[4], nullptr, 16)), m[5].matched});
    }
    return parts;
}

// sfdisk's verdict on the table: "" when it finds nothing wrong.
inline std::string sfdiskVerify(const std::string& image) {
    int status = 0;
    std::string out = run("sfdisk --verify '" + image + "'", &status);
    if (status == 0 && out.find("No errors detected") != std::string::npos) return "";
    return out.empty() ? "sfdisk failed" : out;
}

inline void makeTable(const std::string& image, const std::string& script) {
    std::string scriptFile = image + ".sfdisk";
    FILE* f = std::fopen(scriptFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    int status = 0;
    std::string out = run("sfdisk -q --no-reread --no-tell-kernel '" + image + "' < '" + scriptFile + "'", &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(sfdiskVerify(image), "") << "master table itself";
}

}  // namespace quendral::ptest
