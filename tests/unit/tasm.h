// A small test-only assembler: bytecode text to chunk bytes, driven by the opcode table.
//
// Syntax, one statement per line; ';' or '#' starts a comment:
//   name:                  defines a label at the current offset (may precede an instruction)
//   MNEMONIC a, b, ...     an instruction; operands are separated by blanks and/or commas
//   .byte n ...            raw bytes (0..255), for malformed code
//   .int n / .float x / .string "text" / .nil / .true / .false
//                          appends a constant to the pool (tasm_chunk only; add_constant's
//                          rules apply, so equal strings share one index)
// Mnemonics are the opcode names (OP_ prefix optional). Operands by kind:
//   registers, counts, indexes, module and function numbers, slots, lines, masks: integers
//     (decimal, or 0x hex; negative where the operand is signed)
//   ArithOp: ADD SUB MUL DIV MOD POW AND OR XOR SHL SHR or a number
//   CompareKind: == != < > <= >= (or EQ NE LT GT LE GE) or a number
//   IMM_F32: a float; IMM_CHAR: a number or 'c'
//   jumps: a label (relative offsets and absolute targets are computed), or an integer taken
//     as the raw operand
//   JUMP_TABLE min, max, case-target..., default-target   (the case count is implied)
//   FN_CAPTURE fn-const, name-const reg, name-const reg, ...  (the capture count is implied)
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/string.h"

namespace tarvik::tasm {

enum class ConstKind { Int, Float, String, Nil, True, False };
struct ConstDirective {
    ConstKind kind;
    long long int_value = 0;
    double float_value = 0;
    std::string text;
};

struct Assembly {
    bool ok = false;
    std::string error;                  // "line N: ..." when not ok
    std::vector<u8> code;
    std::map<std::string, u32> labels;  // label -> offset
    std::vector<ConstDirective> constants;
};

// Assembles the text into bytes.
Assembly assemble(const std::string& text);

// A new chunk (new_chunk) with the assembled code and the constant directives added in order.
// Returns null and sets *error when the text does not assemble.
Chunk* assemble_chunk(const std::string& text, std::string* error = nullptr);

// The chunk that the validator fuzzer builds from one input, shared with the unit test that
// replays saved inputs. Byte 0 gives the number of constants (mod 9); each constant takes one
// byte: by its value mod 6 an integer, a float, a name string, a string whose stored hash is
// forged to 1 (two such make a hash collision), nil, or a long string. The rest is code.
inline Chunk* fuzz_input_chunk(const u8* data, size_t size) {
    static const char* const NAMES[] = {"x", "name", "Main", "Constructor", "value"};
    Chunk* chunk = new_chunk();
    if (!chunk) return nullptr;
    size_t at = 0;
    u32 constants = size > 0 ? data[at++] % 9 : 0;
    for (u32 i = 0; i < constants && at < size; i++) {
        u8 b = data[at++];
        Value v = NIL_VALUE;
        switch (b % 6) {
        case 0: v = make_immediate_int(b); break;
        case 1: v = new_float(b / 4.0); break;
        case 2: v = new_string(NAMES[b % 5]); break;
        case 3: v = new_string_bytes(reinterpret_cast<const u8*>(NAMES[b % 5]), u32(strlen(NAMES[b % 5])), 1); break;
        case 4: v = NIL_VALUE; break;
        default: v = new_string("a constant string longer than seven bytes"); break;
        }
        add_constant(chunk, v);
    }
    for (; at < size; at++) emit_byte(chunk, data[at]);
    return chunk;
}

}  // namespace tarvik::tasm
