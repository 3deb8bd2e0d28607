// The byte engines of the Buffer module: integers in both byte orders (expected bytes from
// Python's struct), LEB128 varints (expected bytes from a reference encoder), range checks
// that must not wrap, byte search and comparison, pattern fills, and the steps by which a
// block's storage grows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/core/buffer_codec.h"

namespace tarvik::buffer {
namespace {

std::vector<uint8_t> hex(const char* h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) out.push_back(uint8_t(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return out;
}

struct IntCase {
    unsigned width;
    bool big;
    uint64_t value;
    const char* bytes;   // struct.pack of the value
    int64_t as_signed;   // what a signed read of those bytes gives
};

TEST(BufferCodec, IntegersAgainstStruct) {
    const IntCase cases[] = {
        {1, false, 0x80, "80", -128},
        {2, false, 0x1234, "3412", 0x1234},           // '<H'
        {2, true, 0x1234, "1234", 0x1234},            // '>H'
        {2, false, 0x8000, "0080", -32768},           // '<h'
        {4, true, 0xDEADBEEF, "deadbeef", int64_t(int32_t(0xDEADBEEF))},  // '>I'
        {4, true, 0xFFFFFFFE, "fffffffe", -2},        // '>i'
        {4, false, 0x3DCCCCCD, "cdcccc3d", 0x3DCCCCCD},  // '<f' of 0.1
        {8, false, uint64_t(-2), "feffffffffffffff", -2},  // '<q'
        {8, true, 0xC004000000000000ull, "c004000000000000", int64_t(0xC004000000000000ull)},  // '>d' of -2.5
        {4, false, 0x1122334455667788ull, "88776655", 0x55667788},  // only the low bytes
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::vector<uint8_t> want = hex(c.bytes);
        uint8_t got[8] = {};
        store_uint(got, c.width, c.value, c.big);
        EXPECT_EQ(std::vector<uint8_t>(got, got + c.width), want);
        const uint64_t mask = c.width == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * c.width)) - 1;
        EXPECT_EQ(load_uint(want.data(), c.width, c.big), c.value & mask);
        EXPECT_EQ(load_int(want.data(), c.width, c.big), c.as_signed);
    }
}

TEST(BufferCodec, FloatBitsRoundTrip) {
    // float32 rounding as struct '<f' does it: 0.1 becomes 0x3dcccccd.
    const float f = float(0.1);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    EXPECT_EQ(bits, 0x3DCCCCCDu);
    uint8_t b[4];
    store_uint(b, 4, bits, false);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), hex("cdcccc3d"));
}

struct VarintCase {
    uint64_t value;
    const char* bytes;
};

TEST(BufferCodec, VarintsAgainstReference) {
    const VarintCase cases[] = {
        {0, "00"},
        {1, "01"},
        {127, "7f"},
        {128, "8001"},
        {300, "ac02"},
        {16384, "808001"},
        {624485, "e58e26"},
        {0x7FFFFFFFFFFFFFFFull, "ffffffffffffffff7f"},
        {uint64_t(-1), "ffffffffffffffffff01"},
        {0x8000000000000000ull, "80808080808080808001"},
    };
    for (const VarintCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::vector<uint8_t> want = hex(c.bytes);
        uint8_t out[10];
        const unsigned n = varint_encode(c.value, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), want);
        uint64_t v = 1;
        EXPECT_EQ(varint_decode(want.data(), want.size(), &v), want.size());
        EXPECT_EQ(v, c.value);
    }
}

TEST(BufferCodec, VarintDecodeFailures) {
    uint64_t v;
    const std::vector<uint8_t> unterminated = hex("8080");
    EXPECT_EQ(varint_decode(unterminated.data(), unterminated.size(), &v), 0u);
    const std::vector<uint8_t> eleven = hex("ffffffffffffffffffff01");  // ends after 10 bytes
    EXPECT_EQ(varint_decode(eleven.data(), eleven.size(), &v), 0u);
    EXPECT_EQ(varint_decode(eleven.data(), 0, &v), 0u);
    // Bits beyond 64 are dropped, not undefined: the tenth byte contributes bit 63 only.
    const std::vector<uint8_t> high = hex("ffffffffffffffffff7f");
    EXPECT_EQ(varint_decode(high.data(), high.size(), &v), 10u);
    EXPECT_EQ(v, ~uint64_t(0));
}

TEST(BufferCodec, RangesDoNotWrap) {
    struct C {
        int64_t offset, width, size;
        bool in;
    } cases[] = {
        {0, 2, 2, true},   {1, 2, 2, false},  {-1, 1, 4, false}, {0, 4, 3, false},
        {INT64_MAX, 2, 4, false}, {INT64_MIN, 2, 4, false}, {6, 2, 8, true}, {7, 2, 8, false},
    };
    for (const C& c : cases) EXPECT_EQ(in_range(c.offset, c.width, c.size), c.in) << c.offset << " " << c.size;
    EXPECT_TRUE(span_fits(4, 0, 4));
    EXPECT_FALSE(span_fits(5, 0, 4));
    EXPECT_FALSE(span_fits(1, INT64_MAX, 4));
    EXPECT_FALSE(span_fits(1, -1, 4));
}

TEST(BufferCodec, SearchAndCompare) {
    const std::string_view hay("abcabc", 6);
    EXPECT_EQ(find_bytes(hay, "bc", 0), 1);
    EXPECT_EQ(find_bytes(hay, "bc", 2), 4);
    EXPECT_EQ(find_bytes(hay, "bc", 5), -1);
    EXPECT_EQ(find_bytes(hay, "", 6), 6);
    EXPECT_EQ(find_bytes(hay, "", 7), -1);
    EXPECT_EQ(find_bytes(hay, "a", -5), 0);
    EXPECT_EQ(find_bytes(hay, "abcabcx", 0), -1);
    EXPECT_EQ(find_bytes(std::string_view("a\0b", 3), std::string_view("\0b", 2), 0), 1);

    EXPECT_EQ(compare_bytes(std::string_view("\x01\x02", 2), std::string_view("\x01\x02\x00", 3)), -1);
    EXPECT_EQ(compare_bytes("b", "ab"), 1);
    EXPECT_EQ(compare_bytes(std::string_view("\xff", 1), std::string_view("\x01", 1)), 1);  // unsigned
    EXPECT_EQ(compare_bytes("", ""), 0);
}

TEST(BufferCodec, Fills) {
    uint8_t data[10];
    std::memset(data, 0xEE, sizeof data);
    const uint8_t p4[4] = {1, 2, 3, 4};
    EXPECT_EQ(fill_slots(data, 10, p4, 4), 2u);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 10), (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 0xEE, 0xEE}));
    EXPECT_EQ(fill_slots(data, 3, p4, 4), 0u);

    const uint8_t p2[2] = {1, 2};
    fill_repeat(data, 5, p2, 2);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 5), (std::vector<uint8_t>{1, 2, 1, 2, 1}));
    uint8_t big[1000];
    const uint8_t p3[3] = {7, 8, 9};
    fill_repeat(big, sizeof big, p3, 3);
    for (size_t i = 0; i < sizeof big; i++) ASSERT_EQ(big[i], p3[i % 3]) << i;

    uint8_t els[6] = {1, 2, 3, 4, 5, 6};
    reverse_elements(els, 3, 2);
    EXPECT_EQ(std::vector<uint8_t>(els, els + 6), (std::vector<uint8_t>{5, 6, 3, 4, 1, 2}));
    reverse_elements(els, 6, 1);
    EXPECT_EQ(std::vector<uint8_t>(els, els + 6), (std::vector<uint8_t>{2, 1, 4, 3, 6, 5}));
}

// The storage of a block grown by appends: geometric steps (so that n appends move it O(log n)
// times), whole pages once past one, never less than asked, never past the limit.
TEST(BufferCodec, GrownStorage) {
    constexpr int64_t PAGE = 4096, LIMIT = 0x7FFFFFFF;
    struct Case {
        int64_t have, needed, limit, want;
    };
    const Case cases[] = {
        {1, 2, LIMIT, 16},                 // tiny blocks start at 16 bytes
        {16, 17, LIMIT, 32},               // doubling under a page
        {1000, 1001, LIMIT, 2000},
        {1000, 5000, LIMIT, 8192},         // the need is more than a step: the need, in pages
        {3000, 3001, LIMIT, 8192},         // 6000 rounded up to pages
        {PAGE, PAGE + 1, LIMIT, 2 * PAGE},  // 1.5 pages rounded up
        {1 << 20, (1 << 20) + 1, LIMIT, 3 << 19},
        {400000000, 400000001, LIMIT, 600002560},  // half as much again, in pages
        {1500000000, 1500000001, LIMIT, LIMIT},    // stops at the limit
        {LIMIT - 1, LIMIT, LIMIT, LIMIT},
        {100, 150, 120, 150},              // never less than the need
    };
    for (const Case& c : cases) {
        EXPECT_EQ(grown_storage(c.have, c.needed, PAGE, c.limit), c.want) << c.have << " -> " << c.needed;
    }
    // Appending a KiB at a time up to 400 MB takes a few dozen steps.
    int64_t have = 1, steps = 0;
    for (int64_t size = 1024; size <= 400000000; size += 1024) {
        if (size <= have) continue;
        have = grown_storage(have, size, PAGE, LIMIT);
        ASSERT_GE(have, size);
        steps++;
    }
    EXPECT_LT(steps, 60);
}

}  // namespace
}  // namespace tarvik::buffer
