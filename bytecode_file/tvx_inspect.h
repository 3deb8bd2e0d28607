// --disasm: a readable account of a .tvx file on standard output: a header box (identity,
// fingerprint, sections, signature status), the bundle table with each packed dependency's
// code, then the main chunk's top-level bytecode and every function and method.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct Chunk;

// Prints the account of the file at path. Problems with the file are reported on standard
// error and end the listing; false when a chunk or the bundle table fails to read (the
// command line ends with status 4 then).
[[nodiscard]] bool inspect_tvx(const char* path);

// The chunk's function constants plus the function members of its class constants.
i32 count_chunk_functions(const Chunk* chunk);

// Lists every function constant and every class's function members with their bytecode.
void dump_chunk_functions(const Chunk* chunk);

}  // namespace tarvik
