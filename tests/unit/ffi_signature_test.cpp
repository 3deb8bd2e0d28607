// Signature texts of plugin functions: what is accepted and the masks it gives, what is
// refused, and the replay of the saved fuzzer inputs through the fuzz checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/fuzz/ffi_signature_checks.h"

using namespace tarvik;

namespace {

struct Case {
    const char* text;
    bool accepted;
    u32 count;
    u32 first_mask;
    u32 return_mask;
};

TEST(FfiSignature, AcceptedAndRefusedTexts) {
    const Case cases[] = {
        {"fn(int, int): int", true, 2, 0x8, 0x8},
        {"  fn ( int , int ) : int  ", true, 2, 0x8, 0x8},
        {"fn(): bool", true, 0, 0, 0x80},
        {"fn(int|string, number): any", true, 2, 0x18, 0xFFFFFFFF},
        {"fn(callable): ffi|nil", true, 1, 0x830000, 0x800001},
        {"fn(u8|i64|ptr|block): numeric", true, 1, 0x200108, 0xC},
        {"fn(function, builtin, object, array, char, float): pointer", true, 6, 0x10000, 0x200000},
        {"fnx(int): int", false, 0, 0, 0},
        {"fn(int,): int", false, 0, 0, 0},
        {"fn(int)", false, 0, 0, 0},
        {"fn(int):", false, 0, 0, 0},
        {"fn(x): int", false, 0, 0, 0},
        {"fn(int||int): int", false, 0, 0, 0},
        {"fn(int): int x", false, 0, 0, 0},
        {"(int): int", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FfiFunctionRecord rec;
        fuzz::fresh_signature_record(&rec);
        EXPECT_EQ(ffi_parse_signature(c.text, &rec), c.accepted) << c.text;
        if (!c.accepted) continue;
        EXPECT_EQ(rec.param_count, c.count) << c.text;
        if (c.count) {
            EXPECT_EQ(rec.param_masks[0], c.first_mask) << c.text;
        }
        EXPECT_EQ(rec.return_mask, c.return_mask) << c.text;
    }
    // 16 parameters, not 17; only a word's first 63 characters are compared.
    std::string sixteen = "fn(int";
    for (int i = 1; i < 16; i++) sixteen += ",int";
    FfiFunctionRecord rec;
    fuzz::fresh_signature_record(&rec);
    EXPECT_TRUE(ffi_parse_signature((sixteen + "): int").c_str(), &rec));
    EXPECT_EQ(rec.param_count, 16u);
    fuzz::fresh_signature_record(&rec);
    EXPECT_FALSE(ffi_parse_signature((sixteen + ",int): int").c_str(), &rec));
    fuzz::fresh_signature_record(&rec);
    EXPECT_FALSE(ffi_parse_signature(("fn(" + std::string(70, 'a') + "): int").c_str(), &rec));
}

TEST(FfiSignature, SavedFuzzInputsReplay) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(TARVIK_SOURCE_DIR "/tests") / "fuzz" / "regressions" / "ffi_signature";
    ASSERT_TRUE(fs::exists(dir));
    int replayed = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const char* failure =
            fuzz::ffi_signature_check_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(failure, nullptr) << entry.path() << ": " << (failure ? failure : "");
        replayed++;
    }
    EXPECT_GT(replayed, 0);
}

}  // namespace
