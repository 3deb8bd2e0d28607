// The peephole pass over finished bytecode (optimisation on only).
#pragma once

#include "runtime/bytecode/chunk.h"

namespace tarvik {

// Rewrites short instruction sequences into fused instructions in place, never changing the
// code's length or any jump; the chunks of function and class constants first.
void RunPeephole(Chunk* chunk);

// The code generator notes the instructions whose operands it proved to be numbers (a MUL of
// two numeric locals, an ARITH_L ADD into a numeric local); only those join a fused
// multiply-add. The notes are dropped at the start and the end of code generation.
void NoteNumericOperands(const Chunk* chunk, u32 offset);
void ClearNumericEvidence();

}  // namespace tarvik
