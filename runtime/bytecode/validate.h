// The chunk validator: the gate between bytecode and the interpreter. A chunk it accepts has
// only known opcodes, every operand in range (registers below MAX_LOCALS, constant indexes
// below the pool size, argument counts, builtin references), every jump landing on an
// instruction of the same chunk, and an operand stack that never needs more than
// stack_reserve slots on the paths the validator follows.
#pragma once

#include "runtime/bytecode/chunk.h"

namespace tarvik {

// Deepest function nesting the validator follows.
constexpr i32 VALIDATE_MAX_NESTING = 256;

// 1 when the chunk and every function body among its constants, method bodies of class
// constants included (recursively), are valid, 0 otherwise. Callers pass nesting 0. The first violation is printed through print_error as
// "[Validate Chunk] : ..." and ends the validation. An already validated chunk gives 1 at
// once; on success stack_reserve and validated are set.
i32 validate_chunk(Chunk* chunk, i32 nesting);

// Ascending comparator of two u64 values (-1, 0, 1).
i32 compare_u64(const u64* a, const u64* b);

}  // namespace tarvik
