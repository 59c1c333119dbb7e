// The font and bitmap sources are generated from the drawings in
// tools/panel_bitmaps.py; a drawing changed without regenerating them (or
// a generated file edited by hand) fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "test_support.h"

namespace quendral {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PanelBitmaps, GeneratedSourcesMatchTheirDrawings) {
    int st = 0;
    test::runCommand("command -v python3 >/dev/null", &st);
    if (st != 0) GTEST_SKIP() << "python3 missing";
    const std::string src = QUENDRAL_SOURCE_DIR;
    const struct {
        const char* arg;
        const char* file;
    } cases[] = {{"", "src/panel/bitmaps.cpp"}, {"cgrom", "src/platform/virtual/lcd_cgrom.cpp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string out = test::runCommand("python3 " + src + "/tools/panel_bitmaps.py " + c.arg, &st);
        ASSERT_EQ(st, 0);
        std::string have = readFile(src + "/" + c.file);
        ASSERT_FALSE(have.empty());
        EXPECT_TRUE(out == have) << "regenerate with: python3 tools/panel_bitmaps.py " << c.arg << " > " << c.file;
    }
}

}  // namespace
}  // namespace quendral
