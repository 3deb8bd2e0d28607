// The peephole pass over finished bytecode (optimisation on only).
#pragma once

#include <map>
#include <utility>

#include "runtime/bytecode/chunk.h"

namespace tarvik {

// The instructions whose operands the code generator proved to be numbers, by chunk and
// offset, with the kind it noted (below). One compilation keeps one, from code generation to
// the peephole pass.
struct NumericEvidence {
    std::map<std::pair<const Chunk*, u32>, u8> notes;
};

// Rewrites short instruction sequences into fused instructions in place, never changing the
// code's length or any jump; the chunks of function and class constants first. Without
// evidence (null) no multiply-add is fused.
void RunPeephole(Chunk* chunk, const NumericEvidence* evidence);

// The code generator notes the instructions whose operands it proved to be numbers: a MUL of
// two int locals (NUMERIC_INT) or of numeric locals with a float among them (NUMERIC_ANY), an
// ARITH_L ADD into an int local (NUMERIC_INT) or another numeric local (NUMERIC_ANY). A
// multiply-add fuses a MUL and an ADD noted both NUMERIC_INT, or a NUMERIC_ANY MUL with either:
// the fused instruction wraps three ints and otherwise computes in doubles, as MUL does with a
// float factor. A null evidence keeps nothing.
enum : u8 { NUMERIC_INT = 1, NUMERIC_ANY = 2 };
void NoteNumericOperands(NumericEvidence* evidence, const Chunk* chunk, u32 offset, u8 kind);

}  // namespace tarvik
