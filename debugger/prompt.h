// The console prompt of the debugger: the stop line and the "(tdb) " command loop on standard
// input and standard output, its commands and printers, and the notice of the post-mortem
// stop after an unhandled exception. It is the stop handler the command line installs; the
// debugger's core reaches it only through that handler.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct CallFrame;

// The stop handler: prints the stop line and runs the command loop until a command resumes
// the program (or ends it with status 5). Without --debug and with standard input not a
// terminal it prints a line saying so and returns at once.
void debugger_prompt(CallFrame* frame, u32 kind, const char* text);

// Runs one command line at the prompt: true when the program is to resume. (The command loop
// calls it for each line it reads; tests call it directly.)
bool run_debugger_command(CallFrame* stopped, const char* line);

// The breakpoint of a `b` spec, "file:line" or "line" (split at the last ':'; an empty file
// part means any file): its id, or 0 when none was set (as add_breakpoint says).
u32 set_breakpoint_from_spec(const char* spec);

}  // namespace tarvik
