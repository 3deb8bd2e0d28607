// The regular-expression engine behind the Regex module: a byte-oriented recursive-descent
// parser builds a syntax tree, an emitter turns it into a program of at most 4096
// instructions, and a Pike-style machine runs the program over a NUL-ended subject in one
// pass. The machine keeps every live thread in priority order, so it reports the leftmost
// match and, from that start, the match a backtracking engine would prefer (greedy
// quantifiers, left alternatives first), with captures, in time bounded by subject length
// times program size. No pattern or subject can make it recurse without bound or run longer.
//
// There is one compiled program in global state and a one-entry cache keyed by pattern
// text: compiling the pattern already compiled returns at once. The engine is not
// re-entrant and serves the main thread only; callers compile immediately before each match
// so that script code run between two matches cannot leave them with another program.
//
// Syntax (bytes, no Unicode awareness): literals, '.', '^', '$', classes '[...]' and
// '[^...]' with ranges, escapes and '[:name:]' items, escapes \d \D \w \W \s \S \b \B \n \r
// \t, groups '(...)' (at most 31 capturing) and '(?:...)', alternation '|', greedy
// quantifiers '*' '+' '?' '{m}' '{m,}' '{m,n}' (bounds at most 1000), a leading '(?i)' for
// ASCII case-insensitive matching. Patterns are shorter than 512 bytes.
#pragma once

#include "runtime/native_api.h"

namespace tarvik {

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

// Compiles pattern (read to its first NUL) into the global program. Returns the number of
// capturing groups + 1, or -1 when the pattern is invalid or exceeds a limit. Compiling the
// pattern of the last successful compilation again returns its result without work.
i32 regex_compile(const char* pattern);

// Runs the current program over subject (read to its first NUL). Returns 1 on a match, with
// caps[0 .. regex_slot_count() - 1] holding the byte offsets of the captures (slot 2g where
// group g starts, 2g + 1 where it ends; group 0 is the whole match; -1 unset), else 0. Slots
// from the slot count to 63 are set to -1. Without a successfully compiled program, 0.
i32 regex_match(const char* subject, i32 caps[REGEX_MAX_SLOTS]);

// Whether byte matches one item of a class body, ignoring the class's negation; follows the
// case-insensitive flag of the current program.
bool regex_class_matches(u8 byte, const char* class_text);

// The current program, for the Regex natives and for tests. Meaningful after a successful
// regex_compile.
u32 regex_slot_count();
bool regex_is_anchored();          // instruction 1 is the start anchor
u32 regex_instruction_count();
const RegexNode* regex_instructions();
u32 regex_filter_mode();
u64 regex_parse_count();           // patterns parsed since the process started (cache misses)

}  // namespace tarvik
