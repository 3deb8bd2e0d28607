// The regular-expression engine behind the Regex module: a byte-oriented recursive-descent
// parser builds a syntax tree, an emitter turns it into a program of at most 4096
// instructions, and a matcher runs the program over a NUL-ended subject. The answer is the
// leftmost match and, from that start, the match a backtracking engine would prefer (greedy
// quantifiers, left alternatives first), with captures, in time bounded by subject length
// times program size. No pattern or subject can make it recurse without bound or run longer.
//
// Two matchers give that one answer. A backtracker tries the paths in priority order and
// keeps one bit per (instruction, position) pair it has explored, at the instructions where
// paths join, so that no pair is explored twice in the whole search; its memo covers a window
// of positions (so many that positions times program size stay within a fixed budget), moved
// on as the starts move on, keeping what it knows of the positions still ahead. Where the
// paths from one start outgrow a whole window, a Pike-style machine, which runs all live
// threads in priority order in one pass, takes the search on from that start.
// Both carry only the capture slots the caller asks for (a caller that reads no group asks
// for the match start or the whole match alone), skip to the positions where a match can
// begin (a literal prefix or a first-byte set), and try an anchored pattern at the start only.
//
// Compiled programs are kept in a cache of up to 512 patterns, found by a hash of the pattern
// text (flags included, as they are part of it): compiling a pattern the cache holds makes it
// the current program without work, so code that takes many patterns in turn compiles each
// once. When the cache is full, or its programs would hold more than REGEX_CACHE_BYTES
// together, the ones used longest ago leave. The engine is not re-entrant and
// serves the main thread only; callers compile (or select) immediately before each match so
// that script code run between two matches cannot leave them with another program.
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
constexpr u32 REGEX_CACHED_PROGRAMS = 512;
// The memory the cached programs may hold together: at least 16 of the largest fit.
constexpr u64 REGEX_CACHE_BYTES = u64(8) << 20;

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
    u32 join;                // the instruction's memo column in the backtracker, or REGEX_NO_JOIN
    const char* class_text;  // kind 3: the class body, NUL-ended
    const u64* bitmap;       // kinds 3 and 4: 256 bits, bit b set when byte b matches (never NUL)
};

// Instructions that only one path enters (from the instruction before it or from one jump
// or split) need no memo of their own: the path that leads there has one.
constexpr u32 REGEX_NO_JOIN = 0xFFFFFFFFu;

// First-byte filter modes.
enum : u32 {
    REGEX_FILTER_NONE = 0,
    REGEX_FILTER_SET = 1,
    REGEX_FILTER_BYTE = 2,
};

// Makes the program of pattern (read to its first NUL) the current one, compiling it unless
// the cache holds it. Returns the number of capturing groups + 1, or -1 when the pattern is
// invalid or exceeds a limit; a pattern that fails leaves no current program and is tried
// again by the next call.
i32 regex_compile(const char* pattern);

// The identity of the current program while the cache keeps it (never 0), for
// regex_select; 0 without a current program.
u64 regex_program_id();
// Makes the cached program with this identity current again, as regex_compile of its
// pattern would; its result, or -1 (and no current program) when the cache no longer holds
// it.
i32 regex_select(u64 id);

// Runs the current program over subject, which ends at its first NUL, at subject[length] at
// the latest. Returns 1 on a match, with caps[0 .. slots - 1] holding the byte offsets of the
// captures (slot 2g where group g starts, 2g + 1 where it ends; group 0 is the whole match;
// -1 unset), else 0 with every one of them -1. Only the slots asked for (at least 1) are
// tracked: 1 gives the match start alone, 2 the whole match; slots past the program's slot
// count are -1. Without a current program, 0.
i32 regex_search(const char* subject, u32 length, i32* caps, u32 slots);

// regex_search over subject read to its first NUL, with all 64 slots: those from the slot
// count on are -1.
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
// The matchers' work, for tests that check what a search costs: while counting is on (it is
// off at first), regex_work_count grows by the (join instruction, position) pairs the
// backtracker explores, the memo words it clears and the instructions the Pike-style
// machine's threads enter.
void regex_count_work(bool on);
u64 regex_work_count();
u32 regex_cached_programs();       // programs the cache holds
u64 regex_cache_bytes();           // the memory they hold

// Which matcher regex_search uses, for tests that compare the two: the backtracker, going
// on with the Pike-style machine only from a start whose paths outgrow its memo window (the
// default), or the Pike-style machine alone. window (positions, at least 1) sets the
// backtracker's memo window in place of the one its budget gives, so that tests reach the
// window's edges with short subjects; 0 restores the budget.
enum : u32 {
    REGEX_MATCHER_AUTO = 0,
    REGEX_MATCHER_PIKE = 1,
};
void regex_set_matcher(u32 matcher, u32 window = 0);
// Whether a subject this long fits one memo window of the current program's backtracker.
bool regex_backtracker_fits(u32 length);

}  // namespace tarvik
