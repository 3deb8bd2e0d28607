#include "lib/system/ffi_signature.h"

#include <cstring>

namespace tarvik {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct TypeWord {
    const char* word;
    u32 mask;
};
constexpr TypeWord TYPE_WORDS[] = {
    {"nil", 0x1},        {"any", 0xFFFFFFFF}, {"bool", 0x80},      {"int", 0x8},          {"i8", 0x8},
    {"i16", 0x8},        {"i32", 0x8},        {"i64", 0x8},        {"u8", 0x8},           {"u16", 0x8},
    {"u32", 0x8},        {"u64", 0x8},        {"float", 0x4},      {"number", 0xC},       {"numeric", 0xC},
    {"char", 0x2},       {"string", 0x10},    {"array", 0x40},     {"object", 0x20},      {"block", 0x100},
    {"pointer", 0x200000}, {"ptr", 0x200000}, {"function", 0x10000}, {"fn", 0x10000},     {"builtin", 0x20000},
    {"ffi", 0x800000},   {"callable", 0x830000},
};

struct SignatureParser {
    const char* p;

    void blanks() {
        while (is_blank(*p)) p++;
    }
    // One or more words joined by "|": the OR of their masks.
    bool type(u32* mask) {
        *mask = 0;
        for (;;) {
            blanks();
            const char* start = p;
            while (is_word_char(*p)) p++;
            size_t n = size_t(p - start);
            if (n == 0) return false;
            if (n > 63) n = 63;  // only the first 63 characters count
            bool found = false;
            for (const TypeWord& w : TYPE_WORDS) {
                if (strlen(w.word) == n && memcmp(w.word, start, n) == 0) {
                    *mask |= w.mask;
                    found = true;
                    break;
                }
            }
            if (!found) return false;
            blanks();
            if (*p != '|') return true;
            p++;
        }
    }
    bool parse(FfiFunctionRecord* rec) {
        blanks();
        if (p[0] != 'f' || p[1] != 'n' || is_word_char(p[2])) return false;
        p += 2;
        blanks();
        if (*p++ != '(') return false;
        blanks();
        if (*p == ')') {
            p++;
        } else {
            for (;;) {
                u32 mask;
                if (!type(&mask)) return false;
                if (rec->param_count >= FFI_MAX_PARAMS) return false;
                rec->param_masks[rec->param_count++] = mask;
                blanks();
                if (*p == ',') {
                    p++;
                    continue;
                }
                if (*p == ')') {
                    p++;
                    break;
                }
                return false;
            }
        }
        blanks();
        if (*p++ != ':') return false;
        u32 ret;
        if (!type(&ret)) return false;
        rec->return_mask = ret;
        blanks();
        return *p == '\0';
    }
};

}  // namespace

bool ffi_parse_signature(const char* text, FfiFunctionRecord* rec) {
    if (text == nullptr || rec == nullptr) return false;
    SignatureParser parser{text};
    return parser.parse(rec);
}

}  // namespace tarvik
