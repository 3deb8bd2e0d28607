#include "runtime/errors/exit_status.h"

#include <cstdio>
#include <cstdlib>

#include "platform/raw_console.h"
#include "runtime/errors/diag.h"
#include "runtime/seams.h"

namespace tarvik {

void (*running_program_exit)(u32 status) = nullptr;

void exit_runtime(u32 status) {
    // Once the runtime has started, the one exit path keeps the shutdown order.
    if (running_program_exit != nullptr) running_program_exit(status);
    flush_stdout();
    seams.debugger.exited(i32(status));
    end_process(status);
}

void end_process(u32 status) {
    flush_stdout();
    fflush(stderr);
    // Output that could not be written because its reader has gone ends the program as
    // SIGPIPE would, whatever status it was to end with.
    console_check_output(stdout);
    console_check_output(stderr);
    exit(int(status));
}

void end_process_immediately(u32 status) {
    fflush(stdout);
    fflush(stderr);
    _Exit(int(status));
}

}  // namespace tarvik
