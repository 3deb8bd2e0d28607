// The URL, query and header helpers of HttpUtil, as tables of cases, and the natives over
// them where the result is an object (member layout, NUL-cut texts, bad arguments).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/system/httputil_url.h"
#include "runtime/native_api.h"

namespace tarvik {
namespace {

using httputil::Pairs;

TEST(HttpUtilUrl, PercentEncoding) {
    struct Case {
        std::string in, plain, form;
    } cases[] = {
        {"a b&c", "a%20b%26c", "a+b%26c"},
        {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
        {"", "", ""},
        {std::string("\xff\x01/", 3), "%FF%01%2F", "%FF%01%2F"},
        {"+=?#", "%2B%3D%3F%23", "%2B%3D%3F%23"},
    };
    for (const auto& c : cases) {
        std::string plain, form;
        httputil::url_encode(c.in, false, plain);
        httputil::url_encode(c.in, true, form);
        EXPECT_EQ(plain, c.plain) << c.in;
        EXPECT_EQ(form, c.form) << c.in;
    }
}

TEST(HttpUtilUrl, Decoding) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a+b%41%zz", "a bA%zz"},
        {"%4a%4A", "JJ"},
        {"%", "%"},
        {"%4", "%4"},
        {"x%", "x%"},
        {"ab%00cd", "ab"},  // a decoded NUL ends the text
        {"%e2%82%ac", "\xe2\x82\xac"},
    };
    for (const auto& c : cases) EXPECT_EQ(httputil::url_decode(c.in), c.out) << c.in;
}

TEST(HttpUtilUrl, Queries) {
    EXPECT_EQ(httputil::parse_query("a=1&b=&c"), (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}}));
    EXPECT_EQ(httputil::parse_query("=x"), Pairs{});
    EXPECT_EQ(httputil::parse_query(""), Pairs{});
    EXPECT_EQ(httputil::parse_query("a=1&"), (Pairs{{"a", "1"}}));
    EXPECT_EQ(httputil::parse_query("k%20y=v+w%3D&&x=a=b"), (Pairs{{"k y", "v w="}, {"x", "a=b"}}));
}

TEST(HttpUtilUrl, Urls) {
    struct Case {
        std::string in;
        std::string scheme, host;
        int port;
        std::string path, query, fragment;
    } cases[] = {
        {"https://example/a?x=1#top", "https", "example", 443, "/a", "x=1", "top"},
        {"HTTPS://example/a", "HTTPS", "example", 80, "/a", "", ""},
        {"http://[::1]:8080/p", "http", "::1", 8080, "/p", "", ""},
        {"http://[fe80::1]", "http", "fe80::1", 80, "/", "", ""},
        {"http://[::1]x/y", "http", "::1", 80, "/", "", ""},
        {"example.com:81", "http", "example.com", 81, "/", "", ""},
        {"http://h:0/", "http", "h", 80, "/", "", ""},
        {"http://h:65536/", "http", "h", 80, "/", "", ""},
        {"http://h:65535/", "http", "h", 65535, "/", "", ""},
        {"http://h:8a/", "http", "h", 80, "/", "", ""},
        {"http://h?q=1", "http", "h", 80, "/", "q=1", ""},
        {"http://h/p#f?x", "http", "h", 80, "/p", "", "f?x"},
        {"ws://h/a/b/?", "ws", "h", 80, "/a/b/", "", ""},
        {"averyveryverylongscheme://h/x", "http", "averyveryverylongscheme", 80, "//h/x", "", ""},
        {"abcdefghijklmn://h", "abcdefghijklmn", "h", 80, "/", "", ""},
    };
    for (const auto& c : cases) {
        httputil::ParsedUrl u;
        ASSERT_TRUE(httputil::parse_url(c.in, u)) << c.in;
        EXPECT_EQ(u.scheme, c.scheme) << c.in;
        EXPECT_EQ(u.host, c.host) << c.in;
        EXPECT_EQ(u.port, c.port) << c.in;
        EXPECT_EQ(u.path, c.path) << c.in;
        EXPECT_EQ(u.query, c.query) << c.in;
        EXPECT_EQ(u.fragment, c.fragment) << c.in;
    }
    httputil::ParsedUrl u;
    EXPECT_FALSE(httputil::parse_url("", u));
    EXPECT_FALSE(httputil::parse_url("http://[::1/x", u));
    ASSERT_TRUE(httputil::parse_url("http://" + std::string(300, 'h') + "/" + std::string(5000, 'p'), u));
    EXPECT_EQ(u.host.size(), 255u);
    EXPECT_EQ(u.path.size(), 4095u);
}

TEST(HttpUtilUrl, HeaderBlocks) {
    EXPECT_EQ(httputil::parse_headers("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-A:\t v \r\n\r\nBody: no\r\n"),
              (Pairs{{"content-type", "text/html"}, {"x-a", "v "}}));
    EXPECT_EQ(httputil::parse_headers("\r\nA: b\r\n"), Pairs{});
    EXPECT_EQ(httputil::parse_headers("A: b"), Pairs{});  // no complete line
    EXPECT_EQ(httputil::parse_headers("A: b\r\nC: d"), (Pairs{{"a", "b"}}));
    std::string long_line = "Long: " + std::string(8200, 'x') + "\r\nShort: y\r\n";
    EXPECT_EQ(httputil::parse_headers(long_line), (Pairs{{"short", "y"}}));
    std::string many;
    for (int i = 0; i < 5000; i++) many += "H" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(httputil::parse_headers(many).size(), 4097u);
}

// ---- The natives ----------------------------------------------------------------------

Value call(const std::string& name, std::vector<Value> args) {
    const NativeModule* m = BUILTIN_MODULE_TABLE[MODULE_NUMBER_HTTPUTIL];
    for (i64 i = 0; i < m->count; i++)
        if (name == m->names[i]) return native_function(&m->entries[i])(args.data(), u32(args.size()));
    ADD_FAILURE() << "no native " << name;
    return nil_value();
}

std::string text_of(Value v) {
    if (v == 0 || !is_string(v)) return "<not a string>";
    return std::string(string_chars(v), string_length(v));
}

std::string member(Value obj, std::string_view name) { return text_of(get_member_by_hash(obj, name_key(name))); }

TEST(HttpUtilNatives, ParseUrlMembers) {
    Value s = new_string("https://example/a?x=1#top");
    Value u = call("ParseUrl", {s});
    ASSERT_TRUE(is_cell_of(u, TYPE_OBJECT));
    EXPECT_EQ(member(u, "scheme"), "https");
    EXPECT_EQ(member(u, "host"), "example");
    EXPECT_EQ(int_of(get_member_by_hash(u, name_key("port"))), 443);
    EXPECT_EQ(member(u, "path"), "/a");
    EXPECT_EQ(member(u, "query"), "x=1");
    EXPECT_EQ(member(u, "fragment"), "top");
    EXPECT_EQ(object_table_of(u)->count, 6u);
    release_value(u);
    release_value(s);
    Value empty = new_string("");
    EXPECT_TRUE(is_nil(call("ParseUrl", {empty})));
    EXPECT_TRUE(is_nil(call("ParseUrl", {})));
    EXPECT_TRUE(is_nil(call("ParseUrl", {new_int(3)})));
    release_value(empty);
}

TEST(HttpUtilNatives, TextsEndAtNul) {
    Value s = new_string_from(std::string_view("a b\0c d", 7));
    Value e = call("UrlEncode", {s});
    EXPECT_EQ(text_of(e), "a%20b");
    release_value(e);
    release_value(s);
    Value two = new_string("x");
    EXPECT_TRUE(is_nil(call("UrlEncode", {two, two})));
    release_value(two);
}

TEST(HttpUtilNatives, EncodeQueryTakesScalarsOnly) {
    Value obj = new_object();
    set_member(obj, new_string("n"), new_float(1.5));
    set_member(obj, new_string("ok"), make_bool(true));
    set_member(obj, new_string("o"), new_object());
    set_member(obj, new_string("nothing"), nil_value());
    set_member(obj, new_string("k y"), new_string("a&b"));
    set_member(obj, new_string("i"), new_int(-7));
    Value q = call("EncodeQuery", {obj});
    std::string text = text_of(q);
    // Slot order varies, so compare the set of pairs.
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t amp = text.find('&', start);
        pieces.push_back(text.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    std::sort(pieces.begin(), pieces.end());
    EXPECT_EQ(pieces, (std::vector<std::string>{"i=-7", "k+y=a%26b", "n=1.5", "ok=true"}));
    release_value(q);
    release_value(obj);
    Value empty = new_object();
    Value e = call("EncodeQuery", {empty});
    EXPECT_EQ(text_of(e), "");
    release_value(e);
    release_value(empty);
}

TEST(HttpUtilNatives, ParseHeadersAndQueryObjects) {
    Value h = new_string("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
    Value o = call("ParseHeaders", {h});
    EXPECT_EQ(member(o, "content-type"), "text/html");
    release_value(o);
    release_value(h);
    Value q = new_string("a=1&b=&c&a=2");
    Value p = call("ParseQuery", {q});
    EXPECT_EQ(member(p, "a"), "2");
    EXPECT_EQ(member(p, "b"), "");
    EXPECT_EQ(member(p, "c"), "");
    EXPECT_EQ(object_table_of(p)->count, 3u);
    release_value(p);
    release_value(q);
}

}  // namespace
}  // namespace tarvik
