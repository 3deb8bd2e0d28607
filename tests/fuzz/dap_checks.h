// Checks of the debug adapter's message reader (framing and JSON) shared by the fuzz target
// and the replay of its saved inputs: each returns null when the input passed, else a
// description of the broken property.
//
// The input is a byte stream as a client would send it; its first byte chooses how many
// bytes each read hands over (1..32, or all that are asked for), so headers and bodies also
// arrive in pieces. Every message the framing yields is parsed; a parsed document must be a
// well-formed tree in document order whose texts lie in the message buffer, and writing it
// back with the adapter's writers and parsing that text again must give the same tree.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "debugger/dap_json.h"
#include "debugger/dap_wire.h"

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
    if ((m.key == nullptr) != (n.key == nullptr) || (m.key && strcmp(m.key, n.key) != 0)) return false;
    if (m.kind == JSON_STRING) return strcmp(m.string, n.string) == 0;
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
    }
}

}  // namespace tarvik::fuzz
