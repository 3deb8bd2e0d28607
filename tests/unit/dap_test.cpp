// The debug adapter: its JSON reader (escapes, literals, numbers, the node pool) and writers,
// the Content-Length framing over reads of any size, the requests that need no running
// program (answered over a socket pair, as a client sees them), and the replay of the
// message-reader fuzzer's saved inputs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "debugger/dap.h"
#include "debugger/dap_json.h"
#include "debugger/dap_wire.h"
#include "debugger/debugger.h"
#include "runtime/seams.h"
#include "tests/fuzz/dap_checks.h"
#include "tests/unit/test_helpers.h"

namespace tarvik {
namespace {

// A message parsed from a copy of the text (the reader rewrites its buffer in place).
struct Parsed {
    std::vector<char> text;
    std::unique_ptr<JsonDoc> doc{new JsonDoc};
    i32 root = -1;
    explicit Parsed(const std::string& s) : text(s.begin(), s.end()) {
        text.push_back('\0');
        root = json_parse_message(doc.get(), text.data(), s.size());
    }
    const JsonNode& node(i32 i) const { return doc->nodes[i]; }
};

std::string hex_bytes(const char* s) {
    std::string out;
    char two[4];
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
        snprintf(two, sizeof two, "%02X", *p);
        out += two;
    }
    return out;
}

TEST(DapJsonReader, StringEscapesDecodeInPlace) {
    struct Case {
        const char* json;
        const char* bytes;  // hex of the decoded text
    } cases[] = {
        {R"("plain")", "706C61696E"},
        {R"("\u00e9")", "C3A9"},
        {R"("\u00E9")", "C3A9"},
        {R"("\u0041\u07FF")", "41DFBF"},
        {R"("\ud83d\ude00")", "F09F9880"},      // a surrogate pair: one code point
        {R"("\udc00")", "EDB080"},              // a lone low surrogate as its own three bytes
        {R"("\ud83dx")", "EDA0BD78"},           // an unmatched high surrogate
        {R"("\ud83d\u0041")", "EDA0BD41"},      // the escape after it decoded on its own
        {R"("\"\\\/\b\f\n\r\t")", "225C2F080C0A0D09"},
        {"\"raw\ttab\"", "72617709746162"},     // control bytes are copied unchanged
    };
    for (const Case& c : cases) {
        Parsed p(c.json);
        ASSERT_EQ(p.root, 0) << c.json;
        ASSERT_EQ(p.node(0).kind, JSON_STRING) << c.json;
        EXPECT_EQ(hex_bytes(p.node(0).string), c.bytes) << c.json;
        EXPECT_GE(p.node(0).string, p.text.data());
        EXPECT_LT(p.node(0).string, p.text.data() + p.text.size());
    }
}

TEST(DapJsonReader, AcceptsAndRefuses) {
    struct Case {
        const char* json;
        bool parses;
    } cases[] = {
        {"{}", true}, {"[]", true}, {" \t\r\n{ } trailing text is ignored", true},
        {"{\"a\":[1,2,{\"b\":null}],\"c\":true,\"d\":false}", true},
        {"-12.5e3", true}, {"0x10", true},  // whatever the text-to-double conversion takes
        {"", false}, {"   ", false}, {"{", false}, {"[1,", false}, {"[1,]", false},
        {"{\"a\":1,}", false}, {"{\"a\" 1}", false}, {"{a:1}", false}, {"[1 2]", false},
        {"tru", false}, {"nul", false}, {"fals", false}, {"trueish", true}, {"-", false}, {"+1", false},
        {"\"unterminated", false}, {"\"bad \\x escape\"", false}, {"\"\\u12G4\"", false},
        {"\"\\u12\"", false}, {"\"ends in \\", false}, {"'single'", false},
    };
    for (const Case& c : cases) {
        Parsed p(c.json);
        EXPECT_EQ(p.root >= 0, c.parses) << c.json;
    }
}

TEST(DapJsonReader, NumbersLiteralsAndDocumentOrder) {
    Parsed p(R"({"n":-2.5,"t":true,"f":false,"z":null,"list":[7,"x"],"o":{"k":1}})");
    ASSERT_EQ(p.root, 0);
    const JsonDoc* d = p.doc.get();
    EXPECT_EQ(d->count, 10);
    EXPECT_DOUBLE_EQ(json_member_number(d, 0, "n", 0), -2.5);
    EXPECT_TRUE(json_member_bool(d, 0, "t", false));
    EXPECT_FALSE(json_member_bool(d, 0, "f", true));
    EXPECT_GE(json_member(d, 0, "z", JSON_NULL), 0);
    const i32 list = json_member(d, 0, "list", JSON_ARRAY);
    ASSERT_GT(list, 0);
    const i32 first = d->nodes[list].first_child;
    EXPECT_EQ(first, list + 1);  // a container comes before its children
    EXPECT_EQ(d->nodes[first].kind, JSON_NUMBER);
    EXPECT_EQ(d->nodes[first].key, nullptr);
    EXPECT_EQ(d->nodes[d->nodes[first].next].kind, JSON_STRING);
    EXPECT_DOUBLE_EQ(json_member_number(d, json_member(d, 0, "o", JSON_OBJECT), "k", 0), 1.0);
}

TEST(DapJsonReader, MemberLookup) {
    Parsed p(R"({"seq":5,"seq":6,"command":7,"args":{"x":"y"}})");
    ASSERT_EQ(p.root, 0);
    const JsonDoc* d = p.doc.get();
    EXPECT_EQ(json_member_number(d, 0, "seq", 0), 5.0);                // the first one wins
    EXPECT_STREQ(json_member_string(d, 0, "command", "none"), "none");  // wrong kind: absent
    EXPECT_STREQ(json_member_string(d, 0, "missing", "none"), "none");
    EXPECT_EQ(json_member(d, 0, "Seq", JSON_NUMBER), -1);              // names match exactly
    const i32 args = json_find_member(d, 0, "args");
    EXPECT_STREQ(json_member_string(d, args, "x", ""), "y");
    EXPECT_EQ(json_member(d, json_member(d, args, "x", JSON_STRING), "x", JSON_STRING), -1);  // no object
    EXPECT_EQ(json_member(d, -1, "x", JSON_STRING), -1);
}

TEST(DapJsonReader, NodePoolLimit) {
    auto object_of = [](int members) {
        std::string s = "{";
        for (int i = 0; i < members; i++) s += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
        return s + "}";
    };
    Parsed fits(object_of(JSON_MAX_NODES - 1));
    EXPECT_EQ(fits.root, 0);
    EXPECT_EQ(fits.doc->count, JSON_MAX_NODES);
    Parsed over(object_of(JSON_MAX_NODES));
    EXPECT_EQ(over.root, -1);
    EXPECT_EQ(over.doc->overflow, 1);
    // Nesting takes a node per level, so the pool also bounds the depth of the recursion.
    Parsed deep_fits(std::string(JSON_MAX_NODES, '[') + std::string(JSON_MAX_NODES, ']'));
    EXPECT_EQ(deep_fits.root, 0);
    Parsed too_deep(std::string(200000, '[') + std::string(200000, ']'));
    EXPECT_EQ(too_deep.root, -1);
}

TEST(DapJsonReader, NumberToInteger) {
    struct Case {
        double in;
        i32 out;
    } cases[] = {{3.9, 3}, {-3.9, -3}, {0.0, 0}, {1e12, INT32_MAX}, {-1e12, INT32_MIN},
                 {std::numeric_limits<double>::quiet_NaN(), 0}, {INFINITY, INT32_MAX}};
    for (const Case& c : cases) EXPECT_EQ(json_number_to_i32(c.in), c.out) << c.in;
}

template <class Write>
std::string written(Write write) {
    StringBuffer b;
    strbuf_init(&b, 16);
    write(&b);
    std::string s(b.data, size_t(b.length));
    strbuf_free(&b);
    return s;
}

TEST(DapJsonWriter, Numbers) {
    struct Case {
        double in;
        const char* text;
    } cases[] = {
        {3, "3"}, {3.5, "3.5"}, {0.1, "0.10000000000000001"}, {-7, "-7"}, {0, "0"},
        {1e15, "1000000000000000"}, {999999999999999.0, "999999999999999"}, {1e300, "1.0000000000000001e+300"},
        {std::numeric_limits<double>::quiet_NaN(), "0"}, {INFINITY, "0"}, {-INFINITY, "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(fuzz::dap_number_text(c.in), c.text) << c.in;
    EXPECT_EQ(written([](StringBuffer* b) { json_write_number(b, "seq", 12); }), "\"seq\":12");
    EXPECT_EQ(written([](StringBuffer* b) { json_write_bool(b, "ok", true); }), "\"ok\":true");
    EXPECT_EQ(written([](StringBuffer* b) { json_write_bool(b, "ok", false); }), "\"ok\":false");
}

TEST(DapJsonWriter, Strings) {
    EXPECT_EQ(written([](StringBuffer* b) { json_write_string(b, "a\"b\\c\b\f\n\r\t"); }),
              R"("a\"b\\c\b\f\n\r\t")");
    EXPECT_EQ(written([](StringBuffer* b) { json_write_string(b, "\x01\x1f/\xc3\xa9"); }),
              "\"\\u0001\\u001F/\xc3\xa9\"");
    EXPECT_EQ(written([](StringBuffer* b) { json_write_string(b, nullptr); }), "\"\"");
    // What goes out is UTF-8: well-formed sequences as they are, every other byte U+FFFD.
    struct Case {
        const char* text;
        const char* json;
    };
    const Case cases[] = {
        {"\xF0\x9F\x98\x80 \xE2\x82\xAC \xF4\x8F\xBF\xBF", "\"\xF0\x9F\x98\x80 \xE2\x82\xAC \xF4\x8F\xBF\xBF\""},
        {"a\xE9" "b", "\"a\xEF\xBF\xBD" "b\""},                      // a lone Latin-1 byte
        {"\xFF\xFE", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // bytes no UTF-8 has
        {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // a sequence cut short
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // an overlong form
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
        {"\x80\"", "\"\xEF\xBF\xBD\\\"\""},                          // a stray continuation byte
    };
    for (const Case& c : cases)
        EXPECT_EQ(written([&](StringBuffer* b) { json_write_string(b, c.text); }), c.json) << c.json;
}

// ---- Framing -----------------------------------------------------------------------------

struct FramedRead {
    u64 length;
    std::string body;
};

// Every message of the stream, read with at most `most` bytes per read, up to the first failure
// (whose length 0 ends the list).
std::vector<FramedRead> read_all(const std::string& stream, size_t most) {
    fuzz::DapMemorySource memory = {reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), 0, most};
    DapByteSource source = {&memory, fuzz::dap_memory_read};
    static std::unique_ptr<char[]> buffer(new char[DAP_MESSAGE_BUFFER_SIZE]);
    std::vector<FramedRead> out;
    for (;;) {
        const u64 n = dap_read_message_from(&source, buffer.get());
        out.push_back({n, n ? std::string(buffer.get(), n) : ""});
        if (n == 0) return out;
    }
}

std::string frame(const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; }

TEST(DapFraming, Messages) {
    const std::string big(DAP_MAX_BODY, 'x');
    struct Case {
        const char* what;
        std::string stream;
        std::vector<std::string> bodies;  // read before the failure that ends the stream
    } cases[] = {
        {"one", frame("{}"), {"{}"}},
        {"two in one stream", frame("[1]") + frame("{\"a\":2}"), {"[1]", "{\"a\":2}"}},
        {"other header lines ignored", "X-Other: 1\r\nContent-Length: 2\r\nContent-Type: json\r\n\r\n{}", {"{}"}},
        {"blanks before the number", "Content-Length: \t 3\r\n\r\n[1]", {"[1]"}},
        {"no blank", "Content-Length:2\r\n\r\n{}", {"{}"}},
        {"lower-case name", "content-length: 2\r\n\r\n{}", {}},
        {"no length", "Content-Type: x\r\n\r\n{}", {}},
        {"length 0", "Content-Length: 0\r\n\r\n", {}},
        {"not a number", "Content-Length: x2\r\n\r\n{}", {}},
        {"short body", "Content-Length: 5\r\n\r\n{}", {}},
        {"header without its end", "Content-Length: 2\r\n{}", {}},
        {"header of 512 bytes", "Content-Length: 2\r\nX: " + std::string(512 - 26, 'h') + "\r\n\r\n{}", {}},
        {"header of 511 bytes", "Content-Length: 2\r\nX: " + std::string(511 - 26, 'h') + "\r\n\r\n{}", {"{}"}},
        {"body at the limit", frame(big), {big}},
        {"body over the limit", frame(big + "y"), {}},
        {"length far over the limit", "Content-Length: 99999999999999999999999\r\n\r\n{}", {}},
        {"a NUL in the header", std::string("A: ") + '\0' + "\r\nContent-Length: 2\r\n\r\n{}", {"{}"}},
    };
    for (const Case& c : cases) {
        for (size_t most : {size_t(1), size_t(7), SIZE_MAX}) {
            const auto got = read_all(c.stream, most);
            ASSERT_EQ(got.size(), c.bodies.size() + 1) << c.what << " reading " << most;
            for (size_t i = 0; i < c.bodies.size(); i++) {
                EXPECT_EQ(got[i].length, c.bodies[i].size()) << c.what;
                EXPECT_TRUE(got[i].body == c.bodies[i]) << c.what;
            }
        }
    }
}

TEST(DapFraming, InterruptedReadsAreRetried) {
    struct Flaky {
        std::string data;
        size_t at = 0;
        int calls = 0;
    } flaky{frame("{}")};
    DapByteSource source = {&flaky, [](void* context, void* buffer, size_t size, int* error) -> ssize_t {
                                auto* f = static_cast<Flaky*>(context);
                                if (f->calls++ % 2 == 0) {
                                    *error = EINTR;
                                    return -1;
                                }
                                const size_t n = std::min(size, f->data.size() - f->at);
                                memcpy(buffer, f->data.data() + f->at, n);
                                f->at += n;
                                return ssize_t(n);
                            }};
    std::unique_ptr<char[]> buffer(new char[DAP_MESSAGE_BUFFER_SIZE]);
    EXPECT_EQ(dap_read_message_from(&source, buffer.get()), 2u);
    EXPECT_STREQ(buffer.get(), "{}");
    DapByteSource failing = {nullptr, [](void*, void*, size_t, int* error) -> ssize_t {
                                 *error = ECONNRESET;
                                 return -1;
                             }};
    EXPECT_EQ(dap_read_message_from(&failing, buffer.get()), 0u);
}

TEST(DapFraming, OutgoingHeader) {
    char header[48];
    const u32 n = dap_frame_header(262142, header);
    EXPECT_EQ(std::string(header, n), "Content-Length: 262142\r\n\r\n");
}

// ---- Requests over a socket pair -----------------------------------------------------------

// The adapter's side of a socket pair as its client socket; the test reads the other side.
class DapRequests : public ::testing::Test {
protected:
    int peer = -1;
    void SetUp() override {
        reset_debugger_state();
        reset_dap_state();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        dap.client_socket = fds[0];
        peer = fds[1];
    }
    void TearDown() override {
        if (dap.client_socket >= 0) close(dap.client_socket);
        close(peer);
        reset_dap_state();
        reset_debugger_state();
    }
    // Sends one request to the adapter as if read from the client: its result.
    bool request(const std::string& json, bool running = false) {
        Parsed p(json);
        EXPECT_GE(p.root, 0) << json;
        return dap_handle_request(p.doc.get(), p.root, running);
    }
    // The next message the adapter sent.
    std::string answer() {
        DapByteSource source = {&peer, [](void* context, void* buffer, size_t size, int* error) -> ssize_t {
                                    const ssize_t n = recv(*static_cast<int*>(context), buffer, size, MSG_DONTWAIT);
                                    if (n < 0) *error = errno;
                                    return n;
                                }};
        static std::unique_ptr<char[]> buffer(new char[DAP_MESSAGE_BUFFER_SIZE]);
        const u64 n = dap_read_message_from(&source, buffer.get());
        return n ? std::string(buffer.get(), n) : "<nothing>";
    }
};

TEST_F(DapRequests, InitializeAnswersThenSendsInitialized) {
    EXPECT_FALSE(request(R"({"seq":1,"type":"request","command":"initialize","arguments":{"adapterID":"t"}})"));
    EXPECT_EQ(answer(),
              R"({"seq":1,"type":"response","request_seq":1,"success":true,"command":"initialize","body":{)"
              R"("supportsConfigurationDoneRequest":true,"supportsEvaluateForHovers":true,)"
              R"("supportsTerminateRequest":true,"supportsDisassembleRequest":true,)"
              R"("supportsConditionalBreakpoints":false,"supportsSetVariable":false,"supportsRestartRequest":false}})");
    EXPECT_EQ(answer(), R"({"seq":2,"type":"event","event":"initialized"})");
    EXPECT_EQ(dap.lines_start_at_1, 1);
    request(R"({"seq":2,"command":"initialize","arguments":{"linesStartAt1":false,"columnsStartAt1":"no"}})");
    EXPECT_EQ(dap.lines_start_at_1, 0);
    EXPECT_EQ(dap.columns_start_at_1, 1);  // a member of another kind counts as missing
}

TEST_F(DapRequests, SetBreakpointsReplacesThoseOfTheSource) {
    request(R"({"seq":3,"command":"setBreakpoints","arguments":{"source":{"path":"/x/app.tvs"},)"
            R"("breakpoints":[{"line":3},{"line":0},{"column":2},7]}})");
    EXPECT_EQ(answer(), R"({"seq":1,"type":"response","request_seq":3,"success":true,"command":"setBreakpoints",)"
                        R"("body":{"breakpoints":[{"verified":true,"id":1,"line":3},{"verified":false,"id":0,"line":0},)"
                        R"({"verified":false,"id":0,"line":0},{"verified":false,"id":0,"line":0}]}})");
    ASSERT_EQ(debugger.breakpoint_count, 1);
    EXPECT_STREQ(debugger.breakpoints[0].file, "/x/app.tvs");
    EXPECT_EQ(debugger.breakpoints[0].line, 3u);
    EXPECT_EQ(debug_hook_enabled, 1u);
    add_breakpoint("other.tvs", 9);
    request(R"({"seq":4,"command":"setBreakpoints","arguments":{"source":{"path":"app.tvs"},"breakpoints":[]}})");
    EXPECT_EQ(answer(), R"({"seq":2,"type":"response","request_seq":4,"success":true,"command":"setBreakpoints",)"
                        R"("body":{"breakpoints":[]}})");
    ASSERT_EQ(debugger.breakpoint_count, 1);
    EXPECT_STREQ(debugger.breakpoints[0].file, "other.tvs");
    // Client lines counted from 0 are set one further and reported as sent.
    request(R"({"seq":5,"command":"initialize","arguments":{"linesStartAt1":false}})");
    answer();
    answer();
    request(R"({"seq":6,"command":"setBreakpoints","arguments":{"source":{"path":"b.tvs"},"breakpoints":[{"line":9}]}})");
    EXPECT_NE(answer().find(R"({"verified":true,"id":3,"line":9})"), std::string::npos);
    EXPECT_EQ(debugger.breakpoints[1].line, 10u);
    // A path too long for a breakpoint uses up an id and is refused, whatever its length.
    const std::string long_path(5000, 'p');
    request(R"({"seq":7,"command":"setBreakpoints","arguments":{"source":{"path":")" + long_path +
            R"("},"breakpoints":[{"line":4}]}})");
    EXPECT_NE(answer().find(R"({"verified":false,"id":0,"line":4})"), std::string::npos);
    EXPECT_EQ(debugger.next_breakpoint_id, 5u);
    // Arguments that are no object: an empty list and nothing removed.
    request(R"({"seq":8,"command":"setBreakpoints","arguments":[1]})");
    EXPECT_NE(answer().find(R"("body":{"breakpoints":[]})"), std::string::npos);
    EXPECT_EQ(debugger.breakpoint_count, 2);
}

TEST_F(DapRequests, RefusalsAndPlainAnswers) {
    struct Case {
        const char* json;
        bool running;
        bool resumes;
        const char* answer;
    } cases[] = {
        {R"({"seq":10,"command":"next"})", true, false,
         R"({"seq":1,"type":"response","request_seq":10,"success":false,"command":"next","message":"not available while the program is running"})"},
        {R"({"seq":11,"command":"frobnicate"})", true, false,
         R"({"seq":2,"type":"response","request_seq":11,"success":false,"command":"frobnicate","message":"not available while the program is running"})"},
        {R"({"seq":12,"command":"frobnicate"})", false, false,
         R"({"seq":3,"type":"response","request_seq":12,"success":false,"command":"frobnicate","message":"not supported"})"},
        {R"({"seq":13})", false, false,
         R"({"seq":4,"type":"response","request_seq":13,"success":false,"command":"","message":"not supported"})"},
        {R"({"seq":14,"command":"launch","arguments":{"program":"x"}})", true, false,
         R"({"seq":5,"type":"response","request_seq":14,"success":true,"command":"launch"})"},
        {R"({"seq":15,"command":"threads"})", true, false,
         R"({"seq":6,"type":"response","request_seq":15,"success":true,"command":"threads","body":{"threads":[]}})"},
        {R"({"seq":16,"command":"stackTrace"})", false, false,
         R"({"seq":7,"type":"response","request_seq":16,"success":true,"command":"stackTrace","body":{"stackFrames":[],"totalFrames":0}})"},
        {R"({"seq":17,"command":"scopes","arguments":{"frameId":2}})", false, false,
         R"({"seq":8,"type":"response","request_seq":17,"success":true,"command":"scopes","body":{"scopes":[{"name":"Locals","variablesReference":1073741826,"expensive":false}]}})"},
        {R"({"seq":18,"command":"variables","arguments":{"variablesReference":1073741826}})", false, false,
         R"({"seq":9,"type":"response","request_seq":18,"success":true,"command":"variables","body":{"variables":[]}})"},
        {R"({"seq":19,"command":"evaluate","arguments":{"expression":"x"}})", false, false,
         R"({"seq":10,"type":"response","request_seq":19,"success":false,"command":"evaluate","message":"cannot evaluate"})"},
        {R"({"seq":20,"command":"disassemble","arguments":{"memoryReference":"0x00000000"}})", false, false,
         R"({"seq":11,"type":"response","request_seq":20,"success":false,"command":"disassemble","message":"no bytecode for that frame"})"},
        {R"({"seq":21,"command":"pause"})", true, false,
         R"({"seq":12,"type":"response","request_seq":21,"success":true,"command":"pause"})"},
        {R"({"seq":22,"command":"continue"})", false, true,
         R"({"seq":13,"type":"response","request_seq":22,"success":true,"command":"continue"})"},
        {R"({"seq":23,"command":"configurationDone"})", false, true,
         R"({"seq":14,"type":"response","request_seq":23,"success":true,"command":"configurationDone"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(request(c.json, c.running), c.resumes) << c.json;
        EXPECT_EQ(answer(), c.answer) << c.json;
    }
    EXPECT_EQ(dap.pause_requested, 1);
    EXPECT_EQ(dap.configuration_done, 1);
}

TEST_F(DapRequests, StepsAndDisconnect) {
    for (const char* command : {"next", "stepIn", "stepOut"}) {
        EXPECT_TRUE(request(std::string(R"({"seq":1,"command":")") + command + "\"}"));
        answer();
    }
    EXPECT_EQ(debugger.step_mode, u32(STEP_OUT));
    add_breakpoint("a.tvs", 4);
    EXPECT_TRUE(request(R"({"seq":2,"command":"disconnect","arguments":{"terminateDebuggee":true}})", true));
    EXPECT_NE(answer().find(R"("success":true,"command":"disconnect")"), std::string::npos);
    EXPECT_FALSE(dap_attached());
    EXPECT_EQ(debugger.breakpoint_count, 0);
    EXPECT_EQ(debugger.step_mode, u32(STEP_NONE));
    EXPECT_EQ(debug_hook_enabled, 0u);  // nothing can stop the program any more
    // The exit still reaches the client after a disconnect, then the socket closes.
    dap_send_exited(7);
    EXPECT_NE(answer().find(R"("event":"exited","body":{"exitCode":7})"), std::string::npos);
    EXPECT_NE(answer().find(R"("event":"terminated")"), std::string::npos);
    EXPECT_EQ(dap.client_socket, -1);
}

TEST_F(DapRequests, AFailedSendForgetsTheClient) {
    close(peer);
    peer = -1;
    dap_respond_ok(1, "threads");
    EXPECT_EQ(dap.client_socket, -1);
    EXPECT_FALSE(dap_attached());
    dap_respond_ok(2, "threads");  // nothing to send to, nothing fails
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[1];
    close(fds[0]);
}

TEST(DapFuzzRegressions, Replay) {
    for (const auto& input : test::saved_fuzz_inputs("dap")) {
        const char* fault = fuzz::dap_check_input(input.bytes(), input.data.size());
        EXPECT_EQ(fault, nullptr) << input.name << ": " << (fault ? fault : "");
    }
}

}  // namespace
}  // namespace tarvik
