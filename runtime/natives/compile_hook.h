// Compiling text while a program runs (VM.Compile, VM.Eval). The runtime does not link the
// compiler: the runtime stub of self-contained executables has none. An executable that has
// one installs it here at start-up; without it, VM.Compile and VM.Eval raise a runtime error.
#pragma once

namespace tarvik {

struct Chunk;

// Compiles text as a module named source_name, with the program's diagnostics settings except
// that the text needs no entry point and gives no warnings. The main chunk (owned by the
// caller), or null after the compiler's own messages.
using RuntimeCompiler = Chunk* (*)(const char* text, const char* source_name);

void set_runtime_compiler(RuntimeCompiler compiler);
RuntimeCompiler runtime_compiler();

}  // namespace tarvik
