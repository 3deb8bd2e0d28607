// Replays the inputs the regular-expression fuzz target ever failed on
// (tests/fuzz/regressions/regex/) through its checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/fuzz/regex_checks.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(RegexFuzzRegressionsTest, Replay) {
    const fs::path dir = fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "regressions" / "regex";
    ASSERT_TRUE(fs::exists(dir));
    int replayed = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const char* why = fuzz::regex_check_input(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        EXPECT_EQ(why, nullptr) << entry.path().filename() << ": " << why;
        replayed++;
    }
    EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace tarvik
