// The JSON reader over a table of valid and invalid texts (numbers, escapes, surrogates, white
// space, trailing commas, control bytes, deep nesting, limits), the skippers, and the writer:
// scalars, escapes, indentation, sorted keys, cycles, depth and the output limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/errors/error.h"
#include "lib/core/json_reader.h"
#include "lib/core/json_writer.h"
#include "runtime/natives/builtin_modules.h"
#include "tests/unit/test_helpers.h"
#include "tests/fuzz/json_checks.h"

namespace tarvik {
namespace {

// A value as the tests read it: i42 for an int, f2.5 for a float ("%.17g"), strings quoted
// with bytes >= 0x80 and below 0x20 as \xHH, [a,b], {k:v} with keys sorted, nil, true, false.
std::string show(Value v) {
    char buf[64];
    if (v == NULL_VALUE) return "<fail>";
    if (is_nil(v)) return "nil";
    if (v == TRUE_VALUE) return "true";
    if (v == FALSE_VALUE) return "false";
    if (is_int(v)) return "i" + std::to_string(int_of(v));
    if (is_float(v)) {
        snprintf(buf, sizeof buf, "f%.17g", float_of(v));
        return buf;
    }
    if (is_string(v)) {
        std::string out = "\"";
        const char* s = string_chars(v);
        for (u32 i = 0; i < string_length(v); i++) {
            const u8 c = u8(s[i]);
            if (c < 0x20 || c >= 0x80) {
                snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
        return out + "\"";
    }
    if (is_array(v)) {
        std::string out = "[";
        for (u32 i = 0; i < array_count(v); i++) {
            if (i) out += ",";
            out += show(array_items(v)[i]);
        }
        return out + "]";
    }
    if (is_cell_of(v, TYPE_OBJECT)) {
        std::vector<std::pair<std::string, std::string>> members;
        ObjectTable* t = object_table_of(v);
        for (u32 i = 0; i < t->capacity; i++)
            if (t->slots[i].state == SLOT_USED)
                members.push_back({show(t->slots[i].key), show(t->slots[i].value)});
        std::sort(members.begin(), members.end());
        std::string out = "{";
        for (size_t i = 0; i < members.size(); i++) out += (i ? "," : "") + members[i].first + ":" + members[i].second;
        return out + "}";
    }
    return "<other>";
}

std::string parse(const std::string& text, bool* node_limit = nullptr) {
    ScopedErrorTrap trap;
    std::vector<char> exact(text.begin(), text.end());  // no NUL after the text
    JsonReader r;
    json_reader_init(&r, exact.empty() ? nullptr : exact.data(), exact.size());
    Value v = json_read_document(&r);
    if (node_limit) *node_limit = r.node_limit_hit != 0;
    std::string out = show(v);
    if (v != NULL_VALUE) release_value(v);
    return out;
}

TEST(JsonReader, Rfc8259CornerCases) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        // Scalars and white space (only blank, tab, LF and CR).
        {"7", "i7"},
        {" \t\r\n7 \t\r\n", "i7"},
        {"\f7", "<fail>"},
        {"\v7", "<fail>"},
        {"7\xC2\xA0", "<fail>"},
        {"", "<fail>"},
        {"   ", "<fail>"},
        {"true", "true"},
        {"false", "false"},
        {"null", "nil"},
        {"truex", "<fail>"},
        {"tru", "<fail>"},
        {"nul", "<fail>"},
        {"True", "<fail>"},
        {"7 x", "<fail>"},
        {"1 2", "<fail>"},
        // Numbers.
        {"0", "i0"},
        {"-0", "i0"},
        {"-0.0", "f-0"},
        {"01", "<fail>"},
        {"-01", "<fail>"},
        {"+1", "<fail>"},
        {".5", "<fail>"},
        {"1.", "<fail>"},
        {"1.e3", "<fail>"},
        {"1e", "<fail>"},
        {"1e+", "<fail>"},
        {"-", "<fail>"},
        {"--1", "<fail>"},
        {"NaN", "<fail>"},
        {"Infinity", "<fail>"},
        {"-Infinity", "<fail>"},
        {"0x10", "<fail>"},
        {"1E+2", "f100"},
        {"1e2", "f100"},
        {"2.0", "f2"},
        {"0.1", "f0.10000000000000001"},
        {"-12.5e-1", "f-1.25"},
        {"123456789012345678", "i123456789012345678"},
        {"1152921504606846975", "i1152921504606846975"},
        {"1152921504606846976", "i1152921504606846976"},
        {"9223372036854775807", "i9223372036854775807"},
        {"-9223372036854775808", "i-9223372036854775808"},
        {"9223372036854775808", "f9.2233720368547758e+18"},
        {"-9223372036854775809", "f-9.2233720368547758e+18"},
        {"100000000000000000000000000000", "f9.9999999999999991e+28"},
        {"1e400", "<fail>"},
        {"-1e400", "<fail>"},
        {"1e-400", "<fail>"},
        {"1.7976931348623157e308", "f1.7976931348623157e+308"},
        {"2.2250738585072014e-308", "f2.2250738585072014e-308"},
        {"0.000001", "f9.9999999999999995e-07"},
        {"3.141592653589793238462643383279", "f3.1415926535897931"},
        {"12345678901234567890.5", "f1.2345678901234567e+19"},
        {"0e0", "f0"},
        {"0.0000000000000000000000000000001e31", "f1"},
        // Strings and escapes.
        {R"("")", R"("")"},
        {R"("abc")", R"("abc")"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\"\\/\\x08\\x0C\\x0A\\x0D\\x09\""},
        {R"("\u00e9")", R"("\xC3\xA9")"},
        {R"("\u00E9")", R"("\xC3\xA9")"},
        {R"("\u20AC")", R"("\xE2\x82\xAC")"},
        {R"("\ud83d\ude00")", R"("\xF0\x9F\x98\x80")"},
        {R"("\uD83D\uDE00x")", R"("\xF0\x9F\x98\x80x")"},
        {R"("\ud83d")", "<fail>"},
        {R"("\ud83dx")", "<fail>"},
        {R"("\ud83d\u0041")", "<fail>"},
        {R"("\ude00")", "<fail>"},
        {R"("\u0000")", "<fail>"},
        {R"("\u001f")", R"("\x1F")"},
        {R"("\u12")", "<fail>"},
        {R"("\u12G4")", "<fail>"},
        {R"("\x41")", "<fail>"},
        {R"("\a")", "<fail>"},
        {R"("\')", "<fail>"},
        {"\"a\tb\"", "<fail>"},
        {"\"a\nb\"", "<fail>"},
        {"\"a\x01\"", "<fail>"},
        {"\"a\x7F\"", "\"a\x7F\""},
        {"\"\xFF\xFE\"", R"("\xFF\xFE")"},
        {"\"abc", "<fail>"},
        {"\"abc\\", "<fail>"},
        {"\"abc\\\"", "<fail>"},
        {"'a'", "<fail>"},
        // Arrays and objects.
        {"[]", "[]"},
        {"[ ]", "[]"},
        {"[1, 2]", "[i1,i2]"},
        {"[1, 2,]", "<fail>"},
        {"[,1]", "<fail>"},
        {"[1 2]", "<fail>"},
        {"[1", "<fail>"},
        {"[", "<fail>"},
        {"]", "<fail>"},
        {"{}", "{}"},
        {R"({"a":1})", R"({"a":i1})"},
        {R"({ "a" : [ true , null ] , "b" : { } })", R"({"a":[true,nil],"b":{}})"},
        {R"({"a":1,})", "<fail>"},
        {R"({"a":1,"a":2})", R"({"a":i2})"},
        {R"({a:1})", "<fail>"},
        {R"({"a" 1})", "<fail>"},
        {R"({"a":})", "<fail>"},
        {R"({"a")", "<fail>"},
        {R"({,})", "<fail>"},
        {R"({"a":1 "b":2})", "<fail>"},
        {R"({1:2})", "<fail>"},
        {R"([{"k":"v"},[[]],{"x":{"y":[0.5]}}])", R"([{"k":"v"},[[]],{"x":{"y":[f0.5]}}])"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

TEST(JsonReader, NulBytesInsideAndAfterTheText) {
    EXPECT_EQ(parse(std::string("\"a\0b\"", 5)), "<fail>");  // a raw control byte
    EXPECT_EQ(parse(std::string("1\0", 2)), "<fail>");
    EXPECT_EQ(parse(std::string("\"a\\u0041\"", 9)), R"("aA")");
}

TEST(JsonReader, NestingLimit) {
    for (int depth : {1, 255, 256, 257, 300, 100000}) {
        std::string text(size_t(depth), '[');
        text += "1";
        text += std::string(size_t(depth), ']');
        const std::string got = parse(text);
        EXPECT_EQ(got == "<fail>", depth > 256) << depth;
    }
    // Objects count the same way; unclosed deep texts fail without descending further.
    std::string deep_objects;
    for (int i = 0; i < 257; i++) deep_objects += "{\"a\":";
    deep_objects += "1" + std::string(257, '}');
    EXPECT_EQ(parse(deep_objects), "<fail>");
    EXPECT_EQ(parse(std::string(1000000, '[')), "<fail>");
}

TEST(JsonReader, NodeLimit) {
    // Each element counts two nodes and the array one: 2097151 elements reach 0x3FFFFF.
    auto array_of = [](u32 n) {
        std::string t = "[";
        for (u32 i = 0; i < n; i++) t += i ? ",0" : "0";
        return t + "]";
    };
    bool hit = false;
    EXPECT_NE(parse(array_of(2097151), &hit), "<fail>");
    EXPECT_FALSE(hit);
    EXPECT_EQ(parse(array_of(2097152), &hit), "<fail>");
    EXPECT_TRUE(hit);
    EXPECT_EQ(parse("[1,]", &hit), "<fail>");
    EXPECT_FALSE(hit);
}

TEST(JsonReader, LongStringsAndNumbers) {
    const std::string big(100000, 'x');
    EXPECT_EQ(parse("\"" + big + "\""), "\"" + big + "\"");
    EXPECT_EQ(parse("\"\\n" + big + "\""), "\"\\x0A" + big + "\"");
    // A literal longer than the stack copy buffer.
    const std::string digits = "1" + std::string(100, '0');
    EXPECT_EQ(parse(digits), "f1e+100");
    EXPECT_EQ(parse(digits + ".5e-90"), "f10000000000");
}

TEST(JsonReader, SkippersStepOverOneValue) {
    struct Case {
        std::string text;
        size_t stop;  // cursor offset after json_skip_value
        bool ok;
    } cases[] = {
        {R"({"a":[1,2,{"b":"}"}]} rest)", 21, true},
        {R"("x\"y" rest)", 6, true},
        {R"("\ud83d\ude00" x)", 14, true},
        {"-1.5e+3,", 7, true},
        {"+7]", 2, true},
        {"true,", 4, true},
        {"tru", 0, false},
        {"", 0, false},
        {"]", 0, false},
        {"[1,2", 4, true},
        {R"("abc)", 4, true},
    };
    for (const Case& c : cases) {
        JsonReader r;
        json_reader_init(&r, c.text.data(), c.text.size());
        const bool ok = json_skip_value(&r, 0);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok) {
            EXPECT_EQ(size_t(r.cursor - r.start), c.stop) << c.text;
        }
    }
    std::string deep(300, '[');
    JsonReader r;
    json_reader_init(&r, deep.data(), deep.size());
    json_skip_value(&r, 0);
    EXPECT_LE(r.cursor, r.end);
}

// ---- Writer -------------------------------------------------------------------------------

std::string write(Value v, bool pretty, bool sort, u32* error = nullptr) {
    ScopedErrorTrap trap;
    static JsonWriter w;
    json_writer_init(&w, pretty, sort);
    json_write_value(&w, v, 0, 0);
    if (error) *error = w.error;
    std::string out = w.error ? "<error>" : std::string(w.data, w.length);
    json_writer_free(&w);
    return out;
}

Value read(const std::string& text) {
    JsonReader r;
    json_reader_init(&r, text.data(), text.size());
    return json_read_document(&r);
}

TEST(JsonWriter, Scalars) {
    struct Case {
        Value v;
        std::string expected;
    } cases[] = {
        {nil_value(), "null"},
        {NULL_VALUE, "null"},
        {TRUE_VALUE, "true"},
        {FALSE_VALUE, "false"},
        {make_immediate_int(-42), "-42"},
        {new_int(INT64_MIN), "-9223372036854775808"},
        {new_int(INT64_MAX), "9223372036854775807"},
        {new_float(1.5), "1.5"},
        {new_float(0.1), "0.10000000000000001"},
        {new_float(100.0), "100"},
        {new_float(1e21), "1e+21"},
        {new_float(-0.0), "-0"},
        {new_float(1e-7), "9.9999999999999995e-08"},
        {new_float(__builtin_nan("")), "null"},
        {new_float(__builtin_inf()), "null"},
        {make_char('A'), "null"},
        {new_string_from("\"\t\x01/\x7F\xC3\xA9", 7), "\"\\\"\\t\\u0001/\x7F\xC3\xA9\""},
        {new_string_from("a\0b", 3), "\"a\""},
        {new_string_from("\x1B\b\f\n\r\\", 6), "\"\\u001B\\b\\f\\n\\r\\\\\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(write(c.v, false, false), c.expected);
        release_value(c.v);
    }
}

TEST(JsonWriter, FloatsMatchPrintf17g) {
    const f64 samples[] = {0.1, 1.0 / 3, 2.5e-310, 1.7976931348623157e308, 123456789.125, -7e22, 5e-324, 1e16, 1e17};
    for (f64 d : samples) {
        char expected[64];
        snprintf(expected, sizeof expected, "%.17g", d);
        Value f = new_float(d);
        EXPECT_EQ(write(f, false, false), expected);
        release_value(f);
    }
}

TEST(JsonWriter, PrettyLayoutAndSortedKeys) {
    Value v = read(R"({"a":[1,2],"b":{}})");
    const std::string sorted_pretty = write(v, true, true);
    EXPECT_EQ(sorted_pretty, "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
    EXPECT_EQ(write(v, false, true), R"({"a":[1,2],"b":{}})");
    release_value(v);
    v = read(R"({"b":1,"a":2,"B":3,"\u00e9":4,"":5})");
    EXPECT_EQ(write(v, false, true), "{\"\":5,\"B\":3,\"a\":2,\"b\":1,\"\xC3\xA9\":4}");
    release_value(v);
    v = read("[[],{},[[]]]");
    EXPECT_EQ(write(v, true, false), "[\n  [],\n  {},\n  [\n    []\n  ]\n]");
    release_value(v);
}

TEST(JsonWriter, CyclesDepthAndSharing) {
    Value a = new_array(4);
    array_push(a, a, 1);  // holds itself
    u32 error = 0;
    write(a, false, false, &error);
    EXPECT_EQ(error, u32(JSON_WRITE_CYCLE));
    // Break the cycle by hand before releasing.
    array_items(a)[0] = 0;
    as_cell(a)->count = 0;
    as_cell(a)->ref_count--;
    // The same array twice is no cycle.
    Value inner = read("[1]");
    array_push(a, inner, 1);
    array_push(a, inner, 1);
    EXPECT_EQ(write(a, false, false, &error), "[[1],[1]]");
    EXPECT_EQ(error, 0u);
    release_value(inner);
    release_value(a);

    for (int depth : {255, 256}) {
        std::string text(size_t(depth), '[');
        text += "1" + std::string(size_t(depth), ']');
        Value v = read(text);
        ASSERT_NE(v, NULL_VALUE);
        // Wrap once more so the writer sees depth + 1 containers.
        Value outer = new_array(1);
        array_push(outer, v, 0);
        write(outer, false, false, &error);
        EXPECT_EQ(error, depth + 1 > 256 ? u32(JSON_WRITE_DEPTH) : 0u) << depth;  // 257 arrays fail
        release_value(outer);
    }
}

TEST(JsonWriter, OutputAboveTheLimitIsAnErrorNotATruncatedText) {
    // 17 strings of 8 MiB make 136 MiB of output, above the 128 MiB limit.
    const std::string chunk(8u << 20, 'x');
    Value a = new_array(17);
    for (int i = 0; i < 17; i++) array_push(a, new_string_from(chunk.data(), u32(chunk.size())), 0);
    u32 error = 0;
    EXPECT_EQ(write(a, false, false, &error), "<error>");
    EXPECT_EQ(error, u32(JSON_WRITE_TOO_LONG));
    // 15 of them fit.
    as_cell(a)->count = 15;
    release_value(array_items(a)[15]);
    release_value(array_items(a)[16]);
    array_items(a)[15] = array_items(a)[16] = 0;
    const std::string ok = write(a, false, false, &error);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(ok.size(), 15 * (chunk.size() + 2) + 14 + 2);
    release_value(a);
}

TEST(JsonWriter, TheNativesRaiseAtTheOutputLimit) {
    const std::string chunk(8u << 20, 'x');
    Value a = new_array(17);
    for (int i = 0; i < 17; i++) array_push(a, new_string_from(chunk.data(), u32(chunk.size())), 0);
    NativeEntry* entries = BUILTIN_MODULE_TABLE[MODULE_NUMBER_JSON]->entries;
    for (u32 entry : {1u, 9u, 10u}) {  // Stringify, StringifyLines (of [a]), Canonicalize
        ScopedErrorTrap trap;
        Value arg = a;
        Value lines = 0;
        if (entry == 9) {
            lines = new_array(1);
            array_push(lines, a, 1);
            arg = lines;
        }
        Value r = native_function(&entries[entry])(&arg, 1);
        EXPECT_EQ(r, NULL_VALUE) << entry;
        EXPECT_EQ(trap.code(), u32(ERR_RUNTIME)) << entry;
        if (lines) release_value(lines);
    }
    release_value(a);
}

TEST(JsonFuzzRegressionsTest, Replay) {
    const auto inputs = test::saved_fuzz_inputs("json");
    ASSERT_FALSE(inputs.empty());
    for (const auto& input : inputs) {
        const char* why = fuzz::json_check_input(input.bytes(), input.data.size());
        EXPECT_EQ(why, nullptr) << input.name << ": " << why;
    }
}

}  // namespace
}  // namespace tarvik
