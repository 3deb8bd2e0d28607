// Replays the saved inputs of the encoding fuzz target (tests/fuzz/regressions/encoding/) and
// runs its property checks over generated texts made of the characters the decoders care
// about, so the properties hold in every build, not only under the fuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/fuzz/encoding_checks.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(EncodingFuzzReplay, SavedInputs) {
    const fs::path dir = fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "regressions" / "encoding";
    if (!fs::exists(dir)) GTEST_SKIP() << "no saved inputs";
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        fuzz::check_encodings(reinterpret_cast<const uint8_t*>(data.data()), data.size());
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
