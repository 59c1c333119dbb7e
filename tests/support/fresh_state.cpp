// Every test starts from the program state a fresh process has, whatever
// ran before it in this process (the shuffled one-process run, a fixture
// that makes its unit again for each case).
#include <gtest/gtest.h>

#include "entry/entry.h"

namespace quendral::test {
namespace {

class FreshProgramState : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { resetProgramState(); }
};

// Installed before main runs the tests; the listener list owns it.
[[maybe_unused]] const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProgramState);
    return true;
}();

}  // namespace
}  // namespace quendral::test
