// The peephole pass over finished bytecode (optimisation on only).
#pragma once

#include "runtime/bytecode/chunk.h"

namespace tarvik {

// Rewrites short instruction sequences into fused instructions in place, never changing the
// code's length or any jump; the chunks of function and class constants first.
void RunPeephole(Chunk* chunk);

// The code generator notes the instructions whose operands it proved to be numbers: a MUL of
// two int locals (NUMERIC_INT) or of numeric locals with a float among them (NUMERIC_ANY), an
// ARITH_L ADD into an int local (NUMERIC_INT) or another numeric local (NUMERIC_ANY). A
// multiply-add fuses a MUL and an ADD noted both NUMERIC_INT, or a NUMERIC_ANY MUL with either:
// the fused instruction wraps three ints and otherwise computes in doubles, as MUL does with a
// float factor. The notes are dropped at the start and the end of code generation.
enum : u8 { NUMERIC_INT = 1, NUMERIC_ANY = 2 };
void NoteNumericOperands(const Chunk* chunk, u32 offset, u8 kind);
void ClearNumericEvidence();

}  // namespace tarvik
