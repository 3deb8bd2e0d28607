// Inlining of small compiled callees into the IR of their caller, for the code generator.
//
// A call of a callee that makes no script calls of its own and owns no references is replaced
// by the callee's body: its registers renumbered into a range of their own (from
// JIT_INLINE_FIRST_REGISTER), its parameters taken straight from the caller's argument
// registers where the callee never writes them (else copied in first), each RET turned into a
// copy into the call's destination and a jump past the body, a fall off the body's end (or
// RET_NIL) into nil. An OBJCALL's callee reaches its receiver through the object register: its
// receiver operations become the object operations on that register and class. A CONST of the
// callee becomes an IMM of the constant's Value (the callee's pool outlives the code). The
// caller's jumps are re-encoded around the grown instructions.
#pragma once

#include <cstdint>
#include <vector>

#include "jit/ir_decode.h"
#include "runtime/values/value.h"

namespace tarvik {

constexpr u32 JIT_INLINE_FIRST_REGISTER = 64;

struct JitInlineCall {
    u32 offset = 0;            // the call instruction in the caller's IR
    const u8* ir = nullptr;    // the callee's IR (verified)
    u32 length = 0;
    const JitIrDecoded* rows = nullptr;  // `ir` decoded
    u32 arity = 0;
    u8 param_float[16] = {};   // per parameter: a double
    bool result_float = false;
    bool result_nil_is_value = false;  // RET_NIL gives the nil Value (else 0 or 0.0)
    bool object_receiver = false;      // OBJCALL: receiver operations go to the object register
    // The block starts with the copies of the arguments the body needs in registers of its own,
    // then the call instruction itself, followed by a jump to the continuation
    // that is never taken (it tells the IR's control flow where the call goes), then the body.
    // The code generator translates the call as the test the body needs (THISCALL: a receiver of
    // the caller's own class; any other call: none), and in the function's generic copy as the
    // call made by name (the result into the destination and a jump to the continuation).
    bool guard = false;
    u64 object_class_hash = 0;
    const Value* constants = nullptr;  // the callee's chunk constants
    u32 constant_count = 0;
};

// Where an inlined call went in the new IR.
struct JitInlineBlock {
    u32 call = 0;   // index into the calls given
    u32 start = 0;  // the block's first instruction
    u32 body = 0;   // where its own instructions start (after the guard and its marker)
    u32 end = 0;    // the offset just after the block (the call's continuation)
    u32 guard_call = UINT32_MAX;    // guard: the call instruction
    u32 guard_marker = UINT32_MAX;  // guard: the jump that is never taken
};

// True when the callee's IR can be inlined: no script call, no owned locals (cleared at the
// start and released), no operation that needs its own frame, and registers that fit the
// inlined range.
bool jit_inlinable(const JitIrDecoded& ir, u32 arity);

// Writes the caller's IR with the given calls (sorted by offset, each offset the start of a
// script call instruction) inlined into *out; false when the result cannot be encoded (a jump
// grown beyond its 16-bit displacement).
bool jit_inline_calls(const JitIrDecoded& ir, const std::vector<JitInlineCall>& calls, std::vector<u8>* out,
                      std::vector<JitInlineBlock>* blocks);

}  // namespace tarvik
