// The debugger's entry points as the runtime calls them: the line hook of the LINE
// instruction, the stop prompt, the post-mortem stop after an unhandled exception and the
// exit notice for a connected debug client. The debugger proper fills them in; until it is
// built they do nothing.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct CallFrame;

// While non-zero, LINE calls debug_line_hook after saving the frame's ip.
extern u32 debug_hook_enabled;

// Why the program stopped, as debugger_prompt reports it.
enum StopKind : u32 {
    STOP_ENTRY = 0,
    STOP_BREAKPOINT = 1,
    STOP_STEP = 2,
    STOP_EXCEPTION = 3,
    STOP_PAUSE = 4,
};

// Called by LINE: decides whether the program stops here; returns when it may continue.
void debug_line_hook(CallFrame* frame);
// Reports a stop with its text and runs the "(tdb) " command loop (or tells an attached
// debug client); returns when the program continues.
void debugger_prompt(CallFrame* frame, u32 kind, const char* text);
// The stop for an unhandled exception under --debug; the program does not resume after it.
void post_mortem(CallFrame* frame, Value exception);
// Called first by the exit path: tells a connected debug client the exit status.
void dap_send_exited(i32 status);

}  // namespace tarvik
