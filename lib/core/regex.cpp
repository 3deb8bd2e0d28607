// The Regex module (module 20): test, extract, split and replace by regular expression.
//
// The table at the end is the module's row of the built-in registry. Calls of natives carry
// the module and entry numbers in the bytecode, so the entry order must never change.
//
// Every native takes the text first and the pattern second. There are no pattern objects:
// the engine (regex_engine.h) keeps the programs of the patterns used last, and each search
// selects its pattern's program first, which also keeps ReplaceFn right when its callback uses
// other patterns in between. A pattern that does not compile is a pattern without a match.
//
// A search at byte pos sees the text from pos up to its first NUL as a fresh subject ('^'
// and \b see pos as the start). An empty match at the end of that subject counts as none
// unless the pattern is anchored with a leading '^'. The iterating natives continue where
// the last match ended and stop at the first empty match. Each search asks the engine for the
// captures its native reads: the match start (IsMatch), the whole match, or every group
// (Capture).
//
// A nil text, pattern, replacement or callback gives nil (IsMatch: false).
#include "lib/core/regex_engine.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

// The pattern strings used last and the programs they selected, so that a pattern used again
// (the same string, as a literal in a loop is) finds its program without reading its text. A
// string is known by its cell, length and hash: a write into a string through an index marks
// its hash stale, and a cell freed and made again for another text has that text's hash, so
// a string whose text changed is not taken for the one remembered.
struct PatternMemo {
    const HeapCell* cell;
    u32 length;
    u64 hash;
    u64 program;  // regex_program_id
};
constexpr u32 PATTERN_MEMO_ENTRIES = 4;
PatternMemo memo[PATTERN_MEMO_ENTRIES] = {};
u32 memo_next = 0;

// Makes the pattern's program the engine's current one: its groups + 1, or -1 when the
// pattern does not compile.
i32 compile_pattern(Value pattern) {
    const HeapCell* cell = as_cell(pattern);
    PatternMemo* entry = nullptr;  // this string's, when its program left the engine's cache
    u64 hash;
    if (string_known_hash(cell, &hash)) {
        for (PatternMemo& m : memo) {
            if (m.cell != cell || m.hash != hash || m.length != string_length(pattern)) continue;
            const i32 result = regex_select(m.program);
            if (result >= 0) return result;
            entry = &m;
            break;
        }
    }
    const i32 result = regex_compile(string_chars(pattern));
    if (result < 0) return result;
    if (entry == nullptr) {
        entry = &memo[memo_next];
        memo_next = (memo_next + 1) % PATTERN_MEMO_ENTRIES;
    }
    *entry = PatternMemo{cell, string_length(pattern), string_hash(pattern), regex_program_id()};
    return result;
}

// How many capture slots a native reads: the match start alone, the whole match, or all.
enum : u32 {
    SLOTS_START = 1,
    SLOTS_MATCH = 2,
    SLOTS_ALL = REGEX_MAX_SLOTS,
};

// One match: absolute byte offsets into the text, and the engine's captures relative to the
// search position.
struct Search {
    i32 groups = 0;
    u32 start = 0, end = 0;
    i32 caps[REGEX_MAX_SLOTS];
};

// Searches text (length bytes, NUL-ended) from byte pos with pattern, tracking slots capture
// slots. False when the pattern does not compile or nothing matches.
bool search(Value pattern, const char* text, u32 length, u32 pos, u32 slots, Search& s) {
    s.groups = compile_pattern(pattern);
    if (s.groups < 0) return false;
    if (regex_search(text + pos, length - pos, s.caps, slots) != 1) return false;
    if (s.caps[0] < 0 || (slots > 1 && s.caps[1] < 0)) return false;
    if (!regex_is_anchored() && text[pos + u32(s.caps[0])] == 0) return false;
    s.start = pos + u32(s.caps[0]);
    s.end = slots > 1 ? pos + u32(s.caps[1]) : s.start;
    return true;
}

// Appends the exact bytes of a new string to an array; false on failure (error raised).
bool push_text(Value array, const char* bytes, u32 length) {
    Value s = new_string_from(std::string_view(bytes, length));
    if (is_nil(s)) return false;
    return push_owned(array, s);
}

// Appends bytes to the output of Replace and ReplaceFn; false when the buffer could not
// grow (error raised).
bool append(StringBuffer& out, const char* bytes, u64 length) {
    if (length == 0) return true;
    const u64 before = out.length;
    strbuf_append_bytes(&out, bytes, length);
    return out.data != nullptr && out.length == before + length;
}

// The finished output of Replace and ReplaceFn, as new_string makes it (to its first NUL).
Value finish(StringBuffer& out) {
    if (out.length > MAX_STRING_BYTES) {
        strbuf_free(&out);
        return native_raise_code(ERR_RUNTIME);
    }
    Value result = new_string(out.data);
    strbuf_free(&out);
    return is_nil(result) ? NULL_VALUE : result;
}

Value fail(Value partial) {
    release_value(partial);
    return NULL_VALUE;
}

// ---- Natives ------------------------------------------------------------------------------

Value regex_match_native(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    auto pattern = arg_string(args, argc, 1);
    if (!text || !pattern) return nil_value();
    Search s;
    if (!search(args[1], text->data(), u32(text->size()), 0, SLOTS_MATCH, s)) return nil_value();
    return new_string_from(text->substr(s.start, s.end - s.start));
}

Value regex_is_match(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    auto pattern = arg_string(args, argc, 1);
    if (!text || !pattern) return make_bool(false);
    Search s;
    return make_bool(search(args[1], text->data(), u32(text->size()), 0, SLOTS_START, s));
}

Value regex_capture(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    auto pattern = arg_string(args, argc, 1);
    if (!text || !pattern) return nil_value();
    Search s;
    if (!search(args[1], text->data(), u32(text->size()), 0, SLOTS_ALL, s)) return nil_value();
    Value items = new_array(s.groups);
    if (is_nil(items)) return NULL_VALUE;
    for (i32 g = 0; g < s.groups; g++) {
        const i32 a = s.caps[2 * g], b = s.caps[2 * g + 1];
        if (a < 0 || b < 0 || b < a) {
            if (!push_owned(items, nil_value())) return fail(items);
            continue;
        }
        if (!push_text(items, text->data() + u32(a), u32(b - a))) return fail(items);
    }
    return items;
}

Value regex_matches(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    auto pattern = arg_string(args, argc, 1);
    if (!text || !pattern) return nil_value();
    Value items = new_array(0);
    if (is_nil(items)) return NULL_VALUE;
    const u32 length = u32(text->size());
    Search s;
    for (u32 pos = 0; pos < length && search(args[1], text->data(), length, pos, SLOTS_MATCH, s); pos = s.end) {
        if (s.end == s.start) break;
        if (!push_text(items, text->data() + s.start, s.end - s.start)) return fail(items);
    }
    return items;
}

Value regex_split(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    auto pattern = arg_string(args, argc, 1);
    if (!text || !pattern) return nil_value();
    Value pieces = new_array(0);
    if (is_nil(pieces)) return NULL_VALUE;
    const u32 length = u32(text->size());
    u32 pos = 0;
    Search s;
    while (pos < length && search(args[1], text->data(), length, pos, SLOTS_MATCH, s)) {
        if (s.end == s.start) break;
        if (!push_text(pieces, text->data() + pos, s.start - pos)) return fail(pieces);
        pos = s.end;
    }
    Value rest = new_string(text->data() + pos);
    if (is_nil(rest) || !push_owned(pieces, rest)) return fail(pieces);
    return pieces;
}

Value regex_replace(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    auto pattern = arg_string(args, argc, 1);
    auto replacement = arg_string(args, argc, 2);
    if (!text || !pattern || !replacement) return nil_value();
    const u32 length = u32(text->size());
    StringBuffer out;
    strbuf_init(&out, u64(length) + 1);
    if (out.data == nullptr) return NULL_VALUE;
    u32 pos = 0;
    Search s;
    while (pos < length && search(args[1], text->data(), length, pos, SLOTS_MATCH, s)) {
        if (s.end == s.start) break;
        if (!append(out, text->data() + pos, s.start - pos) || !append(out, replacement->data(), replacement->size())) {
            strbuf_free(&out);
            return NULL_VALUE;
        }
        pos = s.end;
    }
    if (!append(out, text->data() + pos, length - pos)) {
        strbuf_free(&out);
        return NULL_VALUE;
    }
    return finish(out);
}

// As Replace, with each match's text handed to the callback, whose result replaces it: a
// string by its bytes, nil by nothing. The callback runs to its end before the next search;
// when it raises (or suspends the fiber) the native returns at once and the error stays
// pending.
Value regex_replace_fn(Value* args, u32 argc) {
    const Value text_value = arg(args, argc, 0);
    auto pattern = arg_string(args, argc, 1);
    const Value callback = arg(args, argc, 2);
    if (!is_string(text_value) || !pattern || is_nil(callback)) return nil_value();
    StringBuffer out;
    strbuf_init(&out, u64(string_length(text_value)) + 1);
    if (out.data == nullptr) return NULL_VALUE;
    u32 pos = 0;
    Search s;
    for (;;) {
        // The text and pattern are read again after every call: the callback ran in between.
        const char* text = string_chars(text_value);
        const u32 length = string_length(text_value);
        if (pos >= length || !search(args[1], text, length, pos, SLOTS_MATCH, s) || s.end == s.start) break;
        if (!append(out, text + pos, s.start - pos)) {
            strbuf_free(&out);
            return NULL_VALUE;
        }
        Value found = new_string_from(std::string_view(text + s.start, s.end - s.start));
        if (is_nil(found)) {
            strbuf_free(&out);
            return NULL_VALUE;
        }
        Value result = call_callback(callback, &found, 1);
        release_value(found);
        if (result == NULL_VALUE) {
            strbuf_free(&out);
            return NULL_VALUE;
        }
        if (is_string(result)) {
            const bool ok = append(out, string_chars(result), string_length(result));
            release_value(result);
            if (!ok) {
                strbuf_free(&out);
                return NULL_VALUE;
            }
        } else if (!is_nil(result)) {
            raise_type_error(ERR_INVALID_ARGUMENTS, "Regex.ReplaceFn callback must return a string or nil", result);
            release_value(result);
            strbuf_free(&out);
            return NULL_VALUE;
        } else {
            release_value(result);
        }
        pos = s.end;
    }
    const u32 length = string_length(text_value);
    if (pos < length && !append(out, string_chars(text_value) + pos, length - pos)) {
        strbuf_free(&out);
        return NULL_VALUE;
    }
    return finish(out);
}

constexpr NativeRow rows[] = {
    /* 0 */ native("Match", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, regex_match_native,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING>),
    /* 1 */ native("Matches", 0, 2, 0, regex_matches,
        sig<TYPE_ARRAY, TYPE_STRING, TYPE_STRING>),
    /* 2 */ native("Replace", NATIVE_PURE | NATIVE_HEAP_RESULT, 3, 0, regex_replace,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING, TYPE_STRING>),
    /* 3 */ native("IsMatch", NATIVE_PURE, 2, 0, regex_is_match,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 4 */ native("Split", 0, 2, 0, regex_split,
        sig<TYPE_ARRAY, TYPE_STRING, TYPE_STRING>),
    /* 5 */ native("Capture", 0, 2, 0, regex_capture,
        sig<TYPE_ARRAY, TYPE_STRING, TYPE_STRING>),
    /* 6 */ native("ReplaceFn", 0, 3, 0, regex_replace_fn,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING, MASK_CALLABLE>),
};

}  // namespace

NativeModule MODULE_REGEX = native_module<MODULE_NUMBER_REGEX, rows>("Regex");

}  // namespace tarvik
