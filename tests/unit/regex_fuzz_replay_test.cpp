// Replays the inputs the regular-expression fuzz target ever failed on
// (tests/fuzz/regressions/regex/) through its checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/unit/test_helpers.h"
#include "tests/fuzz/regex_checks.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(RegexFuzzRegressionsTest, Replay) {
    const auto inputs = test::saved_fuzz_inputs("regex");
    ASSERT_FALSE(inputs.empty());
    for (const auto& input : inputs) {
        const char* why = fuzz::regex_check_input(input.bytes(), input.data.size());
        EXPECT_EQ(why, nullptr) << input.name << ": " << why;
    }
}

}  // namespace
}  // namespace tarvik
