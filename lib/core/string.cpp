// The String module (module 9): byte strings and their UTF-8 forms.
//
// The table at the end is the module's row of the built-in registry. Calls of natives carry
// the module and entry numbers in the bytecode, so the entry order must never change.
//
// Text is bytes: every index, length and count is a byte count except in the Utf8 natives
// (and ToAscii), which count code points and decode strictly. Many natives read a text only
// up to its first NUL byte (a string may hold NUL bytes; its bytes always end in one); the
// comment of each native says "to the first NUL" where that holds. Bad input gives the
// native's failure value (nil, false, -1, 0 or the empty string); errors are raised only for
// sizes beyond MAX_STRING_BYTES, part limits and exhausted memory.
//
// Engines without Values live beside this file: string_format (Format, FormatArray) and
// string_text (Levenshtein, NaturalCompare, JsonPretty). Case mapping and character classes
// come from runtime/text, shared with the Char module.
#include <bit>
#include <cstring>
#include <string>

#include "lib/core/string_format.h"
#include "lib/core/string_text.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_STRING;
constexpr u32 EMPTY_ENTRY = 56;
// Most parts the splitting natives make.
constexpr u32 MAX_ITEMS = 10000000;
// Longest output of the natives that build text piece by piece and give nil beyond it.
constexpr u64 BUILD_LIMIT = 0x0FFFFFFF;

// The bytes of the empty-string constant: writable storage, like any string's bytes.
char empty_text[1] = "";

// ---- Shared helpers -----------------------------------------------------------------------

// The static empty string (the String.Empty constant's cell), returned for many empty
// results without allocating.
Value empty_string() { return cell_value(&MODULE_STRING.entries[EMPTY_ENTRY]); }

// The text up to its first NUL.
inline std::string_view to_nul(std::string_view s) {
    const void* nul = memchr(s.data(), 0, s.size());
    return nul ? s.substr(0, size_t(static_cast<const char*>(nul) - s.data())) : s;
}

// A new string of exactly these bytes; the empty string for none.
Value bytes_or_empty(std::string_view bytes) {
    if (bytes.empty()) return empty_string();
    Value v = new_string_from(bytes);
    return is_nil(v) ? NULL_VALUE : v;
}

// A result made from NUL-ended text: it ends at the first NUL of the bytes.
Value via_new_string(std::string_view bytes) {
    Value v = new_string_from(to_nul(bytes));
    return is_nil(v) ? NULL_VALUE : v;
}

// A char-or-string argument used as a set of bytes or a separator: a string's full bytes, a
// char's UTF-8 bytes (none for a char without a UTF-8 form). nullopt for nil or absent.
// `storage` holds a char's bytes.
std::optional<std::string_view> arg_char_or_string(const Value* args, u32 argc, u32 i, char (&storage)[8]) {
    const Value v = arg(args, argc, i);
    if (is_string(v)) return std::string_view(string_chars(v), string_length(v));
    u32 cp;
    if (char_value(v, cp)) return std::string_view(storage, utf8_encode(cp, storage));
    return std::nullopt;
}

// A byte-membership table.
struct ByteSet {
    bool has[256] = {};
    void add(std::string_view bytes) {
        for (char c : bytes) has[u8(c)] = true;
    }
    bool operator[](char c) const { return has[u8(c)]; }
};

inline bool is_blank(u8 c) { return c == ' ' || (c >= 9 && c <= 13); }
inline bool is_ascii_letter(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool is_ascii_digit(u8 c) { return c >= '0' && c <= '9'; }
inline u8 ascii_lower(u8 c) { return (c >= 'A' && c <= 'Z') ? u8(c + 32) : c; }

// The trimming set: white space without a set, else the set's bytes plus NUL.
ByteSet trim_set(const Value* args, u32 argc) {
    ByteSet set;
    char storage[8];
    auto given = arg_char_or_string(args, argc, 1, storage);
    if (!given) {
        for (u8 c : {u8(' '), u8('\t'), u8('\n'), u8('\v'), u8('\f'), u8('\r')}) set.has[c] = true;
    } else {
        set.add(to_nul(*given));
        set.has[0] = true;
    }
    return set;
}

// The first occurrence of needle in hay at or after from; npos when none. An empty needle
// is found at from. The search goes window by window (overlapping by the needle's length)
// so that a loop of searches over a long text costs what the matches cost, not the text's
// length each time: a checked memmem (as under the address sanitizer) reads its whole range.
inline size_t find_bytes(std::string_view hay, std::string_view needle, size_t from = 0) {
    if (from > hay.size()) return std::string_view::npos;
    if (needle.empty()) return from;
    constexpr size_t WINDOW = size_t(1) << 16;
    for (size_t pos = from; hay.size() - pos >= needle.size(); pos += WINDOW) {
        const size_t end = std::min(hay.size(), pos + WINDOW + needle.size() - 1);
        const void* hit = memmem(hay.data() + pos, end - pos, needle.data(), needle.size());
        if (hit) return size_t(static_cast<const char*>(hit) - hay.data());
        if (end == hay.size()) break;
    }
    return std::string_view::npos;
}

// Appends bytes to a buffer; false when it could not grow (error raised).
inline bool append(StringBuffer& out, const char* bytes, u64 length) {
    if (length == 0) return true;
    const u64 before = out.length;
    strbuf_append_bytes(&out, bytes, length);
    return out.data != nullptr && out.length == before + length;
}

Value fail_with(Value partial) {
    release_value(partial);
    return NULL_VALUE;
}

Value fail_buffer(StringBuffer& out) {
    strbuf_free(&out);
    return NULL_VALUE;
}

bool is_number(Value v) { return is_int(v) || is_float(v); }


// ---- Building and slicing -----------------------------------------------------------------

Value string_length_native(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    return new_int(s ? i64(s->size()) : 0);
}

// Clamps v into lo..hi.
inline i64 clamp(i64 v, i64 lo, i64 hi) { return v < lo ? lo : v > hi ? hi : v; }

Value string_substr(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    const i64 size = i64(s->size());
    // Far-out starts are clamped first so that size - start cannot overflow.
    const i64 raw_start = clamp(arg_int(args, argc, 1), -(i64(1) << 40), i64(1) << 40);
    i64 length = argc > 2 ? arg_int(args, argc, 2) : size - raw_start;
    const i64 start = clamp(raw_start, 0, size);
    if (length < 0) length = 0;
    if (length > size - start) length = size - start;
    return bytes_or_empty(s->substr(size_t(start), size_t(length)));
}

Value string_left(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    const i64 n = clamp(arg_int(args, argc, 1), 0, i64(s->size()));
    return bytes_or_empty(s->substr(0, size_t(n)));
}

// The last n bytes, to the first NUL from there.
Value string_right(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    const i64 n = clamp(arg_int(args, argc, 1), 0, i64(s->size()));
    return via_new_string(s->substr(s->size() - size_t(n)));
}

Value string_insert(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    auto t = arg_string(args, argc, 2);
    if (!s || !t) return nil_value();
    const size_t index = size_t(clamp(arg_int(args, argc, 1), 0, i64(s->size())));
    const u64 total = u64(s->size()) + t->size();
    if (total > MAX_STRING_BYTES) return native_raise_code(ERR_RUNTIME);
    StringBuffer out;
    strbuf_init(&out, total + 1);
    if (out.data == nullptr) return NULL_VALUE;
    if (!append(out, s->data(), index) || !append(out, t->data(), t->size()) ||
        !append(out, s->data() + index, s->size() - index))
        return fail_buffer(out);
    Value r = strbuf_to_string(&out);
    return is_nil(r) ? NULL_VALUE : r;
}

// Fills `length` bytes of a new buffer with copies of `unit`, doubling what is written.
Value repeated(std::string_view unit, u64 length) {
    char* data = static_cast<char*>(counted_calloc(i64(length) + 1));
    if (data == nullptr) return NULL_VALUE;
    memcpy(data, unit.data(), unit.size() < length ? unit.size() : size_t(length));
    u64 done = unit.size() < length ? unit.size() : length;
    while (done < length) {
        const u64 step = done < length - done ? done : length - done;
        memcpy(data + done, data, size_t(step));
        done += step;
    }
    data[length] = 0;
    Value r = new_string_adopt(data, u32(length));
    return is_nil(r) ? NULL_VALUE : r;
}

Value string_repeat(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    const Value count = arg(args, argc, 1);
    if (!is_number(count)) return empty_string();
    const i64 n = value_to_int(count);
    if (n < 1 || s->empty()) return empty_string();
    if (u64(n) >= MAX_STRING_BYTES / s->size() + 1 || u64(n) * s->size() >= MAX_STRING_BYTES) return nil_value();
    return repeated(*s, u64(n) * s->size());
}

Value string_create(Value* args, u32 argc) {
    u8 fill = ' ';
    if (argc > 1) {
        const Value f = arg(args, argc, 1);
        u32 cp;
        i64 code;
        if (char_value(f, cp)) {
            code = cp;
        } else if (is_int(f)) {
            code = int_of(f);
        } else {
            return nil_value();
        }
        if (code < 1 || code > 255) return nil_value();
        fill = u8(code);
    }
    const Value count = arg(args, argc, 0);
    if (!is_number(count)) return empty_string();
    const i64 n = value_to_int(count);
    if (n < 1) return empty_string();
    if (n > 0x0FFFFFFF) return nil_value();
    const char unit = char(fill);
    return repeated(std::string_view(&unit, 1), u64(n));
}

// The one pad byte: a string's first byte, a char's low 8 bits, else a blank.
u8 pad_byte(const Value* args, u32 argc) {
    const Value p = arg(args, argc, 2);
    u32 cp;
    if (is_string(p) && string_length(p) > 0) return u8(string_chars(p)[0]);
    if (char_value(p, cp)) return u8(cp & 0xFF);
    return ' ';
}

Value pad(Value* args, u32 argc, bool left) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    const i64 width = arg_int(args, argc, 1);
    if (width <= i64(s->size())) return retained(args[0]);
    if (width > i64(MAX_STRING_BYTES)) return nil_value();
    char* data = static_cast<char*>(counted_calloc(width + 1));
    if (data == nullptr) return NULL_VALUE;
    const size_t fill = size_t(width) - s->size();
    const u8 byte = pad_byte(args, argc);
    if (left) {
        memset(data, byte, fill);
        memcpy(data + fill, s->data(), s->size());
    } else {
        memcpy(data, s->data(), s->size());
        memset(data + s->size(), byte, fill);
    }
    Value r = new_string_adopt(data, u32(width));
    return is_nil(r) ? NULL_VALUE : r;
}

Value string_pad_left(Value* args, u32 argc) { return pad(args, argc, true); }
Value string_pad_right(Value* args, u32 argc) { return pad(args, argc, false); }

// To the first NUL.
Value string_truncate(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    i64 max = arg_int(args, argc, 1);
    if (max < 0) max = 0;
    if (max >= i64(s->size())) return via_new_string(*s);
    std::string head(s->substr(0, max >= 4 ? size_t(max - 3) : 0));
    head += "...";
    return via_new_string(head);
}

// Builds a string of the same length as s from a byte-wise mapping.
template <typename Map>
Value map_bytes(Value* args, u32 argc, Map map) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    if (s->empty()) return empty_string();
    char* data = static_cast<char*>(counted_calloc(i64(s->size()) + 1));
    if (data == nullptr) return NULL_VALUE;
    map(s->data(), data, s->size());
    Value r = new_string_adopt(data, u32(s->size()));
    return is_nil(r) ? NULL_VALUE : r;
}

Value string_reverse(Value* args, u32 argc) {
    return map_bytes(args, argc, [](const char* in, char* out, size_t n) {
        for (size_t i = 0; i < n; i++) out[i] = in[n - 1 - i];
    });
}

Value string_to_lower(Value* args, u32 argc) {
    return map_bytes(args, argc, [](const char* in, char* out, size_t n) {
        for (size_t i = 0; i < n; i++) out[i] = char(ascii_lower(u8(in[i])));
    });
}

Value string_to_upper(Value* args, u32 argc) {
    return map_bytes(args, argc, [](const char* in, char* out, size_t n) {
        for (size_t i = 0; i < n; i++) {
            const u8 c = u8(in[i]);
            out[i] = char((c >= 'a' && c <= 'z') ? c - 32 : c);
        }
    });
}

// Over the full byte length.
Value string_trim(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    const ByteSet set = trim_set(args, argc);
    size_t a = 0, b = s->size();
    while (a < b && set[(*s)[a]]) a++;
    while (b > a && set[(*s)[b - 1]]) b--;
    return bytes_or_empty(s->substr(a, b - a));
}

// The rest after the leading set bytes, to the first NUL.
Value string_trim_left(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    const ByteSet set = trim_set(args, argc);
    size_t a = 0;
    while (a < s->size() && set[(*s)[a]]) a++;
    return via_new_string(s->substr(a));
}

Value string_trim_right(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    const ByteSet set = trim_set(args, argc);
    size_t b = s->size();
    while (b > 0 && set[(*s)[b - 1]]) b--;
    return bytes_or_empty(s->substr(0, b));
}

// Keeps ASCII letters, digits and '_', to the first NUL.
Value string_sanitize(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    std::string kept;
    for (char c : to_nul(*s))
        if (is_ascii_letter(u8(c)) || is_ascii_digit(u8(c)) || c == '_') kept.push_back(c);
    return bytes_or_empty(kept);
}

Value string_char_at(Value* args, u32 argc) {
    if (argc < 2) return make_char(0);
    auto s = arg_string(args, argc, 0);
    const i64 index = arg_int(args, argc, 1);
    if (!s || index < 0 || index >= i64(s->size())) return make_char(0);
    return make_char(u8((*s)[size_t(index)]));
}

Value string_equals_ignore_case(Value* args, u32 argc) {
    auto a = arg_string(args, argc, 0);
    auto b = arg_string(args, argc, 1);
    if (!a || !b) return make_bool(!a && !b);
    if (a->size() != b->size()) return make_bool(false);
    for (size_t i = 0; i < a->size(); i++)
        if (ascii_lower(u8((*a)[i])) != ascii_lower(u8((*b)[i]))) return make_bool(false);
    return make_bool(true);
}

// Predicates over the text to its first NUL; nil and the empty text are false.
template <bool (*Test)(u8)>
Value every_byte(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return make_bool(false);
    const std::string_view t = to_nul(*s);
    if (t.empty()) return make_bool(false);
    for (char c : t)
        if (!Test(u8(c))) return make_bool(false);
    return make_bool(true);
}

bool digit_byte(u8 c) { return is_ascii_digit(c); }
bool letter_byte(u8 c) { return is_ascii_letter(c); }
bool alnum_byte(u8 c) { return is_ascii_letter(c) || is_ascii_digit(c); }
bool blank_byte(u8 c) { return is_blank(c); }

constexpr auto string_is_numeric = every_byte<digit_byte>;
constexpr auto string_is_alpha = every_byte<letter_byte>;
constexpr auto string_is_alnum = every_byte<alnum_byte>;
constexpr auto string_is_whitespace = every_byte<blank_byte>;

// At least one ASCII letter, and every ASCII letter upper (or lower) case.
Value letter_case(Value* args, u32 argc, bool upper) {
    auto s = arg_string(args, argc, 0);
    if (!s) return make_bool(false);
    bool any = false;
    for (char ch : to_nul(*s)) {
        const u8 c = u8(ch);
        if (!is_ascii_letter(c)) continue;
        any = true;
        if ((c >= 'A' && c <= 'Z') != upper) return make_bool(false);
    }
    return make_bool(any);
}

Value string_is_upper(Value* args, u32 argc) { return letter_case(args, argc, true); }
Value string_is_lower(Value* args, u32 argc) { return letter_case(args, argc, false); }

// ---- Searching ----------------------------------------------------------------------------

// Whether needle occurs in s, both to the first NUL.
Value string_contains(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    auto needle = arg_string(args, argc, 1);
    if (!s || !needle) return make_bool(false);
    return make_bool(find_bytes(to_nul(*s), to_nul(*needle)) != std::string_view::npos);
}

// strncmp over the prefix's byte length: both texts end at their first NUL.
Value string_starts_with(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    auto prefix = arg_string(args, argc, 1);
    if (!s || !prefix) return make_bool(false);
    return make_bool(strncmp(s->data(), prefix->data(), prefix->size()) == 0);
}

Value string_ends_with(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    auto suffix = arg_string(args, argc, 1);
    if (!s || !suffix) return make_bool(false);
    if (suffix->size() > s->size()) return make_bool(false);
    return make_bool(strncmp(s->data() + s->size() - suffix->size(), suffix->data(), suffix->size()) == 0);
}

inline Value index_result(size_t at) { return new_int(at == std::string_view::npos ? -1 : i64(at)); }

// Both to the first NUL.
Value string_index_of(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    auto needle = arg_string(args, argc, 1);
    if (!s || !needle) return new_int(-1);
    return index_result(find_bytes(to_nul(*s), to_nul(*needle)));
}

// The search runs from `from` to the first NUL after it.
Value string_index_of_from(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    auto needle = arg_string(args, argc, 1);
    if (argc < 3 || !s || !needle) return new_int(-1);
    i64 from = arg_int(args, argc, 2);
    if (from < 0) from = 0;
    if (from >= i64(s->size())) return new_int(-1);
    const std::string_view n = to_nul(*needle);
    if (n.empty()) return new_int(from);
    const std::string_view rest = to_nul(s->substr(size_t(from)));
    const size_t at = find_bytes(rest, n);
    return new_int(at == std::string_view::npos ? -1 : from + i64(at));
}

// The first byte at or after from that is in the set (read to its first NUL); a NUL byte of
// s ends the search and is the result.
Value string_index_of_any_from(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    auto set_text = arg_string(args, argc, 1);
    if (argc < 3 || !s || !set_text) return new_int(-1);
    i64 from = arg_int(args, argc, 2);
    if (from < 0) from = 0;
    ByteSet set;
    set.add(to_nul(*set_text));
    set.has[0] = true;
    for (size_t i = size_t(from); i < s->size(); i++)
        if (set[(*s)[i]]) return new_int(i64(i));
    return new_int(-1);
}

// Over the full bytes of both, from the right.
Value string_last_index_of(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    auto needle = arg_string(args, argc, 1);
    if (!s || !needle) return new_int(-1);
    if (needle->empty()) return new_int(i64(s->size()));
    if (needle->size() > s->size()) return new_int(-1);
    if (needle->size() <= 16) return index_result(s->rfind(*needle));
    // A long needle: a plain scan from the right could compare it at every position, so both
    // texts are reversed and searched forwards (linear), at the cost of one copy.
    const std::string hay(s->rbegin(), s->rend()), reversed(needle->rbegin(), needle->rend());
    const size_t at = find_bytes(hay, reversed);
    return new_int(at == std::string_view::npos ? -1 : i64(s->size() - at - needle->size()));
}

// The last byte of s in the set (read to its first NUL); a NUL byte of s counts as one.
Value string_last_index_of_any(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    auto set_text = arg_string(args, argc, 1);
    if (!s || !set_text) return new_int(-1);
    const std::string_view members = to_nul(*set_text);
    if (members.empty()) return new_int(-1);
    ByteSet set;
    set.add(members);
    set.has[0] = true;
    for (size_t i = s->size(); i > 0; i--)
        if (set[(*s)[i - 1]]) return new_int(i64(i - 1));
    return new_int(-1);
}

// Non-overlapping occurrences, both to the first NUL.
Value string_count(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    auto needle = arg_string(args, argc, 1);
    if (!s || !needle) return new_int(0);
    const std::string_view hay = to_nul(*s), n = to_nul(*needle);
    if (n.empty()) return new_int(0);
    i64 count = 0;
    for (size_t at = find_bytes(hay, n); at != std::string_view::npos; at = find_bytes(hay, n, at + n.size()))
        count++;
    return new_int(count);
}

// ---- Replacing ----------------------------------------------------------------------------

// Occurrences of old are searched in s to its first NUL; the rest after the last one is
// copied by byte length.
Value string_replace(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    auto old_text = arg_string(args, argc, 1);
    auto new_text = arg_string(args, argc, 2);
    if (!s || !old_text || !new_text) return nil_value();
    i64 max = arg_given(args, argc, 3) ? arg_int(args, argc, 3) : -1;
    if (max < 0) max = INT64_MAX;
    const std::string_view old_bytes = to_nul(*old_text);
    if (old_bytes.empty() || max == 0) return via_new_string(*s);
    const std::string_view hay = to_nul(*s);
    // A first pass counts the occurrences and finds the output's length, so the output is
    // allocated once at its final size. An output that would pass MAX_STRING_BYTES with a
    // replacement gives nil, as soon as that replacement is reached.
    u64 length = 0;
    size_t pos = 0;
    i64 matches = 0;
    for (; matches < max; matches++) {
        const size_t at = find_bytes(hay, old_bytes, pos);
        if (at == std::string_view::npos) break;
        length += at - pos;
        if (length + new_text->size() > MAX_STRING_BYTES) return nil_value();
        length += new_text->size();
        pos = at + old_bytes.size();
    }
    length += s->size() - pos;
    StringBuffer out;
    strbuf_init(&out, std::max(length, u64(s->size())) + 16);
    if (out.data == nullptr) return NULL_VALUE;
    pos = 0;
    for (i64 done = 0; done < matches; done++) {
        const size_t at = find_bytes(hay, old_bytes, pos);
        if (!append(out, s->data() + pos, at - pos)) return fail_buffer(out);
        if (!append(out, new_text->data(), new_text->size())) return fail_buffer(out);
        pos = at + old_bytes.size();
    }
    if (!append(out, s->data() + pos, s->size() - pos)) return fail_buffer(out);
    Value r = strbuf_to_string(&out);
    return is_nil(r) ? NULL_VALUE : r;
}

// ---- Splitting and joining ----------------------------------------------------------------

Value too_many_parts(Value parts, const char* native) {
    release_value(parts);
    return native_raise(ERR_RUNTIME, "String.%s exceeded the maximum number of parts (MAX_ITEMS)", native);
}

// Parts between separators of s (to its first NUL); a positive limit keeps the unsplit rest
// in the last part.
Value string_split(Value* args, u32 argc) {
    if (argc < 2) return nil_value();
    auto s = arg_string(args, argc, 0);
    char storage[8];
    auto sep_arg = arg_char_or_string(args, argc, 1, storage);
    if (!s || !sep_arg) return nil_value();
    const std::string_view sep = is_string(args[1]) ? to_nul(*sep_arg) : *sep_arg;
    if (sep.empty()) return nil_value();
    i64 limit = arg_given(args, argc, 2) ? arg_int(args, argc, 2) : 0;
    if (limit < 1) limit = INT64_MAX;
    const std::string_view hay = to_nul(*s);
    Value parts = new_array(8);
    if (is_nil(parts)) return NULL_VALUE;
    size_t pos = 0;
    for (;;) {
        if (array_count(parts) >= MAX_ITEMS) return too_many_parts(parts, "Split");
        const size_t at = i64(array_count(parts)) >= limit - 1 ? std::string_view::npos : find_bytes(hay, sep, pos);
        if (at == std::string_view::npos) {
            Value last = via_new_string(s->substr(pos));
            if (last == NULL_VALUE || !push_owned(parts, last)) return fail_with(parts);
            return parts;
        }
        Value part = bytes_or_empty(hay.substr(pos, at - pos));
        if (part == NULL_VALUE || !push_owned(parts, part)) return fail_with(parts);
        pos = at + sep.size();
    }
}

// Lines of s (to its first NUL) at CR LF, LF or CR; a final break adds no empty line.
Value string_split_lines(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    const std::string_view text = to_nul(*s);
    Value lines = new_array(8);
    if (is_nil(lines)) return NULL_VALUE;
    size_t start = 0, i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '\n' && c != '\r') {
            i++;
            continue;
        }
        Value line = bytes_or_empty(text.substr(start, i - start));
        if (line == NULL_VALUE || !push_owned(lines, line)) return fail_with(lines);
        i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        start = i;
    }
    if (start < text.size()) {
        Value line = bytes_or_empty(text.substr(start));
        if (line == NULL_VALUE || !push_owned(lines, line)) return fail_with(lines);
    }
    return lines;
}

// Runs of non-blank bytes over the full byte length.
Value string_fields(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    Value fields = new_array(8);
    if (is_nil(fields)) return NULL_VALUE;
    size_t i = 0;
    const size_t n = s->size();
    for (;;) {
        while (i < n && is_blank(u8((*s)[i]))) i++;
        if (i >= n) return fields;
        const size_t start = i;
        while (i < n && !is_blank(u8((*s)[i]))) i++;
        if (array_count(fields) >= MAX_ITEMS) return too_many_parts(fields, "Fields");
        Value field = bytes_or_empty(s->substr(start, i - start));
        if (field == NULL_VALUE || !push_owned(fields, field)) return fail_with(fields);
    }
}

// The text of one item of Join: a string's full bytes, any other value as text.
std::string_view item_text(const Value item, char (&buffer)[64]) {
    if (is_string(item)) return std::string_view(string_chars(item), string_length(item));
    const char* text = value_to_cstring(item == 0 ? nil_value() : item, buffer, sizeof buffer);
    return text ? std::string_view(text) : std::string_view();
}

// A typed array's item as Join sees it: as a float value.
std::string_view float_item_text(f64 d, char (&buffer)[64]) {
    HeapCell cell{};
    cell.flags = CELL_STATIC;
    cell.type = TYPE_FLOAT;
    cell.word = std::bit_cast<u64>(d);
    const char* text = value_to_cstring(cell_value(&cell), buffer, sizeof buffer);
    // The text may live in the buffer or be a constant; either outlives the cell.
    return text ? std::string_view(text) : std::string_view();
}

// Two passes: the exact size first, then the bytes into a buffer of that size.
Value string_join(Value* args, u32 argc) {
    const Value items = arg(args, argc, 0);
    char storage[8];
    auto sep_arg = arg_char_or_string(args, argc, 1, storage);
    if (!is_array(items) || !sep_arg) return nil_value();
    const std::string_view sep = is_string(args[1]) ? to_nul(*sep_arg) : *sep_arg;
    const u32 count = array_count(items);
    if (count == 0) return empty_string();
    const bool typed = is_typed_array(items);
    char buffer[64];
    auto text_at = [&](u32 i) {
        return typed ? float_item_text(typed_array_items(items)[i], buffer) : item_text(array_items(items)[i], buffer);
    };
    u64 total = u64(sep.size()) * (count - 1);
    if (total >= MAX_STRING_BYTES) return nil_value();
    for (u32 i = 0; i < count; i++) {
        total += text_at(i).size();
        if (total >= MAX_STRING_BYTES) return nil_value();
    }
    StringBuffer out;
    strbuf_init(&out, total + 1);
    if (out.data == nullptr) return NULL_VALUE;
    char* w = out.data;
    for (u32 i = 0; i < count; i++) {
        if (i > 0) {
            memcpy(w, sep.data(), sep.size());
            w += sep.size();
        }
        const std::string_view t = text_at(i);
        memcpy(w, t.data(), t.size());
        w += t.size();
    }
    out.length = u64(w - out.data);
    out.data[out.length] = 0;
    Value r = strbuf_to_string(&out);
    return is_nil(r) ? NULL_VALUE : r;
}

// ---- Format -------------------------------------------------------------------------------

Value formatted(const char* template_text, const FormatArguments& arguments) {
    std::string out;
    if (!format_template(template_text, arguments, out)) return nil_value();
    Value r = new_string_from(out);
    return is_nil(r) ? NULL_VALUE : r;
}

Value string_format(Value* args, u32 argc) {
    auto t = arg_string(args, argc, 0);
    if (!t) return nil_value();
    FormatArguments arguments;
    arguments.values = args + 1;
    arguments.count = argc - 1;
    return formatted(t->data(), arguments);
}

Value string_format_array(Value* args, u32 argc) {
    auto t = arg_string(args, argc, 0);
    const Value items = arg(args, argc, 1);
    if (!t || !is_array(items)) return nil_value();
    FormatArguments arguments;
    arguments.count = array_count(items);
    if (is_typed_array(items)) {
        arguments.floats = typed_array_items(items);
    } else {
        arguments.values = array_items(items);
    }
    return formatted(t->data(), arguments);
}

// ---- UTF-8 --------------------------------------------------------------------------------

// Steps through strict UTF-8 one code point at a time.
struct Utf8Walker {
    const u8* bytes;
    u32 size;
    u32 pos = 0;
    u32 cp = 0, width = 0;

    explicit Utf8Walker(std::string_view s) : bytes(reinterpret_cast<const u8*>(s.data())), size(u32(s.size())) {}
    bool at_end() const { return pos >= size; }
    // Decodes the code point at pos (into cp and width); false when it is not strict UTF-8.
    bool decode() {
        if (bytes[pos] < 0x80) {
            cp = bytes[pos];
            width = 1;
            return true;
        }
        return utf8_decode_at(bytes, i32(size), pos, &cp, &width);
    }
};

// The byte offset where code point n starts (the byte length for n equal to the number of
// code points); -1 past that or on invalid UTF-8 before it.
i64 code_point_offset(std::string_view s, i64 n) {
    if (n < 0) return -1;
    Utf8Walker w(s);
    for (i64 i = 0; i < n; i++) {
        if (w.at_end() || !w.decode()) return -1;
        w.pos += w.width;
    }
    return w.pos;
}

// A nil string counts as empty here.
std::string_view text_or_empty(const Value* args, u32 argc, u32 i) {
    auto s = arg_string(args, argc, i);
    return s ? *s : std::string_view();
}

Value string_utf8_length(Value* args, u32 argc) {
    Utf8Walker w(text_or_empty(args, argc, 0));
    i64 count = 0;
    for (; !w.at_end(); w.pos += w.width, count++)
        if (!w.decode()) return nil_value();
    return new_int(count);
}

Value string_utf8_byte_index_of(Value* args, u32 argc) {
    return new_int(code_point_offset(text_or_empty(args, argc, 0), arg_int(args, argc, 1)));
}

Value string_utf8_get_char_at(Value* args, u32 argc) {
    const std::string_view s = text_or_empty(args, argc, 0);
    const i64 offset = code_point_offset(s, arg_int(args, argc, 1));
    if (offset < 0 || offset >= i64(s.size())) return nil_value();
    Utf8Walker w(s);
    w.pos = u32(offset);
    if (!w.decode()) return nil_value();
    return make_char(w.cp);
}

Value string_utf8_substr(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    const i64 start = arg_int(args, argc, 1), count = arg_int(args, argc, 2);
    const i64 size = i64(s->size());
    if (start < 0 || count < 0 || start > size || count > size || start + count > size) return nil_value();
    const i64 a = code_point_offset(*s, start);
    if (a < 0) return nil_value();
    const i64 b = code_point_offset(s->substr(size_t(a)), count);
    if (b < 0) return nil_value();
    Value r = new_string_from(s->substr(size_t(a), size_t(b)));
    return is_nil(r) ? NULL_VALUE : r;
}

// Moves a byte offset forward over continuation bytes.
inline u32 skip_continuation(std::string_view s, u32 pos) {
    while (pos < s.size() && (u8(s[pos]) & 0xC0) == 0x80) pos++;
    return pos;
}

Value string_utf8_cp_at(Value* args, u32 argc) {
    const std::string_view s = text_or_empty(args, argc, 0);
    const i64 offset = arg_int(args, argc, 1);
    if (offset < 0 || offset >= i64(s.size())) return nil_value();
    Utf8Walker w(s);
    w.pos = skip_continuation(s, u32(offset));
    if (w.at_end() || !w.decode()) return nil_value();
    return make_char(w.cp);
}

Value string_utf8_cp_next(Value* args, u32 argc) {
    const std::string_view s = text_or_empty(args, argc, 0);
    const i64 offset = arg_int(args, argc, 1);
    if (offset < 0) return nil_value();
    if (offset >= i64(s.size())) return new_int(i64(s.size()));
    Utf8Walker w(s);
    w.pos = skip_continuation(s, u32(offset));
    if (w.at_end()) return new_int(i64(s.size()));
    if (!w.decode()) return nil_value();
    const u64 next = u64(w.pos) + w.width;
    return new_int(i64(next < s.size() ? next : s.size()));
}

// One to five pieces: strings to their first NUL, ints and chars as the UTF-8 of their code
// point (nothing for a value without one), nil as nothing. The result ends at a U+0000.
Value string_utf8_concat(Value* args, u32 argc) {
    std::string out;
    out.reserve(32);
    for (u32 i = 0; i < argc && i < 5; i++) {
        const Value v = arg(args, argc, i);
        u32 cp = 0;
        bool has_code_point = char_value(v, cp);
        if (!has_code_point && is_int(v)) {
            const i64 n = int_of(v);
            has_code_point = n >= 0 && n < 0x110000;
            cp = u32(n);
        }
        if (is_string(v)) {
            out.append(to_nul(std::string_view(string_chars(v), string_length(v))));
        } else if (has_code_point) {
            char bytes[5];
            out.append(bytes, utf8_encode(cp, bytes));  // nothing for a surrogate or beyond U+10FFFF
        }
        if (out.size() > BUILD_LIMIT) return nil_value();
    }
    return via_new_string(out);
}

// Code points below 128 stay; every other becomes one replacement byte. The text is read to
// its first NUL.
Value string_to_ascii(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    char replacement = '?';
    if (argc > 1) {
        const Value r = arg(args, argc, 1);
        u32 cp;
        if (is_string(r)) {
            if (string_length(r) == 0) return nil_value();
            replacement = string_chars(r)[0];
        } else if (is_int(r)) {
            replacement = char(u8(u64(int_of(r)) & 0xFF));
        } else if (char_value(r, cp)) {
            // A char stands for itself when it is ASCII; any other char gives the default.
            if (cp < 0x80) replacement = char(cp);
        } else {
            return nil_value();
        }
    }
    const std::string_view text = to_nul(*s);
    std::string out;
    out.reserve(text.size());
    Utf8Walker w(text);
    for (; !w.at_end(); w.pos += w.width) {
        if (!w.decode()) return nil_value();
        out.push_back(w.cp < 0x80 ? char(w.cp) : replacement);
    }
    return via_new_string(out);
}

// ---- Case mapping of UTF-8 text -----------------------------------------------------------

// Decodes s strictly, maps each code point and encodes it again; invalid UTF-8 gives nil.
// The result ends at a U+0000 of s.
Value utf8_map_case(Value* args, u32 argc, u32 (*map)(u32)) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    if (u64(s->size()) + 8 >= (u64(1) << 31)) return native_raise_code(ERR_RUNTIME);
    if (s->empty()) {
        Value r = new_string_from(std::string_view());
        return is_nil(r) ? NULL_VALUE : r;
    }
    std::string out;
    out.reserve(s->size() + 8);
    Utf8Walker w(*s);
    for (; !w.at_end(); w.pos += w.width) {
        if (w.bytes[w.pos] < 0x80) {
            out.push_back(char(map(w.bytes[w.pos])));
            w.width = 1;
            continue;
        }
        if (!w.decode()) return nil_value();
        char bytes[5];
        out.append(bytes, utf8_encode(map(w.cp), bytes));
        if (out.size() > BUILD_LIMIT) return nil_value();
    }
    if (out.size() > BUILD_LIMIT) return nil_value();
    return via_new_string(out);
}

Value string_utf8_to_lower(Value* args, u32 argc) { return utf8_map_case(args, argc, unicode_to_lower); }
Value string_utf8_to_upper(Value* args, u32 argc) { return utf8_map_case(args, argc, unicode_to_upper); }

// ---- Text algorithms ----------------------------------------------------------------------

Value string_levenshtein(Value* args, u32 argc) {
    auto a = arg_string(args, argc, 0);
    auto b = arg_string(args, argc, 1);
    if (!a || !b) return nil_value();
    const u64 m = a->size() < b->size() ? a->size() : b->size();
    const u64 n = a->size() < b->size() ? b->size() : a->size();
    if (m != 0 && n * m > MAX_LEVENSHTEIN_CELLS)
        return native_raise(ERR_RUNTIME, "String.Levenshtein inputs too large (n*m exceeds MAX_LEVENSHTEIN_CELLS)");
    return new_int(i64(levenshtein_distance(*a, *b)));
}

Value string_natural_compare(Value* args, u32 argc) {
    auto a = arg_string(args, argc, 0);
    auto b = arg_string(args, argc, 1);
    if (!a || !b) return nil_value();
    return new_int(natural_compare(a->data(), b->data()));
}

Value string_json_pretty(Value* args, u32 argc) {
    auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    std::string out;
    if (!json_reindent(*s, out)) return nil_value();
    return via_new_string(out);
}

// ---- Callbacks ----------------------------------------------------------------------------

// Computes fn(s, n) and hands the result to callback(s, result); the native's own result is
// nil. An error in either call stays pending and ends the native at once.
Value string_process_callback(Value* args, u32 argc) {
    const Value fn = arg(args, argc, 0), s = arg(args, argc, 1), callback = arg(args, argc, 3);
    if (!is_string(s) || !is_callable(fn) || !is_callable(callback)) return nil_value();
    const i64 n = clamp(arg_int(args, argc, 2), 0, i64(string_length(s)));
    Value kernel_args[2] = {s, new_int(n)};
    Value result = call_callback(fn, kernel_args, 2);
    if (result == NULL_VALUE) return NULL_VALUE;
    Value callback_args[2] = {s, result};
    Value done = call_callback(callback, callback_args, 2);
    release_value(result);
    if (done == NULL_VALUE) return NULL_VALUE;
    release_value(done);
    return nil_value();
}

// fn(s, n) with its result signalled on Event slot `event`; nothing runs for a value that is
// not a string, a kernel that cannot be called or an event outside 0..63.
Value string_process_event(Value* args, u32 argc) {
    const Value fn = arg(args, argc, 0), s = arg(args, argc, 1);
    const i64 event = arg_int(args, argc, 3, -1);
    if (!is_string(s) || !is_callable(fn) || event < 0 || event > 63) return nil_value();
    const i64 n = clamp(arg_int(args, argc, 2), 0, i64(string_length(s)));
    process_event(fn, s, &n, 1, u8(event));
    return native_failed() ? NULL_VALUE : nil_value();
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Substr", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 1, string_substr,
        sig<TYPE_STRING, TYPE_STRING, TYPE_INT, TYPE_INT>),
    /*  1 */ native("ToLower", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, string_to_lower,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  2 */ native("ToUpper", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, string_to_upper,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  3 */ native("Trim", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, string_trim,
        sig<TYPE_STRING, TYPE_STRING, TYPE_CHAR | TYPE_STRING>),
    /*  4 */ native("TrimLeft", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, string_trim_left,
        sig<TYPE_STRING, TYPE_STRING, TYPE_CHAR | TYPE_STRING>),
    /*  5 */ native("TrimRight", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, string_trim_right,
        sig<TYPE_STRING, TYPE_STRING, TYPE_CHAR | TYPE_STRING>),
    /*  6 */ native("Replace", NATIVE_PURE | NATIVE_HEAP_RESULT, 3, 1, string_replace,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING, TYPE_STRING, TYPE_INT>),
    /*  7 */ native("Split", NATIVE_PURE, 2, 1, string_split,
        sig<TYPE_ARRAY, TYPE_STRING, TYPE_CHAR | TYPE_STRING, TYPE_INT>),
    /*  8 */ native("Join", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, string_join,
        sig<TYPE_STRING, TYPE_ARRAY, TYPE_CHAR | TYPE_STRING>),
    /*  9 */ native("StartsWith", NATIVE_PURE, 2, 0, string_starts_with,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 10 */ native("EndsWith", NATIVE_PURE, 2, 0, string_ends_with,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 11 */ native("Left", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, string_left,
        sig<TYPE_STRING, TYPE_STRING, TYPE_INT>),
    /* 12 */ native("Right", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, string_right,
        sig<TYPE_STRING, TYPE_STRING, TYPE_INT>),
    /* 13 */ native("Contains", NATIVE_PURE, 2, 0, string_contains,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 14 */ native("CharAt", NATIVE_PURE, 2, 0, string_char_at,
        sig<TYPE_CHAR, TYPE_STRING, TYPE_INT>),
    /* 15 */ native("IndexOf", NATIVE_PURE, 2, 0, string_index_of,
        sig<TYPE_INT, TYPE_STRING, TYPE_STRING>),
    /* 16 */ native("IndexOfFrom", NATIVE_PURE, 3, 0, string_index_of_from,
        sig<TYPE_INT, TYPE_STRING, TYPE_STRING, TYPE_INT>),
    /* 17 */ native("IndexOfAnyFrom", NATIVE_PURE, 3, 0, string_index_of_any_from,
        sig<TYPE_INT, TYPE_STRING, TYPE_STRING, TYPE_INT>),
    /* 18 */ native("Repeat", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, string_repeat,
        sig<TYPE_STRING, TYPE_STRING, TYPE_INT>),
    /* 19 */ native("EqualsIgnoreCase", NATIVE_PURE, 2, 0, string_equals_ignore_case,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 20 */ native("PadLeft", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 1, string_pad_left,
        sig<TYPE_STRING, TYPE_STRING, TYPE_INT, TYPE_CHAR | TYPE_STRING>),
    /* 21 */ native("PadRight", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 1, string_pad_right,
        sig<TYPE_STRING, TYPE_STRING, TYPE_INT, TYPE_CHAR | TYPE_STRING>),
    /* 22 */ native("Sanitize", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, string_sanitize,
        sig<TYPE_STRING, TYPE_STRING>),
    /* 23 */ native("Reverse", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, string_reverse,
        sig<TYPE_STRING, TYPE_STRING>),
    /* 24 */ native("IsNumeric", NATIVE_PURE, 1, 0, string_is_numeric,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 25 */ native("Insert", NATIVE_PURE | NATIVE_HEAP_RESULT, 3, 0, string_insert,
        sig<TYPE_STRING, TYPE_STRING, TYPE_INT, TYPE_STRING>),
    /* 26 */ native("Format", NATIVE_PURE, 1, NATIVE_VARIADIC, string_format,
        sig<TYPE_STRING, TYPE_STRING>),
    /* 27 */ native("IsAlpha", NATIVE_PURE, 1, 0, string_is_alpha,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 28 */ native("IsAlnum", NATIVE_PURE, 1, 0, string_is_alnum,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 29 */ native("IsWhitespace", NATIVE_PURE, 1, 0, string_is_whitespace,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 30 */ native("Truncate", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, string_truncate,
        sig<TYPE_STRING, TYPE_STRING, TYPE_INT>),
    /* 31 */ native("JsonPretty", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, string_json_pretty,
        sig<TYPE_STRING, TYPE_STRING>),
    /* 32 */ native("SplitLines", NATIVE_PURE, 1, 0, string_split_lines,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /* 33 */ native("Length", NATIVE_PURE, 1, 0, string_length_native,
        sig<TYPE_INT, TYPE_STRING>),
    /* 34 */ native("IsUpper", NATIVE_PURE, 1, 0, string_is_upper,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 35 */ native("IsLower", NATIVE_PURE, 1, 0, string_is_lower,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 36 */ native("Count", NATIVE_PURE, 2, 0, string_count,
        sig<TYPE_INT, TYPE_STRING, TYPE_STRING>),
    /* 37 */ native("FormatArray", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, string_format_array,
        sig<TYPE_STRING, TYPE_STRING, TYPE_ARRAY>),
    /* 38 */ native("Utf8Length", NATIVE_PURE, 1, 0, string_utf8_length,
        sig<TYPE_INT, TYPE_STRING>),
    /* 39 */ native("Utf8ByteIndexOf", NATIVE_PURE, 2, 0, string_utf8_byte_index_of,
        sig<TYPE_INT, TYPE_STRING, TYPE_INT>),
    /* 40 */ native("Utf8GetCharAt", NATIVE_PURE, 2, 0, string_utf8_get_char_at,
        sig<TYPE_CHAR, TYPE_STRING, TYPE_INT>),
    /* 41 */ native("Utf8Substr", NATIVE_PURE | NATIVE_HEAP_RESULT, 3, 0, string_utf8_substr,
        sig<TYPE_STRING, TYPE_STRING, TYPE_INT, TYPE_INT>),
    /* 42 */ native("Utf8Concat", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 4, string_utf8_concat,
        sig<TYPE_STRING, TYPE_CHAR | TYPE_INT | TYPE_STRING, TYPE_CHAR | TYPE_INT | TYPE_STRING, TYPE_CHAR | TYPE_INT | TYPE_STRING, TYPE_CHAR | TYPE_INT | TYPE_STRING, TYPE_CHAR | TYPE_INT | TYPE_STRING>),
    /* 43 */ native("ToAscii", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, string_to_ascii,
        sig<TYPE_STRING, TYPE_STRING, TYPE_CHAR | TYPE_INT | TYPE_STRING>),
    /* 44 */ native("Utf8CpAt", NATIVE_PURE, 2, 0, string_utf8_cp_at,
        sig<TYPE_CHAR, TYPE_STRING, TYPE_INT>),
    /* 45 */ native("Utf8CpNext", NATIVE_PURE, 2, 0, string_utf8_cp_next,
        sig<TYPE_INT, TYPE_STRING, TYPE_INT>),
    /* 46 */ native("Create", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, string_create,
        sig<TYPE_STRING, TYPE_INT, TYPE_CHAR | TYPE_INT>),
    /* 47 */ native("Levenshtein", NATIVE_PURE, 2, 0, string_levenshtein,
        sig<TYPE_INT, TYPE_STRING, TYPE_STRING>),
    /* 48 */ native("NaturalCompare", NATIVE_PURE, 2, 0, string_natural_compare,
        sig<TYPE_INT, TYPE_STRING, TYPE_STRING>),
    /* 49 */ native("ProcessCallback", 0, 4, 0, string_process_callback,
        sig<TYPE_NIL, MASK_CALLABLE, TYPE_STRING, TYPE_INT, MASK_CALLABLE>),
    /* 50 */ native("ProcessEvent", 0, 4, 0, string_process_event,
        sig<TYPE_NIL, MASK_CALLABLE, TYPE_STRING, TYPE_INT, TYPE_INT>),
    /* 51 */ native("LastIndexOf", NATIVE_PURE, 2, 0, string_last_index_of,
        sig<TYPE_INT, TYPE_STRING, TYPE_STRING>),
    /* 52 */ native("LastIndexOfAny", NATIVE_PURE, 2, 0, string_last_index_of_any,
        sig<TYPE_INT, TYPE_STRING, TYPE_STRING>),
    /* 53 */ native("Fields", NATIVE_PURE, 1, 0, string_fields,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /* 54 */ native("Utf8ToLower", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, string_utf8_to_lower,
        sig<TYPE_STRING, TYPE_STRING>),
    /* 55 */ native("Utf8ToUpper", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, string_utf8_to_upper,
        sig<TYPE_STRING, TYPE_STRING>),
    /* 56 */ string_constant("Empty", empty_text, ""),
};

}  // namespace

NativeModule MODULE_STRING = native_module<MODULE_NUMBER_STRING, rows>("String");

}  // namespace tarvik
