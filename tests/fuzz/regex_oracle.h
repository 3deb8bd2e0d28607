// The regular-expression engine as it stood before its matcher was rebuilt for speed (one
// compiled program, a Pike-style machine that copies the capture slots of every thread),
// kept unchanged as the reference the rebuilt engine must agree with: the fuzz target and
// the unit tests run both on the same patterns and subjects and compare every answer. Only
// its namespace differs (tarvik::regex_oracle) and its definitions are inline, so that it
// can be included by several test files. Not part of the product.
#pragma once

#include <cstdlib>
#include <cstring>

#include "runtime/native_api.h"

namespace tarvik::regex_oracle {

constexpr u32 REGEX_MAX_PATTERN_BYTES = 512;  // a pattern this long or longer fails
constexpr u32 REGEX_MAX_INSTRUCTIONS = 4096;
constexpr u32 REGEX_MAX_AST_NODES = 2048;
constexpr u32 REGEX_MAX_GROUPS = 31;
constexpr u32 REGEX_MAX_SLOTS = 64;
constexpr u32 REGEX_CLASS_POOL_BYTES = 2048;
constexpr u32 REGEX_CLASS_CACHE_ENTRIES = 64;
constexpr u32 REGEX_MAX_REPEAT = 1000;
constexpr u32 REGEX_MAX_THREADS = 4096;

// Instruction kinds.
enum RegexOp : u32 {
    REGEX_OP_LITERAL = 0,         // arg: the byte (lower case under (?i))
    REGEX_OP_ANY = 1,             // any byte except LF and CR
    REGEX_OP_ANY_BYTE = 2,        // any byte; never emitted
    REGEX_OP_CLASS = 3,           // class_text, arg2: negated
    REGEX_OP_ESCAPE = 4,          // arg: 'd' 'D' 'w' 'W' 's' 'S'
    REGEX_OP_START = 5,           // '^'
    REGEX_OP_END = 6,             // '$'
    REGEX_OP_BOUNDARY = 7,        // \b
    REGEX_OP_NOT_BOUNDARY = 8,    // \B
    REGEX_OP_SAVE = 9,            // arg: capture slot
    REGEX_OP_JUMP = 10,           // arg: target
    REGEX_OP_SPLIT = 11,          // arg: first (preferred) target, arg2: second target
    REGEX_OP_MATCH = 12,
};

// One instruction.
struct RegexNode {
    u32 kind;
    u32 arg;
    u32 arg2;
    const char* class_text;  // kind 3: the class body, NUL-ended
    const u64* bitmap;       // kinds 3 and 4: 256 bits, bit b set when byte b matches (never NUL)
};

// First-byte filter modes.
enum : u32 {
    REGEX_FILTER_NONE = 0,
    REGEX_FILTER_SET = 1,
    REGEX_FILTER_BYTE = 2,
};

inline bool regex_class_matches(u8 byte, const char* class_text);

namespace detail {

enum AstKind : u32 {
    AST_EMPTY = 0,
    AST_LITERAL = 1,
    AST_ANY = 2,
    AST_CLASS = 3,
    AST_ESCAPE = 4,
    AST_START = 5,
    AST_END = 6,
    AST_BOUNDARY = 7,
    AST_NOT_BOUNDARY = 8,
    AST_CONCAT = 9,
    AST_ALTERNATION = 10,
    AST_STAR = 11,
    AST_PLUS = 12,
    AST_OPTIONAL = 13,
    AST_REPEAT = 14,
    AST_GROUP = 15,
};

constexpr u32 REPEAT_UNBOUNDED = 0xFFFFFFFFu;
constexpr u32 NO_TARGET = 0xFFFFFFFFu;

struct RegexAstNode {
    u32 kind;
    RegexAstNode* left;   // concatenation, alternation; the operand of quantifiers and groups
    RegexAstNode* right;  // concatenation, alternation
    u8 byte;              // literal
    u8 escape;            // escape class letter
    u8 negated;           // class
    const char* class_text;
    u32 min, max;         // counted repeat; max REPEAT_UNBOUNDED for '{m,}'
    i32 group;            // capturing group number, -1 for none
};

struct ClassCacheEntry {
    const char* text;
    u32 negated;
    u64 bits[4];
};

struct ThreadList {
    u32 count;
    u32 node[REGEX_MAX_THREADS];
    i32 caps[REGEX_MAX_THREADS][REGEX_MAX_SLOTS];
};

// One entry of the path stack of add_thread: an instruction still to follow, or a capture
// slot to put back once the path through a save is complete.
struct PathEntry {
    u32 pc;
    i32 slot;   // -1: follow pc; otherwise restore caps[slot] = value
    i32 value;
};

// Every zero-width instruction pushes at most one entry and enters a path at most once per
// step, so the stack never holds more than one entry per instruction plus the first.
constexpr u32 PATH_STACK_ENTRIES = REGEX_MAX_INSTRUCTIONS + 8;

struct RegexProgram {
    RegexNode code[REGEX_MAX_INSTRUCTIONS];
    u32 count;
    bool overflow;

    const char* cursor;
    bool parse_error;
    RegexAstNode ast[REGEX_MAX_AST_NODES];
    u32 ast_count;
    u32 groups;
    bool icase;

    char class_pool[REGEX_CLASS_POOL_BYTES];
    u32 class_pool_used;
    ClassCacheEntry class_cache[REGEX_CLASS_CACHE_ENTRIES];
    u32 class_cache_count;

    u64 escape_bits[6][4];
    bool escapes_built;

    u32 slot_count;
    bool anchored;
    u32 filter_mode;
    u8 filter_byte;
    u64 filter_set[4];
    // The literal bytes every match begins with (instructions 1 .. n of a program whose first
    // byte filter is one byte), at most 15, NUL-ended; empty when there is none.
    char filter_prefix[16];
    u32 filter_prefix_length;

    char last_pattern[REGEX_MAX_PATTERN_BYTES];
    i32 last_result;
    u64 parses;

    ThreadList* lists[2];
    u32 marks[REGEX_MAX_INSTRUCTIONS];
    u32 generation;
    const char* subject;
    PathEntry path[PATH_STACK_ENTRIES];
};

inline RegexProgram g = {};
inline bool g_initialised = false;

// ---------------------------------------------------------------------------------------
// Bytes

inline u8 fold(u8 c) { return (c >= 'A' && c <= 'Z') ? u8(c + 32) : c; }
inline u8 unfold(u8 c) { return (c >= 'a' && c <= 'z') ? u8(c - 32) : c; }
inline bool is_digit(u8 c) { return c >= '0' && c <= '9'; }
inline bool is_upper(u8 c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(u8 c) { return c >= 'a' && c <= 'z'; }
inline bool is_alpha(u8 c) { return is_upper(c) || is_lower(c); }
inline bool is_word(u8 c) { return is_alpha(c) || is_digit(c) || c == '_'; }
inline bool is_space(u8 c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_xdigit(u8 c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool is_print(u8 c) { return c >= 0x20 && c < 0x7F; }
inline bool is_graph(u8 c) { return c > 0x20 && c < 0x7F; }
inline bool is_punct(u8 c) { return is_graph(c) && !is_alpha(c) && !is_digit(c); }
inline bool is_cntrl(u8 c) { return c < 0x20 || c == 0x7F; }

inline bool bit_test(const u64* bits, u8 b) { return (bits[b >> 6] >> (b & 63)) & 1; }
inline void bit_set(u64* bits, u8 b) { bits[b >> 6] |= u64(1) << (b & 63); }

// The escape classes by letter; any other letter matches nothing.
inline bool escape_matches(u8 letter, u8 c) {
    switch (letter) {
        case 'd': return is_digit(c);
        case 'D': return c != 0 && !is_digit(c);
        case 'w': return is_word(c);
        case 'W': return c != 0 && !is_word(c);
        case 's': return is_space(c);
        case 'S': return c != 0 && !is_space(c);
        default: return false;
    }
}

inline i32 escape_index(u8 letter) {
    switch (letter) {
        case 'd': return 0;
        case 'D': return 1;
        case 'w': return 2;
        case 'W': return 3;
        case 's': return 4;
        case 'S': return 5;
        default: return -1;
    }
}

// Length of a '[:name:]' item at text (a name of 5 or 6 ASCII letters), else 0.
inline u32 named_item_length(const char* text) {
    if (text[0] != '[' || text[1] != ':') return 0;
    u32 n = 0;
    while (n < 7 && is_alpha(u8(text[2 + n]))) n++;
    if (n < 5 || n > 6) return 0;
    if (text[2 + n] != ':' || text[3 + n] != ']') return 0;
    return n + 4;
}

// Whether c belongs to the named class of the item at text (length from named_item_length).
// Named classes are ASCII and ignore the case-insensitive flag; unknown names match nothing.
inline bool named_item_matches(const char* text, u32 length, u8 c) {
    const char* name = text + 2;
    const u32 n = length - 4;
    auto is = [&](const char* want) { return strlen(want) == n && memcmp(name, want, n) == 0; };
    if (is("alpha")) return is_alpha(c);
    if (is("digit")) return is_digit(c);
    if (is("alnum")) return is_word(c);
    if (is("upper")) return is_upper(c);
    if (is("lower")) return is_lower(c);
    if (is("space")) return is_space(c);
    if (is("blank")) return c == ' ' || c == '\t';
    if (is("punct")) return is_punct(c);
    if (is("print")) return is_print(c);
    if (is("graph")) return is_graph(c);
    if (is("cntrl")) return is_cntrl(c);
    if (is("xdigit")) return is_xdigit(c);
    return false;
}

// ---------------------------------------------------------------------------------------
// Parser

inline RegexAstNode* regex_parse_alternation();
inline RegexAstNode* regex_parse_piece();

inline RegexAstNode* new_node(u32 kind) {
    if (g.ast_count >= REGEX_MAX_AST_NODES) {
        g.parse_error = true;
        return nullptr;
    }
    RegexAstNode* n = &g.ast[g.ast_count++];
    *n = RegexAstNode{};
    n->kind = kind;
    n->group = -1;
    return n;
}

inline RegexAstNode* fail() {
    g.parse_error = true;
    return nullptr;
}

// A bound of a counted repeat: decimal digits, at most REGEX_MAX_REPEAT. Returns false when
// the value passes the bound.
inline bool parse_bound(const char*& p, u32& value) {
    value = 0;
    while (is_digit(u8(*p))) {
        value = value * 10 + u32(*p - '0');
        if (value > REGEX_MAX_REPEAT) return false;
        p++;
    }
    return true;
}

// '[' class ']' with the cursor after '['. The body is copied into the class pool between
// two NUL bytes; escapes and '[:name:]' items stay whole.
inline RegexAstNode* parse_class() {
    bool negated = false;
    if (*g.cursor == '^') {
        negated = true;
        g.cursor++;
    }
    const char* body = g.cursor;
    const char* p = body;
    for (;;) {
        const u8 c = u8(*p);
        if (c == 0) return fail();
        if (c == ']') break;
        if (c == '\\') {
            if (p[1] == 0) return fail();
            p += 2;
            continue;
        }
        if (c == '[') {
            const u32 item = named_item_length(p);
            if (item > 0) {
                p += item;
                continue;
            }
        }
        p++;
    }
    const u32 length = u32(p - body);
    // The pool starts with a NUL; each body is followed by its own.
    if (g.class_pool_used == 0) g.class_pool_used = 1;
    if (u64(g.class_pool_used) + length + 1 > REGEX_CLASS_POOL_BYTES) return fail();
    char* text = g.class_pool + g.class_pool_used;
    memcpy(text, body, length);
    text[length] = 0;
    g.class_pool_used += length + 1;
    g.cursor = p + 1;
    RegexAstNode* n = new_node(AST_CLASS);
    if (n == nullptr) return nullptr;
    n->negated = negated ? 1 : 0;
    n->class_text = text;
    return n;
}

inline RegexAstNode* parse_atom() {
    const u8 c = u8(*g.cursor);
    switch (c) {
        case '(': {
            g.cursor++;
            i32 number = -1;
            if (g.cursor[0] == '?' && g.cursor[1] == ':') {
                g.cursor += 2;
            } else {
                if (g.groups >= REGEX_MAX_GROUPS) return fail();
                number = i32(++g.groups);
            }
            RegexAstNode* body = regex_parse_alternation();
            if (body == nullptr) return nullptr;
            if (*g.cursor != ')') return fail();
            g.cursor++;
            RegexAstNode* n = new_node(AST_GROUP);
            if (n == nullptr) return nullptr;
            n->left = body;
            n->group = number;
            return n;
        }
        case '[':
            g.cursor++;
            return parse_class();
        case '.':
            g.cursor++;
            return new_node(AST_ANY);
        case '^':
            g.cursor++;
            return new_node(AST_START);
        case '$':
            g.cursor++;
            return new_node(AST_END);
        case '\\': {
            const u8 e = u8(g.cursor[1]);
            if (e == 0) return fail();
            g.cursor += 2;
            RegexAstNode* n;
            switch (e) {
                case 'd': case 'D': case 'w': case 'W': case 's': case 'S':
                    n = new_node(AST_ESCAPE);
                    if (n) n->escape = e;
                    return n;
                case 'b': return new_node(AST_BOUNDARY);
                case 'B': return new_node(AST_NOT_BOUNDARY);
                case 'n': n = new_node(AST_LITERAL); if (n) n->byte = '\n'; return n;
                case 'r': n = new_node(AST_LITERAL); if (n) n->byte = '\r'; return n;
                case 't': n = new_node(AST_LITERAL); if (n) n->byte = '\t'; return n;
                default: n = new_node(AST_LITERAL); if (n) n->byte = e; return n;
            }
        }
        default: {
            g.cursor++;
            RegexAstNode* n = new_node(AST_LITERAL);
            if (n) n->byte = c;
            return n;
        }
    }
}

// An atom and the quantifiers after it, each wrapping what stands before it.
inline RegexAstNode* regex_parse_piece() {
    RegexAstNode* node = parse_atom();
    if (node == nullptr) return nullptr;
    for (;;) {
        const u8 c = u8(*g.cursor);
        u32 kind;
        u32 min = 0, max = 0;
        if (c == '*') {
            kind = AST_STAR;
            g.cursor++;
        } else if (c == '+') {
            kind = AST_PLUS;
            g.cursor++;
        } else if (c == '?') {
            kind = AST_OPTIONAL;
            g.cursor++;
        } else if (c == '{' && is_digit(u8(g.cursor[1]))) {
            const char* p = g.cursor + 1;
            if (!parse_bound(p, min)) return fail();
            if (*p == '}') {
                max = min;
            } else if (*p == ',') {
                p++;
                if (*p == '}') {
                    max = REPEAT_UNBOUNDED;
                } else if (is_digit(u8(*p))) {
                    if (!parse_bound(p, max)) return fail();
                    if (*p != '}' || max < min) return fail();
                } else {
                    return fail();
                }
            } else {
                return fail();
            }
            g.cursor = p + 1;
            kind = AST_REPEAT;
        } else {
            return node;
        }
        RegexAstNode* q = new_node(kind);
        if (q == nullptr) return nullptr;
        q->left = node;
        q->min = min;
        q->max = max;
        node = q;
    }
}

// Pieces up to NUL, ')' or '|', as a right-leaning chain of concatenations; an empty
// sequence is the empty node.
inline RegexAstNode* parse_sequence() {
    RegexAstNode* head = nullptr;
    RegexAstNode* tail = nullptr;  // the last concatenation of the chain
    for (;;) {
        const u8 c = u8(*g.cursor);
        if (c == 0 || c == ')' || c == '|') break;
        RegexAstNode* piece = regex_parse_piece();
        if (piece == nullptr) return nullptr;
        if (head == nullptr) {
            head = piece;
            continue;
        }
        RegexAstNode* cat = new_node(AST_CONCAT);
        if (cat == nullptr) return nullptr;
        cat->right = piece;
        if (tail == nullptr) {
            cat->left = head;
            head = cat;
        } else {
            cat->left = tail->right;
            tail->right = cat;
        }
        tail = cat;
    }
    return head ? head : new_node(AST_EMPTY);
}

// Sequences separated by '|', as a right-leaning chain; the left alternative has priority.
inline RegexAstNode* regex_parse_alternation() {
    RegexAstNode* head = parse_sequence();
    if (head == nullptr) return nullptr;
    RegexAstNode* tail = nullptr;
    while (*g.cursor == '|') {
        g.cursor++;
        RegexAstNode* right = parse_sequence();
        if (right == nullptr) return nullptr;
        RegexAstNode* alt = new_node(AST_ALTERNATION);
        if (alt == nullptr) return nullptr;
        alt->right = right;
        if (tail == nullptr) {
            alt->left = head;
            head = alt;
        } else {
            alt->left = tail->right;
            tail->right = alt;
        }
        tail = alt;
    }
    return head;
}

// ---------------------------------------------------------------------------------------
// Emitter

// Appends one instruction and returns its index; past the limit it sets the overflow flag
// and returns REGEX_MAX_INSTRUCTIONS.
inline u32 emit(u32 kind, u32 arg = 0, u32 arg2 = 0, const char* text = nullptr) {
    if (g.count >= REGEX_MAX_INSTRUCTIONS) {
        g.overflow = true;
        return REGEX_MAX_INSTRUCTIONS;
    }
    RegexNode& n = g.code[g.count];
    n.kind = kind;
    n.arg = arg;
    n.arg2 = arg2;
    n.class_text = text;
    n.bitmap = nullptr;
    return g.count++;
}

// A split at index s (when it was emitted) that prefers s + 1 and otherwise goes to the
// current end.
inline void patch_split(u32 s) {
    if (s >= g.count) return;
    g.code[s].arg = s + 1;
    g.code[s].arg2 = g.count;
}

inline void regex_emit(const RegexAstNode* n);

inline void emit_star(const RegexAstNode* body) {
    const u32 loop = emit(REGEX_OP_SPLIT);
    regex_emit(body);
    emit(REGEX_OP_JUMP, loop);
    patch_split(loop);
}

inline void regex_emit(const RegexAstNode* n) {
    while (n != nullptr && !g.overflow) {
        switch (n->kind) {
            case AST_EMPTY:
                return;
            case AST_LITERAL:
                emit(REGEX_OP_LITERAL, n->byte);
                return;
            case AST_ANY:
                emit(REGEX_OP_ANY);
                return;
            case AST_CLASS:
                emit(REGEX_OP_CLASS, 0, n->negated, n->class_text);
                return;
            case AST_ESCAPE:
                emit(REGEX_OP_ESCAPE, n->escape);
                return;
            case AST_START:
                emit(REGEX_OP_START);
                return;
            case AST_END:
                emit(REGEX_OP_END);
                return;
            case AST_BOUNDARY:
                emit(REGEX_OP_BOUNDARY);
                return;
            case AST_NOT_BOUNDARY:
                emit(REGEX_OP_NOT_BOUNDARY);
                return;
            case AST_CONCAT:
                regex_emit(n->left);
                n = n->right;
                continue;
            case AST_ALTERNATION: {
                // split(L1, L2) L1: left, jump end; L2: the rest of the chain; end:. The jumps
                // wait for the end in a list linked through their targets.
                u32 pending = NO_TARGET;
                while (n->kind == AST_ALTERNATION && !g.overflow) {
                    const u32 s = emit(REGEX_OP_SPLIT);
                    regex_emit(n->left);
                    const u32 j = emit(REGEX_OP_JUMP, pending);
                    if (j < REGEX_MAX_INSTRUCTIONS) pending = j;
                    patch_split(s);
                    n = n->right;
                }
                regex_emit(n);
                while (pending != NO_TARGET) {
                    const u32 next = g.code[pending].arg;
                    g.code[pending].arg = g.count;
                    pending = next;
                }
                return;
            }
            case AST_STAR:
                emit_star(n->left);
                return;
            case AST_PLUS: {
                const u32 loop = g.count;
                regex_emit(n->left);
                const u32 s = emit(REGEX_OP_SPLIT, loop);
                if (s < REGEX_MAX_INSTRUCTIONS) g.code[s].arg2 = s + 1;
                return;
            }
            case AST_OPTIONAL: {
                const u32 s = emit(REGEX_OP_SPLIT);
                regex_emit(n->left);
                patch_split(s);
                return;
            }
            case AST_REPEAT: {
                for (u32 i = 0; i < n->min && !g.overflow; i++) {
                    const u32 before = g.count;
                    regex_emit(n->left);
                    if (g.count == before) break;  // an empty body: every copy is empty
                }
                if (n->max == REPEAT_UNBOUNDED) {
                    emit_star(n->left);
                } else {
                    for (u32 i = n->min; i < n->max && !g.overflow; i++) {
                        const u32 s = emit(REGEX_OP_SPLIT);
                        regex_emit(n->left);
                        patch_split(s);
                    }
                }
                return;
            }
            case AST_GROUP:
                if (n->group < 0) {
                    n = n->left;
                    continue;
                }
                emit(REGEX_OP_SAVE, u32(2 * n->group));
                regex_emit(n->left);
                emit(REGEX_OP_SAVE, u32(2 * n->group + 1));
                return;
            default:
                return;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Bitmaps and the first-byte filter

inline void build_escape_bitmaps() {
    static const u8 letters[6] = {'d', 'D', 'w', 'W', 's', 'S'};
    for (u32 e = 0; e < 6; e++) {
        memset(g.escape_bits[e], 0, sizeof g.escape_bits[e]);
        for (u32 b = 1; b < 256; b++)
            if (escape_matches(letters[e], u8(b))) bit_set(g.escape_bits[e], u8(b));
    }
    g.escapes_built = true;
}

inline const u64* class_bitmap(const char* text, u32 negated) {
    for (u32 i = 0; i < g.class_cache_count; i++) {
        const ClassCacheEntry& e = g.class_cache[i];
        if (e.negated == negated && (e.text == text || strcmp(e.text, text) == 0)) return e.bits;
    }
    if (g.class_cache_count >= REGEX_CLASS_CACHE_ENTRIES) return nullptr;
    ClassCacheEntry& e = g.class_cache[g.class_cache_count++];
    e.text = text;
    e.negated = negated;
    memset(e.bits, 0, sizeof e.bits);
    for (u32 b = 1; b < 256; b++)
        if (regex_class_matches(u8(b), text) != (negated != 0)) bit_set(e.bits, u8(b));
    return e.bits;
}

inline void attach_bitmaps() {
    g.class_cache_count = 0;
    for (u32 i = 0; i < g.count; i++) {
        RegexNode& n = g.code[i];
        if (n.kind == REGEX_OP_CLASS) {
            n.bitmap = class_bitmap(n.class_text, n.arg2);
        } else if (n.kind == REGEX_OP_ESCAPE) {
            const i32 e = escape_index(u8(n.arg));
            n.bitmap = e >= 0 ? g.escape_bits[e] : nullptr;
        }
    }
}

// A thread starts at instruction 0 (the save of the match start) and runs the instructions
// after it in order while they are literals, so a run of literals from instruction 1 is
// where every match begins. Without case folding its bytes are the filter's prefix.
inline void build_literal_prefix() {
    g.filter_prefix_length = 0;
    g.filter_prefix[0] = 0;
    if (g.icase) return;
    u32 n = 0;
    while (n + 1 < g.count && n < sizeof g.filter_prefix - 1 && g.code[n + 1].kind == REGEX_OP_LITERAL &&
           g.code[n + 1].arg != 0)
        g.filter_prefix[n] = char(g.code[n + 1].arg), n++;
    g.filter_prefix[n] = 0;
    g.filter_prefix_length = n;
}

// The bytes that can begin a match, gathered by walking the program from instruction 0;
// gives up (mode none) when a match could begin with any byte or be empty.
inline void build_filter() {
    g.filter_mode = REGEX_FILTER_NONE;
    memset(g.filter_set, 0, sizeof g.filter_set);
    g.filter_prefix_length = 0;
    if (g.anchored) return;
    static bool visited[REGEX_MAX_INSTRUCTIONS];
    static u32 stack[REGEX_MAX_INSTRUCTIONS * 2 + 2];
    memset(visited, 0, sizeof visited);
    u32 top = 0;
    stack[top++] = 0;
    u64 set[4] = {0, 0, 0, 0};
    while (top > 0) {
        const u32 pc = stack[--top];
        if (pc >= g.count || visited[pc]) continue;
        visited[pc] = true;
        const RegexNode& n = g.code[pc];
        switch (n.kind) {
            case REGEX_OP_LITERAL:
                bit_set(set, u8(n.arg));
                if (g.icase) bit_set(set, unfold(u8(n.arg)));
                break;
            case REGEX_OP_CLASS:
            case REGEX_OP_ESCAPE:
                if (n.bitmap == nullptr) return;
                for (u32 w = 0; w < 4; w++) set[w] |= n.bitmap[w];
                break;
            case REGEX_OP_START:
            case REGEX_OP_END:
                break;
            case REGEX_OP_BOUNDARY:
            case REGEX_OP_NOT_BOUNDARY:
            case REGEX_OP_SAVE:
                stack[top++] = pc + 1;
                break;
            case REGEX_OP_JUMP:
                stack[top++] = n.arg;
                break;
            case REGEX_OP_SPLIT:
                stack[top++] = n.arg2;
                stack[top++] = n.arg;
                break;
            default:  // any byte, match (an empty match is possible), unknown
                return;
        }
    }
    set[0] &= ~u64(1);  // NUL never begins a match
    u32 bytes = 0;
    for (u32 w = 0; w < 4; w++) bytes += u32(__builtin_popcountll(set[w]));
    if (bytes == 0 || bytes > 128) return;
    memcpy(g.filter_set, set, sizeof set);
    if (bytes == 1) {
        for (u32 b = 1; b < 256; b++)
            if (bit_test(set, u8(b))) g.filter_byte = u8(b);
        g.filter_mode = REGEX_FILTER_BYTE;
        build_literal_prefix();
    } else {
        g.filter_mode = REGEX_FILTER_SET;
    }
}

// ---------------------------------------------------------------------------------------
// Matcher

inline void next_generation() {
    if (++g.generation == 0) {
        memset(g.marks, 0, sizeof g.marks);
        g.generation = 1;
    }
}

// Adds the thread at pc to list, following zero-width instructions in priority order: a
// split's first target completely before its second. caps is changed along the way and
// restored before returning.
inline void regex_add_thread(ThreadList* list, u32 pc, i32* caps, i32 pos) {
    PathEntry* stack = g.path;
    u32 top = 0;
    stack[top++] = PathEntry{pc, -1, 0};
    const u32 slots = g.slot_count;
    while (top > 0) {
        const PathEntry e = stack[--top];
        if (e.slot >= 0) {
            caps[e.slot] = e.value;
            continue;
        }
        u32 at = e.pc;
        for (;;) {
            if (at >= g.count || g.marks[at] == g.generation) break;
            g.marks[at] = g.generation;
            const RegexNode& n = g.code[at];
            bool follow = true;
            switch (n.kind) {
                case REGEX_OP_START:
                    follow = pos == 0;
                    at++;
                    break;
                case REGEX_OP_END:
                    follow = g.subject[pos] == 0;
                    at++;
                    break;
                case REGEX_OP_BOUNDARY:
                case REGEX_OP_NOT_BOUNDARY: {
                    const bool before = pos > 0 && is_word(u8(g.subject[pos - 1]));
                    const bool after = is_word(u8(g.subject[pos]));
                    follow = (before != after) == (n.kind == REGEX_OP_BOUNDARY);
                    at++;
                    break;
                }
                case REGEX_OP_SAVE:
                    if (n.arg < REGEX_MAX_SLOTS) {
                        stack[top++] = PathEntry{0, i32(n.arg), caps[n.arg]};
                        caps[n.arg] = pos;
                    }
                    at++;
                    break;
                case REGEX_OP_JUMP:
                    at = n.arg;
                    break;
                case REGEX_OP_SPLIT:
                    stack[top++] = PathEntry{n.arg2, -1, 0};
                    at = n.arg;
                    break;
                default:
                    if (list->count < REGEX_MAX_THREADS) {
                        const u32 t = list->count++;
                        list->node[t] = at;
                        memcpy(list->caps[t], caps, slots * sizeof(i32));
                    }
                    follow = false;
                    break;
            }
            if (!follow) break;
        }
    }
}

inline bool consumes(const RegexNode& n, u8 c) {
    switch (n.kind) {
        case REGEX_OP_LITERAL:
            return (g.icase ? fold(c) : c) == n.arg;
        case REGEX_OP_ANY:
            return c != '\n' && c != '\r';
        case REGEX_OP_ANY_BYTE:
            return true;
        case REGEX_OP_CLASS:
            if (n.bitmap) return bit_test(n.bitmap, c);
            return regex_class_matches(c, n.class_text) != (n.arg2 != 0);
        case REGEX_OP_ESCAPE:
            return n.bitmap ? bit_test(n.bitmap, c) : escape_matches(u8(n.arg), c);
        default:
            return false;
    }
}

// The first position at or after pos where a match can begin, or the end of the subject.
inline i64 skip_to_candidate(const char* s, i64 pos) {
    if (g.filter_mode == REGEX_FILTER_BYTE) {
        // Candidates are the places where the whole literal prefix stands (the subject's NUL
        // differs from every prefix byte, so the comparison stops there).
        const char* p = strchrnul(s + pos, g.filter_byte);
        const u32 n = g.filter_prefix_length;
        while (n > 1 && *p != 0 && strncmp(p + 1, g.filter_prefix + 1, n - 1) != 0)
            p = strchrnul(p + 1, g.filter_byte);
        return p - s;
    }
    while (s[pos] != 0 && !bit_test(g.filter_set, u8(s[pos]))) pos++;
    return pos;
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------
// Class matching

inline bool regex_class_matches(u8 byte, const char* t) {
    const size_t len = strlen(t);
    const bool icase = g.icase;
    const u8 b = icase ? fold(byte) : byte;
    size_t i = 0;
    while (i < len) {
        const u8 c = u8(t[i]);
        if (c == '[') {
            const u32 item = named_item_length(t + i);
            if (item > 0) {
                if (named_item_matches(t + i, item, byte)) return true;
                i += item;
                continue;
            }
        }
        if (c == '\\' && i + 1 < len) {
            const u8 e = u8(t[i + 1]);
            switch (e) {
                case 'd': case 'D': case 'w': case 'W': case 's': case 'S':
                    if (escape_matches(e, byte)) return true;
                    break;
                case 'n': if (byte == '\n') return true; break;
                case 'r': if (byte == '\r') return true; break;
                case 't': if (byte == '\t') return true; break;
                default:
                    if ((icase ? fold(e) : e) == b) return true;
                    break;
            }
            i += 2;
            continue;
        }
        // A '-' inside the body belongs to a range; only the first and the last are literal.
        if (c == '-' && i != 0 && i != len - 1) {
            i++;
            continue;
        }
        if (i + 2 < len && t[i + 1] == '-') {
            // A range, compared as signed bytes. When it does not hold the byte, its first
            // byte is still compared below and the walk goes on one byte at a time.
            const i8 lo = i8(icase ? fold(c) : c);
            const i8 hi = i8(icase ? fold(u8(t[i + 2])) : u8(t[i + 2]));
            const i8 v = i8(b);
            if (lo <= v && v <= hi) return true;
        }
        if ((icase ? fold(c) : c) == b) return true;
        i++;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Compilation

inline i32 regex_compile(const char* pattern) {
    if (pattern == nullptr) return -1;
    if (!g_initialised) {
        g.last_result = -1;
        g_initialised = true;
    }
    if (g.last_result >= 0 && strncmp(pattern, g.last_pattern, REGEX_MAX_PATTERN_BYTES) == 0)
        return g.last_result;

    g.last_result = -1;
    g.ast_count = 0;
    g.groups = 0;
    g.parse_error = false;
    g.count = 0;
    g.overflow = false;
    g.icase = false;
    g.class_pool_used = 0;
    g.class_cache_count = 0;
    g.anchored = false;
    g.filter_mode = REGEX_FILTER_NONE;
    g.parses++;

    const size_t length = strnlen(pattern, REGEX_MAX_PATTERN_BYTES);
    if (length >= REGEX_MAX_PATTERN_BYTES) return -1;
    g.cursor = pattern;
    if (length >= 4 && memcmp(pattern, "(?i)", 4) == 0) {
        g.icase = true;
        g.cursor += 4;
    }
    RegexAstNode* root = regex_parse_alternation();
    if (root == nullptr || g.parse_error || *g.cursor != 0) {
        g.count = 0;
        return -1;
    }

    emit(REGEX_OP_SAVE, 0);
    regex_emit(root);
    emit(REGEX_OP_SAVE, 1);
    emit(REGEX_OP_MATCH);
    if (g.overflow) {
        g.count = 0;
        return -1;
    }

    if (g.icase)
        for (u32 i = 0; i < g.count; i++)
            if (g.code[i].kind == REGEX_OP_LITERAL) g.code[i].arg = fold(u8(g.code[i].arg));

    const u32 slots = 2 * g.groups + 2;
    g.slot_count = slots < REGEX_MAX_SLOTS ? slots : REGEX_MAX_SLOTS;
    if (!g.escapes_built) build_escape_bitmaps();
    attach_bitmaps();
    g.anchored = g.count > 1 && g.code[1].kind == REGEX_OP_START;
    build_filter();

    memcpy(g.last_pattern, pattern, length);
    g.last_pattern[length] = 0;
    g.last_result = i32(g.groups + 1);
    return g.last_result;
}

// ---------------------------------------------------------------------------------------
// Matching

inline i32 regex_match(const char* subject, i32 caps[REGEX_MAX_SLOTS]) {
    for (u32 s = 0; s < REGEX_MAX_SLOTS; s++) caps[s] = -1;
    if (!g_initialised || g.last_result < 0 || g.count == 0 || subject == nullptr) return 0;
    if (g.lists[0] == nullptr || g.lists[1] == nullptr) {
        for (ThreadList*& l : g.lists)
            if (l == nullptr) l = static_cast<ThreadList*>(malloc(sizeof(ThreadList)));
        if (g.lists[0] == nullptr || g.lists[1] == nullptr) return 0;
    }
    g.subject = subject;
    const u32 slots = g.slot_count;
    i32 start_caps[REGEX_MAX_SLOTS];
    for (u32 s = 0; s < REGEX_MAX_SLOTS; s++) start_caps[s] = -1;

    ThreadList* clist = g.lists[0];
    ThreadList* nlist = g.lists[1];
    clist->count = 0;
    next_generation();
    regex_add_thread(clist, 0, start_caps, 0);

    bool matched = false;
    i64 pos = 0;
    for (;;) {
        const u8 c = u8(subject[pos]);
        nlist->count = 0;
        next_generation();
        if (c == 0) {
            for (u32 i = 0; i < clist->count; i++) {
                if (g.code[clist->node[i]].kind == REGEX_OP_MATCH) {
                    memcpy(caps, clist->caps[i], slots * sizeof(i32));
                    matched = true;
                    break;
                }
            }
            break;
        }
        // Offsets are i32; a subject that long is beyond every string the system makes.
        if (pos + 1 > INT32_MAX) break;
        for (u32 i = 0; i < clist->count; i++) {
            const RegexNode& n = g.code[clist->node[i]];
            if (n.kind == REGEX_OP_MATCH) {
                memcpy(caps, clist->caps[i], slots * sizeof(i32));
                matched = true;
                break;  // lower-priority threads are dropped
            }
            if (consumes(n, c)) regex_add_thread(nlist, clist->node[i] + 1, clist->caps[i], i32(pos + 1));
        }
        pos++;
        if (matched || g.anchored) {
            if (nlist->count == 0) break;
        } else {
            if (nlist->count == 0 && g.filter_mode != REGEX_FILTER_NONE) {
                const i64 candidate = skip_to_candidate(subject, pos);
                // The marks of this step were made by paths at the old position (threads that
                // then died); at the new one every instruction must be free to enter again.
                if (candidate != pos) next_generation();
                pos = candidate;
            }
            regex_add_thread(nlist, 0, start_caps, i32(pos));
        }
        ThreadList* t = clist;
        clist = nlist;
        nlist = t;
    }
    if (!matched) {
        for (u32 s = 0; s < REGEX_MAX_SLOTS; s++) caps[s] = -1;
        return 0;
    }
    return 1;
}

inline u32 regex_slot_count() { return g.slot_count; }
inline bool regex_is_anchored() { return g.anchored; }
inline u32 regex_instruction_count() { return g.count; }
inline const RegexNode* regex_instructions() { return g.code; }
inline u32 regex_filter_mode() { return g.filter_mode; }
inline u64 regex_parse_count() { return g.parses; }

}  // namespace tarvik::regex_oracle
