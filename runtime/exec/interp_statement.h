// The statement forms of the interpreter's private code copy (XF_STATEMENT): their programs,
// built when the copy is made (runtime/exec/interp_forms.cpp) and kept with the chunk, and run by
// the form's handler.
#pragma once

#include <vector>

#include "runtime/exec/interp_inline.h"

namespace tarvik {

// ---- Whole statements of float arithmetic ----------------------------------------------------
//
// A line marker followed by arithmetic over locals, fields of instances held in locals and
// number constants, ending in a store into a local or such a field or in a comparison and its
// JUMP_IF_FALSE (`x = a * x * (1.0 - x)`, `b.vx = b.vx + dx * m`, `if (zr * zr + zi * zi > 4.0)`),
// runs as one statement form when its operations are float operations: the copy's marker
// becomes XF_STATEMENT with the index of the statement's program in the chunk's list in the
// marker's operand bytes, so the rest of the statement's bytes stay as they are. The program
// computes every intermediate result in machine registers (no temporary gets a cell, nothing
// goes through the operand stack) and stores only the result, into the target's own float cell
// when nothing else holds it. An integer read where the other operand of each operation it
// meets is a float converts as the operators convert. Anything else (an operand that is no
// float or immediate integer, an operation between two integers, a division by zero, a target
// that is not a plain register or a field the cache finds) is a miss: nothing has changed
// then, and the statement runs instruction by instruction after its marker, which gives every
// result and error as before. A statement that keeps missing gets its marker back.
//
// The steps of a program run threaded (each step's code jumps to the next one's).
// Operands of an operation: a value of the program (a field read or an operation's result), a
// constant, a local read in place, or the result of the operation just before (held in a
// register of the machine: every operation leaves its result there and in its value).
enum StatementOperand : u8 { SV, SC, SL, SA };
enum StatementStepKind : u8 {
    // ADD, SUB, MUL, DIV: kind = 16 * operator + 4 * (a's operand kind) + (b's)
    SO_BINARY_END = 64,
    SO_NEG_V = 64,
    SO_NEG_L,
    SO_NEG_A,
    SO_SQRT_V,        // Math.Sqrt of a value, a local or the last result
    SO_SQRT_L,
    SO_SQRT_A,
    SO_MOVE_L,        // a float local as it is (a statement `x = y` of two locals)
    SO_FIELD,         // value dst := the field of leaf a (its bit la)
    SO_LOCAL,         // value dst := register a (its bit la)
    SO_CONSTANT,      // value dst := constant a
    SO_STORE_LOCAL,   // register b := the last operation's result
    SO_STORE_FIELD,   // the field the SET_OBJ_L names := the last operation's result
    SO_BRANCH,        // compare values a and b, branch when false
    SO_KIND_COUNT,
};
// A step: dst := a op b (NEG: dst := -a); la and lb are the leaf bits of local operands.
struct StatementStep {
    u8 kind;
    u8 dst;
    u8 a;
    u8 b;
    u8 la;
    u8 lb;
    u16 unused;
};
// A field the program reads (each once) or stores, with the slot it last had: as the field
// cache's entry, valid for instances of `cls` while the member layout epoch is `epoch`.
struct StatementField {
    u8 reg;     // the register of the instance
    u8 unused;
    u16 name;   // the name constant
    u32 at;     // the GET_LOCAL_PROP's or SET_OBJ_L's offset (the field cache's key)
    Value cls;  // 0 until a slot is known
    u32 epoch;
    u32 slot;
};
constexpr u32 STATEMENT_MAX_CONSTANTS = 12;
constexpr u32 STATEMENT_MAX_LEAVES = 16;  // locals and fields read, a bit each
constexpr u32 STATEMENT_MAX_OPS = 24;
constexpr u32 STATEMENT_MAX_VALUES = STATEMENT_MAX_LEAVES + STATEMENT_MAX_OPS + 2;
constexpr u32 STATEMENT_MAX_STEPS = STATEMENT_MAX_VALUES + 1;
constexpr u32 STATEMENT_MISS_LIMIT = 32;  // misses before the marker is given back
struct StatementProgram {
    u32 at;            // the marker's offset
    u32 line;          // the marker's line
    u32 length;        // bytes from the marker to the instruction after the statement
    u32 target;        // a branch: bytes from the marker to the jump's target
    u32 misses;
    u32 int_consts;    // the constants that are integers (a bit each)
    u32 ints_checked;  // a set of leaves found integers that meet floats only (0: none)
    u8 compare;        // a branch: the comparison's opcode - EQUAL
    u8 chained;        // the next program's statement follows this one's (this one is no branch)
    StatementField store;  // a field store: the field
    const f64* constants;
    StatementField* fields;
    const StatementStep* steps;   // ends with a SO_STORE_* or SO_BRANCH step
};

// What run_statement did: STATEMENT_MISSED when the first statement missed (nothing changed),
// else where the run goes on, in bytes from the first statement's marker, with
// STATEMENT_JUMPED set when a statement's branch was taken.
constexpr u32 STATEMENT_MISSED = 0;
constexpr u32 STATEMENT_JUMPED = u32(1) << 31;

// Builds the program of the statement after the line marker at `at` into p, its constants,
// fields and steps appended to the lists (p's pointers hold offsets into them until the lists
// are placed); false, with the lists as they were, when it is not such a statement (or does no
// arithmetic at all, which the plain forms do well).
bool build_statement(const Chunk* c, u32 at, StatementProgram* p, std::vector<f64>& constants,
                     std::vector<StatementField>& fields, std::vector<StatementStep>& steps);

// Runs the statement program p of `chunk` (whose private copy is `code`), and the statements
// chained after it while each is done (the frame's line is each one's as it runs). A statement
// after the first that misses is left to its own instructions: the run goes on right after its
// marker.
[[gnu::noinline]] u32 run_statement(StatementProgram* p, Chunk* chunk, CallFrame* frame, Value* regs,
                                    const Value* consts, const u8* code);

}  // namespace tarvik
