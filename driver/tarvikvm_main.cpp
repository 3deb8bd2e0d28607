// tarvikvm: the command line. Prepares the console flags, runs an embedded program when the
// executable carries one, and otherwise reads the options left to right into the process
// settings and hands over to exactly one mode.
#include "compiler/diagnostics.h"
#include "compiler/driver.h"
#include "debugger/debugger.h"
#include "debugger/prompt.h"
#include "driver/embedded.h"
#include "driver/options.h"
#include "driver/run.h"
#include "driver/run_image.h"
#include "jit/codegen.h"
#include "platform/raw_console.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"
#include "runtime/seams.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"
#include "runtime/sched/vm.h"
#include "modules/module_loader.h"

using namespace tarvik;

namespace {

// VM.Compile and VM.Eval compile text at run time with the program's own diagnostics
// settings, except that a fragment needs no entry point and warnings about it would only be
// noise while the program runs.
Chunk* compile_at_run_time(const char* text, const char* source_name) {
    DiagnosticSettings diagnostics = default_diagnostic_settings;
    diagnostics.require_entry_point = 0;
    diagnostics.warnings_enabled = 0;
    Chunk* chunk = CompileSource(text, source_name, COMPILE_MODULE, &diagnostics);
    // A hard limit of the compiler ends the program as it ends a compilation on the command line.
    if (!chunk) end_at_compile_exit_status();
    return chunk;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything can write or start a thread: SIGPIPE ignored (a write to a closed pipe
    // or socket fails instead of ending the process), and the console-control signals blocked
    // so that only the control thread takes them and every thread inherits the mask.
    platform_start_up_signals();
    install_module_loader();
    // The debugger answers `breakpoint` statements in every run, at the console prompt (--dap=
    // puts the editor in its place); its line hook is armed only by --debug (below), so a run
    // without it executes the same instructions.
    install_debugger(debugger_prompt);
    detect_terminal_output();
    console_install_exit_restore();
    seams.compile = {true, compile_at_run_time};
    char self[4096];
    u8* payload = nullptr;
    u64 payload_size = 0;
    if (running_executable_path(self, sizeof self) && read_embedded_payload(self, &payload, &payload_size))
        run_embedded_image(argc, argv, payload, payload_size);
    install_compiler_command_line();
    run_command_line(argc, argv);
}
