// Checks of the debug adapter's message reader (framing and JSON) and of what it answers,
// shared by the fuzz target and the replay of its saved inputs: each returns null when the
// input passed, else a description of the broken property.
//
// The input is a byte stream as a client would send it; its first byte chooses how many
// bytes each read hands over (1..32, or all that are asked for), so headers and bodies also
// arrive in pieces, and (bit 0x20) whether the requests come while the program runs. Every
// message the framing yields is parsed; a parsed document must be a well-formed tree in
// document order whose texts lie in the message buffer, and writing it back with the
// adapter's writers and parsing that text again must give the same tree (texts as the writer
// gives them: valid UTF-8). Each parsed message is then answered as a request, with no
// program loaded: every message the adapter writes must be framed by its header, be valid
// UTF-8 and be a JSON object by the letter of the JSON grammar.
#pragma once

#include <fcntl.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "debugger/dap.h"
#include "debugger/dap_json.h"
#include "debugger/dap_wire.h"
#include "debugger/debugger.h"

namespace tarvik::fuzz {

struct DapMemorySource {
    const uint8_t* data;
    size_t size;
    size_t at;
    size_t most;  // bytes per read at most
};

inline ssize_t dap_memory_read(void* context, void* buffer, size_t size, int* error_number) {
    (void)error_number;
    auto* s = static_cast<DapMemorySource*>(context);
    size_t n = size < s->most ? size : s->most;
    if (n > s->size - s->at) n = s->size - s->at;
    memcpy(buffer, s->data + s->at, n);
    s->at += n;
    return ssize_t(n);
}

// The length of the well-formed UTF-8 sequence at p (n bytes left), 0 when there is none
// (overlong forms, surrogates and values above U+10FFFF are not well-formed).
inline size_t dap_utf8_sequence(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (n < length || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return length;
}

inline bool dap_valid_utf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t at = 0; at < text.size();) {
        const size_t length = dap_utf8_sequence(p + at, text.size() - at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// The text as the writer is to give it: well-formed sequences kept, every other byte U+FFFD.
inline std::string dap_expected_text(const char* text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const size_t n = strlen(text);
    for (size_t at = 0; at < n;) {
        const size_t length = dap_utf8_sequence(p + at, n - at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            at++;
        } else {
            out.append(text + at, length);
            at += length;
        }
    }
    return out;
}

// JSON by the letter of its grammar (RFC 8259), independent of the adapter's lenient reader.
struct DapStrictJson {
    const char* p;
    const char* end;
    int depth = 0;

    void blanks() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
    }
    bool take(char c) {
        if (p >= end || *p != c) return false;
        p++;
        return true;
    }
    bool digits() {
        const char* start = p;
        while (p < end && *p >= '0' && *p <= '9') p++;
        return p > start;
    }
    bool literal(const char* word) {
        const size_t n = strlen(word);
        if (size_t(end - p) < n || memcmp(p, word, n) != 0) return false;
        p += n;
        return true;
    }
    bool string() {
        if (!take('"')) return false;
        while (p < end && *p != '"') {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20) return false;
            if (c != '\\') {
                p++;
                continue;
            }
            p++;
            if (p >= end) return false;
            if (*p == 'u') {
                for (int i = 1; i <= 4; i++)
                    if (p + i >= end || !isxdigit(static_cast<unsigned char>(p[i]))) return false;
                p += 5;
            } else if (strchr("\"\\/bfnrt", *p) != nullptr && *p != '\0') {
                p++;
            } else {
                return false;
            }
        }
        return take('"');
    }
    bool number() {
        take('-');
        if (!take('0') && !(p < end && *p >= '1' && *p <= '9' && digits())) return false;
        if (take('.') && !digits()) return false;
        if (p < end && (*p == 'e' || *p == 'E')) {
            p++;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return true;
    }
    bool members(char close, bool named) {
        blanks();
        if (take(close)) return true;
        for (;;) {
            blanks();
            if (named && (!string() || (blanks(), !take(':')))) return false;
            if (!value()) return false;
            blanks();
            if (take(close)) return true;
            if (!take(',')) return false;
        }
    }
    bool value() {
        blanks();
        if (p >= end || ++depth > 64) return false;
        bool ok;
        if (take('{'))
            ok = members('}', true);
        else if (take('['))
            ok = members(']', false);
        else if (*p == '"')
            ok = string();
        else if (*p == 't' || *p == 'f' || *p == 'n')
            ok = literal("true") || literal("false") || literal("null");
        else
            ok = number();
        depth--;
        return ok;
    }
};

// Whether the text is one JSON object and nothing else.
inline bool dap_strict_json_object(const std::string& text) {
    DapStrictJson json{text.data(), text.data() + text.size()};
    json.blanks();
    if (json.p >= json.end || *json.p != '{' || !json.value()) return false;
    json.blanks();
    return json.p == json.end;
}

// Every message in what the adapter wrote: its header, then a body that is valid UTF-8 and a
// JSON object.
inline const char* dap_check_output(const std::string& out) {
    static const char HEAD[] = "Content-Length: ";
    for (size_t at = 0; at < out.size();) {
        if (out.compare(at, sizeof HEAD - 1, HEAD) != 0) return "a message without its header";
        size_t p = at + sizeof HEAD - 1;
        size_t length = 0;
        while (p < out.size() && out[p] >= '0' && out[p] <= '9') length = length * 10 + size_t(out[p++] - '0');
        if (out.compare(p, 4, "\r\n\r\n") != 0) return "a header not ended by an empty line";
        p += 4;
        if (length == 0 || out.size() - p < length) return "a body shorter than its header says";
        const std::string body = out.substr(p, length);
        if (!dap_valid_utf8(body)) return "a message that is not valid UTF-8";
        if (!dap_strict_json_object(body)) return "a message that is not a JSON object";
        at = p + length;
    }
    return nullptr;
}

inline bool dap_capture_write(void* context, const void* bytes, size_t size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), size);
    return true;
}

// A client to answer, without a program: the adapter's state and the debugger's as before
// any connection, messages kept in memory.
struct DapAnsweringSession {
    std::string out;
    DapAnsweringSession() {
        static const int placeholder = open("/dev/null", O_WRONLY | O_CLOEXEC);  // never written to
        reset_dap_state();
        reset_debugger_state();
        dap.client_socket = placeholder;  // messages go out only while a client is there
        const DapByteSink sink = {&out, dap_capture_write};
        dap_set_sink(&sink);
    }
    ~DapAnsweringSession() {
        dap_set_sink(nullptr);
        reset_dap_state();
        reset_debugger_state();
    }
};

// The number as the writer gives it, without its key.
inline std::string dap_number_text(double value) {
    StringBuffer b;
    strbuf_init(&b, 64);
    json_write_number(&b, "", value);
    std::string text(b.data + 3, size_t(b.length - 3));  // after "":
    strbuf_free(&b);
    return text;
}

// Writes the node and its children as JSON text.
inline void dap_write_node(const JsonDoc* doc, i32 index, std::string* out) {
    const JsonNode& n = doc->nodes[index];
    auto text = [&](const char* s) {
        StringBuffer b;
        strbuf_init(&b, 64);
        json_write_string(&b, s);
        out->append(b.data, size_t(b.length));
        strbuf_free(&b);
    };
    switch (n.kind) {
    case JSON_NULL: out->append("null"); return;
    case JSON_BOOL: out->append(n.number != 0.0 ? "true" : "false"); return;
    case JSON_NUMBER: out->append(dap_number_text(n.number)); return;
    case JSON_STRING: text(n.string); return;
    default: break;
    }
    const bool object = n.kind == JSON_OBJECT;
    out->push_back(object ? '{' : '[');
    for (i32 c = n.first_child; c >= 0; c = doc->nodes[c].next) {
        if (c != n.first_child) out->push_back(',');
        if (object) {
            text(doc->nodes[c].key);
            out->push_back(':');
        }
        dap_write_node(doc, c, out);
    }
    out->push_back(object ? '}' : ']');
}

// The structure of a parsed document: null when sound.
inline const char* dap_check_tree(const JsonDoc* doc, i32 root, const char* buffer, u64 length) {
    if (root != 0) return "the root is not the first node";
    if (doc->count < 1 || doc->count > JSON_MAX_NODES) return "node count out of range";
    std::vector<i32> parents(size_t(doc->count), -1);
    for (i32 i = 0; i < doc->count; i++) {
        const JsonNode& n = doc->nodes[i];
        if (n.kind > JSON_OBJECT) return "unknown node kind";
        auto inside = [&](const char* s) { return s >= buffer && s <= buffer + length; };
        if (n.kind == JSON_STRING && (n.string == nullptr || !inside(n.string))) return "string outside the buffer";
        if (n.kind == JSON_STRING && strlen(n.string) > size_t(buffer + length - n.string))
            return "string runs past the message";
        const bool container = n.kind == JSON_ARRAY || n.kind == JSON_OBJECT;
        if (!container && n.first_child != -1) return "a scalar has children";
        for (i32 c = n.first_child; c >= 0; c = doc->nodes[c].next) {
            if (c <= i || c >= doc->count) return "a child out of document order";
            if (parents[size_t(c)] != -1) return "a node has two parents";
            parents[size_t(c)] = i;
            const char* key = doc->nodes[c].key;
            if (n.kind == JSON_OBJECT && (key == nullptr || !inside(key))) return "a member without its name";
            if (n.kind == JSON_ARRAY && key != nullptr) return "an item with a name";
        }
    }
    for (i32 i = 1; i < doc->count; i++)
        if (parents[size_t(i)] == -1) return "a node outside the tree";
    return nullptr;
}

// Whether two parsed documents hold the same tree (numbers as the writer keeps them).
inline bool dap_same_tree(const JsonDoc* a, i32 x, const JsonDoc* b, i32 y) {
    const JsonNode& m = a->nodes[x];
    const JsonNode& n = b->nodes[y];
    if (m.kind != n.kind) return false;
    if ((m.key == nullptr) != (n.key == nullptr)) return false;
    if (m.key && dap_expected_text(m.key) != n.key) return false;
    if (m.kind == JSON_STRING) return dap_expected_text(m.string) == n.string;
    if (m.kind == JSON_BOOL) return (m.number != 0.0) == (n.number != 0.0);
    if (m.kind == JSON_NUMBER) {
        const bool zeroed = std::isnan(m.number) || std::fabs(m.number) > 1e308;
        return zeroed ? n.number == 0.0 : m.number == n.number;
    }
    i32 c = m.first_child, d = n.first_child;
    for (; c >= 0 && d >= 0; c = a->nodes[c].next, d = b->nodes[d].next)
        if (!dap_same_tree(a, c, b, d)) return false;
    return c < 0 && d < 0;
}

inline const char* dap_check_input(const uint8_t* data, size_t size) {
    if (size == 0) return nullptr;
    const uint8_t mode = data[0];
    DapMemorySource memory = {data + 1, size - 1, 0, mode >= 0xE0 ? SIZE_MAX : size_t(mode % 32) + 1};
    DapByteSource source = {&memory, dap_memory_read};
    static std::unique_ptr<char[]> buffer(new char[DAP_MESSAGE_BUFFER_SIZE]);
    static std::unique_ptr<JsonDoc> doc(new JsonDoc);
    static std::unique_ptr<JsonDoc> again(new JsonDoc);
    const bool running = (mode & 0x20) != 0 && mode < 0xE0;
    DapAnsweringSession session;
    for (;;) {
        const size_t before = memory.at;
        const u64 length = dap_read_message_from(&source, buffer.get());
        if (length == 0) return nullptr;
        if (length > DAP_MAX_BODY) return "a body over the limit was taken";
        if (memory.at - before < length + 4) return "a message shorter than its header and body";
        if (buffer[length] != '\0') return "the body is not NUL-terminated";
        const i32 root = json_parse_message(doc.get(), buffer.get(), length);
        if (root < 0) continue;
        if (const char* fault = dap_check_tree(doc.get(), root, buffer.get(), length)) return fault;
        std::string text;
        dap_write_node(doc.get(), root, &text);
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back('\0');
        const i32 root2 = json_parse_message(again.get(), copy.data(), copy.size() - 1);
        if (root2 < 0) return "written text does not parse again";
        if (again->count != doc->count) return "written text parses to another node count";
        if (!dap_same_tree(doc.get(), root, again.get(), root2)) return "written text parses to another tree";
        session.out.clear();
        dap_handle_request(doc.get(), root, running);
        if (session.out.empty()) return "a request without an answer";
        if (const char* fault = dap_check_output(session.out)) return fault;
    }
}

}  // namespace tarvik::fuzz
