// Replays the saved inputs of the system-text fuzz target (tests/fuzz/regressions/systext/)
// and runs its property checks over generated inputs made of format directives, wildcard and
// path characters, so the properties hold in every build, not only under the fuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/unit/test_helpers.h"
#include "tests/fuzz/systext_checks.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(SysTextFuzzReplay, SavedInputs) {
    const auto inputs = test::saved_fuzz_inputs("systext");
    if (inputs.empty()) GTEST_SKIP() << "no saved inputs";
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        fuzz::check_system_text(input.bytes(), input.data.size());
    }
}

TEST(SysTextFuzzReplay, GeneratedInputs) {
    std::mt19937 rng(4242);
    const std::string pieces[] = {"%Y", "%m", "%d", "%H", "%I", "%p", "%b", "%a", "%j", "%y", "%%", "%", " ",
                                  "*", "?", "[", "]", "!", "^", "-", "a", "Z", "/", "\\", ".", "..", "9", "12",
                                  "Mayday", "PM", std::string(1, '\0'), "\xff"};
    for (int round = 0; round < 20000; round++) {
        std::string data;
        const int n = int(rng() % 12);
        for (int i = 0; i < n; i++) data += pieces[rng() % std::size(pieces)];
        fuzz::check_system_text(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
}

TEST(SysTextEngines, Vectors) {
    EXPECT_TRUE(wildcard_match("a[]]b", "a]b", false));
    EXPECT_TRUE(wildcard_match("a[b", "a[b", false));
    EXPECT_FALSE(wildcard_match("a[b", "ab", false));
    EXPECT_TRUE(wildcard_match("[a-]", "a", false));
    EXPECT_TRUE(wildcard_match("[a-]", "-", false));
    EXPECT_FALSE(wildcard_match("[!a]*", "abc", false));
    EXPECT_TRUE(wildcard_match("*.TXT", "a.txt", true));
    EXPECT_FALSE(wildcard_match("*.TXT", "a.txt", false));
    EXPECT_TRUE(wildcard_match("**", "", false));
    EXPECT_FALSE(wildcard_match("?", "", false));
    i64 t = 0;
    EXPECT_TRUE(parse_time_text("2024-02-29T12:00:00", "%Y-%m-%dT%H:%M:%S", &t));
    EXPECT_EQ(t, 1709208000);
    EXPECT_FALSE(parse_time_text("1969-12-31T23:59:59", "%Y-%m-%dT%H:%M:%S", &t));
    EXPECT_FALSE(parse_time_text("x", "%", &t));
    EXPECT_EQ(path_normalize("a//b/./c/"), "a/b/c/");
    std::string r;
    EXPECT_TRUE(path_resolve("/a/./b/../c//", &r));
    EXPECT_EQ(r, "/a/c");
}

}  // namespace
}  // namespace tarvik
