// Replays the saved inputs of the encoding fuzz target (tests/fuzz/regressions/encoding/) and
// runs its property checks over generated texts made of the characters the decoders care
// about, so the properties hold in every build, not only under the fuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/unit/test_helpers.h"
#include "tests/fuzz/encoding_checks.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(EncodingFuzzReplay, SavedInputs) {
    const auto inputs = test::saved_fuzz_inputs("encoding");
    if (inputs.empty()) GTEST_SKIP() << "no saved inputs";
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        fuzz::check_encodings(input.bytes(), input.data.size());
    }
}

TEST(EncodingFuzzReplay, GeneratedTexts) {
    // Alphabet letters, padding, separators, digits, range operators and a few strangers.
    static const char chars[] = "AZaz09+/-_=.MYQ27vVxX*^~<>| \0\xff";
    const std::string pieces(chars, sizeof chars - 1);
    std::mt19937 rng(1234);
    for (int round = 0; round < 20000; ++round) {
        std::string text(rng() % 40, '\0');
        for (char& c : text) c = pieces[rng() % pieces.size()];
        fuzz::check_encodings(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
}

}  // namespace
}  // namespace tarvik
