// The console front end of the debugger: the stop line and the "(tdb) " command loop on
// standard input and standard output, its printers, and the post-mortem stop after an
// unhandled exception.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct CallFrame;

// Every stop ends here: prints the stop line and runs the command loop until a command
// resumes the program (or ends it with status 5). Without --debug and with standard input
// not a terminal it prints a line saying so and returns at once.
void debugger_prompt(CallFrame* frame, u32 kind, const char* text);

// What the runtime's debugger seam calls for a stop it reports (the `breakpoint` statement):
// the stop ends any step in progress, then the prompt.
void debugger_stop(CallFrame* frame, u32 kind, const char* text);

// The stop after an unhandled exception (the null word when there is none): the prompt opens
// once more, and the runtime ends the program when it returns.
void post_mortem(CallFrame* frame, Value exception);

// Runs one command line at the prompt: true when the program is to resume. (The command loop
// calls it for each line it reads; tests call it directly.)
bool run_debugger_command(CallFrame* stopped, const char* line);

}  // namespace tarvik
