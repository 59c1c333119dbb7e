#include "panel_fixture.h"

namespace quendral::testing {
namespace {

using LcdDriver = PanelTest;

TEST_F(LcdDriver, PowerUpLeavesABlankGraphicsScreen) {
    EXPECT_TRUE(panel->lcd().graphicsOn());
    EXPECT_FALSE(panel->lcd().textOn());
    EXPECT_EQ(panel->lcd().graphicArea(), 16);
    for (int i = 0; i < 2049; ++i) ASSERT_EQ(panel->lcd().memory(static_cast<uint16_t>(i)), 0) << i;
    EXPECT_TRUE(panel->lcd().faults.empty()) << panel->lcd().faults.front();
}

}  // namespace
}  // namespace quendral::testing
