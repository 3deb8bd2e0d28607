// The boundary between the runtime and the JIT compiler: the calling convention of generated
// code and the JIT operations the runtime and the compiler call. Generated code keeps the
// Windows x64 calling convention, so every pointer through which C++ enters it is declared
// ms_abi. The JIT itself lives in jit/; until it is built these operations are declared only.
#pragma once

#include <cstdint>
#include "runtime/values/value.h"

namespace tarvik {

struct Chunk;
struct AstNode;
struct LocalTable;

// Entry of a compiled function (the function record's jit_code): called on the VM thread with
// the arguments; for a method call args[argc] holds the receiver after the argc explicit
// arguments. The result is a new reference; the code may raise runtime errors as a native
// does (the caller then unwinds).
using JitEntryFn = Value (__attribute__((ms_abi)) *)(Value* args, int64_t argc);

// Raw entry (the function record's jit_raw_entry): the receiver word and five integer words,
// giving a double or an integer. The kernel engine of the I/O pool uses it when set; this
// system's JIT never sets it.
using JitRawEntryFn = int64_t (__attribute__((ms_abi)) *)(u64 receiver, int64_t a0, int64_t a1,
                                                          int64_t a2, int64_t a3, int64_t a4);

// Longest JIT IR of a function that is handed to the code generator.
constexpr u32 JIT_IR_MAX_COMPILE_BYTES = 4096;

// Compiles the function's JIT IR into machine code and installs the code, its size, the
// register count and the class-guard table in its FunctionRecord; on any failure the function
// stays interpreted and nothing is reported. Callers set FN_JIT_TRIED first and call it only
// when the IR is 1 to JIT_IR_MAX_COMPILE_BYTES bytes long.
void jit_compile_function(Value function);

// Compiler side (driven by the compile driver and the bytecode compiler).
// Sets the JIT-eligible flag of every function whose signature the JIT accepts.
void mark_jit_eligible(AstNode* root);
// Every path through the statement ends in return or throw.
bool always_returns(AstNode* statement);
// Lowers the function into JIT IR stored in the chunk (jit_ir, jit_ir_length,
// jit_ir_capacity, jit_register_count), or leaves jit_ir_length at 0 when it cannot.
void lower_function_to_jit_ir(AstNode* function, Chunk* chunk, LocalTable* locals);
// Appends a row to the lowering queue.
void queue_jit_function(AstNode* function, Chunk* chunk, Value function_value, LocalTable* locals,
                        AstNode* class_node);
// Lowers every queued function again in its class context until none loses eligibility.
void lower_queued_functions();
// Prints one row per function with its eligibility reason and the summary line.
void print_jit_eligibility();

}  // namespace tarvik
