// Running a bytecode image: the one path behind `--exec` and the start of a self-contained
// executable (tarvikvm and the runtime stub alike). It needs no compiler.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct Chunk;

// Starts the runtime for a run of either start, the command line's or a self-contained
// executable's: the JIT's entry points when jit_enabled is on, then init_vm.
void start_runtime();

// Runs a loaded, validated image: its packed dependencies first, then the program's top level
// and Main. Ends the process with the program's status.
[[noreturn]] void run_loaded_image(Chunk* chunk);

// The start of a self-contained executable: every word after the program name is a script
// argument (at most 128; none is read as an option), the runtime starts and the payload loads
// with every check of the bytecode loader, then runs. Takes the payload (a counted buffer).
// A payload that does not load ends the process with status 4.
[[noreturn]] void run_embedded_image(int argc, char** argv, u8* payload, u64 size);

}  // namespace tarvik
