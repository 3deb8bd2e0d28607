// The mode dispatch after the option loop, shared by tarvikvm and the runtime stub. The modes
// that run bytecode (--exec, --embed of a .tvx file) are here; the modes that compile source
// text reach the compiler through compiler_command_line (driver/options.h), which only tarvikvm
// fills. Without a compiler such a mode is refused with a message and status 1.
#pragma once

#include <cstdio>

#include "driver/options.h"
#include "runtime/values/value.h"

namespace tarvik {

// Standard input as bytecode (--exec -) is limited to fewer than this many bytes.
constexpr u64 STDIN_BYTECODE_CAP = 0x2800000;

// All of `in` in a counted buffer (free with counted_free) with room for one more byte, and
// its size in *size. Null after "Error: stdin input exceeds %zu bytes" when the input reaches
// `cap` bytes (an input of exactly `cap` bytes is refused too).
u8* read_all_stream(FILE* in, u64 cap, u64* size);
// read_all_stream over standard input.
u8* read_all_stdin(u64 cap, u64* size);

// --embed: a self-contained executable from a .tvx file (copied unchanged) or a source file
// (compiled first, with the --bundle= and --sign= given). 0, or 1 after a message; an output
// that names the input is refused.
int embed_command(const char* input, const char* output);

// After the option loop: the DAP listener, the banner, the runtime start and exactly one
// mode. Returns the status for modes that end by returning; run modes do not return.
int dispatch_command_line(const ParsedCommandLine& parsed);

// The ordinary start of tarvikvm and of the runtime stub without a payload: the option loop,
// the debugger armed for --debug, then the dispatch (whose start of the runtime installs the
// JIT for --jit); ends the process.
[[noreturn]] void run_command_line(int argc, char** argv);

}  // namespace tarvik
