// The template engine of String.Format: placeholder grammar, alignment, the type letters and
// every way a template or an argument makes the result fail. Expected texts of D, X and F come
// from C printf / Python's '%0*d', '%0*X' and '%.*f'.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/core/string_format.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/string.h"

using namespace tarvik;

namespace {

struct Arg {
    enum Kind { INT, FLT, STR, CHR, BOOL, NIL, ARR } kind;
    i64 n = 0;
    f64 d = 0;
    std::string s;
};
Arg I(i64 v) { return {Arg::INT, v, 0, ""}; }
Arg F(f64 v) { return {Arg::FLT, 0, v, ""}; }
Arg S(const char* v) { return {Arg::STR, 0, 0, v}; }
Arg C(u32 cp) { return {Arg::CHR, cp, 0, ""}; }
Arg T(bool b) { return {Arg::BOOL, b, 0, ""}; }
const Arg NIL{Arg::NIL, 0, 0, ""};
const Arg ARRAY{Arg::ARR, 0, 0, ""};

Value make(const Arg& a) {
    switch (a.kind) {
    case Arg::INT: return new_int(a.n);
    case Arg::FLT: return new_float(a.d);
    case Arg::STR: return new_string_from(a.s.data(), u32(a.s.size()));
    case Arg::CHR: return make_char(u32(a.n));
    case Arg::BOOL: return make_bool(a.n != 0);
    case Arg::NIL: return nil_value();
    case Arg::ARR: return new_array(1);
    }
    return nil_value();
}

// The expansion, or nullopt when the engine refuses.
std::optional<std::string> expand(const char* text, const std::vector<Arg>& args) {
    std::vector<Value> values;
    for (const Arg& a : args) values.push_back(make(a));
    FormatArguments arguments;
    arguments.values = values.data();
    arguments.count = u32(values.size());
    std::string out;
    const bool ok = format_template(text, arguments, out);
    for (Value v : values) release_value(v);
    if (!ok) return std::nullopt;
    return out;
}

struct Case {
    const char* text;
    std::vector<Arg> args;
    std::optional<std::string> expect;
};

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(expand(c.text, c.args), c.expect) << "template " << c.text;
}

const std::nullopt_t FAILS = std::nullopt;

}  // namespace

TEST(StringFormat, PlaceholdersAndAlignment) {
    check({
        {"{0}-{1}", {I(1), S("a")}, "1-a"},
        {"{1}{0}", {S("a"), S("b")}, "ba"},
        {"{0}{0}", {S("x")}, "xx"},
        {"{0,5}|", {I(42)}, "   42|"},
        {"{0,-5}|", {I(42)}, "42   |"},
        {"{0,2}", {S("abcd")}, "abcd"},
        {"{0,}|", {I(1)}, "1|"},
        {"{0,-}|", {I(1)}, "1|"},
        {"{0,3:D2}", {I(5)}, " 05"},
        {"{0:}", {I(5)}, "5"},
        {"{{{0}}}", {I(7)}, "{7}"},
        {"}}", {}, "}"},
        {"{{", {}, "{"},
        {"plain", {}, "plain"},
        {"", {}, ""},
        {"{10}", {I(0), I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), S("ten")}, "ten"},
        {"{0,99999999}", {S("")}, std::string(1000000, ' ')},   // width capped at 1,000,000
    });
}

TEST(StringFormat, TypeLetters) {
    check({
        {"{0:D4}", {I(42)}, "0042"},
        {"{0:D4}", {I(-42)}, "-042"},
        {"{0:D}", {I(7)}, "7"},
        {"{0:D0}", {I(7)}, "7"},
        {"{0:D}", {I(INT64_MIN)}, "-9223372036854775808"},
        {"{0:X}", {I(255)}, "FF"},
        {"{0:x4}", {I(255)}, "00ff"},
        {"{0:X}", {I(-1)}, "FFFFFFFFFFFFFFFF"},
        {"{0:X0}", {I(0)}, "0"},
        {"{0:F2}", {F(3.14159)}, "3.14"},
        {"{0:F}", {I(2)}, "2.000000"},
        {"{0:F0}", {F(1.5)}, "1.500000"},
        {"{0:.0f}", {F(2.7)}, "3"},
        {"{0:.2F}", {I(1)}, "1.00"},
        {"{0:f1}", {F(-0.25)}, "-0.2"},
        {"{0:F}", {S("x")}, "x"},                 // F on a non-number formats by type
        {"{0:.3}", {F(1.5)}, "1.500"},
        {"{0}", {F(1.5)}, "1.5"},
        {"{0}", {F(1e20)}, "1e+20"},
        {"{0:.3}", {I(7)}, "7"},
        {"{0:Q9}", {I(7)}, "7"},                  // an unknown letter formats by type
        {"{0:G}", {F(0.1)}, "0.1"},
    });
}

TEST(StringFormat, ArgumentsByType) {
    check({
        {"{0}", {NIL}, "nil"},
        {"{0}", {T(true)}, "true"},
        {"{0}", {T(false)}, "false"},
        {"{0}", {ARRAY}, "<object>"},
        {"{0}", {C('A')}, "A"},
        {"{0}", {C(0x20AC)}, "\xe2\x82\xac"},
        {"{0}", {C(0xD800)}, FAILS},
        {"{0}", {C(0x110000)}, FAILS},
        {"{0}", {I(-12)}, "-12"},
        {"[{0}]", {S("")}, "[]"},
    });
}

TEST(StringFormat, FaultsFailTheWholeResult) {
    check({
        {"{1}", {S("a")}, FAILS},
        {"{0}", {}, FAILS},
        {"a}b", {}, FAILS},
        {"{x}", {I(1)}, FAILS},
        {"{0", {I(1)}, FAILS},
        {"{", {}, FAILS},
        {"{0:%}", {I(1)}, FAILS},
        {"{0:D}", {S("x")}, FAILS},
        {"{0:X}", {F(1.0)}, FAILS},
        {"{0:x}", {NIL}, FAILS},
        {"{ 0}", {I(1)}, FAILS},
        {"{0 }", {I(1)}, FAILS},
        {"{0,5x}", {I(1)}, FAILS},
        {"{0:.}", {I(1)}, FAILS},
        {"{0:.2g}", {I(1)}, FAILS},
        {"{0:D2x}", {I(1)}, FAILS},
        {"{-1}", {I(1)}, FAILS},
        {"{99999999999999999999}", {I(1)}, FAILS},
    });
}

TEST(StringFormat, TheTemplateEndsAtItsFirstNul) {
    const std::string text("{0}\0{1}", 7);
    EXPECT_EQ(expand(text.c_str(), {S("a")}), "a");
}

TEST(StringFormat, PrecisionIsCappedAndLongPiecesFit) {
    const auto r = expand("{0:F2000}", {F(1e308)});
    ASSERT_TRUE(r.has_value());
    const size_t point = r->find('.');
    ASSERT_NE(point, std::string::npos);
    EXPECT_EQ(r->size() - point - 1, 1024u);
    EXPECT_EQ(point, 309u);
    EXPECT_EQ(expand("{0:D2000}", {I(5)})->size(), 1024u);
}

TEST(StringFormat, TypedArrayItemsAreFloats) {
    const f64 items[] = {1.5, 2.0};
    FormatArguments arguments;
    arguments.floats = items;
    arguments.count = 2;
    std::string out;
    ASSERT_TRUE(format_template("{0}|{1}|{1:F1}", arguments, out));
    EXPECT_EQ(out, "1.5|2|2.0");
}

TEST(StringFormat, OutputBeyondTheLimitFails) {
    // 300 placeholders of a 1,000,000-wide field pass 0x0FFFFFFF bytes.
    std::string text;
    for (int i = 0; i < 300; i++) text += "{0,1000000}";
    EXPECT_EQ(expand(text.c_str(), {I(1)}), FAILS);
}

namespace {

struct PrintfRow {
    const char* text;
    bool is_int;
    i64 int_value;
    f64 float_value;
    const char* expect;
};
const PrintfRow PRINTF_ROWS[] = {
#include "tests/unit/data/format_printf_expected.inc"
};

}  // namespace

TEST(StringFormat, TypeLettersAgreeWithPrintf) {
    for (const PrintfRow& r : PRINTF_ROWS) {
        EXPECT_EQ(expand(r.text, {r.is_int ? I(r.int_value) : F(r.float_value)}), std::string(r.expect))
            << r.text << " " << (r.is_int ? std::to_string(r.int_value) : std::to_string(r.float_value));
    }
}
