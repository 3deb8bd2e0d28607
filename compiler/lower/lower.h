// Lowering of JIT-eligible functions from the syntax tree into JIT IR (jit/ir.h). The bytecode
// compiler lowers each eligible function once while it compiles it and queues it; after the
// whole program, the compile driver lowers the queue again until no function is discarded
// (a caller of a discarded function is discarded at its next lowering). Runs only with the
// JIT setting on: a plain compilation never enters this code.
#pragma once

#include <string>
#include <vector>

#include "runtime/values/value.h"

namespace tarvik {

struct AstNode;
struct Chunk;
struct CodegenState;

// The registers of a function: the first name each carried, in slot order (parameters first);
// for an instance method without the receiver, so that parameter 0 is slot 0. `count` is the
// number of registers the body needs (the deepest nesting of its live locals), `first` the
// number of the code generator's slots left out in front (1 for the receiver): the registers
// that declarations record in their nodes count them. `declared` lists every name the body
// declares in any scope, once each.
struct JitLocalNames {
    const char* const* names;
    u32 count;
    u32 first;
    const char* const* declared;
    u32 declared_count;
};

// Functions that need this many registers for their locals or more are never lowered.
constexpr u32 JIT_MAX_LOWERED_LOCALS = 64;
// At most this many local names are kept per queued function.
constexpr u32 JIT_MAX_QUEUED_NAMES = 128;

// Lowers one function into its chunk's IR, in the code generator's current class context.
// Afterwards jit_ir_length is 0 (no IR: the function was discarded, or not lowered at all) or
// the IR is complete and jit_register_count set. Does nothing when the node or the chunk is
// null, the node is not JIT-eligible or it has 64 locals or more. Returns 1 when the IR calls
// nothing but the allowed helpers (a leaf), else 0.
u8 LowerFunctionToJitIr(CodegenState* cg, AstNode* function, Chunk* chunk, JitLocalNames locals);

// The functions of one compilation that have IR, lowered again after the whole program.
struct JitQueueEntry {
    AstNode* function;
    Chunk* chunk;
    Value function_value;
    AstNode* class_node;
    std::vector<std::string> names;
    u32 first;  // as JitLocalNames::first
    std::vector<std::string> declared;
};
struct JitLoweringQueue {
    std::vector<JitQueueEntry> rows;
};

// Appends a row to the code generator's lowering queue with copies of the local names; more
// than 128 registers end the compilation with the locals message.
void QueueJitFunction(CodegenState* cg, AstNode* function, Chunk* chunk, Value function_value,
                      JitLocalNames locals, AstNode* class_node);

// Lowers every queued function again, in its class context, until a pass discards nothing.
// The class registry must still exist.
void LowerQueuedFunctions(CodegenState* cg);

// 1 when the IR calls nothing but helpers 0..7 and 9 (an empty IR is a leaf); 0 for a
// malformed IR.
i32 JitIrIsLeaf(const u8* ir, u32 length);

// Multiplier and shift of signed division by a constant on 64-bit words: for every x,
// q = mulhi(x, M); q += x when d > 0 and M < 0; q -= x when d < 0 and M > 0; q >>= s
// (arithmetic); q += (q >> 63) & 1 gives x / d truncated toward zero. For |d| >= 2.
struct JitDivisionMagic {
    i64 multiplier;
    u32 shift;
};
JitDivisionMagic ComputeDivisionMagic(i64 divisor);

}  // namespace tarvik
