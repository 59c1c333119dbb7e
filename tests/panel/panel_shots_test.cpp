// panel-shots makes the pictures kept in tests/panel/shots: the same
// pixels, none of them blank.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/pictures.h"
#include "test_support.h"

namespace quendral {
namespace {

TEST(PanelShots, MakesTheKeptPicturesPixelForPixel) {
    const std::string out = test::makeTempDir("panel-shots");
    int status = -1;
    const std::string console =
        test::runCommand("timeout 120 " + std::string(QUENDRAL_BIN_DIR) + "/panel-shots " + out + " 2>&1", &status);
    ASSERT_EQ(status, 0) << console;
    const std::filesystem::path kept = std::filesystem::path(QUENDRAL_SOURCE_DIR) / "tests/panel/shots";
    int compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kept)) {
        if (entry.path().extension() != ".png") continue;
        SCOPED_TRACE(entry.path().filename().string());
        virt::RgbImage made(1, 1, 0);
        std::string err;
        ASSERT_TRUE(test::readPng(out + "/" + entry.path().filename().string(), made, err)) << err;
        EXPECT_EQ(test::compareWithGolden(made, entry.path().string()), "");
        // The display (its top left corner at 12, 12, 3 pixels a dot) shows
        // something: more than one colour inside it.
        std::set<uint32_t> colours;
        for (int y = 12; y < 12 + 384; y += 3)
            for (int x = 12; x < 12 + 384; x += 3) colours.insert(made.get(x, y));
        EXPECT_GT(colours.size(), 1u) << "a blank display";
        ++compared;
    }
    EXPECT_GT(compared, 0) << "no kept pictures";
    std::filesystem::remove_all(out);
}

}  // namespace
}  // namespace quendral
