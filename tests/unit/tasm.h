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

#include <map>
#include <string>
#include <vector>

#include "runtime/chunk.h"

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

}  // namespace tarvik::tasm
