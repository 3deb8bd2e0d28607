// Script functions and bound methods. A function is a TYPE_FUNCTION cell whose payload is a
// FunctionRecord: its name, the scope it was defined in, its compiled body, its parameter
// counts and declared types, flags and the fields the JIT fills in. A bound method
// (TYPE_BOUND_METHOD) pairs a receiver with a callable.
#pragma once

#include <cstdint>

#include "runtime/native_api_core.h"
#include "runtime/values/value.h"

namespace tarvik {

struct Chunk;
struct VarTable;

// Entry of a compiled function (the function record's jit_code): called on the VM thread with
// the arguments; for a method call args[argc] holds the receiver after the argc explicit
// arguments. The result is a new reference; the code may raise runtime errors as a native
// does (the caller then unwinds). Generated code keeps the Windows x64 calling convention, so
// every pointer through which C++ enters it is declared ms_abi.
using JitEntryFn = Value (__attribute__((ms_abi)) *)(Value* args, int64_t argc);

// Raw entry (the function record's jit_raw_entry): the receiver word and five integer words,
// giving a double or an integer. The kernel engine of the I/O pool uses it when set; this
// system's JIT never sets it.
using JitRawEntryFn = int64_t (__attribute__((ms_abi)) *)(u64 receiver, int64_t a0, int64_t a1,
                                                          int64_t a2, int64_t a3, int64_t a4);

// Declared parameters of one function.
constexpr u32 MAX_FUNCTION_PARAMS = 16;

// Function flags.
enum : u32 {
    FN_ASYNC = 0x1,           // calling the function starts a fiber
    FN_METHOD = 0x2,          // takes its receiver in register 0
    FN_STATIC = 0x4,          // static method
    FN_JIT_TRIED = 0x10,      // native compilation was attempted
    FN_CLOSURE = 0x20,        // chunk and name belong to the prototype
    FN_OWNS_SCOPE = 0x40,     // the closure destroys its captured scope with itself
    FN_HAS_JIT_IR = 0x80,     // the chunk holds JIT IR
    FN_TYPED_PARAMS = 0x100,  // some parameter has a real type restriction
    FN_OVERRIDDEN = 0x200,    // a subclass redefines this method
    FN_JIT_LEAF = 0x400,      // the JIT IR is a leaf
};

// One counted allocation per function, zeroed. Field order is fixed (the chunk layer reads
// the leading four fields).
struct FunctionRecord {
    Value forward;                 // calls go to this callable instead when set; owned
    Value name;                    // string cell; owned (borrowed from the prototype in a closure)
    VarTable* scope;               // scope current when the function was created; null = root
    Chunk* chunk;                  // the body; owned (shared with the prototype in a closure)
    u8 arity;                      // declared parameters, at most 16
    u8 required;                   // parameters without TYPE_OPTIONAL
    u8 optional;                   // parameters with TYPE_OPTIONAL
    u8 register_count;             // registers the body uses, at most 128
    u32 flags;                     // FN_* bits
    u32 return_mask;               // declared result TypeMask; all ones at creation
    u32 param_masks[MAX_FUNCTION_PARAMS];  // declared TypeMask per parameter
    Value defining_class;          // the class whose method this is; not counted; null for plain functions
    Value prototype;               // a closure's prototype; owned
    JitEntryFn jit_code;           // executable code (mmap'ed), or null
    JitRawEntryFn jit_raw_entry;   // raw entry, or null
    u32 jit_code_size;             // bytes of the mapping behind jit_code
    u8 jit_register_count;         // registers the JIT code uses
    Value* jit_class_guards;       // per parameter: the class an instance argument must have (0 = none); owned array of arity entries
    void* jit_info;                // the JIT's record of the compiled code and what it relies on; owned by the JIT
    u8 jit_watched;                // 1 once compiled code calls this function directly or holds its body inlined
};

// Payload of a bound-method cell; both Values owned.
struct BoundMethod {
    Value receiver;
    Value method;
};

inline bool is_function(Value v) { return is_cell_of(v, TYPE_FUNCTION) && as_cell(v)->payload != 0; }
inline FunctionRecord* function_record(Value v) {
    return reinterpret_cast<FunctionRecord*>(as_cell(v)->payload);
}
// A function or class that compiled code relies on (see JitSeam in runtime/seams.h): replacing
// it where it is bound, patching it or freeing it must be told to the JIT first.
inline bool is_jit_watched(Value v) {
    if (!is_ptr(v) || v == 0 || as_cell(v)->payload == 0) return false;
    const u32 type = as_cell(v)->type;
    if (type == TYPE_FUNCTION) return function_record(v)->jit_watched != 0;
    return type == TYPE_CLASS && class_record(v)->jit_watched != 0;
}

inline bool is_bound_method(Value v) { return is_cell_of(v, TYPE_BOUND_METHOD) && as_cell(v)->payload != 0; }
inline BoundMethod* bound_method_record(Value v) { return reinterpret_cast<BoundMethod*>(as_cell(v)->payload); }

// A plain function: no forward target, neither FN_ASYNC nor FN_METHOD. Only these take the
// interpreter's inline call paths.
inline bool is_plain_function(Value v) {
    if (!is_function(v)) return false;
    const FunctionRecord* r = function_record(v);
    return r->forward == 0 && (r->flags & (FN_ASYNC | FN_METHOD)) == 0;
}

// A function cell with a zeroed record: arity and chunk set, scope = the interpreter's current
// scope, return_mask all ones. A name (may be null) becomes a string cell by new_string's rules.
// The caller fills flags, masks and register_count, then calls compute_param_counts.
Value new_function(const char* name, u8 arity, Chunk* chunk);

// What a function record owns freed, and the record (its cell is gone already).
void free_function_record(FunctionRecord* rec);

// required/optional from the first `arity` parameter masks, and FN_TYPED_PARAMS set exactly
// when one of them (TYPE_OPTIONAL removed) is neither 0 nor the all-other-bits "any".
void compute_param_counts(FunctionRecord* record);

// A bound-method cell; receiver and method are retained.
Value new_bound_method(Value receiver, Value method);

// Set once a function's calls were sent elsewhere (VM.PatchFunction): forwards can form cycles
// (a to b and b to a, a to itself) that counting never frees.
extern bool function_forwards_made;
// At exit, after the last script code: clears the forward of every function still alive and
// releases the targets, so that cycles of forwards are freed with the rest.
void release_function_forwards();

// Destruction of the cell contents (the destroy dispatch calls these).
void destroy_function_contents(HeapCell* cell);
void destroy_bound_method_contents(HeapCell* cell);

}  // namespace tarvik
