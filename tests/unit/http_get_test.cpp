// The HTTP GET engine: chunked bodies and header lookup as tables, and whole downloads from a
// Python HTTPS server on loopback (tests/net/https_fixture.py) with a CA made at test time:
// redirects, network-path redirects, chunked bodies, truncation and the error texts.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/system/http_get.h"

namespace tarvik {
namespace {

TEST(HttpGetChunked, Decoding) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"3\r\nabc\r\n0\r\n\r\n", true, "abc"},
        {"3\r\nab", false, ""},
        {"3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\ntrailer: 1\r\n\r\n", true, "abc0123456789"},
        {"3\r\nabc\r\n", false, ""},  // no last chunk
        {"zz\r\n", false, ""},
        {"4000001\r\n", false, ""},
        {"3", false, ""},
        {"3\nabc\n0\n", true, "abc"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(httpget::decode_chunked_body(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(HttpGetChunked, HeaderLookup) {
    std::string v;
    std::string head = "HTTP/1.1 302 Found\r\nlocation:  /next \t\r\nContent-Length: 5\r\nX\r\nY:";
    EXPECT_TRUE(httpget::find_header(head, "Location", v));
    EXPECT_EQ(v, "/next");
    EXPECT_TRUE(httpget::find_header(head, "content-length", v));
    EXPECT_EQ(v, "5");
    EXPECT_FALSE(httpget::find_header(head, "X", v));  // no ":" behind the name
    EXPECT_TRUE(httpget::find_header(head, "Y", v));
    EXPECT_EQ(v, "");
    EXPECT_FALSE(httpget::find_header(head, "Content", v));
}

std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

class HttpGetHttps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/tarvik_https_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        std::string d = dir_;
        int rc = system(("cd " + d +
                         " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                         "-subj '/CN=Tarvik Test CA' >/dev/null 2>&1"
                         " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost "
                         ">/dev/null 2>&1"
                         " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
                         " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                         "-days 2 -extfile ext.cnf >/dev/null 2>&1")
                            .c_str());
        if (rc != 0) return;
        setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
        server_ = popen(("python3 " TARVIK_SOURCE_DIR "/tests/net/https_fixture.py " + d).c_str(), "r");
        if (!server_) return;
        if (fscanf(server_, "%d %d", &port_, &pid_) != 2) port_ = 0;
    }
    static void TearDownTestSuite() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        if (server_) pclose(server_);
        if (!dir_.empty()) sh("rm -rf " + dir_);
    }

    // The body, or "ERR:" and the message.
    static std::string get(const std::string& url) {
        char error[256] = "";
        uint64_t length = 0;
        uint8_t* body = http_get(url.c_str(), &length, error, sizeof error);
        if (!body) return std::string("ERR:") + error;
        std::string out(reinterpret_cast<char*>(body), length);
        free(body);
        return out;
    }
    static std::string base() { return "https://localhost:" + std::to_string(port_); }

    static inline std::string dir_;
    static inline FILE* server_ = nullptr;
    static inline int port_ = 0;
    static inline int pid_ = 0;
};

TEST_F(HttpGetHttps, Downloads) {
    ASSERT_GT(port_, 0) << "the HTTPS fixture did not start";
    std::string p = std::to_string(port_);
    EXPECT_EQ(get(base() + "/plain"), "plain body");
    EXPECT_EQ(get(base() + "/host"), "localhost");  // the Host header carries no port
    EXPECT_EQ(get(base() + "/chunked"), "abcdefg");
    EXPECT_EQ(get(base() + "/badchunk"), "ERR:bad chunked encoding (localhost)");
    EXPECT_EQ(get(base() + "/hop/5"), "arrived");
    EXPECT_EQ(get(base() + "/hop/6"), "ERR:too many redirects (max 5)");
    EXPECT_EQ(get(base() + "/network-path"), "plain body");
    EXPECT_EQ(get(base() + "/downgrade"), "ERR:refusing https->http downgrade redirect (status 302)");
    EXPECT_EQ(get(base() + "/nolocation"), "ERR:redirect (302) without Location");
    EXPECT_EQ(get(base() + "/long"), "0123456789");
    EXPECT_EQ(get(base() + "/trunc"), "ERR:truncated response: 8 of 10 bytes (localhost)");
    EXPECT_EQ(get(base() + "/nocontent"), "ERR:HTTP status 204 (localhost/nocontent)");
    // The certificate names localhost only: by address the check fails.
    std::string by_address = get("https://127.0.0.1:" + p + "/plain");
    EXPECT_EQ(by_address.rfind("ERR:TLS handshake/verification failed (0x", 0), 0u) << by_address;
    EXPECT_NE(by_address.find("(127.0.0.1:" + p + ")"), std::string::npos) << by_address;
}

TEST_F(HttpGetHttps, BadUrls) {
    EXPECT_EQ(get("ftp://x/"), "ERR:invalid URL 'ftp://x/'");
    EXPECT_EQ(get("https://h:0/"), "ERR:invalid URL 'https://h:0/'");
    EXPECT_EQ(get("https://h:65536/"), "ERR:invalid URL 'https://h:65536/'");
    EXPECT_EQ(get("https://a b/"), "ERR:invalid URL 'https://a b/'");
    EXPECT_EQ(get("https://h/" + std::string(2040, 'a')), "ERR:invalid URL");
    std::string r = get("http://127.0.0.1:1/");
    EXPECT_EQ(r, "ERR:tcp connect failed (127.0.0.1:1)");
    EXPECT_EQ(http_get(nullptr, nullptr, nullptr, 0), nullptr);
}

}  // namespace
}  // namespace tarvik
