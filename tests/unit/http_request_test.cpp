// The request side of the HTTP server: completeness, the request line, header lines, the raw
// query, route patterns and reason phrases; and the replay of the saved fuzzer inputs of the
// request and URL parsers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/system/http_request.h"
#include "tests/fuzz/http_checks.h"

namespace tarvik {
namespace {

using http::Pairs;

TEST(HttpRequest, Completeness) {
    struct Case {
        std::string in;
        bool complete;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", false},
        {"POST / HTTP/1.1\r\ncontent-length:5\r\n\r\nhello", true},
        {"POST / HTTP/1.1\r\nCONTENT-LENGTH: 0\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nX: 1\r\n\r\nContent-Length: 9\r\n", true},  // in the body, not a header
    };
    for (const auto& c : cases) {
        size_t head_end;
        EXPECT_EQ(http::request_complete(c.in, &head_end), c.complete) << c.in;
    }
}

TEST(HttpRequest, RequestLines) {
    http::RequestLine l;
    ASSERT_TRUE(http::parse_request_line("GET /a?x=1 HTTP/1.1", l));
    EXPECT_EQ(l.method, "GET");
    EXPECT_EQ(l.target, "/a?x=1");
    EXPECT_EQ(l.version, "HTTP/1.1");
    ASSERT_TRUE(http::parse_request_line(" \tPOST\t/x", l));
    EXPECT_EQ(l.method, "POST");
    EXPECT_EQ(l.target, "/x");
    EXPECT_EQ(l.version, "");
    EXPECT_FALSE(http::parse_request_line("", l));
    EXPECT_FALSE(http::parse_request_line("GET", l));
    EXPECT_FALSE(http::parse_request_line("GET  ", l));
    EXPECT_FALSE(http::parse_request_line(std::string(16, 'M') + " /", l));
    EXPECT_TRUE(http::parse_request_line(std::string(15, 'M') + " /", l));
    EXPECT_FALSE(http::parse_request_line("GET /" + std::string(1023, 'a'), l));
    EXPECT_TRUE(http::parse_request_line("GET /" + std::string(1022, 'a'), l));
    ASSERT_TRUE(http::parse_request_line("GET / " + std::string(100, 'V'), l));
    EXPECT_EQ(l.version.size(), 31u);
}

TEST(HttpRequest, HeaderLines) {
    EXPECT_EQ(http::parse_request_headers("GET / HTTP/1.1\r\nHost: a\r\nX-Tab:\tv\r\nnocolon\r\n\r\nA: body\r\n"),
              (Pairs{{"Host", "a"}, {"X-Tab", "\tv"}}));
    EXPECT_EQ(http::parse_request_headers("GET / HTTP/1.1"), Pairs{});
    std::string big = "GET / HTTP/1.1\r\nBig: " + std::string(9000, 'x') + "\r\nOk: 1\r\n\r\n";
    EXPECT_EQ(http::parse_request_headers(big), (Pairs{{"Ok", "1"}}));
}

TEST(HttpRequest, RawQueries) {
    Pairs q;
    ASSERT_TRUE(http::parse_request_query("x=1&y=%41+b&&=z&w", q));
    EXPECT_EQ(q, (Pairs{{"x", "1"}, {"y", "%41+b"}, {"w", ""}}));
    std::string many;
    for (int i = 0; i < 2049; i++) many += "k=v&";
    EXPECT_FALSE(http::parse_request_query(many, q));
    EXPECT_TRUE(q.empty());
    many.resize(many.size() - 4);  // 2,048 pieces
    EXPECT_TRUE(http::parse_request_query(many, q));
    EXPECT_FALSE(http::parse_request_query("k=" + std::string(8193, 'v'), q));
    EXPECT_TRUE(http::parse_request_query("k=" + std::string(8192, 'v'), q));
}

TEST(HttpRequest, Routes) {
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
        Pairs params;
    } cases[] = {
        {"/users/:id", "/users/42", true, {{"id", "42"}}},
        {"/users/:id", "/users/42/x", false, {}},
        {"/users/:id", "/users", false, {}},
        {"/files/*", "/files/a/b", true, {{"*", "a/b"}}},
        {"/files/*", "/files", true, {{"*", ""}}},
        {"/a/:b?", "/a", true, {}},
        {"/a/:b?", "/a/x", true, {{"b", "x"}}},
        {"/a/ver?", "/a/version", true, {}},
        {"/a/ver?", "/a/vx", false, {}},
        {"", "/", true, {}},
        {"", "/x", false, {}},
        {"//a//b/", "/a/b", true, {}},
    };
    for (const auto& c : cases) {
        Pairs params;
        EXPECT_EQ(http::route_match(c.pattern, c.path, params), c.match) << c.pattern << " " << c.path;
        EXPECT_EQ(params, c.params) << c.pattern << " " << c.path;
    }
}

TEST(HttpRequest, ReasonPhrases) {
    EXPECT_STREQ(http::reason_phrase(404), "Not Found");
    EXPECT_STREQ(http::reason_phrase(413), "Payload Too Large");
    EXPECT_STREQ(http::reason_phrase(150), "Informational");
    EXPECT_STREQ(http::reason_phrase(299), "OK");
    EXPECT_STREQ(http::reason_phrase(399), "Redirect");
    EXPECT_STREQ(http::reason_phrase(418), "Client Error");
    EXPECT_STREQ(http::reason_phrase(599), "Server Error");
}

namespace fs = std::filesystem;

void replay(const char* name, const char* (*check)(const uint8_t*, size_t)) {
    fs::path dir = fs::path(TARVIK_SOURCE_DIR "/tests") / "fuzz" / "regressions" / name;
    ASSERT_TRUE(fs::exists(dir));
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const char* fault = check(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        EXPECT_EQ(fault, nullptr) << entry.path() << ": " << (fault ? fault : "");
    }
}

TEST(HttpFuzzRegressions, Replay) {
    replay("http_request", fuzz::http_request_check_input);
    replay("httputil", fuzz::httputil_check_input);
}

}  // namespace
}  // namespace tarvik
