// A quick run of the stream benchmark: it builds, streams, erases,
// measures the limit and prints the lines the comparison script reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace {

// Gives what the command wrote to standard output; its exit status is dropped, so a failed run
// shows up in the tests only as a missing or wrong line. The result is also empty when the pipe
// cannot be opened.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

// A file that cannot be opened reads as an empty string, so two missing files would compare equal.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StreamBench, StreamsAndErasesSmallImages) {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quendral-bench-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    const std::string bin = std::string(QUENDRAL_BIN_DIR) + "/stream-bench";

    std::string out = run(bin + " --targets 2 --mib 4 --dir " + dir.string());
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)stream targets=2 mib=4 seconds=[0-9.]+ mibps=[0-9.]+\n")))
        << out;
    std::string m = slurp(dir / "master.img");
    // The size check (4194304 bytes) comes first so that the two comparisons below cannot hold
    // with empty strings on both sides.
    EXPECT_EQ(m.size(), 4u << 20);
    EXPECT_EQ(slurp(dir / "target1.img"), m);
    EXPECT_EQ(slurp(dir / "target2.img"), m);

    // The directory still holds the 4 MiB target1.img of the first run.
    out = run(bin + " --targets 1 --mib 2 --dir " + dir.string() + " --erase");
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)erase targets=1 mib=2 seconds=[0-9.]+ mibps=[0-9.]+\n")))
        << out;
    // Comparing whole strings checks the length too: with 2 MiB left over from the earlier 4 MiB
    // image this fails, even if the rest is zero.
    EXPECT_EQ(slurp(dir / "target1.img"), std::string(2u << 20, '\0'));

    // The limit the engine is measured against writes every target in full.
    out = run(bin + " --targets 2 --mib 2 --dir " + dir.string() + " --limit");
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)limit targets=2 mib=2 seconds=[0-9.]+ mibps=[0-9.]+\n")))
        << out;
    EXPECT_EQ(std::filesystem::file_size(dir / "target2.img"), 2u << 20);

    EXPECT_NE(std::system((bin + " --targets 6 --mib 1 --dir " + dir.string() + " 2>/dev/null").c_str()), 0);
    std::filesystem::remove_all(dir);
}

// Targets given by name are used as they are: written over the first M MiB
// only, never resized or removed; one smaller than M MiB is refused.
TEST(StreamBench, GivenTargetsAreUsedAsTheyAre) {
    char tmpl[] = "/tmp/quendral-bench-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    const std::string bin = std::string(QUENDRAL_BIN_DIR) + "/stream-bench";
    // 3 MiB against --mib 2 leaves a last MiB that must stay 'q', and a nonzero fill tells
    // untouched bytes from erased ones.
    const std::string own(3u << 20, 'q');
    std::string given;
    for (const char* name : {"a.img", "b.img"}) {
        // The temporary stream is closed at the end of the statement, so the image is complete
        // before the benchmark opens it.
        std::ofstream(dir / name, std::ios::binary) << own;
        given += " --target " + (dir / name).string();
    }
    const std::string half = (dir / "half.img").string();
    std::ofstream(half, std::ios::binary) << std::string(1u << 20, 'q');

    std::string out = run(bin + " --mib 2 --dir " + (dir / "work").string() + given);
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)stream targets=2 mib=2 "))) << out;
    const std::string m = slurp(dir / "work" / "master.img");
    for (const char* name : {"a.img", "b.img"}) {
        SCOPED_TRACE(name);
        const std::string t = slurp(dir / name);
        // Stops here on a wrong size, because substr below throws when its start lies past the
        // end.
        ASSERT_EQ(t.size(), own.size());
        EXPECT_EQ(t.substr(0, 2u << 20), m);
        EXPECT_EQ(t.substr(2u << 20), own.substr(2u << 20));
    }
    out = run(bin + " --erase --mib 2 --dir " + (dir / "work").string() + given);
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)erase targets=2 mib=2 "))) << out;
    for (const char* name : {"a.img", "b.img"}) {
        SCOPED_TRACE(name);
        const std::string t = slurp(dir / name);
        EXPECT_EQ(t.substr(0, 2u << 20), std::string(2u << 20, '\0'));
        EXPECT_EQ(t.substr(2u << 20), own.substr(2u << 20));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "work" / "target1.img"));
    EXPECT_NE(std::system((bin + " --mib 2 --dir " + (dir / "work").string() + " --target " + half + " 2>/dev/null").c_str()),
              0);
    // The refused target must not have been grown to the 2 MiB asked for.
    EXPECT_EQ(std::filesystem::file_size(half), 1u << 20);
    std::filesystem::remove_all(dir);
}

}  // namespace
