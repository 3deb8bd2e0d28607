#include "runtime/errors/exit_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/raw_console.h"
#include "runtime/errors/diag.h"
#include "runtime/seams.h"

namespace tarvik {

void (*running_program_exit)(u32 status) = nullptr;

namespace {

// The one report of standard output that cannot be written, through the error printer (which
// adds the program's position when a frame is current).
void report_output_lost(int error_number) {
    print_error("Standard output cannot be written: %s; what the program writes there is lost.\n",
                strerror(error_number));
}

struct InstallOutputLostReport {
    InstallOutputLostReport() { console_output_lost_report = report_output_lost; }
} install_output_lost_report;

}  // namespace

void exit_runtime(u32 status) {
    // Once the runtime has started, the one exit path keeps the shutdown order.
    if (running_program_exit != nullptr) running_program_exit(status);
    status = status_after_output(status);
    seams.debugger.exited(i32(status));
    end_process(status);
}

u32 status_after_output(u32 status) {
    flush_stdout();
    // Output that could not be written because its reader has gone ends the program as
    // SIGPIPE would, whatever status it was to end with; standard output lost otherwise makes
    // a run that would have succeeded a failure (command-line tools end non-zero when their
    // output was lost).
    console_check_output(stdout);
    return status == EXIT_STATUS_OK && console_output_lost() != 0 ? EXIT_STATUS_OUTPUT_LOST : status;
}

void end_process(u32 status) {
    status = status_after_output(status);
    fflush(stderr);
    console_check_output(stderr);
    exit(int(status));
}

void end_process_immediately(u32 status) {
    fflush(stdout);
    fflush(stderr);
    _Exit(int(status));
}

}  // namespace tarvik
