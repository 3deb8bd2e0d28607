#include "debugger/dap_json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/text/utf8.h"

namespace tarvik {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(JsonParser* p) {
    while (p->cur < p->end && is_json_space(*p->cur)) p->cur++;
}

i32 take_node(JsonDoc* doc, u32 kind) {
    if (doc->count >= JSON_MAX_NODES) {
        doc->overflow = 1;
        return -1;
    }
    const i32 index = doc->count++;
    doc->nodes[index] = {kind, 0.0, nullptr, -1, -1, nullptr};
    return index;
}

// Writes a code point below 0x110000 as UTF-8 (surrogates as three bytes of their own).
char* put_utf8(char* out, u32 cp) {
    if (cp < 0x80) {
        *out++ = char(cp);
    } else if (cp < 0x800) {
        *out++ = char(0xC0 | (cp >> 6));
        *out++ = char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = char(0xE0 | (cp >> 12));
        *out++ = char(0x80 | ((cp >> 6) & 0x3F));
        *out++ = char(0x80 | (cp & 0x3F));
    } else {
        *out++ = char(0xF0 | (cp >> 18));
        *out++ = char(0x80 | ((cp >> 12) & 0x3F));
        *out++ = char(0x80 | ((cp >> 6) & 0x3F));
        *out++ = char(0x80 | (cp & 0x3F));
    }
    return out;
}

bool has_literal(const JsonParser* p, const char* word, size_t n) {
    return size_t(p->end - p->cur) >= n && memcmp(p->cur, word, n) == 0;
}

// Objects and arrays: the members or items after the opening character, up to the closer.
i32 parse_container(JsonParser* p, bool object) {
    JsonDoc* doc = p->doc;
    const i32 index = take_node(doc, object ? JSON_OBJECT : JSON_ARRAY);
    if (index < 0) return -1;
    const char closer = object ? '}' : ']';
    p->cur++;
    skip_space(p);
    if (p->cur >= p->end) return -1;
    if (*p->cur == closer) {
        p->cur++;
        return index;
    }
    i32 last = -1;
    for (;;) {
        skip_space(p);
        char* key = nullptr;
        if (object) {
            if (p->cur >= p->end || *p->cur != '"') return -1;
            key = json_parse_string(p);
            if (key == nullptr) return -1;
            skip_space(p);
            if (p->cur >= p->end || *p->cur != ':') return -1;
            p->cur++;
        }
        const i32 value = json_parse_value(p);
        if (value < 0) return -1;
        doc->nodes[value].key = key;
        if (last < 0)
            doc->nodes[index].first_child = value;
        else
            doc->nodes[last].next = value;
        last = value;
        skip_space(p);
        if (p->cur >= p->end) return -1;
        if (*p->cur == ',') {
            p->cur++;
            if (p->cur >= p->end) return -1;
            continue;
        }
        if (*p->cur == closer) {
            p->cur++;
            return index;
        }
        return -1;
    }
}

}  // namespace

void json_doc_reset(JsonDoc* doc) {
    doc->count = 0;
    doc->overflow = 0;
}

bool json_hex4(const char* text, u32* value) {
    u32 v = 0;
    for (int i = 0; i < 4; i++) {
        const char c = text[i];
        u32 digit;
        if (c >= '0' && c <= '9')
            digit = u32(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = u32(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = u32(c - 'A' + 10);
        else
            return false;
        v = v * 16 + digit;
    }
    *value = v;
    return true;
}

char* json_parse_string(JsonParser* p) {
    if (p->cur >= p->end || *p->cur != '"') return nullptr;
    char* in = p->cur + 1;
    char* const start = in;
    char* out = in;
    for (;;) {
        if (in >= p->end) return nullptr;
        const char c = *in;
        if (c == '"') {
            *out = '\0';
            p->cur = in + 1;
            return start;
        }
        if (c != '\\') {
            *out++ = c;
            in++;
            continue;
        }
        if (in + 1 >= p->end) return nullptr;
        const char e = in[1];
        char simple = 0;
        switch (e) {
        case '"': simple = '"'; break;
        case '/': simple = '/'; break;
        case '\\': simple = '\\'; break;
        case 'b': simple = 8; break;
        case 'f': simple = 12; break;
        case 'n': simple = 10; break;
        case 'r': simple = 13; break;
        case 't': simple = 9; break;
        case 'u': break;
        default: return nullptr;
        }
        if (e != 'u') {
            *out++ = simple;
            in += 2;
            continue;
        }
        u32 cp = 0;
        if (p->end - in < 6 || !json_hex4(in + 2, &cp)) return nullptr;
        in += 6;
        u32 low = 0;
        if (cp >= 0xD800 && cp <= 0xDBFF && p->end - in >= 6 && in[0] == '\\' && in[1] == 'u' &&
            json_hex4(in + 2, &low) && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            in += 6;
        }
        out = put_utf8(out, cp);
    }
}

i32 json_parse_value(JsonParser* p) {
    skip_space(p);
    if (p->cur >= p->end) return -1;
    JsonDoc* doc = p->doc;
    const char c = *p->cur;
    switch (c) {
    case '{': return parse_container(p, true);
    case '[': return parse_container(p, false);
    case '"': {
        const i32 index = take_node(doc, JSON_STRING);
        if (index < 0) return -1;
        char* text = json_parse_string(p);
        if (text == nullptr) return -1;
        doc->nodes[index].string = text;
        return index;
    }
    case 't':
    case 'f': {
        const bool truth = c == 't';
        if (!has_literal(p, truth ? "true" : "false", truth ? 4 : 5)) return -1;
        p->cur += truth ? 4 : 5;
        const i32 index = take_node(doc, JSON_BOOL);
        if (index < 0) return -1;
        doc->nodes[index].number = truth ? 1.0 : 0.0;
        return index;
    }
    case 'n':
        if (!has_literal(p, "null", 4)) return -1;
        p->cur += 4;
        return take_node(doc, JSON_NULL);
    default: break;
    }
    if (c != '-' && !(c >= '0' && c <= '9')) return -1;
    char* after = nullptr;
    const f64 value = strtod(p->cur, &after);
    if (after == nullptr || after == p->cur || after > p->end) return -1;
    p->cur = after;
    const i32 index = take_node(doc, JSON_NUMBER);
    if (index < 0) return -1;
    doc->nodes[index].number = value;
    return index;
}

i32 json_parse_message(JsonDoc* doc, char* body, u64 length) {
    json_doc_reset(doc);
    JsonParser parser = {body, body + length, doc};
    const i32 root = json_parse_value(&parser);
    return root >= 0 && !doc->overflow ? root : -1;
}

i32 json_find_member(const JsonDoc* doc, i32 object, const char* name) {
    if (object < 0 || object >= doc->count || doc->nodes[object].kind != JSON_OBJECT) return -1;
    for (i32 child = doc->nodes[object].first_child; child >= 0; child = doc->nodes[child].next) {
        const JsonNode& node = doc->nodes[child];
        if (node.key != nullptr && strcmp(node.key, name) == 0) return child;
    }
    return -1;
}

i32 json_member(const JsonDoc* doc, i32 object, const char* name, u32 kind) {
    const i32 member = json_find_member(doc, object, name);
    return member >= 0 && doc->nodes[member].kind == kind ? member : -1;
}

const char* json_member_string(const JsonDoc* doc, i32 object, const char* name, const char* fallback) {
    const i32 m = json_member(doc, object, name, JSON_STRING);
    return m >= 0 ? doc->nodes[m].string : fallback;
}

f64 json_member_number(const JsonDoc* doc, i32 object, const char* name, f64 fallback) {
    const i32 m = json_member(doc, object, name, JSON_NUMBER);
    return m >= 0 ? doc->nodes[m].number : fallback;
}

bool json_member_bool(const JsonDoc* doc, i32 object, const char* name, bool fallback) {
    const i32 m = json_member(doc, object, name, JSON_BOOL);
    return m >= 0 ? doc->nodes[m].number != 0.0 : fallback;
}

i32 json_number_to_i32(f64 value) {
    if (std::isnan(value)) return 0;
    if (value <= -2147483648.0) return INT32_MIN;
    if (value >= 2147483647.0) return INT32_MAX;
    return i32(value);
}

void json_write_string(StringBuffer* buffer, const char* text) {
    static const char HEX[] = "0123456789ABCDEF";
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD
    strbuf_append_char(buffer, '"');
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    const unsigned char* end = p + strlen(reinterpret_cast<const char*>(p));
    for (; p < end; p++) {
        const unsigned char c = *p;
        if (c >= 0x80) {
            // The text goes out as UTF-8: a well-formed sequence as it is, every other byte as
            // U+FFFD (the value's own bytes can still be read one by one through an index).
            u32 code_point = 0;
            u64 width = 0;
            const i32 available = end - p < 4 ? i32(end - p) : 4;
            if (utf8_decode(p, available, &code_point, &width)) {
                strbuf_append_bytes(buffer, p, width);
                p += width - 1;
            } else {
                strbuf_append_bytes(buffer, REPLACEMENT, 3);
            }
            continue;
        }
        char escape = 0;
        switch (c) {
        case 8: escape = 'b'; break;
        case 9: escape = 't'; break;
        case 10: escape = 'n'; break;
        case 12: escape = 'f'; break;
        case 13: escape = 'r'; break;
        case '"': escape = '"'; break;
        case '\\': escape = '\\'; break;
        default: break;
        }
        if (escape) {
            const char pair[2] = {'\\', escape};
            strbuf_append_bytes(buffer, pair, 2);
        } else if (c < 0x20) {
            const char six[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
            strbuf_append_bytes(buffer, six, 6);
        } else {
            strbuf_append_char(buffer, c);
        }
    }
    strbuf_append_char(buffer, '"');
}

void json_write_number(StringBuffer* buffer, const char* key, f64 value) {
    json_write_string(buffer, key);
    strbuf_append_char(buffer, ':');
    char text[40];
    if (std::fabs(value) < 1e15 && value == f64(i64(value)))
        snprintf(text, sizeof text, "%lld", (long long)i64(value));
    else if (std::isnan(value) || std::fabs(value) > 1e308)
        snprintf(text, sizeof text, "0");
    else
        snprintf(text, sizeof text, "%.17g", value);
    strbuf_append_cstr(buffer, text);
}

void json_write_bool(StringBuffer* buffer, const char* key, bool value) {
    json_write_string(buffer, key);
    strbuf_append_char(buffer, ':');
    strbuf_append_cstr(buffer, value ? "true" : "false");
}

}  // namespace tarvik
