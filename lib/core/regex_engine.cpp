// The regular-expression engine: parser, emitter, class bitmaps, first-byte filter, the
// program cache and the two matchers. See regex_engine.h for the syntax and the contract.
//
// Bounds that keep hostile patterns harmless:
// - Parsing recurses once per nesting level of groups; a pattern is shorter than 512 bytes,
//   so the depth is too. Sequences and alternatives are built as chains in loops.
// - Emission recurses only into group, quantifier and alternative operands (chains are
//   walked in loops), stops as soon as the program would pass 4096 instructions, and emits a
//   counted repeat's body once only when that body produces no instructions.
// - The Pike-style machine follows zero-width instructions with an explicit stack; every
//   instruction enters a thread list at most once per subject byte, so a step costs at most
//   the program size and a match at most subject length times program size.
// - The backtracker keeps its paths on an explicit stack and a memo bit per (join
//   instruction, position) pair: a pair is explored once, and an instruction that is no join
//   is entered only through the one before it on its path, so no (instruction, position) pair
//   is explored twice either. The memo covers a window of positions whose number times the
//   program size is within a fixed budget, which bounds the memo and the stack; it moves on
//   with the starts and keeps its bits for the positions still ahead, so a pair is explored
//   once in the whole search, and the paths of a start that reach a whole window beyond it
//   are left to the Pike-style machine, from that start.
//
// Why the two agree: both follow the paths in the same priority order (a split's first target
// before its second, an earlier start before a later one) and both refuse to enter a
// (instruction, position) pair a second time. The machine refuses because a higher-priority
// thread already holds it in this step; the backtracker because an earlier path already
// explored it, and since that path found no match (else the search would have ended) the
// second could not find one either, or because the pair is on its own path (a loop that went
// round without consuming a byte), which the machine's per-step marks refuse too.
#include "lib/core/regex_engine.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tarvik {

namespace {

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

// An instruction past the end of every program (never emitted): paths that reach it end.
constexpr u32 OP_END_OF_PROGRAM = 13;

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

// The state of the compilation under way: the parser, the emitted instructions, the class
// texts and bitmaps. A successful compilation is copied into a Program of the cache.
struct CompileState {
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

    u64 escape_bits[6][4];  // built once, shared by every program
    bool escapes_built;
};

CompileState g = {};

// An instruction as the matchers run it. Every instruction that consumes a byte tests it
// against a bitmap (a literal, '.' and a class past the class bitmap cache get one too; both
// matchers use it), and for the backtracker a loop whose body is one such instruction ('x*',
// 'x+' with x a byte, class or escape) is one step that consumes the whole run at once.
enum StepOp : u32 {
    STEP_BYTE,      // bits: the bytes it consumes
    STEP_STAR_RUN,  // at the split that starts 'x*': bits of x; arg2: the instruction after the loop
    STEP_PLUS_RUN,  // at x of 'x+': bits of x; arg2: the instruction after the loop
    STEP_ASSERT,    // '^', '$', \b or \B, as the instruction says
    STEP_SAVE,      // arg: the slot
    STEP_JUMP,      // arg: the target
    STEP_SPLIT,     // arg, arg2: the targets, first preferred
    STEP_MATCH,
    STEP_STOP,      // the end marker
};

struct Step {
    u32 op;
    u32 join;
    u32 arg;
    u32 arg2;
    const u64* bits;
};

// One compiled pattern as the cache keeps it: its instructions (their class texts and
// bitmaps point into its own copies, or at the shared escape bitmaps), followed by one
// OP_END_OF_PROGRAM, and what the matchers need to know about it.
struct Program {
    u64 id = 0;  // 0: the entry is free
    u64 hash = 0;
    std::string pattern;
    u64 bytes = 0;  // the memory it holds, with the entry itself
    // Links of the cache, each an entry's index + 1, 0 for none: the next entry of the same
    // hash bucket, and the entries used just before and just after it (or the next free one).
    u16 bucket_next = 0;
    u16 older = 0;
    u16 newer = 0;
    i32 result = -1;  // groups + 1

    std::vector<RegexNode> code;
    u32 count = 0;  // without the end marker
    std::vector<char> class_pool;
    std::vector<u64> class_bits;  // 4 words per cached class bitmap
    std::vector<Step> steps;      // code as the matchers run it, with its end marker
    std::vector<u64> step_bits;   // bitmaps of classes beyond the class bitmap cache
    u32 slot_count = 0;
    u32 joins = 0;  // memo columns of the backtracker
    u64 window = 0;      // positions in the backtracker's memo window, by the budget
    u64 ring_words = 0;  // words in a memo row when a subject is longer than that window
    bool icase = false;
    bool anchored = false;

    u32 filter_mode = REGEX_FILTER_NONE;
    u8 filter_byte = 0;
    u64 filter_set[4] = {};
    // The literal bytes every match begins with (instructions 1 .. n of a program whose first
    // byte filter is one byte), at most 15, NUL-ended; empty when there is none.
    char prefix[16] = {};
    u32 prefix_length = 0;
};

// The cache of compiled programs: a table of hash buckets, and a list of the entries from
// the one used longest ago (oldest) to the one used last (newest). Entries are taken in
// order the first time, then from those the memory bound freed, then from the oldest.
constexpr u32 CACHE_BUCKETS = 2 * REGEX_CACHED_PROGRAMS;  // a power of two
static_assert((CACHE_BUCKETS & (CACHE_BUCKETS - 1)) == 0 && REGEX_CACHED_PROGRAMS < 0xFFFF);
struct ProgramCache {
    // The entries, each made where it is first taken (they are taken in order): a program that
    // never uses a pattern touches none of this memory, and its start writes none of it.
    alignas(Program) unsigned char room[REGEX_CACHED_PROGRAMS * sizeof(Program)];
    Program* entries() { return reinterpret_cast<Program*>(room); }
    u16 buckets[CACHE_BUCKETS];  // index + 1 of the bucket's first entry
    u16 oldest, newest;          // index + 1
    u16 free;                    // index + 1 of the first entry freed, linked by `newer`
    u32 taken;                   // entries taken at least once
    u64 bytes;                   // held by the entries in use
};
ProgramCache g_cache;
Program* g_current = nullptr;
u64 g_next_serial = 1;
u64 g_parses = 0;
bool g_counting = false;  // whether the matchers count their work
u64 g_work = 0;
u32 g_matcher = REGEX_MATCHER_AUTO;

// ---------------------------------------------------------------------------------------
// Bytes

constexpr u8 fold(u8 c) { return (c >= 'A' && c <= 'Z') ? u8(c + 32) : c; }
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
bool escape_matches(u8 letter, u8 c) {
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

i32 escape_index(u8 letter) {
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
u32 named_item_length(const char* text) {
    if (text[0] != '[' || text[1] != ':') return 0;
    u32 n = 0;
    while (n < 7 && is_alpha(u8(text[2 + n]))) n++;
    if (n < 5 || n > 6) return 0;
    if (text[2 + n] != ':' || text[3 + n] != ']') return 0;
    return n + 4;
}

// Whether c belongs to the named class of the item at text (length from named_item_length).
// Named classes are ASCII and ignore the case-insensitive flag; unknown names match nothing.
bool named_item_matches(const char* text, u32 length, u8 c) {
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

RegexAstNode* regex_parse_alternation();
RegexAstNode* regex_parse_piece();

RegexAstNode* new_node(u32 kind) {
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

RegexAstNode* fail() {
    g.parse_error = true;
    return nullptr;
}

// A bound of a counted repeat: decimal digits, at most REGEX_MAX_REPEAT. Returns false when
// the value passes the bound.
bool parse_bound(const char*& p, u32& value) {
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
RegexAstNode* parse_class() {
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

RegexAstNode* parse_atom() {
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
RegexAstNode* regex_parse_piece() {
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
RegexAstNode* parse_sequence() {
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
RegexAstNode* regex_parse_alternation() {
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
u32 emit(u32 kind, u32 arg = 0, u32 arg2 = 0, const char* text = nullptr) {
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
void patch_split(u32 s) {
    if (s >= g.count) return;
    g.code[s].arg = s + 1;
    g.code[s].arg2 = g.count;
}

void regex_emit(const RegexAstNode* n);

void emit_star(const RegexAstNode* body) {
    const u32 loop = emit(REGEX_OP_SPLIT);
    regex_emit(body);
    emit(REGEX_OP_JUMP, loop);
    patch_split(loop);
}

void regex_emit(const RegexAstNode* n) {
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

bool class_matches(u8 byte, const char* t, bool icase);

void build_escape_bitmaps() {
    static const u8 letters[6] = {'d', 'D', 'w', 'W', 's', 'S'};
    for (u32 e = 0; e < 6; e++) {
        memset(g.escape_bits[e], 0, sizeof g.escape_bits[e]);
        for (u32 b = 1; b < 256; b++)
            if (escape_matches(letters[e], u8(b))) bit_set(g.escape_bits[e], u8(b));
    }
    g.escapes_built = true;
}

const u64* class_bitmap(const char* text, u32 negated) {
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
        if (class_matches(u8(b), text, g.icase) != (negated != 0)) bit_set(e.bits, u8(b));
    return e.bits;
}

void attach_bitmaps() {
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
void build_literal_prefix(Program& p) {
    p.prefix_length = 0;
    p.prefix[0] = 0;
    if (p.icase) return;
    u32 n = 0;
    while (n + 1 < p.count && n < sizeof p.prefix - 1 && p.code[n + 1].kind == REGEX_OP_LITERAL &&
           p.code[n + 1].arg != 0)
        p.prefix[n] = char(p.code[n + 1].arg), n++;
    p.prefix[n] = 0;
    p.prefix_length = n;
}

// The bytes that can begin a match, gathered by walking the program from instruction 0;
// gives up (mode none) when a match could begin with any byte or be empty.
void build_filter(Program& p) {
    p.filter_mode = REGEX_FILTER_NONE;
    memset(p.filter_set, 0, sizeof p.filter_set);
    p.prefix_length = 0;
    p.prefix[0] = 0;
    if (p.anchored) return;
    static bool visited[REGEX_MAX_INSTRUCTIONS];
    static u32 stack[REGEX_MAX_INSTRUCTIONS * 2 + 2];
    memset(visited, 0, sizeof visited);
    u32 top = 0;
    stack[top++] = 0;
    u64 set[4] = {0, 0, 0, 0};
    while (top > 0) {
        const u32 pc = stack[--top];
        if (pc >= p.count || visited[pc]) continue;
        visited[pc] = true;
        const RegexNode& n = p.code[pc];
        switch (n.kind) {
            case REGEX_OP_LITERAL:
                bit_set(set, u8(n.arg));
                if (p.icase) bit_set(set, unfold(u8(n.arg)));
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
    memcpy(p.filter_set, set, sizeof set);
    if (bytes == 1) {
        for (u32 b = 1; b < 256; b++)
            if (bit_test(set, u8(b))) p.filter_byte = u8(b);
        p.filter_mode = REGEX_FILTER_BYTE;
        build_literal_prefix(p);
    } else {
        p.filter_mode = REGEX_FILTER_SET;
    }
}

// Gives a memo column to each instruction that paths can enter in more than one way (two
// or more of: from the instruction before it, from a jump, from either target of a split).
// Every loop enters its first instruction both from before the loop and from its end, so
// every loop holds one.
void number_joins(Program& p) {
    static u8 entries[REGEX_MAX_INSTRUCTIONS + 1];
    memset(entries, 0, p.count + 1);
    auto enter = [&](u32 target) {
        if (entries[target] < 2) entries[target]++;
    };
    for (u32 i = 0; i < p.count; i++) {
        const RegexNode& n = p.code[i];
        switch (n.kind) {
            case REGEX_OP_JUMP:
                enter(n.arg);
                break;
            case REGEX_OP_SPLIT:
                enter(n.arg);
                enter(n.arg2);
                break;
            case REGEX_OP_MATCH:
                break;
            default:
                enter(i + 1);
                break;
        }
    }
    p.joins = 0;
    for (u32 i = 0; i <= p.count; i++) p.code[i].join = i < p.count && entries[i] >= 2 ? p.joins++ : REGEX_NO_JOIN;
}

// 256-bit sets of the bytes a literal takes: the byte itself, or under (?i) also its upper
// case; and of '.' and of any byte. NUL is in none.
struct ByteSets {
    u64 exact[256][4];
    u64 folded[256][4];
    u64 any[4];
    u64 any_byte[4];
};
constexpr ByteSets make_byte_sets() {
    ByteSets t = {};
    for (u32 b = 1; b < 256; b++) {
        t.exact[b][b >> 6] |= u64(1) << (b & 63);
        t.folded[b][b >> 6] |= u64(1) << (b & 63);
        if (b >= 'a' && b <= 'z') t.folded[b][(b - 32) >> 6] |= u64(1) << ((b - 32) & 63);
        if (b != '\n' && b != '\r') t.any[b >> 6] |= u64(1) << (b & 63);
        t.any_byte[b >> 6] |= u64(1) << (b & 63);
    }
    return t;
}
constexpr ByteSets BYTE_SETS = make_byte_sets();

// The steps of p (after number_joins): one per instruction and the end marker.
void build_steps(Program& p) {
    u32 extra = 0;
    for (u32 i = 0; i < p.count; i++)
        if ((p.code[i].kind == REGEX_OP_CLASS || p.code[i].kind == REGEX_OP_ESCAPE) && p.code[i].bitmap == nullptr) extra++;
    p.step_bits.assign(4 * size_t(extra), 0);
    extra = 0;
    p.steps.resize(p.count + 1);
    for (u32 i = 0; i <= p.count; i++) {
        const RegexNode& n = p.code[i];
        Step& st = p.steps[i];
        st = Step{STEP_STOP, n.join, n.arg, n.arg2, nullptr};
        switch (n.kind) {
            case REGEX_OP_LITERAL:
                st.op = STEP_BYTE;
                st.bits = p.icase ? BYTE_SETS.folded[u8(n.arg)] : BYTE_SETS.exact[u8(n.arg)];
                break;
            case REGEX_OP_ANY:
                st.op = STEP_BYTE;
                st.bits = BYTE_SETS.any;
                break;
            case REGEX_OP_ANY_BYTE:
                st.op = STEP_BYTE;
                st.bits = BYTE_SETS.any_byte;
                break;
            case REGEX_OP_CLASS:
            case REGEX_OP_ESCAPE:
                st.op = STEP_BYTE;
                st.bits = n.bitmap;
                if (st.bits == nullptr) {
                    u64* bits = &p.step_bits[4 * size_t(extra++)];
                    for (u32 b = 1; b < 256; b++) {
                        const bool in = n.kind == REGEX_OP_CLASS
                                            ? class_matches(u8(b), n.class_text, p.icase) != (n.arg2 != 0)
                                            : escape_matches(u8(n.arg), u8(b));
                        if (in) bit_set(bits, u8(b));
                    }
                    st.bits = bits;
                }
                break;
            case REGEX_OP_START:
            case REGEX_OP_END:
            case REGEX_OP_BOUNDARY:
            case REGEX_OP_NOT_BOUNDARY: st.op = STEP_ASSERT; break;
            case REGEX_OP_SAVE: st.op = STEP_SAVE; break;
            case REGEX_OP_JUMP: st.op = STEP_JUMP; break;
            case REGEX_OP_SPLIT: st.op = STEP_SPLIT; break;
            case REGEX_OP_MATCH: st.op = STEP_MATCH; break;
            default: break;
        }
    }
    // Loops over one byte step: L: split(L + 1, L + 3), L + 1: x, L + 2: jump L for 'x*';
    // L: x, L + 1: split(L, L + 2) for 'x+'. Their first instruction is a join (entered
    // from before the loop and from its end); one that is not is never entered and stays.
    for (u32 l = 0; l + 1 < p.count; l++) {
        const RegexNode& n = p.code[l];
        Step& st = p.steps[l];
        if (st.join == REGEX_NO_JOIN) continue;
        if (n.kind == REGEX_OP_SPLIT && n.arg == l + 1 && n.arg2 == l + 3 && l + 2 < p.count &&
            p.steps[l + 1].op == STEP_BYTE && p.code[l + 2].kind == REGEX_OP_JUMP && p.code[l + 2].arg == l) {
            st.op = STEP_STAR_RUN;
            st.bits = p.steps[l + 1].bits;
        } else if (st.op == STEP_BYTE && p.code[l + 1].kind == REGEX_OP_SPLIT && p.code[l + 1].arg == l &&
                   p.code[l + 1].arg2 == l + 2) {
            st.op = STEP_PLUS_RUN;
            st.arg2 = l + 2;
        }
    }
}

void size_memo(Program& p);

// Copies the compilation just finished into p, which the cache then holds for pattern.
void install(Program& p, const char* pattern, u32 length, u64 hash) {
    p.count = g.count;
    p.code.reserve(g.count + 1);  // no more: the cache counts what its programs hold
    p.code.assign(g.code, g.code + g.count);
    RegexNode end = {};
    end.kind = OP_END_OF_PROGRAM;
    p.code.push_back(end);
    p.class_pool.assign(g.class_pool, g.class_pool + g.class_pool_used);
    p.class_bits.resize(4 * size_t(g.class_cache_count));
    for (u32 i = 0; i < g.class_cache_count; i++) memcpy(&p.class_bits[4 * size_t(i)], g.class_cache[i].bits, 32);
    const char* const cache_begin = reinterpret_cast<const char*>(g.class_cache);
    const char* const cache_end = reinterpret_cast<const char*>(g.class_cache + REGEX_CLASS_CACHE_ENTRIES);
    for (u32 i = 0; i < p.count; i++) {
        RegexNode& n = p.code[i];
        if (n.class_text != nullptr) n.class_text = p.class_pool.data() + (n.class_text - g.class_pool);
        const char* bits = reinterpret_cast<const char*>(n.bitmap);
        if (n.kind == REGEX_OP_CLASS && bits >= cache_begin && bits < cache_end)
            n.bitmap = &p.class_bits[4 * size_t((bits - cache_begin) / sizeof(ClassCacheEntry))];
        // Targets stay within the program and its end marker.
        if (n.kind == REGEX_OP_JUMP || n.kind == REGEX_OP_SPLIT) {
            if (n.arg > p.count) n.arg = p.count;
            if (n.kind == REGEX_OP_SPLIT && n.arg2 > p.count) n.arg2 = p.count;
        }
    }
    p.icase = g.icase;
    const u32 slots = 2 * g.groups + 2;
    p.slot_count = slots < REGEX_MAX_SLOTS ? slots : REGEX_MAX_SLOTS;
    p.anchored = p.count > 1 && p.code[1].kind == REGEX_OP_START;
    build_filter(p);
    number_joins(p);
    build_steps(p);
    size_memo(p);
    p.pattern.assign(pattern, length);
    p.hash = hash;
    p.result = i32(g.groups + 1);
}

// ---------------------------------------------------------------------------------------
// The program cache

inline u16 link_of(const Program& p) { return u16(&p - g_cache.entries() + 1); }
inline Program& entry_of(u16 link) { return g_cache.entries()[link - 1]; }

// Takes p out of the list by use.
void unlink_use(Program& p) {
    if (p.older) entry_of(p.older).newer = p.newer; else g_cache.oldest = p.newer;
    if (p.newer) entry_of(p.newer).older = p.older; else g_cache.newest = p.older;
    p.older = p.newer = 0;
}

// Puts p at the newest end of the list by use.
void link_newest(Program& p) {
    p.older = g_cache.newest;
    p.newer = 0;
    if (g_cache.newest) entry_of(g_cache.newest).newer = link_of(p); else g_cache.oldest = link_of(p);
    g_cache.newest = link_of(p);
}

// Makes p, which is in use, the one used last.
void touch(Program& p) {
    if (g_cache.newest == link_of(p)) return;
    unlink_use(p);
    link_newest(p);
}

// The memory program p holds.
u64 program_bytes(const Program& p) {
    return sizeof(Program) + p.pattern.capacity() + p.code.capacity() * sizeof(RegexNode) +
           p.class_pool.capacity() + p.class_bits.capacity() * sizeof(u64) + p.steps.capacity() * sizeof(Step) +
           p.step_bits.capacity() * sizeof(u64);
}

// Drops the program of an entry in use and frees the entry, and the memory it held.
void evict(Program& p) {
    u16* link = &g_cache.buckets[p.hash & (CACHE_BUCKETS - 1)];
    while (*link != link_of(p)) link = &entry_of(*link).bucket_next;
    *link = p.bucket_next;
    unlink_use(p);
    g_cache.bytes -= p.bytes;
    if (g_current == &p) g_current = nullptr;
    Program dropped;
    std::swap(p, dropped);  // p is as new; dropped frees the memory on leaving
    p.newer = g_cache.free;
    g_cache.free = link_of(p);
}

// The entry a new program goes into: one never taken, one freed, else the one used longest ago.
Program& take_entry() {
    if (g_cache.taken < REGEX_CACHED_PROGRAMS) return *new (g_cache.entries() + g_cache.taken++) Program();
    if (!g_cache.free) evict(entry_of(g_cache.oldest));
    Program& p = entry_of(g_cache.free);
    g_cache.free = p.newer;
    p.newer = 0;
    return p;
}

// Enters the program just installed in p: it becomes the one used last and gets its
// identity; then the programs used longest ago leave until the rest fit the memory bound.
void cache_enter(Program& p) {
    p.id = (g_next_serial++ << 16) | u64(&p - g_cache.entries());
    p.bytes = program_bytes(p);
    g_cache.bytes += p.bytes;
    u16& bucket = g_cache.buckets[p.hash & (CACHE_BUCKETS - 1)];
    p.bucket_next = bucket;
    bucket = link_of(p);
    link_newest(p);
    while (g_cache.bytes > REGEX_CACHE_BYTES && g_cache.oldest != link_of(p)) evict(entry_of(g_cache.oldest));
}

// The cached program of this pattern text, or nullptr.
Program* cache_find(const char* pattern, u32 length, u64 hash) {
    for (u16 link = g_cache.buckets[hash & (CACHE_BUCKETS - 1)]; link; link = entry_of(link).bucket_next) {
        Program& p = entry_of(link);
        if (p.hash == hash && p.pattern.size() == length && memcmp(p.pattern.data(), pattern, length) == 0) return &p;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Matching, common parts

// The first position at or after pos where a match can begin, or the end of the subject.
i64 skip_to_candidate(const Program& p, const char* s, i64 pos) {
    if (p.filter_mode == REGEX_FILTER_BYTE) {
        // Candidates are the places where the whole literal prefix stands (the subject's NUL
        // differs from every prefix byte, so the comparison stops there).
        const char* at = strchrnul(s + pos, p.filter_byte);
        const u32 n = p.prefix_length;
        while (n > 1 && *at != 0 && strncmp(at + 1, p.prefix + 1, n - 1) != 0) at = strchrnul(at + 1, p.filter_byte);
        return at - s;
    }
    while (s[pos] != 0 && !bit_test(p.filter_set, u8(s[pos]))) pos++;
    return pos;
}

// Whether a zero-width assertion holds at pos.
inline bool assertion_holds(const RegexNode& n, const char* s, i64 pos) {
    switch (n.kind) {
        case REGEX_OP_START:
            return pos == 0;
        case REGEX_OP_END:
            return s[pos] == 0;
        default: {  // boundary, not a boundary
            const bool before = pos > 0 && is_word(u8(s[pos - 1]));
            const bool after = is_word(u8(s[pos]));
            return (before != after) == (n.kind == REGEX_OP_BOUNDARY);
        }
    }
}

// ---------------------------------------------------------------------------------------
// The Pike-style machine: every live thread in priority order, one step per subject byte.

struct ThreadList {
    u32 count;
    u32* node;
    i32* caps;  // the slots of thread t at caps + t * slots
};

// One entry of the path stack of add_thread: an instruction still to follow, or a capture
// slot to put back once the path through a save is complete.
struct PathEntry {
    u32 pc;
    i32 slot;  // -1: follow pc; otherwise restore caps[slot] = value
    i32 value;
};

// Every zero-width instruction pushes at most one entry and enters a path at most once per
// step, so the stack never holds more than one entry per instruction plus the first.
constexpr u32 PATH_STACK_ENTRIES = REGEX_MAX_INSTRUCTIONS + 8;

struct PikeState {
    ThreadList lists[2];
    u32 thread_capacity;  // threads per list
    u64 caps_capacity;    // slots per list
    u32 marks[REGEX_MAX_INSTRUCTIONS];
    u32 generation;
    PathEntry path[PATH_STACK_ENTRIES];
};

PikeState g_pike = {};

// Room in both lists for a thread per instruction, each with this many slots; the lists are
// kept for the next searches. False when memory runs out.
bool pike_reserve(u32 threads, u32 slots) {
    const u64 caps = u64(threads) * slots;
    for (ThreadList& l : g_pike.lists) {
        if (threads > g_pike.thread_capacity) {
            u32* node = static_cast<u32*>(realloc(l.node, threads * sizeof(u32)));
            if (node == nullptr) return false;
            l.node = node;
        }
        if (caps > g_pike.caps_capacity) {
            i32* c = static_cast<i32*>(realloc(l.caps, caps * sizeof(i32)));
            if (c == nullptr) return false;
            l.caps = c;
        }
    }
    if (threads > g_pike.thread_capacity) g_pike.thread_capacity = threads;
    if (caps > g_pike.caps_capacity) g_pike.caps_capacity = caps;
    return true;
}

inline void next_generation() {
    if (++g_pike.generation == 0) {
        memset(g_pike.marks, 0, sizeof g_pike.marks);
        g_pike.generation = 1;
    }
}

// Adds the thread at pc to list, following zero-width instructions in priority order: a
// split's first target completely before its second. caps (slots of them) is changed along
// the way and restored before returning.
void pike_add_thread(const Program& p, const char* subject, ThreadList* list, u32 pc, i32* caps, i32 pos, u32 slots) {
    PathEntry* stack = g_pike.path;
    u32 top = 0;
    u64 entered = 0;
    stack[top++] = PathEntry{pc, -1, 0};
    while (top > 0) {
        const PathEntry e = stack[--top];
        if (e.slot >= 0) {
            caps[e.slot] = e.value;
            continue;
        }
        u32 at = e.pc;
        for (;;) {
            if (at >= p.count || g_pike.marks[at] == g_pike.generation) break;
            g_pike.marks[at] = g_pike.generation;
            entered++;
            const RegexNode& n = p.code[at];
            bool follow = true;
            switch (n.kind) {
                case REGEX_OP_START:
                case REGEX_OP_END:
                case REGEX_OP_BOUNDARY:
                case REGEX_OP_NOT_BOUNDARY:
                    follow = assertion_holds(n, subject, pos);
                    at++;
                    break;
                case REGEX_OP_SAVE:
                    if (n.arg < slots) {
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
                    if (list->count < g_pike.thread_capacity) {
                        const u32 t = list->count++;
                        list->node[t] = at;
                        memcpy(list->caps + size_t(t) * slots, caps, slots * sizeof(i32));
                    }
                    follow = false;
                    break;
            }
            if (!follow) break;
        }
    }
    if (g_counting) g_work += entered;
}

// The search with the Pike-style machine, trying starts from first on (the starts before it
// are known to find no match); caps (slots of them) already hold -1.
i32 pike_search(const Program& p, const char* subject, i32* caps, u32 slots, i64 first) {
    if (!pike_reserve(p.count + 1, slots)) return 0;
    i32 start_caps[REGEX_MAX_SLOTS];
    for (u32 s = 0; s < slots; s++) start_caps[s] = -1;

    ThreadList* clist = &g_pike.lists[0];
    ThreadList* nlist = &g_pike.lists[1];
    clist->count = 0;
    next_generation();
    pike_add_thread(p, subject, clist, 0, start_caps, i32(first), slots);

    bool matched = false;
    i64 pos = first;
    for (;;) {
        const u8 c = u8(subject[pos]);
        nlist->count = 0;
        next_generation();
        if (c == 0) {
            for (u32 i = 0; i < clist->count; i++) {
                if (p.code[clist->node[i]].kind == REGEX_OP_MATCH) {
                    memcpy(caps, clist->caps + size_t(i) * slots, slots * sizeof(i32));
                    matched = true;
                    break;
                }
            }
            break;
        }
        // Offsets are i32; a subject that long is beyond every string the system makes.
        if (pos + 1 > INT32_MAX) break;
        for (u32 i = 0; i < clist->count; i++) {
            const RegexNode& n = p.code[clist->node[i]];
            if (n.kind == REGEX_OP_MATCH) {
                memcpy(caps, clist->caps + size_t(i) * slots, slots * sizeof(i32));
                matched = true;
                break;  // lower-priority threads are dropped
            }
            // The instruction consumes a byte: its step holds the bytes it takes.
            if (bit_test(p.steps[clist->node[i]].bits, c))
                pike_add_thread(p, subject, nlist, clist->node[i] + 1, clist->caps + size_t(i) * slots, i32(pos + 1), slots);
        }
        pos++;
        if (matched || p.anchored) {
            if (nlist->count == 0) break;
        } else {
            if (nlist->count == 0 && p.filter_mode != REGEX_FILTER_NONE) {
                const i64 candidate = skip_to_candidate(p, subject, pos);
                // The marks of this step were made by paths at the old position (threads that
                // then died); at the new one every instruction must be free to enter again.
                if (candidate != pos) next_generation();
                pos = candidate;
            }
            pike_add_thread(p, subject, nlist, 0, start_caps, i32(pos), slots);
        }
        ThreadList* t = clist;
        clist = nlist;
        nlist = t;
    }
    if (!matched) {
        for (u32 s = 0; s < slots; s++) caps[s] = -1;
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------
// The backtracker: the paths one at a time in priority order, with a memo bit per (join
// instruction, position) pair so that no pair is explored twice.

// The backtracker's memo covers a window of positions: this many states (positions times
// the program size with its end marker) at most, so it stays within 128 KiB (rows of a
// power of two words, one more than a window needs at least: see MemoRing) and its stack
// within 3 MiB. A subject that fits one window is searched by the backtracker alone.
constexpr u64 BACKTRACK_MAX_STATES = u64(1) << 18;

// A stack entry: paths to explore from pc at the positions pos down to low (one position
// for a split's second target, a range for the exits of a run), or with RESTORE_BIT in pc a
// capture slot (pc without the bit) to put back to pos once the path through a save failed.
struct Frame {
    u32 pc;
    i32 pos;
    i32 low;
};
constexpr u32 RESTORE_BIT = 0x80000000u;

struct BacktrackState {
    u64* memo;  // all bits clear between searches
    u64 memo_words;
    Frame* frames;
    u64 frame_capacity;
    u32 window;  // positions per window for tests; 0: by the budget
};

BacktrackState g_bt = {};

// Positions in one memo window of program p.
u64 backtrack_window(const Program& p) { return g_bt.window != 0 ? g_bt.window : p.window; }

// Words in a memo row of the ring for a window this wide: a power of two, one word more than
// the window needs at least (see MemoRing).
u64 ring_words(u64 window) { return std::bit_ceil((window + 63) / 64 + 1); }

void size_memo(Program& p) {
    p.window = BACKTRACK_MAX_STATES / (p.count + 1);
    p.ring_words = ring_words(p.window);
}

bool backtrack_fits(const Program& p, u64 length) { return length + 1 <= backtrack_window(p); }

bool grow_frames() {
    const u64 capacity = g_bt.frame_capacity ? 2 * g_bt.frame_capacity : 1024;
    Frame* f = static_cast<Frame*>(realloc(g_bt.frames, capacity * sizeof(Frame)));
    if (f == nullptr) return false;
    g_bt.frames = f;
    g_bt.frame_capacity = capacity;
    return true;
}

// The backtracker's memo during one search: a row of bits per join (the row of join j starts
// at word j * row_words), so that a run marks its positions along one row. Position pos is
// bit pos & 63 of word (pos >> 6) & word_mask of its row. A subject that fits one window has
// rows that cover it all (word_mask all ones). A longer one has rows of a power of two words,
// at least one more than a window needs, used as a ring: they cover the positions from base
// (a multiple of 64) to base + span - 1, and a word is taken over by the positions one ring
// further on once the starts have left it behind.
struct MemoRing {
    u64* memo;
    u64 row_words;
    u64 word_mask;
    u32 joins;
    i64 span;     // the positions the rows cover at once
    i64 base;     // the first of them
};

// Clears count words of every row from word from on (wrapping round), counting the bits
// found set: each bit is cleared once after it was set, so they are the pairs explored.
[[gnu::noinline]] void ring_clear_counting(MemoRing& r, u64 from, u64 count) {
    u64 marked = 0;
    for (u64 j = 0; j < r.joins; j++) {
        u64* row = r.memo + j * r.row_words;
        for (u64 i = 0, w = from; i < count; i++, w = w + 1 < r.row_words ? w + 1 : 0) {
            marked += u64(__builtin_popcountll(row[w]));
            row[w] = 0;
        }
    }
    g_work += marked + count * r.joins;
}

// Clears the bits of the positions from r.base up to end (at most one ring on) in every row.
inline void ring_clear(MemoRing& r, i64 end) {
    if (end <= r.base) return;
    u64 count = u64(end - r.base + 63) >> 6;
    if (count > r.row_words) count = r.row_words;
    const u64 from = u64(r.base >> 6) & r.word_mask;
    if (g_counting) return ring_clear_counting(r, from, count);
    const u64 first = count < r.row_words - from ? count : r.row_words - from;
    for (u64 j = 0; j < r.joins; j++) {
        u64* row = r.memo + j * r.row_words;
        memset(row + from, 0, first * sizeof(u64));
        if (count > first) memset(row, 0, (count - first) * sizeof(u64));
    }
}

// Moves the ring on to cover pos, a position past its last one, from the word of start (the
// current start, whose paths only go forward; no later start reaches the positions before
// it): clears the words before that one (whose bits lie at positions up to reached only) for
// the positions one ring further on. False, and nothing moved, when pos lies a whole window
// or more beyond the start.
[[gnu::noinline]] bool ring_move(MemoRing& r, i64 pos, i64 start, u64 window, i64 reached) {
    if (u64(pos - start) >= window) return false;
    const i64 to = start & ~i64(63);  // past base, as pos - start < window <= span - 64
    ring_clear(r, to < reached + 1 ? to : reached + 1);
    r.base = to;
    return true;
}

// The backtracker's search (see backtrack_search) over memo rows set up for it, with window
// positions in a window. Ring: the subject is longer than a window, so the rows are a ring
// that moves on; without, they cover the whole subject, and no position is ever past them.
template <bool Ring>
i32 backtrack_run(const Program& p, const char* subject, MemoRing& ring, u64 window, i32* caps, u32 slots, i64* resume) {
    u64* const memo = ring.memo;
    const u64 row_words = ring.row_words;
    const u64 word_mask = Ring ? ring.word_mask : ~u64(0);
    i64 start = 0;
    i64 last = ring.span - 1;  // the last position the memo covers
    i64 reached = -1;          // the memo holds bits at positions up to this one only
    // Makes the memo cover pos, a position past the last it covers; false when it cannot.
    auto move_on = [&](i64 pos) {
        if (!ring_move(ring, pos, start, window, reached)) return false;
        last = ring.base + ring.span - 1;
        if (reached < ring.base) reached = ring.base - 1;
        return true;
    };
    // Marks (join, pos) as explored, pos within the memo's positions, in the join's row;
    // whether it was already.
    auto seen = [&](u64* row, i64 pos) {
        u64& word = row[u64(pos >> 6) & word_mask];
        const u64 mask = u64(1) << (pos & 63);
        const bool was = (word & mask) != 0;
        word |= mask;
        return was;
    };
    const u8* const s = reinterpret_cast<const u8*>(subject);
    const Step* const steps = p.steps.data();
    Frame* frames = g_bt.frames;
    u64 capacity = g_bt.frame_capacity;
    u64 top = 0;
    auto push = [&](Frame f) {
        if (top == capacity) {
            if (!grow_frames()) return false;
            frames = g_bt.frames;
            capacity = g_bt.frame_capacity;
        }
        frames[top++] = f;
        return true;
    };
    i32 found = 0;

    // The first start is tried as it is (a '^' alternative adds nothing to the filter's
    // bytes but may match there); the later ones skip to the next candidate.
    for (;;) {
        top = 0;
        frames[top++] = Frame{0, i32(start), i32(start)};
        while (top > 0) {
            Frame& f = frames[top - 1];
            if (f.pc & RESTORE_BIT) {
                caps[f.pc & ~RESTORE_BIT] = f.pos;
                top--;
                continue;
            }
            u32 pc = f.pc;
            i64 pos = f.pos;
            if (f.pos > f.low)
                f.pos--;
            else
                top--;
            for (;;) {
                const Step& st = steps[pc];
                if (st.join != REGEX_NO_JOIN) {
                    if (Ring && pos > last && !move_on(pos)) goto past_window;
                    if (seen(memo + st.join * row_words, pos)) break;
                    if (pos > reached) reached = pos;
                }
                switch (st.op) {
                    case STEP_BYTE:
                        if (!bit_test(st.bits, s[pos])) goto dead;
                        pc++;
                        pos++;
                        continue;
                    case STEP_STAR_RUN: {
                        // Exits after 0, 1, ... bytes of the run; the longest is tried first.
                        const u64* const bits = st.bits;
                        u64* const row = memo + st.join * row_words;
                        i64 hi = pos;
                        while (bit_test(bits, s[hi])) {
                            if (Ring && hi + 1 > last && !move_on(hi + 1)) goto past_window;
                            if (seen(row, hi + 1)) break;
                            hi++;
                        }
                        if (hi > reached) reached = hi;
                        if (hi > pos && !push(Frame{st.arg2, i32(hi - 1), i32(pos)})) goto out_of_memory;
                        pc = st.arg2;
                        pos = hi;
                        continue;
                    }
                    case STEP_PLUS_RUN: {
                        // Exits after 1, 2, ... bytes of the run; the longest is tried first.
                        const u64* const bits = st.bits;
                        if (!bit_test(bits, s[pos])) goto dead;
                        u64* const row = memo + st.join * row_words;
                        i64 hi = pos + 1;
                        for (;;) {
                            if (Ring && hi > last && !move_on(hi)) goto past_window;
                            if (seen(row, hi) || !bit_test(bits, s[hi])) break;
                            hi++;
                        }
                        if (hi > reached) reached = hi;
                        if (hi > pos + 1 && !push(Frame{st.arg2, i32(hi - 1), i32(pos + 1)})) goto out_of_memory;
                        pc = st.arg2;
                        pos = hi;
                        continue;
                    }
                    case STEP_ASSERT:
                        if (!assertion_holds(p.code[pc], subject, pos)) goto dead;
                        pc++;
                        continue;
                    case STEP_SAVE:
                        if (st.arg < slots) {
                            if (!push(Frame{RESTORE_BIT | st.arg, caps[st.arg], 0})) goto out_of_memory;
                            caps[st.arg] = i32(pos);
                        }
                        pc++;
                        continue;
                    case STEP_JUMP:
                        pc = st.arg;
                        continue;
                    case STEP_SPLIT:
                        if (!push(Frame{st.arg2, i32(pos), i32(pos)})) goto out_of_memory;
                        pc = st.arg;
                        continue;
                    case STEP_MATCH:
                        found = 1;
                        goto done;
                    default:  // the end marker
                        goto dead;
                }
            }
        dead:;
        }
        if (p.anchored || s[start] == 0) break;
        start++;
        if (p.filter_mode != REGEX_FILTER_NONE) start = skip_to_candidate(p, subject, start);
        continue;
    }
    goto done;
past_window:
    // The paths from this start outgrow a whole window. A run may have left bits past
    // `reached`.
    reached = last;
    *resume = start;
    found = -2;
    goto done;
out_of_memory:
    found = -1;
done:
    ring_clear(ring, reached + 1);
    if (found != 1)
        for (u32 k = 0; k < slots; k++) caps[k] = -1;
    return found;
}

// The backtracker's search over a subject that ends at or before length; caps (slots of
// them) already hold -1. 1 on a match, 0 without one, -1 when memory runs out, -2 when the
// paths from one start reach past a whole window: then *resume is that start, before which
// no start finds a match, and the Pike-style machine goes on from there.
//
// The memo moves on with the starts (MemoRing). The positions before a start matter no more
// to it or to any later start, while the bits at and after it stay true (no match is
// reachable from a pair explored before), so every start goes on from the bits the earlier
// ones left: a pair is explored once in the whole search, however far the paths from each
// start reach. The ring always covers a window's positions from the current start on; a path
// that reaches beyond them leaves the search to the Pike-style machine.
i32 backtrack_search(const Program& p, const char* subject, u32 length, i32* caps, u32 slots, i64* resume) {
    const u64 window = backtrack_window(p);
    const bool ring = u64(length) + 1 > window;
    MemoRing r = {nullptr, (u64(length) + 64) / 64, ~u64(0), p.joins, 0, 0};
    if (ring) {
        r.row_words = g_bt.window != 0 ? ring_words(window) : p.ring_words;
        r.word_mask = r.row_words - 1;
    }
    r.span = i64(r.row_words * 64);
    const u64 words = r.row_words * p.joins;
    if (words > g_bt.memo_words) {
        u64* memo = static_cast<u64*>(realloc(g_bt.memo, words * sizeof(u64)));
        if (memo == nullptr) return -1;
        memset(memo + g_bt.memo_words, 0, (words - g_bt.memo_words) * sizeof(u64));
        g_bt.memo = memo;
        g_bt.memo_words = words;
    }
    if (g_bt.frames == nullptr && !grow_frames()) return -1;
    r.memo = g_bt.memo;
    return ring ? backtrack_run<true>(p, subject, r, window, caps, slots, resume)
                : backtrack_run<false>(p, subject, r, window, caps, slots, resume);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Class matching

namespace {

// Whether byte matches one item of the class text t; under icase letters compare folded.
bool class_matches(u8 byte, const char* t, bool icase) {
    const size_t len = strlen(t);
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

}  // namespace

bool regex_class_matches(u8 byte, const char* t) {
    return class_matches(byte, t, g_current != nullptr && g_current->icase);
}

// ---------------------------------------------------------------------------------------
// Compilation

i32 regex_compile(const char* pattern) {
    g_current = nullptr;
    if (pattern == nullptr) return -1;
    const size_t length = strnlen(pattern, REGEX_MAX_PATTERN_BYTES);
    const u64 hash = length < REGEX_MAX_PATTERN_BYTES ? xxhash64(pattern, length, 0) : 0;
    if (length < REGEX_MAX_PATTERN_BYTES) {
        if (Program* p = cache_find(pattern, u32(length), hash)) {
            touch(*p);
            g_current = p;
            return p->result;
        }
    }

    g.ast_count = 0;
    g.groups = 0;
    g.parse_error = false;
    g.count = 0;
    g.overflow = false;
    g.icase = false;
    g.class_pool_used = 0;
    g.class_cache_count = 0;
    g_parses++;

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

    if (!g.escapes_built) build_escape_bitmaps();
    attach_bitmaps();

    Program& p = take_entry();
    install(p, pattern, u32(length), hash);
    cache_enter(p);
    g_current = &p;
    return p.result;
}

u64 regex_program_id() { return g_current ? g_current->id : 0; }

i32 regex_select(u64 id) {
    g_current = nullptr;
    const u64 index = id & 0xFFFF;
    if (id == 0 || index >= g_cache.taken || g_cache.entries()[index].id != id) return -1;
    Program& p = g_cache.entries()[index];
    touch(p);
    g_current = &p;
    return p.result;
}

// ---------------------------------------------------------------------------------------
// Matching

i32 regex_search(const char* subject, u32 length, i32* caps, u32 slots) {
    for (u32 s = 0; s < slots; s++) caps[s] = -1;
    const Program* p = g_current;
    if (p == nullptr || subject == nullptr || slots == 0) return 0;
    const u32 used = slots < p->slot_count ? slots : p->slot_count;
    i64 first = 0;
    if (g_matcher != REGEX_MATCHER_PIKE) {
        const i32 r = backtrack_search(*p, subject, length, caps, used, &first);
        if (r >= 0) return r;
        if (r == -1) first = 0;
    }
    return pike_search(*p, subject, caps, used, first);
}

i32 regex_match(const char* subject, i32 caps[REGEX_MAX_SLOTS]) {
    if (subject == nullptr) {
        for (u32 s = 0; s < REGEX_MAX_SLOTS; s++) caps[s] = -1;
        return 0;
    }
    const size_t length = strlen(subject);
    return regex_search(subject, length < UINT32_MAX ? u32(length) : UINT32_MAX, caps, REGEX_MAX_SLOTS);
}

void regex_set_matcher(u32 matcher, u32 window) {
    g_matcher = matcher;
    g_bt.window = window;
}
bool regex_backtracker_fits(u32 length) { return g_current != nullptr && backtrack_fits(*g_current, length); }

u32 regex_slot_count() { return g_current ? g_current->slot_count : 0; }
bool regex_is_anchored() { return g_current != nullptr && g_current->anchored; }
u32 regex_instruction_count() { return g_current ? g_current->count : 0; }
const RegexNode* regex_instructions() { return g_current ? g_current->code.data() : g.code; }
u32 regex_filter_mode() { return g_current ? g_current->filter_mode : REGEX_FILTER_NONE; }
u64 regex_parse_count() { return g_parses; }
void regex_count_work(bool on) { g_counting = on; }
u64 regex_work_count() { return g_work; }
u32 regex_cached_programs() {
    u32 n = 0;
    for (u16 link = g_cache.oldest; link; link = entry_of(link).newer) n++;
    return n;
}
u64 regex_cache_bytes() { return g_cache.bytes; }

}  // namespace tarvik
