// The safety check of JIT IR read from a file. The IR of a .tvx file is untrusted input: the
// code generator turns it into machine code that reads and writes memory as the IR says, so
// before it does, this check proves that the code cannot touch memory the interpreter running
// the same function would not touch. It follows every path through the IR with, per register
// and program point:
//   - what the register can hold: nothing written yet, an untagged int, a double, or a Value of
//     some kinds (immediate, nil, string, array of Values, array of doubles, block, instance,
//     another cell, the null word), taken from the declared parameter types, the constants,
//     the operations that write it and the registry rows of the natives called;
//   - for a reference, whose it is: owned by the function (with the identity of the operation
//     that made it, shared by its copies), borrowed for the whole call (parameters, constants)
//     or borrowed from a field (which anything that may run script code can release);
// and the (container, index) pairs a bounds check proved, which a write to either register or
// anything that may run script code ends. IR is refused when an access lacks its check, a
// register is read that is not written on every path to the read (parameters are written at
// the entry) or as what it cannot be shown to hold, a reference is released or returned that
// the function does not own, the registers the shared exit or an error exit releases can hold
// anything but a reference the function owns, a function whose declared result cannot be nil
// can return nil (RET_NIL, or the end of the IR reached), a call does not fit its callee or its
// native's registry row, the receiver is reached by a function that has none, or the declared
// types are ones the lowering never produces. Where a Value's kind is all that is unknown (a
// field's value, a call's result), the check asks instead for a run-time test before the
// instruction (a guard): the compiled code tests the kind and raises "Invalid argument(s)" when
// it differs.
#pragma once

#include <vector>

#include "jit/ir_decode.h"
#include "jit/jit_abi.h"

namespace tarvik {

// What a guard tests about a register before its row runs.
enum JitGuardKind : u8 {
    JIT_GUARD_CELL,             // a cell: neither the null word nor an immediate
    JIT_GUARD_STRING,           // a string cell
    JIT_GUARD_WRITABLE_STRING,  // a string cell that is no static cell
    JIT_GUARD_VALUE_ARRAY,      // an array whose items are Values; with `mask` 1 nil passes too
    JIT_GUARD_FLOAT_ARRAY,      // an array of raw doubles; with `mask` 1 nil passes too
    JIT_GUARD_ARGUMENT,         // what a compiled callee's entry takes for the parameter mask `mask`
    JIT_GUARD_NATIVE,           // what a native's argument check takes for the parameter mask `mask`
    JIT_GUARD_BOUNDS,           // 0 <= index < the count of the container in `reg`: the index is the
                                // register `mask` & 0xFF, or with bit 0x100 the constant
    JIT_GUARD_NOT_NULL,         // any Value but the null word
};

struct JitIrGuard {
    u32 row;   // the guard runs before this row
    u8 reg;
    u8 kind;   // JitGuardKind
    u32 mask;  // JIT_GUARD_ARGUMENT, JIT_GUARD_NATIVE, JIT_GUARD_BOUNDS and the array guards
};

// An error exit of the compiled code: besides the owned locals it releases `registers` (a bit
// per IR register), and it lies in the translation of rows `row` .. `last_row` (one
// instruction's, or one that takes over the rows after it), before the first of them or
// between any two.
struct JitFileExit {
    u32 row;
    u32 last_row;
    u64 registers;
};

// A script call of the IR as the code generator resolved it.
struct JitFileCallee {
    u32 arity;
    const u32* param_masks;
    u32 return_mask;
};

// What a function's file IR is checked against.
struct JitFileFunction {
    u32 arity;
    const u32* param_masks;
    u32 return_mask;
    u32 flags;                 // the function record's flags
    const Value* constants;    // the chunk's pool
    u32 constant_count;
    const u8* code;            // the function's bytecode
    u32 code_length;
    u64 owned_locals;          // the registers the code generator's shared exit releases
    const JitFileCallee* callees;  // per row: the resolved callee of each script call row
    // The error exits of the translated code and what each releases (none: not checked yet).
    const JitFileExit* exits = nullptr;
    u32 exit_count = 0;
};

// Checks the decoded IR of a function from a file. True when it is safe to compile, with
// `guards` (sorted by row) the run-time tests its compiled code must make; false when it is
// refused. The code generator checks the IR before it translates it, and again with the
// error exits of the translation (JitFileFunction::exits) before it installs the code.
bool verify_file_jit_ir(const JitIrDecoded& ir, const JitFileFunction& function, std::vector<JitIrGuard>* guards);

// The parameter masks and return masks the lowering gives compiled functions (what IR from a
// file may declare): one scalar type, float, or a string, block, instance or typed array
// (with or without the optional bit); a return mask may also be undeclared.
bool jit_file_param_mask(u32 mask);
bool jit_file_return_mask(u32 mask);

// The guard of JIT_GUARD_NATIVE at run time: the native argument check's test of one argument
// (not the null word; any type for a mask of 0; else nil or a type the mask has).
u64 JIT_ABI jit_native_argument_fits(Value v, u64 mask) noexcept;

}  // namespace tarvik
