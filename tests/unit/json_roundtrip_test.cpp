// JSON against independent expectations: the canonical text against Python's json module
// (tests/unit/data/json_canonical.txt, made by tests/tools/gen_json_canonical.py), read(write(v))
// equal to v over a generated corpus, paths against jq's answers, and the merge patch against
// the examples of RFC 7396's appendix.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/core/json_paths.h"
#include "lib/core/json_reader.h"
#include "lib/core/json_writer.h"

namespace tarvik {
namespace {

Value read(const std::string& text) {
    JsonReader r;
    json_reader_init(&r, text.data(), text.size());
    return json_read_document(&r);
}

std::string write(Value v, bool pretty, bool sort) {
    static JsonWriter w;
    json_writer_init(&w, pretty, sort);
    json_write_value(&w, v, 0, 0);
    std::string out = w.error ? "<error>" : std::string(w.data, w.length);
    json_writer_free(&w);
    return out;
}

std::string canonical_of(const std::string& text) {
    Value v = read(text);
    if (v == NULL_VALUE) return "<fail>";
    std::string out = write(v, false, true);
    release_value(v);
    return out;
}

// A line of the fixture is itself a JSON string; its content is the text.
std::string unquote(const std::string& line) {
    Value s = read(line);
    EXPECT_TRUE(s != NULL_VALUE && is_string(s)) << line;
    if (s == NULL_VALUE || !is_string(s)) return "";
    std::string out(string_chars(s), string_length(s));
    release_value(s);
    return out;
}

TEST(JsonCanonical, MatchesPythonSortedCompactDumps) {
    namespace fs = std::filesystem;
    const fs::path file = fs::path(TARVIK_SOURCE_DIR "/tests/unit") / "data" / "json_canonical.txt";
    std::ifstream in(file);
    ASSERT_TRUE(in.good()) << file;
    std::string source_line, canonical_line;
    int cases = 0;
    while (std::getline(in, source_line) && std::getline(in, canonical_line)) {
        const std::string source = unquote(source_line);
        const std::string expected = unquote(canonical_line);
        EXPECT_EQ(canonical_of(source), expected) << source;
        cases++;
    }
    EXPECT_EQ(cases, 400);
}

// ---- Generated round trips ----------------------------------------------------------------

struct Generator {
    std::mt19937_64 rng{12345};

    u64 below(u64 n) { return rng() % n; }

    Value string() {
        static const char* const PIECES[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                              "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "key", "0"};
        std::string s;
        const u64 n = below(10);
        for (u64 i = 0; i < n; i++) s += PIECES[below(std::size(PIECES))];
        return new_string_from(s.data(), u32(s.size()));
    }

    Value number() {
        switch (below(4)) {
        case 0: return new_int(i64(rng() % 2001) - 1000);
        case 1: return new_int(i64(rng()));  // the whole 64-bit range, boxed or not
        case 2: {
            f64 d;
            do {
                d = std::bit_cast<f64>(rng());
                // Subnormal texts read back as a range error (strtod's underflow), as do
                // integral floats as ints: both are left out here.
            } while (!std::isfinite(d) || d == std::floor(d) || std::fabs(d) < 2.2250738585072014e-308);
            return new_float(d);
        }
        default: return new_float((f64(i64(below(100000)) - 50000) + 0.5) / 64.0);
        }
    }

    Value value(int depth) {
        const u64 kind = below(depth < 6 ? 10 : 5);
        switch (kind) {
        case 0: return nil_value();
        case 1: return make_bool(below(2) == 1);
        case 2:
        case 3: return number();
        case 4: return string();
        case 5:
        case 6:
        case 7: {
            Value a = new_array(0);
            const u64 n = below(6);
            for (u64 i = 0; i < n; i++) array_push(a, value(depth + 1), 0);
            return a;
        }
        default: {
            Value o = new_object();
            const u64 n = below(6);
            for (u64 i = 0; i < n; i++) {
                Value k = string();
                set_member(o, k, value(depth + 1));
            }
            return o;
        }
        }
    }
};

TEST(JsonRoundTrip, ReadOfWriteEqualsTheValue) {
    Generator g;
    for (int i = 0; i < 3000; i++) {
        Value v = g.value(0);
        for (bool pretty : {false, true}) {
            const std::string text = write(v, pretty, false);
            Value back = read(text);
            ASSERT_NE(back, NULL_VALUE) << text;
            EXPECT_TRUE(values_equal(back, v)) << text;
            EXPECT_EQ(write(back, false, true), write(v, false, true));
            release_value(back);
        }
        release_value(v);
    }
}

// ---- Paths against jq ---------------------------------------------------------------------

const std::string DOC =
    R"({"store":{"book":[{"title":"A","price":8.95,"tags":["x","y"]},{"title":"B","price":12.99,"isbn":"0-553"},)"
    R"({"title":"C","price":8,"meta":{"k":{"deep":true}}}],"bicycle":{"color":"red","price":19.95},"a.b":{"c":1}},)"
    R"("list":[[1,2],[3,[4,5]]],"k":1,"k":2})";

TEST(JsonPaths, FastSelectAndFindAgreeWithJq) {
    // path, the jq filter it stands for, jq's answer ("null" where jq finds nothing).
    struct Case {
        const char* path;
        const char* jq;
        const char* expected;
    } cases[] = {
        {"store.book[1].title", ".store.book[1].title", R"("B")"},
        {"$.store.book[*].title", "[.store.book[].title]", R"(["A","B","C"])"},
        {"store.bicycle", ".store.bicycle", R"({"color":"red","price":19.95})"},
        {"list[1][1][0]", ".list[1][1][0]", "4"},
        {"list[*][0]", "[.list[][0]]", "[1,3]"},
        {"store['a.b'].c", R"(.store["a.b"].c)", "1"},
        {"store.book[2].meta.k.deep", ".store.book[2].meta.k.deep", "true"},
        {"k", ".k", "2"},
        {"store.book[*].price", "[.store.book[].price]", "[8.95,12.99,8]"},
        {"store.book[5]", ".store.book[5]", "null"},
        {"list[0]", ".list[0]", "[1,2]"},
        {"$", ".", nullptr},
    };
    Value doc = read(DOC);
    ASSERT_NE(doc, NULL_VALUE);
    for (const Case& c : cases) {
        JsonPath path;
        ASSERT_TRUE(json_path_parse(c.path, &path)) << c.path;
        JsonReader r;
        json_reader_init(&r, DOC.data(), DOC.size());
        Value streamed = json_select_stream(&r, path, 0);
        Value found = json_path_find(path, 0, doc);
        const std::string expected = c.expected ? (std::string(c.expected) == "null" ? "null" : canonical_of(c.expected))
                                                : write(doc, false, true);
        EXPECT_EQ(streamed == NULL_VALUE ? "null" : write(streamed, false, true), expected) << c.jq;
        EXPECT_EQ(found == NULL_VALUE ? "null" : write(found, false, true), expected) << c.jq;
        if (streamed != NULL_VALUE) release_value(streamed);
        if (found != NULL_VALUE) release_value(found);
    }
    release_value(doc);
}

TEST(JsonPaths, Syntax) {
    struct Case {
        const char* text;
        const char* segments;  // n:name i:index w:array wildcard, joined by "|"; nullptr invalid
    } cases[] = {
        {"a.b[0]", "n:a|n:b|i:0"},
        {"$.a.b[0]", "n:a|n:b|i:0"},
        {"a[*].x", "n:a|w|n:x"},
        {"a['b.c']", "n:a|n:b.c"},
        {"a[\"b]\"]", "n:a|n:b]"},
        {"a..b", "n:a|n:b"},
        {"a.0", "n:a|n:0"},
        {"a[0", "n:a|i:0"},
        {"a[*]*", "n:a|w|n:*"},
        {"*", "n:*"},
        {"", ""},
        {"$", ""},
        {"a b", "n:a b"},
        {"a[-1]", nullptr},
        {"a[]", nullptr},
        {"a[x]", nullptr},
        {"a[2147483648]", nullptr},
        {"a[2147483647]", "n:a|i:2147483647"},
        {"[", nullptr},
    };
    for (const Case& c : cases) {
        JsonPath path;
        const bool ok = json_path_parse(c.text, &path);
        EXPECT_EQ(ok, c.segments != nullptr) << c.text;
        if (!ok || !c.segments) continue;
        std::string got;
        for (const JsonPathSegment& s : path) {
            if (!got.empty()) got += "|";
            got += s.is_index() ? "i:" + std::to_string(s.index) : s.is_array_wildcard() ? "w" : "n:" + s.key;
        }
        EXPECT_EQ(got, c.segments) << c.text;
    }
    // Limits: names of 8192 bytes, 4096 segments.
    JsonPath path;
    EXPECT_TRUE(json_path_parse(std::string(8192, 'n'), &path));
    EXPECT_FALSE(json_path_parse(std::string(8193, 'n'), &path));
    std::string many;
    for (int i = 0; i < 4096; i++) many += "[0]";
    EXPECT_TRUE(json_path_parse(many, &path));
    EXPECT_FALSE(json_path_parse(many + "[0]", &path));
}

// ---- Merge patch (RFC 7396, appendix A, the cases with two objects) ------------------------

TEST(JsonMerge, Rfc7396AppendixExamples) {
    struct Case {
        const char* target;
        const char* patch;
        const char* result;
    } cases[] = {
        {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
        {R"({"a":"b"})", R"({"a":null})", R"({})"},
        {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
        {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
        {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
        {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
        {R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
        {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
    };
    for (const Case& c : cases) {
        Value t = read(c.target), p = read(c.patch);
        json_merge_patch(t, p, 0);
        EXPECT_EQ(write(t, false, true), c.result) << c.target << " + " << c.patch;
        EXPECT_EQ(write(p, false, true), canonical_of(c.patch)) << "patch changed";
        release_value(t);
        release_value(p);
    }
}

TEST(JsonMerge, AnObjectIntoItselfOrIntoItsOwnMember) {
    Value t = read(R"({"a":null,"b":{"c":1},"d":2})");
    json_merge_patch(t, t, 0);
    EXPECT_EQ(write(t, false, true), R"({"a":null,"b":{"c":1},"d":2})");
    // The patch nested inside the target: the patch's entries are read before any change.
    Value p = read(R"({"x":{"gone":null,"y":1},"z":null})");
    Value target = read(R"({"z":1})");
    set_member(target, new_string("x"), retained(p));
    json_merge_patch(target, p, 0);
    EXPECT_EQ(write(target, false, true), R"({"x":{"x":{"gone":null,"y":1},"y":1,"z":null}})");
    release_value(target);
    release_value(p);
    release_value(t);
}

TEST(JsonDiff, MergingTheDiffGivesTheSecondObject) {
    Generator g;
    int compared = 0;
    for (int i = 0; i < 4000; i++) {
        Value a = g.value(4), b = g.value(4);
        if (!is_cell_of(a, TYPE_OBJECT) || !is_cell_of(b, TYPE_OBJECT)) {
            release_value(a);
            release_value(b);
            continue;
        }
        // The rule holds for objects without nil members (a nil in a patch removes).
        if (write(b, false, true).find("null") != std::string::npos) {
            release_value(a);
            release_value(b);
            continue;
        }
        Value d = json_diff_objects(a, b, 0);
        Value copy = clone_object(a);
        json_merge_patch(copy, d, 0);
        EXPECT_EQ(write(copy, false, true), write(b, false, true)) << write(a, false, true);
        compared++;
        release_value(copy);
        release_value(d);
        release_value(a);
        release_value(b);
    }
    EXPECT_GT(compared, 20);
}

}  // namespace
}  // namespace tarvik
