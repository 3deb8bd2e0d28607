// The peephole pass over finished bytecode (optimisation on only).
#pragma once

#include "runtime/bytecode/chunk.h"

namespace tarvik {

// Rewrites short instruction sequences into fused instructions in place, never changing the
// code's length or any jump; the chunks of function and class constants first.
void RunPeephole(Chunk* chunk);

}  // namespace tarvik
