// The Regex natives, called through their registry entries on a fiber: the search rules (an
// empty match at the end, the continuation point as a fresh start), each native's results and
// failure values, nil arguments, and ReplaceFn's callbacks: string and nil results, a result
// of the wrong type, a raising callback, a callback that uses other patterns, a full stack.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/core/regex_engine.h"
#include "runtime/kinds/array.h"
#include "runtime/natives/builtin_modules.h"
#include "runtime/kinds/heap.h"
#include "runtime/native_api.h"
#include "tests/unit/boundary_fixture.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/method_fixture.h"
#include "tests/unit/test_helpers.h"

namespace tarvik::interp_test {
namespace {

enum RegexFn : u32 { MATCH = 0, MATCHES, REPLACE, IS_MATCH, SPLIT, CAPTURE, REPLACE_FN };

Value call(u32 fn, const std::vector<Value>& args) {
    NativeEntry* e = test::native_entry(MODULE_NUMBER_REGEX, fn);
    std::vector<Value> copy = args;
    return native_function(e)(copy.data(), u32(copy.size()));
}

// A value as a test reads it: "abc" in quotes, arrays in brackets, nil, true/false, and
// <none> for no result at all.
std::string show(Value v) {
    if (v == NULL_VALUE) return "<none>";
    if (is_nil(v)) return "nil";
    if (v == TRUE_VALUE) return "true";
    if (v == FALSE_VALUE) return "false";
    if (is_string(v)) return "\"" + std::string(string_chars(v), string_length(v)) + "\"";
    if (is_array(v)) {
        std::string out = "[";
        for (u32 i = 0; i < array_count(v); i++) {
            if (i) out += ", ";
            Value item = array_items(v)[i];
            out += show(item == 0 ? nil_value() : item);
        }
        return out + "]";
    }
    return "<other>";
}

using Arg = std::optional<std::string>;  // nullopt: nil

// Calls fn with new strings (or nil) and gives the result as text; everything is released.
std::string run(u32 fn, const std::vector<Arg>& texts) {
    std::vector<Value> args;
    for (const Arg& t : texts) args.push_back(t ? new_string_from(std::string_view(*t)) : nil_value());
    Value r = call(fn, args);
    std::string out = show(r);
    if (r != NULL_VALUE) release_value(r);
    for (Value a : args) release_value(a);
    return out;
}

class RegexNativesTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        push_frame(assemble("RETURN_NIL\ncaught: RETURN_NIL"));
        install_handler(fiber_, 1, 1);
    }
    void clear_raise() { test::clear_raised(fiber_); }
    bool raised() const { return (fiber_->flags & FIBER_RAISED) != 0; }
    i64 raised_code() const { return fiber_->pending_exception ? error_code(fiber_->pending_exception) : -1; }
};

struct Case {
    u32 fn;
    std::vector<Arg> args;
    const char* expect;
};

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string where = "fn " + std::to_string(c.fn) + " (";
        for (const Arg& a : c.args) where += (a ? "'" + *a + "'" : std::string("nil")) + " ";
        EXPECT_EQ(run(c.fn, c.args), c.expect) << where << ")";
    }
}

TEST_F(RegexNativesTest, SearchRulesAndResults) {
    check({
        {MATCH, {"abc", "b+"}, "\"b\""},
        {MATCH, {"abc", "x"}, "nil"},
        {MATCH, {"abc", "x*"}, "\"\""},          // an empty match at 0
        {MATCH, {"", "x*"}, "nil"},              // an empty match at the end: none
        {MATCH, {"", "^x*"}, "\"\""},            // unless anchored
        {MATCH, {"ab", "$"}, "nil"},
        {MATCH, {"ab", "^$|b"}, "\"b\""},        // not anchored: '^' is inside an alternation
        {MATCH, {"(?i)", "(?i)"}, "\"\""},
        {IS_MATCH, {"", "$"}, "false"},
        {IS_MATCH, {"", "^$"}, "true"},
        {IS_MATCH, {"abc", "("}, "false"},
        {IS_MATCH, {"abc", "C"}, "false"},
        {IS_MATCH, {"abc", "(?i)C"}, "true"},
        {MATCHES, {"a1b22c333", "[0-9]+"}, "[\"1\", \"22\", \"333\"]"},
        {MATCHES, {"abc", "x*"}, "[]"},
        {MATCHES, {"aaa", "^a"}, "[\"a\", \"a\", \"a\"]"},   // each search starts afresh
        {MATCHES, {"a ab", "\\ba"}, "[\"a\", \"a\"]"},
        {MATCHES, {"ab", "b|$"}, "[\"b\"]"},
        {MATCHES, {"aab", "a*"}, "[\"aa\"]"},                // the empty match at 'b' ends it
        {MATCHES, {"", "x*"}, "[]"},
        {SPLIT, {"a1b22c", "[0-9]+"}, "[\"a\", \"b\", \"c\"]"},
        {SPLIT, {"1a", "[0-9]"}, "[\"\", \"a\"]"},
        {SPLIT, {"a1", "[0-9]"}, "[\"a\", \"\"]"},
        {SPLIT, {"abc", "x"}, "[\"abc\"]"},
        {SPLIT, {"", "x"}, "[\"\"]"},
        {SPLIT, {"a, b,c", ",\\s*"}, "[\"a\", \"b\", \"c\"]"},
        {SPLIT, {"a,,b", ","}, "[\"a\", \"\", \"b\"]"},
        {SPLIT, {"abc", "x*"}, "[\"abc\"]"},
        {REPLACE, {"a1b2", "[0-9]", "#"}, "\"a#b#\""},
        {REPLACE, {"abc", "x*", "-"}, "\"abc\""},
        {REPLACE, {"a1b", "[0-9]", "$1"}, "\"a$1b\""},      // no group references
        {REPLACE, {"aaa", "a", "bb"}, "\"bbbbbb\""},
        {REPLACE, {"x", "x", ""}, "\"\""},
        {REPLACE, {"", "x*", "y"}, "\"\""},
        {CAPTURE, {"key=val", "(\\w+)=(\\w+)"}, "[\"key=val\", \"key\", \"val\"]"},
        {CAPTURE, {"b", "(a)|b"}, "[\"b\", nil]"},
        {CAPTURE, {"abc", "x"}, "nil"},
        {CAPTURE, {"abc", "b"}, "[\"b\"]"},
    });
    EXPECT_FALSE(raised());
}

TEST_F(RegexNativesTest, PatternsThatDoNotCompileMatchNothing) {
    check({
        {MATCH, {"abc", "a{2,1}"}, "nil"},
        {IS_MATCH, {"abc", ")"}, "false"},
        {CAPTURE, {"abc", "(a"}, "nil"},
        {MATCHES, {"abc", "["}, "[]"},
        {SPLIT, {"abc", "a\\"}, "[\"abc\"]"},
        {REPLACE, {"abc", std::string(512, 'a'), "x"}, "\"abc\""},
    });
    EXPECT_FALSE(raised());
}

TEST_F(RegexNativesTest, NilArguments) {
    check({
        {MATCH, {std::nullopt, "a"}, "nil"},
        {MATCH, {"a", std::nullopt}, "nil"},
        {IS_MATCH, {std::nullopt, "a"}, "false"},
        {IS_MATCH, {"a", std::nullopt}, "false"},
        {MATCHES, {std::nullopt, "a"}, "nil"},
        {SPLIT, {"a", std::nullopt}, "nil"},
        {CAPTURE, {std::nullopt, "a"}, "nil"},
        {REPLACE, {"a", "a", std::nullopt}, "nil"},
        {REPLACE_FN, {"a", "a", std::nullopt}, "nil"},
        {REPLACE_FN, {std::nullopt, "a", std::nullopt}, "nil"},
    });
    EXPECT_FALSE(raised());
}

TEST_F(RegexNativesTest, ResultsAreExactBytes) {
    // Subjects end at their first NUL; high bytes pass through.
    check({
        {MATCH, {std::string("a\0b", 3), "b"}, "nil"},
        {MATCHES, {"\xc3\xa9t\xc3\xa9", "[\x80-\xff]+"}, "[\"\xc3\xa9\", \"\xc3\xa9\"]"},
    });
}

TEST_F(RegexNativesTest, APatternStringIsKnownAgainWhileItsTextStays) {
    // The natives find the program of a pattern string used again without reading it; a
    // string whose bytes were written since (as an index assignment does, marking its hash
    // stale) is compiled from its new text, and so is one whose program left the cache.
    Value p = new_string_from(std::string_view("(?:tag)?a+"));
    Value text = new_string_from(std::string_view("xbbbaa"));
    auto match = [&]() {
        Value r = call(MATCH, {text, p});
        std::string out = show(r);
        release_value(r);
        return out;
    };
    // Other patterns fill the engine's cache.
    auto evict = [&]() {
        for (u32 i = 0; i < REGEX_CACHED_PROGRAMS; i++) ASSERT_EQ(regex_compile(("other" + std::to_string(i)).c_str()), 1);
    };
    evict();
    EXPECT_EQ(match(), "\"aa\"");
    const u64 parses = regex_parse_count();
    EXPECT_EQ(match(), "\"aa\"");
    EXPECT_EQ(regex_parse_count(), parses);
    string_chars_mut(as_cell(p))[8] = 'b';
    as_cell(p)->flags |= CELL_HASH_STALE;
    EXPECT_EQ(match(), "\"bbb\"");
    EXPECT_EQ(regex_parse_count(), parses + 1);
    evict();
    const u64 evicted = regex_parse_count();
    EXPECT_EQ(match(), "\"bbb\"");
    EXPECT_EQ(regex_parse_count(), evicted + 1);
    EXPECT_EQ(match(), "\"bbb\"");
    EXPECT_EQ(regex_parse_count(), evicted + 1);
    release_value(p);
    release_value(text);
}

TEST_F(RegexNativesTest, ManyPatternsTakenInTurnAreCompiledOnce) {
    // More pattern strings in turn than the natives remember by cell: each is found in the
    // engine's cache by its text and compiled once, however many rounds go by.
    constexpr u32 kPatterns = 64;
    std::vector<Value> patterns, texts;
    for (u32 i = 0; i < kPatterns; i++) {
        patterns.push_back(new_string_from("turn" + std::to_string(i) + "=(\\d+)"));
        texts.push_back(new_string_from("x turn" + std::to_string(i) + "=" + std::to_string(7 * i)));
    }
    const u64 parses = regex_parse_count();
    for (u32 round = 0; round < 4; round++) {
        for (u32 i = 0; i < kPatterns; i++) {
            EXPECT_EQ(call(IS_MATCH, {texts[i], patterns[i]}), TRUE_VALUE);
            Value g = call(CAPTURE, {texts[i], patterns[i]});
            EXPECT_EQ(show(g), "[\"turn" + std::to_string(i) + "=" + std::to_string(7 * i) + "\", \"" +
                                   std::to_string(7 * i) + "\"]");
            release_value(g);
            EXPECT_EQ(call(IS_MATCH, {texts[(i + 1) % kPatterns], patterns[i]}), FALSE_VALUE);
        }
    }
    EXPECT_EQ(regex_parse_count(), parses + kPatterns);
    for (Value v : patterns) release_value(v);
    for (Value v : texts) release_value(v);
}

// ---- ReplaceFn -----------------------------------------------------------------------------

Value twice_fn() { return script_function("twice", 1, "GET_LOCAL 0\nGET_LOCAL 0\nADD\nRETURN"); }

std::string replace_fn(const std::string& text, const std::string& pattern, Value callback) {
    Value t = new_string_from(std::string_view(text));
    Value p = new_string_from(std::string_view(pattern));
    Value r = call(REPLACE_FN, {t, p, callback});
    std::string out = show(r);
    if (r != NULL_VALUE) release_value(r);
    release_value(t);
    release_value(p);
    return out;
}

TEST_F(RegexNativesTest, ReplaceFnTakesStringsAndNil) {
    Value twice = twice_fn();
    Value none = script_function("none", 1, "RETURN_NIL");
    EXPECT_EQ(replace_fn("a1b2", "[0-9]", twice), "\"a11b22\"");
    EXPECT_EQ(replace_fn("a1b2", "[0-9]", none), "\"ab\"");
    EXPECT_EQ(replace_fn("abc", "x*", twice), "\"abc\"");
    EXPECT_EQ(replace_fn("abc", "(", twice), "\"abc\"");
    EXPECT_EQ(replace_fn("", "x*", twice), "\"\"");
    EXPECT_FALSE(raised());
    EXPECT_EQ(depth(), 0u);
    EXPECT_EQ(fiber_->frame_count, 1);
    release_value(twice);
    release_value(none);
}

TEST_F(RegexNativesTest, ReplaceFnRefusesOtherResults) {
    Value five = script_function("five", 1, "IMM8 5\nRETURN");
    const i32 live = live_cell_count;
    EXPECT_EQ(replace_fn("a1b2", "[0-9]", five), "<none>");
    ASSERT_TRUE(raised());
    EXPECT_EQ(raised_code(), ERR_INVALID_ARGUMENTS);
    Value message = get_member_by_hash(fiber_->pending_exception, name_hash_const("Error"));
    ASSERT_TRUE(is_string(message));
    EXPECT_EQ(std::string(string_chars(message)), "Regex.ReplaceFn callback must return a string or nil (got int)");
    clear_raise();
    EXPECT_EQ(live_cell_count, live);  // the match texts and the result were let go
    release_value(five);
}

TEST_F(RegexNativesTest, ReplaceFnStopsWhenTheCallbackRaises) {
    Value bad = script_function("bad", 1, "INC_LOCAL 0\nRETURN_NIL");  // INC on a string raises 3
    const i32 live = live_cell_count;
    EXPECT_EQ(replace_fn("a1b2", "[0-9]", bad), "<none>");
    ASSERT_TRUE(raised());
    EXPECT_EQ(raised_code(), ERR_INVALID_ARGUMENTS);
    clear_raise();
    // The interpreter unwinds the callee's frame when a native returns; here the fiber is
    // emptied, after which nothing made for the call is left.
    reset_fiber();
    EXPECT_EQ(live_cell_count, live);
    release_value(bad);
}

// A native callback that runs other patterns before it answers: the digits of its argument
// as '#', then a search with a pattern that matches nothing.
Value hash_digits(Value* args, u32 argc) {
    Value pattern = new_string("[0-9]");
    Value hash = new_string("#");
    Value text = arg(args, argc, 0);
    Value r = call(REPLACE, {text, pattern, hash});
    Value other = new_string("x");
    release_value(call(IS_MATCH, {text, other}));
    for (Value v : {pattern, hash, other}) release_value(v);
    return r;
}
NativeEntry hash_digits_entry = {CELL_STATIC, 0, TYPE_BUILTIN, 1, reinterpret_cast<u64>(&hash_digits),
                                 reinterpret_cast<u64>(&OPEN_METHOD_SIGNATURE)};

TEST_F(RegexNativesTest, ReplaceFnCallbackMayUseOtherPatterns) {
    EXPECT_EQ(replace_fn("ab12cd345e", "[0-9]+", cell_value(&hash_digits_entry)), "\"ab##cd###e\"");
    EXPECT_FALSE(raised());
}

TEST_F(RegexNativesTest, ReplaceFnOnAFullStackCallsNothing) {
    Value twice = twice_fn();
    Value t = new_string("a1b2");
    Value p = new_string("[0-9]");
    while (operand_stack.depth < operand_stack.capacity) {
        const u32 d = operand_stack.depth;
        operand_stack.base[d] = make_immediate_int(d);
        operand_stack.depth = d + 1;
    }
    const i32 live = live_cell_count;
    Value r = call(REPLACE_FN, {t, p, twice});
    EXPECT_EQ(r, NULL_VALUE);
    ASSERT_TRUE(raised());
    EXPECT_EQ(raised_code(), ERR_STACK);
    clear_raise();
    EXPECT_EQ(operand_stack.depth, operand_stack.capacity);
    for (u32 i = 0; i < operand_stack.depth; i++) EXPECT_EQ(operand_stack.base[i], make_immediate_int(i));
    EXPECT_EQ(fiber_->frame_count, 1);
    EXPECT_EQ(live_cell_count, live);  // the match text made for the call was let go
    operand_stack.depth = 0;
    for (Value v : {twice, t, p}) release_value(v);
}

TEST_F(RegexNativesTest, LongTextsStayLinear) {
    // A megabyte with a match every ten bytes: each search starts where the last ended.
    std::string text;
    for (int i = 0; i < 100000; i++) text += "word " + std::to_string(i % 10) + ",   ";
    Value t = new_string_from(std::string_view(text));
    Value p = new_string("[0-9]");
    Value r = new_string("#");
    Value replaced = call(REPLACE, {t, p, r});
    ASSERT_TRUE(is_string(replaced));
    EXPECT_EQ(string_length(replaced), text.size());
    Value pieces = call(SPLIT, {t, p});
    ASSERT_TRUE(is_array(pieces));
    EXPECT_GT(array_count(pieces), 100000u);
    for (Value v : {t, p, r, replaced, pieces}) release_value(v);
}

}  // namespace
}  // namespace tarvik::interp_test
