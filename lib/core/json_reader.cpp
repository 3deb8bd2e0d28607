#include "lib/core/json_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarvik {

namespace {

// Bytes that end a run of plain string content: the quote, the backslash and the control
// bytes below 0x20.
struct StopTable {
    bool stop[256];
    constexpr StopTable() : stop() {
        for (int i = 0; i < 0x20; i++) stop[i] = true;
        stop[u8('"')] = true;
        stop[u8('\\')] = true;
    }
};
constexpr StopTable STRING_STOPS;

Value fail(JsonReader* r) {
    r->failed = 1;
    return NULL_VALUE;
}

// Counts one more value; false (and failed) when that passes MAX_JSON_NODES.
inline bool count_node(JsonReader* r) {
    if (++r->nodes > MAX_JSON_NODES) {
        r->failed = 1;
        r->node_limit_hit = 1;
        return false;
    }
    return true;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p (the caller checked that four bytes remain); -1 when one is not hex.
inline i32 hex4(const char* p) {
    i32 v = 0;
    for (int i = 0; i < 4; i++) {
        const int d = hex_value(p[i]);
        if (d < 0) return -1;
        v = (v << 4) | d;
    }
    return v;
}

// Appends a code point as UTF-8.
inline void append_utf8(std::string& out, u32 cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// The decoding buffer of strings with escapes, kept between reads so that a document with
// many escaped strings does not allocate for each.
std::string& escape_scratch() {
    static std::string scratch;
    return scratch;
}

// The slow path of a string: from `p` (just after the opening quote), with `run` bytes of
// plain content already scanned before the first backslash.
Value read_escaped_string(JsonReader* r, const char* p, const char* first_backslash) {
    std::string& out = escape_scratch();
    out.clear();
    out.append(p, size_t(first_backslash - p));
    const char* q = first_backslash;
    const char* e = r->end;
    for (;;) {
        // A run of plain bytes.
        const char* run = q;
        while (q < e && !STRING_STOPS.stop[u8(*q)]) q++;
        if (q > run) {
            if (out.size() + size_t(q - run) > JSON_MAX_STRING) return fail(r);
            out.append(run, size_t(q - run));
        }
        if (q >= e) return fail(r);
        const char c = *q;
        if (c == '"') {
            r->cursor = q + 1;
            Value s = new_string_from(out.data(), u32(out.size()));
            if (is_nil(s)) return fail(r);
            return s;
        }
        if (u8(c) < 0x20) return fail(r);
        // A backslash.
        if (q + 1 >= e) return fail(r);
        const char esc = q[1];
        q += 2;
        char plain = 0;
        switch (esc) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = 0x08; break;
        case 'f': plain = 0x0C; break;
        case 'n': plain = 0x0A; break;
        case 'r': plain = 0x0D; break;
        case 't': plain = 0x09; break;
        case 'u': {
            if (e - q < 4) return fail(r);
            i32 cp = hex4(q);
            if (cp < 0) return fail(r);
            q += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (e - q < 6 || q[0] != '\\' || q[1] != 'u') return fail(r);
                const i32 low = hex4(q + 2);
                if (low < 0xDC00 || low > 0xDFFF) return fail(r);
                q += 6;
                cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
            } else if ((cp >= 0xDC00 && cp <= 0xDFFF) || cp == 0) {
                return fail(r);
            }
            if (out.size() + 4 > JSON_MAX_STRING) return fail(r);
            append_utf8(out, u32(cp));
            continue;
        }
        default: return fail(r);
        }
        if (out.size() + 1 > JSON_MAX_STRING) return fail(r);
        out.push_back(plain);
    }
}

Value read_literal(JsonReader* r, const char* text, size_t length, Value v) {
    if (size_t(r->end - r->cursor) < length || memcmp(r->cursor, text, length) != 0) return fail(r);
    r->cursor += length;
    return v;
}

// Powers of ten that doubles hold exactly.
constexpr f64 EXACT_POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A literal's bytes as NUL-ended text for the C converters: on the stack when short, else in a
// counted buffer freed with it. text is null when that buffer cannot be had.
struct TerminatedText {
    char small[64];
    char* text = small;
    TerminatedText(const char* begin, size_t n) {
        if (n >= sizeof small) text = static_cast<char*>(counted_calloc(i64(n) + 1));
        if (text == nullptr) return;
        memcpy(text, begin, n);
        text[n] = 0;
    }
    ~TerminatedText() {
        if (text != small && text != nullptr) counted_free(text);
    }
    TerminatedText(const TerminatedText&) = delete;
    TerminatedText& operator=(const TerminatedText&) = delete;
};

// Converts a literal that has a fraction or an exponent, or an integer beyond the i64 range.
// Fails on overflow, underflow and non-finite results.
Value convert_with_strtod(JsonReader* r, const char* begin, const char* end) {
    const size_t n = size_t(end - begin);
    TerminatedText t(begin, n);
    if (t.text == nullptr) return fail(r);
    errno = 0;
    char* stop = nullptr;
    const f64 d = strtod(t.text, &stop);
    if (stop != t.text + n || errno == ERANGE || !std::isfinite(d)) return fail(r);
    Value v = new_float(d);
    if (is_nil(v)) return fail(r);
    return v;
}

Value read_number(JsonReader* r) {
    const char* p = r->cursor;
    const char* e = r->end;
    const char* begin = p;
    bool negative = false;
    if (p < e && *p == '-') {
        negative = true;
        p++;
    }
    if (p >= e) return fail(r);
    // Integer part: 0, or 1-9 followed by digits. Up to 19 significant digits are gathered.
    u64 mantissa = 0;
    i32 digits = 0;          // significant digits gathered into mantissa
    i32 dropped = 0;         // integer digits beyond those (each one multiplies by 10)
    const char* int_begin = p;
    if (*p == '0') {
        p++;
    } else if (*p >= '1' && *p <= '9') {
        while (p < e && *p >= '0' && *p <= '9') {
            if (digits < 19) {
                mantissa = mantissa * 10 + u64(*p - '0');
                digits++;
            } else {
                dropped++;
            }
            p++;
        }
    } else {
        return fail(r);
    }
    const i32 int_digits = i32(p - int_begin);
    if (p < e && *p >= '0' && *p <= '9') return fail(r);  // a leading zero before digits
    bool is_float = false;
    i32 exponent = dropped;
    bool exact = dropped == 0;
    if (p < e && *p == '.') {
        p++;
        if (p >= e || *p < '0' || *p > '9') return fail(r);
        is_float = true;
        while (p < e && *p >= '0' && *p <= '9') {
            if (digits < 19) {
                mantissa = mantissa * 10 + u64(*p - '0');
                if (mantissa != 0) digits++;
                exponent--;
            } else {
                exact = false;
            }
            p++;
        }
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < e && (*p == '+' || *p == '-')) {
            p++;
        }
        if (p >= e || *p < '0' || *p > '9') return fail(r);
        is_float = true;
        // The exponent's value only matters for the fast path; strtod reads it itself.
        const char* exp_begin = p;
        i64 ev = 0;
        while (p < e && *p >= '0' && *p <= '9') {
            if (ev < 100000) ev = ev * 10 + (*p - '0');
            p++;
        }
        exponent += (exp_begin[-1] == '-') ? -i32(ev) : i32(ev);
    }
    r->cursor = p;
    if (!is_float) {
        if (int_digits <= 18) {
            const i64 v = negative ? -i64(mantissa) : i64(mantissa);
            Value out = new_int(v);
            if (is_nil(out)) return fail(r);
            return out;
        }
        // Longer integer literals: i64 when they fit, else a float.
        const size_t n = size_t(p - begin);
        TerminatedText t(begin, n);
        if (t.text == nullptr) return fail(r);
        errno = 0;
        char* stop = nullptr;
        const long long v = strtoll(t.text, &stop, 10);
        if (stop == t.text + n && errno != ERANGE) {
            Value out = new_int(i64(v));
            if (is_nil(out)) return fail(r);
            return out;
        }
        return convert_with_strtod(r, begin, p);
    }
    // Exact fast path: a mantissa below 2^53 scaled by an exactly representable power of ten
    // rounds once, as strtod would.
    if (exact && mantissa < (u64(1) << 53) && exponent >= -22 && exponent <= 22) {
        f64 d = f64(mantissa);
        d = exponent < 0 ? d / EXACT_POWERS[-exponent] : d * EXACT_POWERS[exponent];
        Value out = new_float(negative ? -d : d);
        if (is_nil(out)) return fail(r);
        return out;
    }
    return convert_with_strtod(r, begin, p);
}

enum class Separator { NEXT, CLOSE, BAD };

// What follows an item of an array or object: a comma (the next item comes, white space after
// it skipped), the closing bracket, or anything else.
Separator after_item(JsonReader* r, char close) {
    json_skip_whitespace(r);
    if (r->cursor >= r->end) return Separator::BAD;
    const char c = *r->cursor++;
    if (c == close) return Separator::CLOSE;
    if (c != ',') return Separator::BAD;
    json_skip_whitespace(r);
    return Separator::NEXT;
}

Value read_array(JsonReader* r, u32 depth) {
    if (depth > JSON_MAX_DEPTH) return fail(r);
    r->cursor++;
    json_skip_whitespace(r);
    Value array = new_array(8);
    if (!is_array(array) || array_capacity(array) == 0) {
        release_value(array);
        return fail(r);
    }
    if (r->cursor < r->end && *r->cursor == ']') {
        r->cursor++;
        return array;
    }
    for (;;) {
        if (!count_node(r)) break;
        Value item = json_read_value(r, depth + 1);
        if (item == NULL_VALUE) break;
        const u32 before = array_count(array);
        array_push(array, item, 0);
        if (array_count(array) == before) {
            release_value(item);
            break;
        }
        const Separator next = after_item(r, ']');
        if (next == Separator::CLOSE) return array;
        if (next == Separator::BAD) break;
    }
    release_value(array);
    return fail(r);
}

Value read_object(JsonReader* r, u32 depth) {
    if (depth > JSON_MAX_DEPTH) return fail(r);
    r->cursor++;
    json_skip_whitespace(r);
    Value object = new_object();
    if (is_nil(object)) return fail(r);
    ObjectTable* table = object_table_of(object);
    if (r->cursor < r->end && *r->cursor == '}') {
        r->cursor++;
        return object;
    }
    for (;;) {
        if (r->cursor >= r->end || *r->cursor != '"') break;
        Value key = json_read_string(r);
        if (key == NULL_VALUE) break;
        json_skip_whitespace(r);
        if (r->cursor >= r->end || *r->cursor != ':') {
            release_value(key);
            break;
        }
        r->cursor++;
        json_skip_whitespace(r);
        if (!count_node(r)) {
            release_value(key);
            break;
        }
        Value value = json_read_value(r, depth + 1);
        if (value == NULL_VALUE) {
            release_value(key);
            break;
        }
        const u32 before = table->count;
        object_table_set(table, key, name_key(key), value, 1);
        if (table->count == before && object_table_get(table, name_key(key)) != value) {
            // Not stored (the table refused to grow): the reader still owns both.
            release_value(key);
            release_value(value);
            break;
        }
        const Separator next = after_item(r, '}');
        if (next == Separator::CLOSE) return object;
        if (next == Separator::BAD) break;
    }
    release_value(object);
    return fail(r);
}

}  // namespace

Value json_read_string(JsonReader* r) {
    const char* p = r->cursor + 1;
    const char* e = r->end;
    const char* q = p;
    while (q < e && !STRING_STOPS.stop[u8(*q)]) q++;
    if (q >= e || u8(*q) < 0x20) return fail(r);
    if (*q == '\\') return read_escaped_string(r, p, q);
    const size_t n = size_t(q - p);
    if (n > JSON_MAX_STRING) return fail(r);
    r->cursor = q + 1;
    Value s = new_string_from(p, u32(n));
    if (is_nil(s)) return fail(r);
    return s;
}

Value json_read_value(JsonReader* r, u32 depth) {
    if (r->failed) return NULL_VALUE;
    if (depth > JSON_MAX_DEPTH) return fail(r);
    json_skip_whitespace(r);
    if (r->cursor >= r->end) return fail(r);
    if (!count_node(r)) return NULL_VALUE;
    switch (*r->cursor) {
    case '[': return read_array(r, depth);
    case '{': return read_object(r, depth);
    case '"': return json_read_string(r);
    case 't': return read_literal(r, "true", 4, TRUE_VALUE);
    case 'f': return read_literal(r, "false", 5, FALSE_VALUE);
    case 'n': return read_literal(r, "null", 4, nil_value());
    default: return read_number(r);
    }
}

Value json_read_document(JsonReader* r) {
    Value v = json_read_value(r, 0);
    if (v == NULL_VALUE) return NULL_VALUE;
    json_skip_whitespace(r);
    if (r->cursor != r->end) {
        release_value(v);
        r->failed = 1;
        return NULL_VALUE;
    }
    return v;
}

bool json_skip_string(JsonReader* r) {
    const char* p = r->cursor;
    const char* e = r->end;
    if (p >= e || *p != '"') return false;
    p++;
    while (p < e) {
        const char c = *p;
        if (c == '"') {
            r->cursor = p + 1;
            return true;
        }
        if (c != '\\') {
            p++;
            continue;
        }
        if (p + 1 >= e) break;
        if (p[1] != 'u') {
            p += 2;
            continue;
        }
        if (e - (p + 2) < 4 || hex4(p + 2) < 0) break;  // a malformed escape ends the token
        const i32 cp = hex4(p + 2);
        p += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF && e - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const i32 low = hex4(p + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) p += 6;
        }
    }
    r->cursor = p;
    return true;
}

bool json_skip_value(JsonReader* r, u32 depth) {
    if (depth > JSON_MAX_DEPTH) return false;
    json_skip_whitespace(r);
    const char* e = r->end;
    if (r->cursor >= e) return false;
    const char* begin = r->cursor;
    const char c = *begin;
    if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        r->cursor++;
        for (;;) {
            json_skip_whitespace(r);
            if (r->cursor >= e) break;
            if (*r->cursor == close) {
                r->cursor++;
                break;
            }
            const char* before = r->cursor;
            if (c == '{') {
                if (*r->cursor == '"') json_skip_string(r);
                json_skip_whitespace(r);
                if (r->cursor < e && *r->cursor == ':') r->cursor++;
            }
            if (!json_skip_value(r, depth + 1) && r->failed) return false;
            json_skip_whitespace(r);
            if (r->cursor < e && *r->cursor == ',') r->cursor++;
            if (r->cursor == before) break;  // nothing recognisable: stop here
        }
        return true;
    }
    if (c == '"') return json_skip_string(r);
    if (c == 't' || c == 'f' || c == 'n') {
        const char* word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        const size_t n = strlen(word);
        if (size_t(e - begin) >= n && memcmp(begin, word, n) == 0) {
            r->cursor += n;
            return true;
        }
        return false;
    }
    const char* p = begin;
    if (p < e && (*p == '-' || *p == '+')) p++;
    while (p < e && *p >= '0' && *p <= '9') p++;
    if (p < e && *p == '.') {
        p++;
        while (p < e && *p >= '0' && *p <= '9') p++;
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < e && (*p == '+' || *p == '-')) p++;
        while (p < e && *p >= '0' && *p <= '9') p++;
    }
    r->cursor = p;
    return p != begin;
}

}  // namespace tarvik
