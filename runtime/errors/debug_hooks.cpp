// The debugger's entry points before the debugger exists: the runtime may call them at any
// time, and with no debugger built there is nothing to stop at and no client to tell.
#include "runtime/errors/debug_hooks.h"

namespace tarvik {

u32 debug_hook_enabled = 0;

void debug_line_hook(CallFrame*) {}
void debugger_prompt(CallFrame*, u32, const char*) {}
void post_mortem(CallFrame*, Value) {}
void dap_send_exited(i32) {}

}  // namespace tarvik
