// The disassembler: a line-oriented text listing of bytecode for people, one instruction per
// line in fixed formats. The command line lists the compiled program (--trace) and the chunks
// of a bytecode file; BREAKPOINT and the debugger list a window around one instruction.
#pragma once

#include <cstdio>
#include "runtime/bytecode/chunk.h"

namespace tarvik {

struct CallFrame;

struct DisasmOptions {
    i32 show_constants;  // print a constant's value after its index
    i32 recurse;         // list the bodies of function constants and of class methods
    i32 depth;           // indentation level: four spaces per level before every instruction line
};
// The options that apply when a caller passes none.
constexpr DisasmOptions DISASM_DEFAULTS = {1, 0, 0};

// Prints the instruction at ip on out and returns the offset of the next one. A null chunk
// prints a <bad-ip> line and gives ip + 1; an ip outside the code, or no code, prints the
// same line and gives the code length; an unknown opcode or an instruction that runs past the
// end prints a <truncated or unknown opcode> line and gives the code length.
u32 disassemble_instruction(Chunk* chunk, u32 ip, FILE* out, const DisasmOptions* options);

// Prints the instructions from offset 0 while the offset is below min(limit, code length)
// (a negative limit means the code length) and each step advances.
void disassemble_function(Chunk* chunk, i32 limit, FILE* out, const DisasmOptions* options);

// The full listing of a chunk on standard output: flags, constants, then the bytecode with
// constants shown and function and method bodies listed beneath.
void disassemble_chunk(Chunk* chunk);

// A window of instructions around ip on standard output: up to min(max(count / 2, 1), 64)
// instructions before it, then as many from it on; the line of the instruction at ip starts
// with ">> ", the others with three blanks.
void disassemble_window(Chunk* chunk, i32 ip, u32 count);

// The offset shown as a frame's position: the start of the last instruction before the
// frame's ip (at most the code length) that is not a LINE, FUNCNAME or FILENAME marker, or the
// last start before it when all of them are markers; 0 when the ip or the code length is 0,
// and the ip itself when the walk meets an instruction it cannot measure. For a frame stopped
// at a line marker this is the instruction just before the marker; for an outer frame, the
// call it waits in.
u32 frame_current_instruction(const CallFrame* frame);

// "Module.Function" of a builtin reference in a static 128-byte buffer that the next call
// overwrites; "???" when there is no such entry.
const char* builtin_ref_name(u32 module, i32 function);

// "%g" of the value, with ".0" appended when the text has none of '.', 'e', 'E', 'n', 'N'.
void print_float_constant(FILE* out, float value);

}  // namespace tarvik
