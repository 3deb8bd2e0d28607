#include "lib/mathcrypto/util_encoding.h"

#include <array>

namespace tarvik {

namespace {

using u8 = uint8_t;
using u32 = uint32_t;

constexpr char BASE64_STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char BASE64_URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char BASE32_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

constexpr int8_t INVALID = -1;

// Character values of both Base64 alphabets at once ("-" = "+" = 62, "_" = "/" = 63).
constexpr std::array<int8_t, 256> make_base64_values() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = INVALID;
    for (int i = 0; i < 64; ++i) t[u8(BASE64_STANDARD[i])] = int8_t(i);
    t[u8('-')] = 62;
    t[u8('_')] = 63;
    return t;
}
constexpr std::array<int8_t, 256> BASE64_VALUES = make_base64_values();

// Base32 values of both cases.
constexpr std::array<int8_t, 256> make_base32_values() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = INVALID;
    for (int i = 0; i < 26; ++i) {
        t[u8('A' + i)] = int8_t(i);
        t[u8('a' + i)] = int8_t(i);
    }
    for (int i = 0; i < 6; ++i) t[u8('2' + i)] = int8_t(26 + i);
    return t;
}
constexpr std::array<int8_t, 256> BASE32_VALUES = make_base32_values();

size_t trailing_padding(const char* text, size_t len) {
    size_t p = 0;
    while (p < len && text[len - 1 - p] == '=') ++p;
    return p;
}

bool contains_padding(const char* text, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (text[i] == '=') return true;
    return false;
}

bool base64_strict_shape(const char* text, size_t len) {
    const size_t p = trailing_padding(text, len);
    const size_t d = len - p;
    if (d == 0 || p > 2 || contains_padding(text, d) || d % 4 == 1) return false;
    if (p > 0 && len % 4 != 0) return false;
    if (d % 4 == 2 || d % 4 == 3) {
        const int v = BASE64_VALUES[u8(text[d - 1])];
        if (v < 0) return false;
        const int unused_bits = d % 4 == 2 ? 0x0F : 0x03;
        if ((v & unused_bits) != 0) return false;
    }
    return true;
}

bool base32_strict_shape(const char* text, size_t len) {
    const size_t p = trailing_padding(text, len);
    const size_t d = len - p;
    if (contains_padding(text, d) || p > 6) return false;
    if (p > 0 && len % 8 != 0) return false;
    const size_t r = d % 8;
    if (r > 0) {
        const int v = BASE32_VALUES[u8(text[d - 1])];
        if (v < 0) return false;
        const int k = r == 2 ? 2 : r == 3 ? 3 : r == 4 ? 4 : r == 5 ? 1 : 3;
        if ((v & ((1 << k) - 1)) != 0) return false;
    }
    return true;
}

}  // namespace

// ---- Base64 --------------------------------------------------------------------------------

size_t base64_encoded_length(size_t n, bool url_safe) {
    const size_t padded = (n + 2) / 3 * 4;
    if (!url_safe) return padded;
    return n % 3 == 1 ? padded - 2 : n % 3 == 2 ? padded - 1 : padded;
}

void base64_encode(const u8* in, size_t n, char* out, bool url_safe) {
    const char* alphabet = url_safe ? BASE64_URL : BASE64_STANDARD;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const u32 v = (u32(in[i]) << 16) | (u32(in[i + 1]) << 8) | in[i + 2];
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = alphabet[(v >> 6) & 63];
        *out++ = alphabet[v & 63];
    }
    const size_t rest = n - i;
    if (rest == 0) return;
    u32 v = u32(in[i]) << 16;
    if (rest == 2) v |= u32(in[i + 1]) << 8;
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *out++ = alphabet[(v >> 6) & 63];
    if (!url_safe) {
        if (rest == 1) *out++ = '=';
        *out++ = '=';
    }
}

size_t base64_decode_capacity(size_t len) { return (len + 3) / 4 * 3; }

bool base64_decode(const char* text, size_t len, bool strict, u8* out, size_t* out_len) {
    *out_len = 0;
    if (len == 0) return true;
    if (strict && !base64_strict_shape(text, len)) return false;
    u8* const start = out;
    for (size_t g = 0; g < len; g += 4) {
        if (g + 4 <= len) {  // the common case: four data characters
            const int v0 = BASE64_VALUES[u8(text[g])], v1 = BASE64_VALUES[u8(text[g + 1])];
            const int v2 = BASE64_VALUES[u8(text[g + 2])], v3 = BASE64_VALUES[u8(text[g + 3])];
            if ((v0 | v1 | v2 | v3) >= 0) {
                const u32 v = (u32(v0) << 18) | (u32(v1) << 12) | (u32(v2) << 6) | u32(v3);
                out[0] = u8(v >> 16);
                out[1] = u8(v >> 8);
                out[2] = u8(v);
                out += 3;
                continue;
            }
        }
        // Padding, a short last group (characters past the end read as padding) or junk.
        char c[4];
        for (int k = 0; k < 4; ++k) c[k] = g + k < len ? text[g + k] : '=';
        const int v0 = BASE64_VALUES[u8(c[0])];
        const int v1 = BASE64_VALUES[u8(c[1])];
        if (v0 < 0 || v1 < 0) return false;
        if (c[2] == '=') {
            if (c[3] != '=') return false;
            *out++ = u8((v0 << 2) | (v1 >> 4));
            continue;
        }
        const int v2 = BASE64_VALUES[u8(c[2])];
        if (v2 < 0) return false;
        const u32 v = (u32(v0) << 18) | (u32(v1) << 12) | (u32(v2) << 6);
        if (c[3] == '=') {
            *out++ = u8(v >> 16);
            *out++ = u8(v >> 8);
            continue;
        }
        const int v3 = BASE64_VALUES[u8(c[3])];
        if (v3 < 0) return false;
        *out++ = u8(v >> 16);
        *out++ = u8(v >> 8);
        *out++ = u8(((v2 & 3) << 6) | v3);
    }
    *out_len = size_t(out - start);
    return true;
}

// ---- Base32 --------------------------------------------------------------------------------

size_t base32_encoded_length(size_t n) { return (n + 4) / 5 * 8; }

void base32_encode(const u8* in, size_t n, char* out) {
    for (size_t i = 0; i < n; i += 5) {
        const size_t take = n - i < 5 ? n - i : 5;
        uint64_t v = 0;
        for (size_t k = 0; k < 5; ++k) v = (v << 8) | (k < take ? in[i + k] : 0);
        // 1..5 bytes give 2, 4, 5, 7 or 8 characters; padding fills the group of eight.
        static constexpr int CHARS[6] = {0, 2, 4, 5, 7, 8};
        const int chars = CHARS[take];
        for (int k = 0; k < 8; ++k)
            *out++ = k < chars ? BASE32_ALPHABET[(v >> (35 - 5 * k)) & 31] : '=';
    }
}

size_t base32_decode_capacity(size_t len) { return len * 5 / 8 + 1; }

bool base32_decode(const char* text, size_t len, bool strict, u8* out, size_t* out_len) {
    *out_len = 0;
    if (strict && !base32_strict_shape(text, len)) return false;
    const size_t d = len - trailing_padding(text, len);
    const size_t r = d % 8;
    if (r == 1 || r == 3 || r == 6) return false;
    u8* const start = out;
    u32 bits = 0;
    int held = 0;
    for (size_t i = 0; i < d; ++i) {
        const int v = BASE32_VALUES[u8(text[i])];
        if (v < 0) return false;
        bits = (bits << 5) | u32(v);
        held += 5;
        if (held >= 8) {
            held -= 8;
            *out++ = u8(bits >> held);
            bits &= (1u << held) - 1;
        }
    }
    *out_len = size_t(out - start);
    return true;
}

// ---- Hexadecimal ---------------------------------------------------------------------------

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void hex_encode(const u8* in, size_t n, char* out, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
}

bool hex_decode(const char* text, size_t len, u8* out) {
    if (len % 2 != 0) return false;
    for (size_t i = 0; i < len; i += 2) {
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i / 2] = u8((hi << 4) | lo);
    }
    return true;
}

// ---- UUID text -----------------------------------------------------------------------------

bool uuid_parse(const char* text, size_t len, u8 out[16]) {
    if (len != UUID_TEXT_LENGTH) return false;
    int byte = 0;
    for (size_t i = 0; i < UUID_TEXT_LENGTH;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        if (out) out[byte] = u8((hi << 4) | lo);
        ++byte;
        i += 2;
    }
    return true;
}

void uuid_format(const u8 bytes[16], char out[UUID_TEXT_LENGTH]) {
    static const char digits[] = "0123456789abcdef";
    size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        out[at++] = digits[bytes[i] >> 4];
        out[at++] = digits[bytes[i] & 15];
    }
}

void uuid_set_version(u8 bytes[16], unsigned version) {
    bytes[6] = u8((bytes[6] & 0x0F) | (version << 4));
    bytes[8] = u8((bytes[8] & 0x3F) | 0x80);
}

}  // namespace tarvik
