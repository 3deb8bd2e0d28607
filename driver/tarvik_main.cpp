// tarvik: the runtime stub of self-contained executables. `tarvikvm --embed` copies this
// executable in front of a program's bytecode image and a trailer; at start the stub finds the
// image behind itself and runs it with every word as a script argument. Without a valid
// trailer (the bare stub, or a trailer that does not fit the file) it starts as an ordinary
// tarvikvm and reads its words as options. It carries no compiler: the modes that compile
// source text are refused, and VM.Compile and VM.Eval raise a runtime error here.
#include "debugger/debugger.h"
#include "debugger/prompt.h"
#include "driver/dispatch.h"
#include "driver/embedded.h"
#include "driver/run_image.h"
#include "modules/module_loader.h"
#include "platform/raw_console.h"
#include "platform/signals.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"

using namespace tarvik;

int main(int argc, char** argv) {
    // Before anything can write or start a thread: SIGPIPE ignored (a write to a closed pipe
    // or socket fails instead of ending the process), and the console-control signals blocked
    // so that only the control thread takes them and every thread inherits the mask.
    platform_start_up_signals();
    detect_terminal_output();
    console_install_exit_restore();
    install_module_loader();
    char self[4096];
    u8* payload = nullptr;
    u64 payload_size = 0;
    if (running_executable_path(self, sizeof self) && read_embedded_payload(self, &payload, &payload_size))
        run_embedded_image(argc, argv, payload, payload_size);
    // The ordinary start, as tarvikvm's without the compiler.
    install_debugger(debugger_prompt);
    run_command_line(argc, argv);
}
