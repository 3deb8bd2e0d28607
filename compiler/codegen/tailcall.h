// The tail-call pass over finished bytecode: a call immediately followed by RETURN becomes
// TAIL_CALL (or TAIL_SELF for CALL_SELF), and the RETURN becomes NOP unless a jump lands on it.
#pragma once

#include "runtime/bytecode/chunk.h"

namespace tarvik {

// Rewrites the chunk in place, then the chunks of its function constants (recursively).
void OptimizeTailCalls(Chunk* chunk);

// One byte per code offset, set where a jump, loop, jump table, try handler or iterator
// instruction lands. Returns null when the map cannot be allocated. Free with counted_free.
u8* BuildJumpTargetMap(const Chunk* chunk);

}  // namespace tarvik
