// Base64, Base32, hex and UUID text: RFC 4648 section 10, both Base64 alphabets, the strict
// and lenient decoders, and malformed groups that must not decode to a byte too few or too many.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/mathcrypto/util_encoding.h"

namespace tarvik {
namespace {

std::string b64(const std::string& in, bool url) {
    std::string out(base64_encoded_length(in.size(), url), '\0');
    base64_encode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out.data(), url);
    return out;
}

std::optional<std::string> unb64(const std::string& text, bool strict) {
    std::string out(base64_decode_capacity(text.size()), '\0');
    size_t n = 0;
    if (!base64_decode(text.data(), text.size(), strict, reinterpret_cast<uint8_t*>(out.data()), &n))
        return std::nullopt;
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
}

std::string b32(const std::string& in) {
    std::string out(base32_encoded_length(in.size()), '\0');
    base32_encode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out.data());
    return out;
}

std::optional<std::string> unb32(const std::string& text, bool strict) {
    std::string out(base32_decode_capacity(text.size()), '\0');
    size_t n = 0;
    if (!base32_decode(text.data(), text.size(), strict, reinterpret_cast<uint8_t*>(out.data()), &n))
        return std::nullopt;
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
}

TEST(EncodingTest, Rfc4648Section10Vectors) {
    struct Case {
        const char* in;
        const char* base64;
        const char* base64url;
        const char* base32;
        const char* hex;
    } cases[] = {
        {"", "", "", "", ""},
        {"f", "Zg==", "Zg", "MY======", "66"},
        {"fo", "Zm8=", "Zm8", "MZXQ====", "666f"},
        {"foo", "Zm9v", "Zm9v", "MZXW6===", "666f6f"},
        {"foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ=", "666f6f62"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB", "666f6f6261"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI======", "666f6f626172"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.in);
        EXPECT_EQ(b64(k.in, false), k.base64);
        EXPECT_EQ(b64(k.in, true), k.base64url);
        EXPECT_EQ(b32(k.in), k.base32);
        for (bool strict : {false, true}) {
            EXPECT_EQ(unb64(k.base64, strict), k.in);
            EXPECT_EQ(unb64(k.base64url, strict), k.in);
            EXPECT_EQ(unb32(k.base32, strict), k.in);
        }
        std::string hex(2 * strlen(k.in), '\0');
        hex_encode(reinterpret_cast<const uint8_t*>(k.in), strlen(k.in), hex.data(), false);
        EXPECT_EQ(hex, k.hex);
        std::string back(strlen(k.in), '\0');
        EXPECT_TRUE(hex_decode(k.hex, strlen(k.hex), reinterpret_cast<uint8_t*>(back.data())));
        EXPECT_EQ(back, k.in);
    }
}

TEST(EncodingTest, Base64AlphabetsAndEveryByteRoundTrip) {
    EXPECT_EQ(b64(std::string("\xfb\xff", 2), false), "+/8=");
    EXPECT_EQ(b64(std::string("\xfb\xff", 2), true), "-_8");
    EXPECT_EQ(b64(std::string(1, '\0'), false), "AA==");
    EXPECT_EQ(b64(std::string(1, '\0'), true), "AA");
    // Both alphabets decode in either mode.
    EXPECT_EQ(unb64("-_8", false), std::string("\xfb\xff", 2));
    EXPECT_EQ(unb64("+/8=", true), std::string("\xfb\xff", 2));
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(char(i));
    for (size_t n = 0; n <= all.size(); n += 37) {
        const std::string part = all.substr(0, n);
        EXPECT_EQ(unb64(b64(part, false), true), part);
        EXPECT_EQ(unb64(b64(part, true), true), part);
        EXPECT_EQ(unb32(b32(part), true), part);
    }
}

TEST(EncodingTest, Base64DecodingModes) {
    struct Case {
        const char* text;
        std::optional<std::string> lenient;
        std::optional<std::string> strict;
    } cases[] = {
        {"YWI", "ab", "ab"},            // padding may be left off
        {"YWI=", "ab", "ab"},
        {"YW-_", std::string("ao\xbf", 3), std::string("ao\xbf", 3)},
        {"YWI=YWI=", "abab", std::nullopt},  // padding in the middle ends only its own group
        {"YWJ=", "ab", std::nullopt},   // non-zero bits after the last byte
        {"YR", "a", std::nullopt},
        {"YQ", "a", "a"},
        {"YQ=", "a", std::nullopt},     // padded, but not to a multiple of 4
        {"YQ===", std::nullopt, std::nullopt},
        {"====", std::nullopt, std::nullopt},
        {"Y===", std::nullopt, std::nullopt},  // one character cannot make a byte
        {"Y", std::nullopt, std::nullopt},
        {"AB=C", std::nullopt, std::nullopt},  // would skip the middle byte of its group
        {"AB=CYWI=", std::nullopt, std::nullopt},
        {"YW I", std::nullopt, std::nullopt},  // white space is not Base64
        {"YWI\n", std::nullopt, std::nullopt},
        {"YW*=", std::nullopt, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(unb64(k.text, false), k.lenient);
        EXPECT_EQ(unb64(k.text, true), k.strict);
    }
}

TEST(EncodingTest, Base32DecodingModes) {
    struct Case {
        const char* text;
        std::optional<std::string> lenient;
        std::optional<std::string> strict;
    } cases[] = {
        {"my", "f", "f"},                  // lower case, unpadded
        {"MY======", "f", "f"},
        {"MY=", "f", std::nullopt},        // padded, but not to a multiple of 8
        {"MZ", "f", std::nullopt},         // non-zero leftover bits are kept only leniently
        {"M", std::nullopt, std::nullopt},  // significant length 1, 3 or 6 modulo 8
        {"MZX", std::nullopt, std::nullopt},
        {"MZXW6Y", std::nullopt, std::nullopt},
        {"MY==MY==", std::nullopt, std::nullopt},  // "=" inside the text
        {"MZXW6YQ", "foob", "foob"},
        {"MZXW6YQ1", std::nullopt, std::nullopt},  // 1 is not in the alphabet
        {"", "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(unb32(k.text, false), k.lenient);
        EXPECT_EQ(unb32(k.text, true), k.strict);
    }
}

TEST(EncodingTest, HexDigitsAndMalformedText) {
    uint8_t out[4];
    EXPECT_TRUE(hex_decode("4a5A", 4, out));
    EXPECT_EQ(out[0], 0x4a);
    EXPECT_EQ(out[1], 0x5a);
    EXPECT_FALSE(hex_decode("0g", 2, out));
    EXPECT_FALSE(hex_decode("abc", 3, out));
    EXPECT_TRUE(hex_decode("", 0, out));
    char text[4];
    const uint8_t jz[2] = {'J', 'Z'};
    hex_encode(jz, 2, text, true);
    EXPECT_EQ(std::string(text, 4), "4A5A");
    for (int c = 0; c < 256; ++c) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        EXPECT_EQ(hex_digit_value(char(c)) >= 0, digit) << c;
    }
}

TEST(EncodingTest, UuidTextAndBytes) {
    const uint8_t bytes[16] = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                               0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
    char text[36];
    uuid_format(bytes, text);
    EXPECT_EQ(std::string(text, 36), "123e4567-e89b-12d3-a456-426614174000");
    uint8_t back[16];
    EXPECT_TRUE(uuid_parse("123E4567-E89B-12D3-A456-426614174000", 36, back));
    EXPECT_EQ(0, memcmp(back, bytes, 16));
    const char* bad[] = {
        "123e4567-e89b-12d3-a456-42661417400",    // 35
        "123e4567-e89b-12d3-a456-4266141740000",  // 37
        "123e4567e89b-12d3-a456-4266141740000",   // dash missing
        "123e4567-e89b-12d3-a456_426614174000",
        "123e4567-e89b-12d3-a456-42661417400g",
        "-23e4567-e89b-12d3-a456-426614174000",
    };
    for (const char* s : bad) EXPECT_FALSE(uuid_parse(s, strlen(s))) << s;
    uint8_t v[16];
    memset(v, 0xFF, 16);
    uuid_set_version(v, 4);
    EXPECT_EQ(v[6], 0x4F);
    EXPECT_EQ(v[8], 0xBF);
    memset(v, 0, 16);
    uuid_set_version(v, 7);
    EXPECT_EQ(v[6], 0x70);
    EXPECT_EQ(v[8], 0x80);
}

}  // namespace
}  // namespace tarvik
