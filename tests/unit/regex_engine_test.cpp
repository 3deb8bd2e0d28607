// The regular-expression engine: syntax and its quirks, captures and priorities, classes,
// limits, the compile cache, the first-byte filter and pathological patterns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/core/regex_engine.h"
#include "tests/unit/test_helpers.h"

namespace tarvik {
namespace {

// Compiles and matches; the result as text: "error" when the pattern does not compile,
// "none" without a match, else the spans of every group ("s-e", "-" when unset).
std::string spans(const std::string& pattern, const std::string& subject) {
    const i32 groups = regex_compile(pattern.c_str());
    if (groups < 0) return "error";
    i32 caps[REGEX_MAX_SLOTS];
    if (regex_match(subject.c_str(), caps) != 1) return "none";
    std::string out;
    for (i32 gi = 0; gi < groups; gi++) {
        if (gi > 0) out += ' ';
        if (caps[2 * gi] < 0 || caps[2 * gi + 1] < 0)
            out += '-';
        else
            out += std::to_string(caps[2 * gi]) + "-" + std::to_string(caps[2 * gi + 1]);
    }
    return out;
}

struct Case {
    const char* pattern;
    std::string subject;
    const char* expect;
};

void check_table(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(spans(c.pattern, c.subject), c.expect) << "pattern '" << c.pattern << "' subject '" << c.subject << "'";
}

TEST(RegexEngineTest, SyntaxAndItsQuirks) {
    check_table({
        {"(?i)abc", "xABCx", "1-4"},
        {"a(?i)b", "a?ib", "0-4 1-3"},      // '(?i' later in a pattern is a group starting with '?'
        {"a(?i)b", "aB", "none"},
        {"(?x)", "?x", "0-2 0-2"},
        {"a*?", "aaa", "0-3"},              // no lazy quantifiers: '?' makes a* optional
        {"a+?", "aaa", "0-3"},
        {"a**", "aa", "0-2"},
        {"a{2,3}", "aaaa", "0-3"},
        {"a{2}", "aaaa", "0-2"},
        {"a{2,}", "aaaa", "0-4"},
        {"a{0}b", "ab", "1-2"},
        {"a{,2}", "a{,2}", "0-5"},          // '{' not followed by a digit is a literal
        {"a{,2}", "aa", "none"},
        {"a{", "a{", "0-2"},
        {"{1}", "{1}", "0-3"},              // where an atom is expected '{' is a literal
        {"*a", "x*a", "1-3"},
        {"+?", "+", "0-1"},
        {"]", "]", "0-1"},
        {"a{2,1}", "", "error"},
        {"a{1001}", "", "error"},
        {"a{1000}", std::string(1000, 'a'), "0-1000"},
        {"a{1", "", "error"},
        {"a{1,x}", "", "error"},
        {"a{1x}", "", "error"},
        {"x|^y", "yx", "0-1"},
        {"^y", "xy", "none"},
        {"a$", "a\n", "none"},               // '$' only at the very end
        {"a$", "ba", "1-2"},
        {"^$", "", "0-0"},
        {"$", "abc", "3-3"},
        {".", "\n\rx", "2-3"},               // '.' excludes LF and CR
        {".", "\x80", "0-1"},
        {"\\.", "a.", "1-2"},
        {"\\1", "a1", "1-2"},                // no back references
        {"\\n\\t\\r", "\n\t\r", "0-3"},
        {"\\d+", "ab123c", "2-5"},
        {"\\D+", "12ab3", "2-4"},
        {"\\w+", "--a_1--", "2-5"},
        {"\\W+", "ab-+cd", "2-4"},
        {"\\s+", "a \t\n\v\f\rb", "1-7"},
        {"\\S+", "  ab ", "2-4"},
        {"\\bfoo\\b", "a foo b", "2-5"},
        {"\\bfoo\\b", "afoo", "none"},
        {"\\Boo", "foo", "1-3"},
        {"\\B", "", "0-0"},
        {"\\b", "", "none"},
        {"a\\", "", "error"},
        {"(", "", "error"},
        {")", "", "error"},
        {"a)", "", "error"},
        {"(a", "", "error"},
        {"", "abc", "0-0"},
        {"|", "abc", "0-0"},
        {"a|", "b", "0-0"},
        {"(?:)", "x", "0-0"},
    });
}

TEST(RegexEngineTest, CapturesAndPriorities) {
    check_table({
        {"(a)|b", "b", "0-1 -"},
        {"(a|ab)(c|bcd)", "abcd", "0-4 0-1 1-4"},
        {"(a|b)*", "abb", "0-3 2-3"},             // a repeated group reports its last iteration
        {"(a)*", "b", "0-0 -"},
        {"(?:(a)|b)*", "ab", "0-2 0-1"},
        {"(?:a)(b)", "ab", "0-2 1-2"},
        {"((a)(b))", "ab", "0-2 0-2 0-1 1-2"},
        {"(a*)(a*)", "aaa", "0-3 0-3 3-3"},       // greedy: the first takes all
        {"(a*)+$", "aa", "0-2 0-2"},
        {"(a+|b+)+", "aabbba", "0-6 5-6"},
        {"x(a|b)?y", "xy", "0-2 -"},
        {"(a{2}){2}", "aaaaa", "0-4 2-4"},
        {"(a){2,3}", "aaaa", "0-3 2-3"},
        {"([ab]+)c", "xxabac", "2-6 2-5"},
        {"a|ab|abc", "abc", "0-1"},              // leftmost first, not longest
        {"ab|abc|a", "abc", "0-2"},
        {"(a|ab)c", "abc", "0-3 0-2"},
        {"b|ab", "ab", "0-2"},                   // the leftmost start wins over priority
        {"(\\w+)@(\\w+)\\.com", "mail bob@example.com now", "5-20 5-8 9-16"},
    });
}

TEST(RegexEngineTest, ClassesAndTheirQuirks) {
    check_table({
        {"[]a]", "a]", "none"},               // an empty class, then the text "a]"
        {"[]a]", "]a]", "none"},
        {"[^]", "\n", "0-1"},                 // every byte but NUL
        {"[^]", "", "none"},
        {"[a-]", "-", "0-1"},
        {"[a-]", "a", "0-1"},
        {"[a-]", "b", "none"},
        {"[-a]", "-", "0-1"},
        {"[a-c]+", "xabcd", "1-4"},
        {"[^a-c]+", "abxyc", "2-4"},
        {"[z-a]", "z", "0-1"},                // a reversed range matches its two ends
        {"[z-a]", "a", "0-1"},
        {"[z-a]", "m", "none"},
        {"[z-a]", "-", "none"},
        {"[a-c-e]", "d", "0-1"},              // the walk takes 'c-e' as a range too
        {"[\\d-z]", "5", "0-1"},
        {"[\\d-z]", "z", "0-1"},
        {"[\\d-z]", "-", "none"},
        {"[a\\-z]", "b", "none"},             // an escaped '-' is a literal
        {"[a\\-z]", "-", "0-1"},
        {"[\\]]", "]", "0-1"},
        {"[\\n]", "\n", "0-1"},
        {"[\\w.]+", "--a.b--", "2-5"},
        {"[\\S]", " x", "1-2"},
        {"[\\b]", "b", "0-1"},                // \b is the letter inside a class
        {"[[:alpha:]]+", "12ab3", "2-4"},
        {"[[:digit:]]+", "ab12", "2-4"},
        {"[[:alnum:]]", "_", "0-1"},          // alnum includes '_'
        {"[[:upper:]]", "aB", "1-2"},
        {"[[:lower:]]", "Ab", "1-2"},
        {"[[:space:]]", "a\tb", "1-2"},
        {"[[:blank:]]", "\n\t", "1-2"},
        {"[[:punct:]]", "a!", "1-2"},
        {"[[:print:]]", "\x01 ", "1-2"},
        {"[[:graph:]]", " a", "1-2"},
        {"[[:cntrl:]]", "a\x7f", "1-2"},
        {"[[:xdigit:]]+", "xyzF0a9g", "3-7"},
        {"[[:abcde:]]", "a", "none"},         // an unknown name matches nothing
        {"[[:abcde:]]", ":", "none"},
        {"[[:ab:]]", ":]", "0-2"},            // not a name item: '[', ':', 'a', 'b', ':', then ']'
        {"[[:alpha:]0-9]+", "-a1-", "1-3"},
        {"[]", "x", "none"},                  // the empty class matches nothing
        {"[^]]", "]]", "0-2"},                // '[^]' then the literal ']'
    });
}

TEST(RegexEngineTest, RangesCompareSignedBytes) {
    check_table({
        {"[\x80-\xff]+", "a\xc3\xa9z", "1-3"},
        {"[a-\xff]", "b", "none"},            // from ASCII up to a high byte holds nothing ...
        {"[a-\xff]", "a", "0-1"},             // ... but both ends match as literals
        {"[a-\xff]", "\xff", "0-1"},
        {"[\x01-\x7f]", "\x80\x7f", "1-2"},
    });
}

TEST(RegexEngineTest, CaseInsensitive) {
    check_table({
        {"(?i)abc", "ABC", "0-3"},
        {"(?i)ABC", "abc", "0-3"},
        {"(?i)a", "xA", "1-2"},
        {"(?i)[a-c]+", "xAbCd", "1-4"},
        {"(?i)[A-C]+", "xaBcd", "1-4"},
        {"(?i)[^a]", "Ab", "1-2"},
        {"(?i)[[:upper:]]", "a", "none"},   // named classes ignore (?i)
        {"(?i)[[:upper:]]", "A", "0-1"},
        {"(?i)\\w+", "Ab_9", "0-4"},
        {"(?i)\xc3\xa9", "\xc3\xa9", "0-2"},  // high bytes compare exactly
        {"(?i)", "x", "0-0"},
        {"(?I)a", "(?I)a", "none"},         // only the exact prefix turns it on
    });
}

TEST(RegexEngineTest, ClassMatchesDirectly) {
    ASSERT_EQ(regex_compile("x"), 1);
    EXPECT_TRUE(regex_class_matches('b', "a-c"));
    EXPECT_FALSE(regex_class_matches('B', "a-c"));
    EXPECT_TRUE(regex_class_matches('5', "\\d"));
    EXPECT_TRUE(regex_class_matches('\t', "\\t"));
    EXPECT_FALSE(regex_class_matches('a', ""));
    ASSERT_EQ(regex_compile("(?i)x"), 1);
    EXPECT_TRUE(regex_class_matches('B', "a-c"));
    EXPECT_FALSE(regex_class_matches('A', "[:lower:]"));
}

TEST(RegexEngineTest, PatternLengthAndGroupLimits) {
    const std::string p511(511, 'a');
    EXPECT_EQ(regex_compile(p511.c_str()), 1);
    const std::string p512(512, 'a');
    EXPECT_EQ(regex_compile(p512.c_str()), -1);
    // A longer pattern that shares the cached pattern's first 511 bytes does not hit the cache.
    EXPECT_EQ(regex_compile(p511.c_str()), 1);
    EXPECT_EQ(regex_compile((p511 + "a").c_str()), -1);

    std::string groups31, groups32;
    for (int i = 0; i < 31; i++) groups31 += "(a)";
    groups32 = groups31 + "(a)";
    EXPECT_EQ(regex_compile(groups31.c_str()), 32);
    EXPECT_EQ(regex_slot_count(), 64u);
    i32 caps[REGEX_MAX_SLOTS];
    ASSERT_EQ(regex_match(std::string(31, 'a').c_str(), caps), 1);
    EXPECT_EQ(caps[62], 30);
    EXPECT_EQ(caps[63], 31);
    EXPECT_EQ(regex_compile(groups32.c_str()), -1);
    EXPECT_EQ(regex_compile("(?:a)(?:b)(c)"), 2);
    EXPECT_EQ(regex_slot_count(), 4u);
}

TEST(RegexEngineTest, InstructionLimit) {
    // save 0, 4000 literals, save 1, match.
    EXPECT_EQ(regex_compile("(?:a{1000}){4}"), 1);
    EXPECT_EQ(regex_instruction_count(), 4003u);
    EXPECT_EQ(regex_compile("(?:a{1000}){5}"), -1);
    EXPECT_EQ(regex_compile("((a{1000}){1000}){1000}"), -1);
    EXPECT_EQ(regex_compile("(?:(?:(?:a{1000}){1000}){1000}){1000}"), -1);
    EXPECT_EQ(regex_compile("a{1000}b{1000}c{1000}d{1000}e{100}"), -1);
    // Empty bodies repeated a billion times emit nothing.
    EXPECT_EQ(spans("(?:(?:(?:){1000}){1000}){1000}x", "ax"), "1-2");
    EXPECT_EQ(spans("(?:(?:(){1000}){1000}){1000}x", "ax"), "error");
}

TEST(RegexEngineTest, FailedCompileLeavesNoProgram) {
    ASSERT_EQ(regex_compile("a"), 1);
    ASSERT_EQ(regex_compile("(a"), -1);
    i32 caps[REGEX_MAX_SLOTS];
    EXPECT_EQ(regex_match("a", caps), 0);
    EXPECT_EQ(caps[0], -1);
    // and the failed pattern is tried again, not cached
    const u64 parses = regex_parse_count();
    EXPECT_EQ(regex_compile("(a"), -1);
    EXPECT_EQ(regex_parse_count(), parses + 1);
}

TEST(RegexEngineTest, SamePatternIsParsedOnce) {
    ASSERT_EQ(regex_compile("(b)c"), 2);
    const u64 parses = regex_parse_count();
    EXPECT_EQ(regex_compile("(b)c"), 2);
    EXPECT_EQ(regex_parse_count(), parses);
    EXPECT_EQ(spans("(b)c", "abc"), "1-3 1-2");
    EXPECT_EQ(regex_parse_count(), parses);
    // Another pattern in between replaces the current program, not the cached one: coming
    // back parses nothing, and the new pattern is parsed once however often the two take turns.
    EXPECT_EQ(spans("unseen(x)", "abc"), "none");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(spans("(b)c", "abc"), "1-3 1-2");
        EXPECT_EQ(spans("unseen(x)", "unseenx"), "0-7 6-7");
    }
    EXPECT_EQ(regex_parse_count(), parses + 1);
}

TEST(RegexEngineTest, AnchoredProgram) {
    ASSERT_EQ(regex_compile("^ab"), 1);
    EXPECT_TRUE(regex_is_anchored());
    ASSERT_EQ(regex_compile("(^ab)"), 2);
    EXPECT_FALSE(regex_is_anchored());
    ASSERT_EQ(regex_compile("^a|b"), 1);
    EXPECT_FALSE(regex_is_anchored());
    EXPECT_EQ(spans("^a|b", "cb"), "1-2");
}

TEST(RegexEngineTest, FirstByteFilter) {
    struct FilterCase {
        const char* pattern;
        u32 mode;
    };
    const FilterCase cases[] = {
        {"abc", REGEX_FILTER_BYTE},
        {"(?:x|y)z", REGEX_FILTER_SET},
        {"(?i)a", REGEX_FILTER_SET},
        {"[ab]c", REGEX_FILTER_SET},
        {"\\d+", REGEX_FILTER_SET},
        {"\\bfoo", REGEX_FILTER_BYTE},
        {"x|^y", REGEX_FILTER_BYTE},
        {"a|$", REGEX_FILTER_BYTE},
        {"\\W", REGEX_FILTER_NONE},  // more than 128 bytes
        {".a", REGEX_FILTER_NONE},
        {"a*", REGEX_FILTER_NONE},   // can match empty
        {"^a", REGEX_FILTER_NONE},   // anchored: no filter needed
        {"[]", REGEX_FILTER_NONE},
    };
    for (const FilterCase& c : cases) {
        if (regex_compile(c.pattern) < 0) continue;
        EXPECT_EQ(regex_filter_mode(), c.mode) << c.pattern;
    }
    // The filter must not skip what the program can match.
    check_table({
        {"x|^y", "yx", "0-1"},
        {"a|$", "bbb", "3-3"},
        {"\\bfoo", "xfoo foo", "5-8"},
        {"(?i)b", "aaB", "2-3"},
        {"(?:x|y)z", "xxyyz", "3-5"},
        {"abc", std::string(100000, 'a') + "abc", "100000-100003"},
        // A thread that dies after a skip must not keep the start at the new position out.
        {"9?$", "X_\n9X", "5-5"},
        {"\\d?$", "7.--- -", "7-7"},
        {"a?b?$", "xabx", "4-4"},
        // Starts are skipped to where the whole literal run that begins the program stands.
        {"qu[a-z]+", "q qa q\nquiz", "7-11"},
        {"aab", "aaab", "1-4"},
        {"abc", "ababc", "2-5"},
        {"abc", "xab", "none"},                 // the subject ends inside the run
        {"(?:ab)+c", "aababc", "1-6"},           // a loop back into the run
        {"ab*c", "abbbc", "0-5"},
        {"ab", std::string("a\0ab", 4), "none"},  // read to the first NUL
    });
}

TEST(RegexEngineTest, ManyClassesOutgrowTheBitmapCache) {
    // 70 distinct single-byte classes: the first 64 get bitmaps, the rest match from text.
    std::string pattern, subject;
    const std::string bytes = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+,";
    ASSERT_GE(bytes.size(), 70u);
    for (size_t i = 0; i < 70; i++) {
        pattern += std::string("[") + bytes[i] + "]";
        subject += bytes[i];
    }
    ASSERT_EQ(regex_compile(pattern.c_str()), 1);
    u32 with = 0, without = 0;
    for (u32 i = 0; i < regex_instruction_count(); i++) {
        const RegexNode& n = regex_instructions()[i];
        if (n.kind != REGEX_OP_CLASS) continue;
        (n.bitmap ? with : without)++;
    }
    EXPECT_EQ(with, 64u);
    EXPECT_EQ(without, 6u);
    EXPECT_EQ(spans(pattern, "-" + subject), "1-71");
    subject.back() = 'x';
    EXPECT_EQ(spans(pattern, subject), "none");
    // The same class repeated shares one bitmap.
    ASSERT_EQ(regex_compile("[ab]{100}"), 1);
    u32 classes = 0;
    for (u32 i = 0; i < regex_instruction_count(); i++) {
        if (regex_instructions()[i].kind != REGEX_OP_CLASS) continue;
        classes++;
        EXPECT_NE(regex_instructions()[i].bitmap, nullptr);
    }
    EXPECT_EQ(classes, 100u);
}

TEST(RegexEngineTest, DeepNestingAndStackedQuantifiers) {
    // 127 nested non-capturing groups fill 509 bytes.
    std::string nested;
    for (int i = 0; i < 127; i++) nested += "(?:";
    nested += "a";
    for (int i = 0; i < 127; i++) nested += ")";
    ASSERT_LT(nested.size(), 512u);
    EXPECT_EQ(spans(nested, "xa"), "1-2");
    // Nested alternatives and quantifiers.
    const size_t depth = 72;  // 7 bytes a level
    std::string alts;
    for (size_t i = 0; i < depth; i++) alts += "(?:b|";
    alts += "a";
    for (size_t i = 0; i < depth; i++) alts += ")*";
    ASSERT_LT(alts.size(), 512u);
    EXPECT_EQ(spans(alts, "abba"), "0-4");
    // Unclosed nesting fails cleanly at every depth up to the length limit.
    for (const char* open : {"(", "(?:", "[", "(?:a|"}) {
        std::string p;
        while (p.size() + strlen(open) < 512) p += open;
        EXPECT_EQ(regex_compile(p.c_str()), -1) << open;
    }
    // 510 stacked quantifiers.
    const std::string stacked = "a" + std::string(510, '*');
    EXPECT_EQ(spans(stacked, "aaa"), "0-3");
    std::string mixed = "a";
    while (mixed.size() < 505) mixed += "*+?{2}";
    mixed.resize(505);
    EXPECT_EQ(regex_compile(mixed.c_str()), -1);  // each {2} doubles the program: too large
}

TEST(RegexEngineTest, PathologicalPatternsFinishFast) {
    const double start = test::thread_cpu_ms();
    check_table({
        {"(a*)*b", std::string(30, 'a'), "none"},
        {"(a*)*b", std::string(100000, 'a'), "none"},
        {"(a|aa)*c", std::string(20000, 'a'), "none"},
        {"(x+x+)+y", std::string(20000, 'x'), "none"},
        {"(?:a?){30}a{30}", std::string(30, 'a'), "0-30"},
        {"(?:a?){1000}a{1000}", std::string(1000, 'a'), "0-1000"},
        {"(a|a)*b", std::string(1000, 'a') + "b", "0-1001 999-1000"},
        {"(.*)*x", std::string(50000, 'y'), "none"},
        {"(?:(?:a*)*)*$", std::string(10000, 'a') + "b", "10001-10001"},
    });
    const double seconds = (test::thread_cpu_ms() - start) / 1000.0;
    // Linear in the subject: well under a second of CPU time when optimised; a backtracking
    // matcher would need years.
    EXPECT_LT(seconds, 30.0);
}

TEST(RegexEngineTest, MatchReadsToTheFirstNul) {
    const std::string subject("ab\0cd", 5);
    EXPECT_EQ(spans("c", subject), "none");
    EXPECT_EQ(spans("b$", subject), "1-2");
    EXPECT_EQ(spans(std::string("a\0c", 3), "ac"), "0-1");  // the pattern ends at its NUL too
}

}  // namespace
}  // namespace tarvik
