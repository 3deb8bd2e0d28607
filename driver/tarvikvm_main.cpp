// tarvikvm: the command line. Prepares the console flags, runs an embedded program when the
// executable carries one, and otherwise reads the options left to right into the process
// settings and hands over to exactly one mode.
#include "driver/embedded.h"
#include "driver/options.h"
#include "driver/run.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"
#include "runtime/sched/vm.h"

using namespace tarvik;

namespace {

// A self-contained executable runs its payload with the JIT on and every word as a script
// argument; no option is read.
[[noreturn]] void run_embedded_payload(int argc, char** argv, u8* payload, u64 size) {
    const u32 words = u32(argc - 1);
    settings.script_argc = words < MAX_SCRIPT_ARGS ? words : MAX_SCRIPT_ARGS;
    settings.script_argv = argv + 1;
    settings.jit_enabled = 1;
    init_vm();
    (void)size;
    counted_free(payload);
    // Loading bytecode images is not part of this build yet: the payload does not load.
    answer_not_available("Running embedded programs");
    exit_vm(EXIT_STATUS_LOAD_FAILED);
}

}  // namespace

int main(int argc, char** argv) {
    // Console-control signals wait until the VM installs its handler for them (init_vm):
    // blocked before anything can start a thread, so that threads started before then inherit
    // the mask.
    platform_block_console_signals();
    detect_terminal_output();
    console_install_exit_restore();
    char self[4096];
    u8* payload = nullptr;
    u64 payload_size = 0;
    if (running_executable_path(self, sizeof self) && read_embedded_payload(self, &payload, &payload_size))
        run_embedded_payload(argc, argv, payload, payload_size);
    ParsedCommandLine parsed;
    ParseOutcome outcome = parse_command_line(argc, argv, &parsed);
    if (outcome.finished) end_process(u32(outcome.status));
    end_process(u32(dispatch_command_line(parsed)));
}
