// Replays the saved inputs of the string fuzz target (tests/fuzz/regressions/string/) and
// runs its property checks over generated inputs made of the bytes the engines care about, so
// the properties hold in every build, not only under the fuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/unit/test_helpers.h"
#include "tests/fuzz/string_checks.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(StringFuzzReplay, SavedInputs) {
    const auto inputs = test::saved_fuzz_inputs("string");
    if (inputs.empty()) GTEST_SKIP() << "no saved inputs";
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        fuzz::check_string_engines(input.bytes(), input.data.size());
    }
}

TEST(StringFuzzReplay, GeneratedInputs) {
    // Placeholder syntax, JSON punctuation, digits and a few strangers.
    static const char chars[] = "{}{}0123,-:.DXxFfgab \"\\[]\n\t\0\xff\xc3\xa9";
    const std::string pieces(chars, sizeof chars - 1);
    std::mt19937 rng(4321);
    for (int round = 0; round < 20000; ++round) {
        std::string text(rng() % 48, '\0');
        for (char& c : text) c = pieces[rng() % pieces.size()];
        fuzz::check_string_engines(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
}

}  // namespace
}  // namespace tarvik
