// The code generator: translates the JIT IR of one typed function into x86-64 machine code,
// installs it in the function's record and so lets the interpreter, natives and other compiled
// functions enter it. One attempt per function; a compilation that fails for any reason is
// silent and the function keeps running interpreted.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct Chunk;

// Calls from compiled code to compiled code now in progress; the 4002nd nested one raises
// code 15 "Nesting-level too deep".
extern u64 JitCallDepth;
constexpr u64 JIT_MAX_CALL_DEPTH = 4000;

// Translates and installs the function's IR; false (and the record untouched) when it cannot
// be compiled. May compile the function's callees on the way.
bool jit_compile_function(Value function);

// The one-attempt guard: nothing for a null function, with the JIT off, or when the function
// was tried already; otherwise marks it tried and compiles it when its IR is 1 to 4096 bytes.
void jit_compile_if_eligible(Value function);

// Compiles every function of the chunk (function constants and class methods, recursively
// into their chunks) that carries IR and was not tried yet.
void jit_warm_chunk(Chunk* chunk);

// Forgets what compilation noted of installed code at `code` (its code is being released).
void jit_forget_code(const void* code);

// Installs the code generator into the runtime's JIT seam.
void install_jit();

}  // namespace tarvik
