// Strict UTF-8: the encoder, both decoders, and a comparison of the decoders with a
// reference built from the table of well-formed byte sequences.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "runtime/text/utf8.h"

namespace tarvik {
namespace {

// Reference: the well-formed UTF-8 byte sequences as ranges per position.
struct Form {
    u8 lo[4], hi[4];
    int len;
};
constexpr Form FORMS[] = {
    {{0x00}, {0x7F}, 1},
    {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
    {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
    {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
    {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
    {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
    {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
    {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
    {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
};

// Width of the well-formed sequence at the start of b (n bytes), 0 when there is none.
int reference_width(const u8* b, int n) {
    for (const Form& f : FORMS) {
        if (b[0] < f.lo[0] || b[0] > f.hi[0]) continue;
        if (n < f.len) return 0;
        for (int i = 1; i < f.len; ++i)
            if (b[i] < f.lo[i] || b[i] > f.hi[i]) return 0;
        return f.len;
    }
    return 0;
}

u32 reference_value(const u8* b, int width) {
    static const u8 lead_mask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    u32 cp = b[0] & lead_mask[width];
    for (int i = 1; i < width; ++i) cp = (cp << 6) | (b[i] & 0x3F);
    return cp;
}

// Decodes b[0..n) with both decoders and compares with the reference.
void check_both(const u8* b, int n) {
    const int want = reference_width(b, n);
    u32 cp = 0xAAAA, w32 = 99;
    u64 w64 = 99;
    const bool at = utf8_decode_at(b, n, 0, &cp, &w32);
    ASSERT_EQ(at, want != 0) << std::hex << int(b[0]) << " " << int(b[1]) << " " << int(b[2])
                             << " " << int(b[3]) << " n=" << n;
    if (at) {
        ASSERT_EQ(w32, u32(want));
        ASSERT_EQ(cp, reference_value(b, want));
    } else {
        ASSERT_EQ(cp, 0xAAAAu);  // nothing written on failure
    }
    cp = 0xAAAA;
    const bool plain = utf8_decode(b, n, &cp, &w64);
    ASSERT_EQ(plain, want != 0) << std::hex << int(b[0]) << " " << int(b[1]) << " "
                                << int(b[2]) << " " << int(b[3]) << " n=" << n;
    if (plain) {
        ASSERT_EQ(w64, u64(want));
        ASSERT_EQ(cp, reference_value(b, want));
    } else {
        ASSERT_EQ(cp, 0xAAAAu);
    }
}

TEST(Utf8Test, EncoderLengthsAndBytes) {
    struct Case {
        u32 cp;
        u32 len;
        const char* bytes;
    } cases[] = {
        {0x00, 1, "\x00"},
        {0x41, 1, "A"},
        {0x7F, 1, "\x7F"},
        {0x80, 2, "\xC2\x80"},
        {0x7FF, 2, "\xDF\xBF"},
        {0x800, 3, "\xE0\xA0\x80"},
        {0xD7FF, 3, "\xED\x9F\xBF"},
        {0xD800, 0, ""},
        {0xDBFF, 0, ""},
        {0xDFFF, 0, ""},
        {0xE000, 3, "\xEE\x80\x80"},
        {0xFFFF, 3, "\xEF\xBF\xBF"},
        {0x10000, 4, "\xF0\x90\x80\x80"},
        {0x10FFFF, 4, "\xF4\x8F\xBF\xBF"},
        {0x110000, 0, ""},
        {0x1FD800, 0, ""},
        {0xFFFFFFFF, 0, ""},
    };
    for (const Case& c : cases) {
        char out[5] = {'#', '#', '#', '#', '#'};
        const u32 n = utf8_encode(c.cp, out);
        EXPECT_EQ(n, c.len) << std::hex << c.cp;
        if (n == 0) {
            EXPECT_EQ(memcmp(out, "#####", 5), 0) << "nothing written for " << std::hex << c.cp;
        } else {
            EXPECT_EQ(memcmp(out, c.bytes, n), 0) << std::hex << c.cp;
            EXPECT_EQ(out[n], '\0');
        }
    }
}

TEST(Utf8Test, EveryScalarValueRoundTrips) {
    for (u32 cp = 0; cp < 0x110000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        char out[5];
        const u32 n = utf8_encode(cp, out);
        ASSERT_GE(n, 1u);
        ASSERT_EQ(reference_width(reinterpret_cast<const u8*>(out), int(n)), int(n));
        u32 back = 0, w = 0;
        u64 w64 = 0;
        ASSERT_TRUE(utf8_decode_at(reinterpret_cast<const u8*>(out), i32(n), 0, &back, &w));
        ASSERT_EQ(back, cp);
        ASSERT_EQ(w, n);
        ASSERT_TRUE(utf8_decode(reinterpret_cast<const u8*>(out), i32(n), &back, &w64));
        ASSERT_EQ(back, cp);
        ASSERT_EQ(w64, u64(n));
    }
}

TEST(Utf8Test, TrickySequences) {
    struct Case {
        std::vector<u8> bytes;
        bool ok;
        u32 cp;
        u32 width;
    } cases[] = {
        {{0x24}, true, 0x24, 1},
        {{0xC2, 0xA2}, true, 0xA2, 2},
        {{0xE2, 0x82, 0xAC}, true, 0x20AC, 3},
        {{0xF0, 0x9F, 0x98, 0x80}, true, 0x1F600, 4},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true, 0x10FFFF, 4},
        {{0x80}, false, 0, 0},                    // stray continuation
        {{0xBF, 0x41}, false, 0, 0},              // stray continuation
        {{0xC0, 0x80}, false, 0, 0},              // overlong NUL
        {{0xC1, 0xBF}, false, 0, 0},              // overlong
        {{0xE0, 0x80, 0x80}, false, 0, 0},        // overlong
        {{0xE0, 0x9F, 0xBF}, false, 0, 0},        // overlong
        {{0xF0, 0x80, 0x80, 0x80}, false, 0, 0},  // overlong
        {{0xF0, 0x8F, 0xBF, 0xBF}, false, 0, 0},  // overlong U+FFFF
        {{0xED, 0xA0, 0x80}, false, 0, 0},        // surrogate U+D800
        {{0xED, 0xBF, 0xBF}, false, 0, 0},        // surrogate U+DFFF
        {{0xF4, 0x90, 0x80, 0x80}, false, 0, 0},  // U+110000
        {{0xF5, 0x80, 0x80, 0x80}, false, 0, 0},  // above U+10FFFF
        {{0xF7, 0xBF, 0xBF, 0xBF}, false, 0, 0},
        {{0xF8, 0x88, 0x80, 0x80}, false, 0, 0},  // five-byte lead
        {{0xFF}, false, 0, 0},
        {{0xC2}, false, 0, 0},                    // cut off
        {{0xE2, 0x82}, false, 0, 0},              // cut off
        {{0xF0, 0x9F, 0x98}, false, 0, 0},        // cut off
        {{0xC2, 0x41}, false, 0, 0},              // not a continuation
        {{0xE2, 0x28, 0xA1}, false, 0, 0},
        {{0xF0, 0x9F, 0x98, 0xC0}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << int(c.bytes[0]) << " len " << c.bytes.size());
        u32 cp = 0, w = 0;
        u64 w64 = 0;
        EXPECT_EQ(utf8_decode_at(c.bytes.data(), i32(c.bytes.size()), 0, &cp, &w), c.ok);
        if (c.ok) {
            EXPECT_EQ(cp, c.cp);
            EXPECT_EQ(w, c.width);
        }
        cp = 0;
        EXPECT_EQ(utf8_decode(c.bytes.data(), i32(c.bytes.size()), &cp, &w64), c.ok);
        if (c.ok) {
            EXPECT_EQ(cp, c.cp);
            EXPECT_EQ(w64, u64(c.width));
        }
    }
}

TEST(Utf8Test, DecodersAgreeWithReferenceOnAllShortSequences) {
    u8 b[4] = {};
    // Every one-, two- and three-byte sequence, each also cut shorter.
    for (u32 x = 0; x < (1u << 24); ++x) {
        b[0] = u8(x >> 16);
        b[1] = u8(x >> 8);
        b[2] = u8(x);
        b[3] = 0x80;
        for (int n = 1; n <= 3; ++n) {
            if (n < 3 && (x & 0xFF) != 0) continue;  // shorter cuts need only one pass
            if (n < 2 && (x & 0xFFFF) != 0) continue;
            check_both(b, n);
            if (HasFatalFailure()) return;
        }
    }
    // Four bytes: every lead with the continuation edges and neighbours in the rest.
    const u8 tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF4, 0xFF};
    for (int lead = 0; lead < 256; ++lead)
        for (u8 t1 : tails)
            for (u8 t2 : tails)
                for (u8 t3 : tails)
                    for (int n = 1; n <= 4; ++n) {
                        b[0] = u8(lead);
                        b[1] = t1;
                        b[2] = t2;
                        b[3] = t3;
                        check_both(b, n);
                        if (HasFatalFailure()) return;
                    }
}

TEST(Utf8Test, DecodeAtIndexAndLength) {
    const u8 text[] = {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80};
    const i32 len = i32(sizeof text);
    struct Case {
        u32 index;
        i32 length;
        bool ok;
        u32 cp;
        u32 width;
    } cases[] = {
        {0, len, true, 'a', 1},
        {1, len, true, 0xE9, 2},
        {2, len, false, 0, 0},  // inside a sequence
        {3, len, true, 0x20AC, 3},
        {6, len, true, 0x1F600, 4},
        {6, 9, false, 0, 0},  // the length cuts the sequence although the bytes follow
        {3, 5, false, 0, 0},
        {1, 2, false, 0, 0},
        {10, len, false, 0, 0},  // at the end
        {0, 0, false, 0, 0},
        {0, -1, false, 0, 0},
        {0x80000000u, len, false, 0, 0},  // a negative index
        {0xFFFFFFFFu, len, false, 0, 0},
    };
    for (const Case& c : cases) {
        u32 cp = 0x1234, w = 77;
        EXPECT_EQ(utf8_decode_at(text, c.length, c.index, &cp, &w), c.ok)
            << "index " << c.index << " length " << c.length;
        if (c.ok) {
            EXPECT_EQ(cp, c.cp);
            EXPECT_EQ(w, c.width);
        } else {
            EXPECT_EQ(cp, 0x1234u);
            EXPECT_EQ(w, 77u);
        }
    }
    u32 cp = 0, w = 0;
    u64 w64 = 0;
    EXPECT_FALSE(utf8_decode_at(nullptr, 4, 0, &cp, &w));
    EXPECT_FALSE(utf8_decode(nullptr, 4, &cp, &w64));
    EXPECT_FALSE(utf8_decode(text, 0, &cp, &w64));
    EXPECT_FALSE(utf8_decode(text, -3, &cp, &w64));
    EXPECT_TRUE(utf8_decode(text + 6, 4, &cp, &w64));
    EXPECT_EQ(cp, 0x1F600u);
}

}  // namespace
}  // namespace tarvik
