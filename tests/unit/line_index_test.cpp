// The line feed index: for texts of every kind of line length (none, all line feeds, short
// lines, lines longer than the three words the lookup reads at once) and every length around
// the 64-byte groups, the lookup gives what a plain search gives from every position, with
// the 32-byte and the 16-byte passes alike; bytes past the text never count.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lib/system/line_index.h"

namespace tarvik {
namespace {

u32 plain_search(const std::vector<u8>& text, u32 len, u32 from) {
    for (u32 i = from; i < len; i++)
        if (text[i] == '\n') return i;
    return len;
}

TEST(LineIndex, LookupsGiveWhatAPlainSearchGives) {
    struct Shape {
        const char* name;
        u32 line_feed_one_in;  // 0: none
    } shapes[] = {{"no line feeds", 0}, {"only line feeds", 1}, {"short lines", 40},
                  {"lines of about a hundred bytes", 100}, {"lines longer than three words", 400}};
    const u32 lengths[] = {0, 1, 2, 63, 64, 65, 127, 128, 129, 191, 192, 193, 255, 256, 1000, 4096, 65536};
    std::mt19937 rng(7);
    for (const Shape& shape : shapes) {
        for (const u32 len : lengths) {
            // Line feeds past the text (up to the next group's end) must not count.
            std::vector<u8> text(len + 64, '\n');
            for (u32 i = 0; i < len; i++) {
                const bool feed = shape.line_feed_one_in != 0 && rng() % shape.line_feed_one_in == 0;
                text[i] = feed ? '\n' : u8('a' + rng() % 26);
            }
            const u32 capacity = line_feed_words(len);
            for (const bool wide : {true, false}) {
                std::vector<u64> words(capacity, ~u64(0));
                if (wide) {
                    index_line_feeds(text.data(), len, words.data(), capacity);
                } else {
                    index_line_feeds_16(text.data(), len, words.data(), capacity);
                }
                for (u32 w = (len + 63) / 64; w < capacity; w++) EXPECT_EQ(words[w], 0u) << shape.name << " " << len;
                const u32 step = len > 5000 ? 37 : 1;
                for (u32 from = 0; from < len; from += step) {
                    ASSERT_EQ(next_line_feed(words.data(), len, from), plain_search(text, len, from))
                        << shape.name << ", length " << len << ", from " << from << (wide ? "" : ", 16-byte pass");
                }
            }
        }
    }
}

}  // namespace
}  // namespace tarvik
