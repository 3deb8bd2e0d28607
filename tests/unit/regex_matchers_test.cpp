// The engine's two matchers against the engine as it stood before them
// (tests/fuzz/regex_oracle.h), through the fuzz target's checks: random patterns over the
// whole syntax on subjects within one memo window of the backtracker and on longer ones
// (windows moved on, starts left to the Pike-style machine), every number of tracked slots,
// the iteration of the natives. Then what the rebuilt engine promises beyond the old one:
// memo bits never outlive a search, the cache of compiled programs and selection by
// identity, and time in proportion to the subject's length for each matcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/core/regex_engine.h"
#include "tests/fuzz/regex_checks.h"
#include "tests/unit/test_helpers.h"

namespace tarvik {
namespace {

// A random pattern over the syntax: literals, '.', classes, escapes, anchors, boundaries,
// capturing and non-capturing groups, alternation and every quantifier, nested to depth.
std::string random_pattern(test::XorShift& rng, u32 depth) {
    static const char* const atoms[] = {
        "a", "b", "c", "ab", ".", "[ab]", "[^a]", "[a-c]", "[]", "[^]", "\\d", "\\w", "\\s", "\\W",
        "^", "$", "\\b", "\\B", " ", "1", "[[:alpha:]]", "\\n", "[z-a]", "-",
    };
    static const char* const quantifiers[] = {"", "", "", "*", "+", "?", "{0,2}", "{2}", "{1,}", "*?", "+*"};
    std::string out;
    const u32 pieces = 1 + rng(4);
    for (u32 i = 0; i < pieces; i++) {
        std::string piece;
        const u32 kind = depth > 0 ? rng(10) : 0;
        if (kind >= 7) {
            const std::string inner = random_pattern(rng, depth - 1);
            const std::string alt = rng(3) == 0 ? "|" + random_pattern(rng, depth - 1) : "";
            piece = (rng(3) == 0 ? "(?:" : "(") + inner + alt + ")";
        } else {
            piece = atoms[rng(sizeof atoms / sizeof *atoms)];
        }
        out += piece + quantifiers[rng(sizeof quantifiers / sizeof *quantifiers)];
        if (rng(8) == 0) out += "|";
    }
    return out;
}

std::string random_subject(test::XorShift& rng, u32 length) {
    static const char bytes[] = "aaabbc 1_\nA";
    std::string s;
    for (u32 i = 0; i < length; i++) s += bytes[rng(sizeof bytes - 1)];
    return s;
}

const char* check(const std::string& pattern, const std::string& subject) {
    return fuzz::regex_check_texts(pattern.data(), pattern.size(), subject.data(), subject.size());
}

TEST(RegexMatchersTest, RandomPatternsAgreeWithTheOracle) {
    test::XorShift rng{0x88};
    u32 compiled = 0, backtracked = 0;
    for (u32 i = 0; i < 3000; i++) {
        std::string pattern = random_pattern(rng, 3);
        if (rng(10) == 0) pattern = "(?i)" + pattern;
        if (regex_compile(pattern.c_str()) >= 0) compiled++;
        for (u32 k = 0; k < 4; k++) {
            const std::string subject = random_subject(rng, rng(24));
            if (regex_compile(pattern.c_str()) >= 0 && regex_backtracker_fits(u32(subject.size()))) backtracked++;
            const char* why = check(pattern, subject);
            ASSERT_EQ(why, nullptr) << why << ": pattern '" << pattern << "' subject '" << subject << "'";
        }
    }
    // The generator makes mostly valid patterns, and short subjects fit one memo window.
    EXPECT_GT(compiled, 2000u);
    EXPECT_GT(backtracked, 8000u);
}

TEST(RegexMatchersTest, LongSubjectsAgreeWithTheOracle) {
    // Longer than one memo window: the backtracker moves its window on and leaves a start
    // whose paths outgrow a window to the Pike-style machine; the checks compare that, the
    // machine alone and the oracle.
    test::XorShift rng{0x1088};
    u32 long_ones = 0;
    for (u32 i = 0; i < 60; i++) {
        const std::string pattern = random_pattern(rng, 2);
        const std::string subject = random_subject(rng, 5000 + rng(40000));
        if (regex_compile(pattern.c_str()) >= 0 && !regex_backtracker_fits(u32(subject.size()))) long_ones++;
        const char* why = check(pattern, subject);
        ASSERT_EQ(why, nullptr) << why << ": pattern '" << pattern << "' subject of " << subject.size() << " bytes";
    }
    EXPECT_GT(long_ones, 30u);
}

TEST(RegexMatchersTest, HandPickedCasesAgreeWithTheOracle) {
    // Priorities, loops that match empty, filters and anchors at the first start, boundaries
    // at both ends, NUL-free ends, each on both matchers and every slot count.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x|^y", "yx"},
        {"(|a)*", "aa"},
        {"(a?)*", "aa"},
        {"(a*)+$", "aa"},
        {"(a|)+b", "aab"},
        {"(a|ab)(c|bcd)(d*)", "abcd"},
        {"(a*)*b", std::string(200, 'a')},
        {"(?:(?:a*)*)*$", std::string(300, 'a') + "b"},
        {"9?$", "X_\n9X"},
        {"\\bfoo\\b|\\Bo", "afoo foo"},
        {"qu[a-z]+", "q qa q\nquiz"},
        {"(?i)Qu[A-Z]+", "QUIZ quiz"},
        {"^(\\S+) \\S+ (\\S+) \\[([^\\]]+)\\] \"(\\w+) ([^ \"]+) ([^\"]+)\" (\\d{3}) (\\d+|-)",
         "1.2.3.4 - bob [01/Jan/2024:00:00:00 +0000] \"GET /a?b=c HTTP/1.1\" 200 512"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(p)(q)(r)(s)(t)(u)(v)(w)(x)(y)(z)(1)(2)(3)(4)(5)",
         "--abcdefghijklmnopqrstuvwxyz12345--"},
        {"a{1000}", std::string(1001, 'a')},
        {".*", "\n\r"},
        {"$", ""},
        {"", ""},
    };
    for (const auto& [pattern, subject] : cases) {
        const char* why = check(pattern, subject);
        EXPECT_EQ(why, nullptr) << why << ": pattern '" << pattern << "'";
    }
}

TEST(RegexMatchersTest, TrackedSlotsFollowTheRequest) {
    ASSERT_EQ(regex_compile("(a)(b)"), 3);
    i32 caps[REGEX_MAX_SLOTS];
    for (u32 matcher : {REGEX_MATCHER_AUTO, REGEX_MATCHER_PIKE}) {
        regex_set_matcher(matcher);
        for (i32& c : caps) c = 7;
        ASSERT_EQ(regex_search("xab", 3, caps, 1), 1);
        EXPECT_EQ(caps[0], 1);
        EXPECT_EQ(caps[1], 7) << "a slot not asked for is left alone";
        ASSERT_EQ(regex_search("xab", 3, caps, 2), 1);
        EXPECT_EQ(caps[1], 3);
        EXPECT_EQ(caps[2], 7);
        ASSERT_EQ(regex_search("xab", 3, caps, 6), 1);
        EXPECT_EQ(std::vector<i32>(caps, caps + 6), (std::vector<i32>{1, 3, 1, 2, 2, 3}));
        ASSERT_EQ(regex_search("xa", 2, caps, 6), 0);
        EXPECT_EQ(std::vector<i32>(caps, caps + 6), std::vector<i32>(6, -1));
        // The subject ends at its first NUL even when the length given is longer.
        ASSERT_EQ(regex_search(std::string("xa\0b", 4).c_str(), 4, caps, 2), 0);
    }
    regex_set_matcher(REGEX_MATCHER_AUTO);
}

TEST(RegexMatchersTest, ASearchLeavesNoMemoBehind) {
    // A run that outgrows the window leaves the search to the Pike-style machine; the memo
    // bits it set on its way (past the first 64 positions) must not cut short the next
    // search, which finds the same run within its window.
    const std::string first = std::string(300, 'x'), second = std::string(100, 'x') + "y";
    for (const char* pattern : {"x*y", "x+y", "(?:x|z)*y"}) {
        ASSERT_GE(regex_compile(pattern), 0);
        i32 caps[REGEX_MAX_SLOTS];
        regex_set_matcher(REGEX_MATCHER_AUTO, 200);
        EXPECT_EQ(regex_search(first.c_str(), u32(first.size()), caps, 2), 0) << pattern;
        EXPECT_EQ(regex_search(second.c_str(), u32(second.size()), caps, 2), 1) << pattern;
        EXPECT_EQ(caps[1], 101) << pattern;
        regex_set_matcher(REGEX_MATCHER_AUTO);
    }
}

// The matchers' work for one search of the current program with the given memo window:
// the answer and the first 4 capture slots from it, and the work counted.
u64 search_work(u32 window, const std::string& subject, i32* caps, i32* rc) {
    regex_set_matcher(REGEX_MATCHER_AUTO, window);
    regex_count_work(true);
    const u64 before = regex_work_count();
    *rc = regex_search(subject.c_str(), u32(subject.size()), caps, 4);
    const u64 work = regex_work_count() - before;
    regex_count_work(false);
    regex_set_matcher(REGEX_MATCHER_AUTO);
    return work;
}

TEST(RegexMatchersTest, RepeatsAroundTheWindowWidthStayLinear) {
    // A counted repeat whose paths from one start span nearly a whole memo window, exactly
    // one, or a little more: the memo must carry over from each start to the next, so that
    // the search explores each (instruction, position) pair once however close the paths come
    // to the window's width, and a start whose paths outgrow the window goes on in the
    // Pike-style machine. The work is counted, not timed, and must stay within twice the
    // program's size per byte: a window begun afresh whenever the paths run past it explores
    // the repeat's pairs again at such a start, up to the square of the count per byte. Each
    // subject ends in a match, whose spans both matchers must agree on.
    struct Family {
        const char* head;
        const char* tail;  // the pattern after the count
        char fill;
        const char* ending;  // makes the subject match
    };
    const Family families[] = {
        {"a{0,", "}x", 'a', "x"},
        {".{0,", "}ERROR", 'a', "ERROR"},
        {"\\w{0,", "}@", 'a', "@"},
        {"(a){0,", "}x", 'a', "x"},
        {"(?:ab|a){0,", "}c", 'a', "c"},
        {"[ab]{2,", "}c", 'b', "c"},
    };
    auto check_band = [&](const Family& f, u32 window, u32 k, u32 n) {
        const std::string pattern = f.head + std::to_string(k) + f.tail;
        ASSERT_GE(regex_compile(pattern.c_str()), 0) << pattern;
        const u64 bound = 2 * u64(regex_instruction_count() + 1) * (n + 1 + std::string(f.ending).size());
        const std::string subject = std::string(n, f.fill) + f.ending;
        i32 caps[4], want[4];
        i32 rc = 0;
        const u64 work = search_work(window, subject, caps, &rc);
        EXPECT_LE(work, bound) << pattern << " window " << window << " over " << subject.size() << " bytes";
        regex_set_matcher(REGEX_MATCHER_PIKE);
        const i32 want_rc = regex_search(subject.c_str(), u32(subject.size()), want, 4);
        regex_set_matcher(REGEX_MATCHER_AUTO);
        ASSERT_EQ(rc, 1) << pattern;
        EXPECT_EQ(want_rc, 1) << pattern;
        EXPECT_EQ(std::vector<i32>(caps, caps + 4), std::vector<i32>(want, want + 4)) << pattern << " window " << window;
    };
    // The positions in the window the budget gives the program of count k: one more than
    // the longest subject that fits it (the program's size, and so its window, follows k).
    auto budget_window = [&](const Family& f, u32 k) {
        EXPECT_GE(regex_compile((f.head + std::to_string(k) + f.tail).c_str()), 0);
        u32 fits = 0, beyond = 1u << 20;
        while (fits + 1 < beyond) {
            const u32 mid = (fits + beyond) / 2;
            (regex_backtracker_fits(mid) ? fits : beyond) = mid;
        }
        return fits + 1;
    };
    for (const Family& f : families) {
        // A small window for tests.
        for (u32 k = 56; k <= 68; k++) check_band(f, 64, k, 600);
        // The budget's window: the least count whose paths reach within 4 positions of its
        // window's width, and the next 4 (the window narrows as the count grows).
        u32 low = 1, high = REGEX_MAX_REPEAT;
        while (low < high) {
            const u32 mid = (low + high) / 2;
            if (mid + 4 >= budget_window(f, mid))
                high = mid;
            else
                low = mid + 1;
        }
        ASSERT_LT(low, REGEX_MAX_REPEAT) << f.head;
        for (u32 k = low; k <= low + 4; k++) check_band(f, 0, k, 2 * budget_window(f, k));
    }
}

TEST(RegexMatchersTest, TheCacheKeepsTheProgramsUsedLast) {
    // Sixteen patterns in turn are parsed once each; a seventeenth pushes out the one used
    // longest ago, and only that one.
    std::vector<std::string> patterns;
    for (u32 i = 0; i <= REGEX_CACHED_PROGRAMS; i++) patterns.push_back("cache" + std::to_string(i) + "(x)");
    const u64 first = regex_parse_count();
    for (u32 round = 0; round < 3; round++)
        for (u32 i = 0; i < REGEX_CACHED_PROGRAMS; i++) ASSERT_EQ(regex_compile(patterns[i].c_str()), 2);
    EXPECT_EQ(regex_parse_count(), first + REGEX_CACHED_PROGRAMS);
    ASSERT_EQ(regex_compile(patterns[0].c_str()), 2);  // now the one used last
    ASSERT_EQ(regex_compile(patterns[REGEX_CACHED_PROGRAMS].c_str()), 2);
    EXPECT_EQ(regex_parse_count(), first + REGEX_CACHED_PROGRAMS + 1);
    ASSERT_EQ(regex_compile(patterns[0].c_str()), 2);
    EXPECT_EQ(regex_parse_count(), first + REGEX_CACHED_PROGRAMS + 1);
    ASSERT_EQ(regex_compile(patterns[1].c_str()), 2);  // the one pushed out
    EXPECT_EQ(regex_parse_count(), first + REGEX_CACHED_PROGRAMS + 2);

    // A cached program matches as it did when it was compiled, whatever came in between.
    i32 caps[REGEX_MAX_SLOTS];
    ASSERT_EQ(regex_compile("(?i)b(c)"), 2);
    ASSERT_EQ(regex_compile("[x-z]+"), 1);
    ASSERT_EQ(regex_compile("(?i)b(c)"), 2);
    ASSERT_EQ(regex_match("aBC", caps), 1);
    EXPECT_EQ(std::vector<i32>(caps, caps + 4), (std::vector<i32>{1, 3, 2, 3}));
    EXPECT_TRUE(regex_class_matches('Q', "q"));  // the case flag is the current program's
    ASSERT_EQ(regex_compile("[x-z]+"), 1);
    EXPECT_FALSE(regex_class_matches('Q', "q"));
    ASSERT_EQ(regex_match("axyzb", caps), 1);
    EXPECT_EQ(std::vector<i32>(caps, caps + 3), (std::vector<i32>{1, 4, -1}));

    // A pattern that fails leaves no program, and the cache keeps the others.
    const u64 parses = regex_parse_count();
    ASSERT_EQ(regex_compile("(x"), -1);
    EXPECT_EQ(regex_match("x", caps), 0);
    EXPECT_EQ(regex_program_id(), 0u);
    ASSERT_EQ(regex_compile("[x-z]+"), 1);
    EXPECT_EQ(regex_parse_count(), parses + 1);
}

TEST(RegexMatchersTest, TheCacheKeepsManyProgramsWithinItsMemory) {
    // Hundreds of small patterns in turn are each parsed once, and all stay.
    const u64 first = regex_parse_count();
    for (u32 round = 0; round < 3; round++)
        for (u32 i = 0; i < REGEX_CACHED_PROGRAMS; i++)
            ASSERT_EQ(regex_compile(("many" + std::to_string(i) + "=(\\d+)").c_str()), 2);
    EXPECT_EQ(regex_parse_count(), first + REGEX_CACHED_PROGRAMS);
    EXPECT_EQ(regex_cached_programs(), REGEX_CACHED_PROGRAMS);
    EXPECT_LE(regex_cache_bytes(), REGEX_CACHE_BYTES);

    // The largest programs (as many instructions as a program may have, most of them a class
    // past the bitmap cache, with a bitmap of its own) push out the ones used longest ago
    // until the rest fit the memory bound, and never fewer than 16 stay.
    auto large = [](u32 i) {
        std::string classes;
        for (u32 c = 0; c < REGEX_CLASS_CACHE_ENTRIES; c++)
            classes += std::string("[") + char('a' + c % 26) + char('A' + c / 26) + "]";
        return classes + "(?:[!]{1000}){4}" + std::to_string(i);
    };
    ASSERT_EQ(regex_compile(large(0).c_str()), 1);
    EXPECT_GT(regex_instruction_count(), 4000u);
    const u64 before = regex_parse_count();
    const u32 kLarge = 40;
    for (u32 i = 0; i < kLarge; i++) {
        ASSERT_EQ(regex_compile(large(i).c_str()), 1);
        EXPECT_LE(regex_cache_bytes(), REGEX_CACHE_BYTES);
    }
    EXPECT_EQ(regex_parse_count(), before + kLarge - 1);
    const u32 kept = regex_cached_programs();
    EXPECT_GE(kept, 16u);
    EXPECT_LT(kept, kLarge);
    // The newest stay, and match as compiled; the oldest was pushed out.
    for (u32 i = kLarge - 16; i < kLarge; i++) ASSERT_EQ(regex_compile(large(i).c_str()), 1);
    EXPECT_EQ(regex_parse_count(), before + kLarge - 1);
    i32 caps[REGEX_MAX_SLOTS];
    std::string subject;
    for (u32 c = 0; c < REGEX_CLASS_CACHE_ENTRIES; c++) subject += char('a' + c % 26);
    subject += std::string(4000, '!') + std::to_string(kLarge - 1);
    ASSERT_EQ(regex_compile(large(kLarge - 1).c_str()), 1);
    ASSERT_EQ(regex_match(subject.c_str(), caps), 1);
    EXPECT_EQ(caps[1], i32(subject.size()));
    ASSERT_EQ(regex_compile(large(0).c_str()), 1);
    EXPECT_EQ(regex_parse_count(), before + kLarge);
    EXPECT_LE(regex_cache_bytes(), REGEX_CACHE_BYTES);
    // Small programs take the room back.
    for (u32 i = 0; i < REGEX_CACHED_PROGRAMS; i++)
        ASSERT_EQ(regex_compile(("small" + std::to_string(i)).c_str()), 1);
    EXPECT_EQ(regex_cached_programs(), REGEX_CACHED_PROGRAMS);
}

TEST(RegexMatchersTest, SelectionByIdentity) {
    ASSERT_EQ(regex_compile("sel(a)"), 2);
    const u64 id = regex_program_id();
    EXPECT_NE(id, 0u);
    ASSERT_EQ(regex_compile("other"), 1);
    EXPECT_NE(regex_program_id(), id);
    const u64 parses = regex_parse_count();
    ASSERT_EQ(regex_select(id), 2);
    EXPECT_EQ(regex_parse_count(), parses);
    i32 caps[REGEX_MAX_SLOTS];
    ASSERT_EQ(regex_match("xsela", caps), 1);
    EXPECT_EQ(caps[2], 4);
    // Pushed out of the cache: the identity selects nothing, and nothing stays current.
    for (u32 i = 0; i < REGEX_CACHED_PROGRAMS; i++)
        ASSERT_EQ(regex_compile(("evict" + std::to_string(i)).c_str()), 1);
    EXPECT_EQ(regex_select(id), -1);
    EXPECT_EQ(regex_match("xsela", caps), 0);
    EXPECT_EQ(regex_select(0), -1);
    // Compiled again it is another program.
    ASSERT_EQ(regex_compile("sel(a)"), 2);
    EXPECT_NE(regex_program_id(), id);
}

// CPU time of matching pattern against subject `rounds` times with the given matcher, the
// least of three tries.
double match_ms(u32 matcher, const std::string& pattern, const std::string& subject, u32 rounds) {
    double best = 1e30;
    for (u32 attempt = 0; attempt < 3; attempt++) {
        regex_set_matcher(matcher);
        const double start = test::thread_cpu_ms();
        i32 caps[REGEX_MAX_SLOTS];
        for (u32 r = 0; r < rounds; r++) {
            regex_compile(pattern.c_str());
            regex_search(subject.c_str(), u32(subject.size()), caps, REGEX_MAX_SLOTS);
        }
        best = std::min(best, test::thread_cpu_ms() - start);
        regex_set_matcher(REGEX_MATCHER_AUTO);
    }
    return best;
}

TEST(RegexMatchersTest, PathologicalPatternsStayLinearInBothMatchers) {
    // Four times the subject may cost four times the time; the room up to ten absorbs a busy
    // machine, while a matcher that went quadratic would need sixteen times and an
    // exponential one would not finish. The rounds are raised until the shorter subject takes
    // a measurable time.
    struct Pathological {
        const char* pattern;
        char fill;
        const char* tail;
    };
    const Pathological cases[] = {
        {"(a*)*b", 'a', ""},
        {"(a|aa)*c", 'a', ""},
        {"(x+x+)+y", 'x', ""},
        {"(.*)*x", 'y', ""},
        {"(?:(?:a*)*)*$", 'a', "b"},
        {"(\\w+\\s?)*$", 'w', "!"},
    };
    for (const Pathological& c : cases) {
        ASSERT_GE(regex_compile(c.pattern), 0) << c.pattern;
        // The backtracker's longest subject for this program within one window (a power of
        // two), and longer ones over many windows and for the machine alone.
        u32 fits = 1;
        while (regex_backtracker_fits(fits * 2)) fits *= 2;
        struct Run {
            u32 matcher;
            u32 n;
        };
        const Run runs[] = {{REGEX_MATCHER_AUTO, fits / 8}, {REGEX_MATCHER_AUTO, 2 * fits}, {REGEX_MATCHER_PIKE, 20000}};
        for (const Run& r : runs) {
            const std::string small = std::string(r.n, c.fill) + c.tail;
            const std::string large = std::string(4 * r.n, c.fill) + c.tail;
            if (r.n < fits) {
                ASSERT_TRUE(regex_backtracker_fits(u32(large.size()))) << c.pattern;
            }
            u32 rounds = 1;
            double t1 = match_ms(r.matcher, c.pattern, small, rounds);
            while (t1 < 10.0 && rounds < (1u << 20)) {
                rounds *= 2;
                t1 = match_ms(r.matcher, c.pattern, small, rounds);
            }
            const double t4 = match_ms(r.matcher, c.pattern, large, rounds);
            EXPECT_LT(t4, 10 * t1) << c.pattern << " matcher " << r.matcher << ": " << t1 << " ms for " << small.size()
                                   << " bytes, " << t4 << " ms for " << large.size() << " (" << rounds << " rounds)";
        }
    }
}

}  // namespace
}  // namespace tarvik
