// How the process ends: the named exit statuses and the functions every end goes through.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

// Exit statuses the system decides itself. A program also ends with Main's result, with the
// code of an unhandled runtime error or exception, or with the number of a console-control
// event that has no handler (1 interrupt, 2 break, 3 close, 4 log-off, 5 shut-down); those
// pass through the same functions as plain numbers.
enum ExitStatus : u32 {
    EXIT_STATUS_OK = 0,
    // Usage and option errors, an unreadable --sha256 file, a failed --check, a missing input;
    // the compiler meeting an AST node kind it does not know.
    EXIT_STATUS_FAILURE = 1,
    // A source that does not compile; abort_compile with no compilation to return to.
    EXIT_STATUS_COMPILE_FAILED = 2,
    // --mem found leaked objects or block regions at shutdown (replaces the status asked for).
    EXIT_STATUS_LEAKS_FOUND = 3,
    // The parser made more AST nodes than its limit.
    EXIT_STATUS_AST_NODE_LIMIT = 3,
    // No Main, a source or bytecode that cannot be read or loaded, a file region that cannot
    // be read while it is fingerprinted.
    EXIT_STATUS_LOAD_FAILED = 4,
    // A .tvx file or bundle that cannot be written, signed or published.
    EXIT_STATUS_WRITE_FAILED = 4,
    // An uncaught throw of an exception without a Code.
    EXIT_STATUS_UNCAUGHT_WITHOUT_CODE = 6,
    // No room for the frames code needs before any handler exists: a loaded module's top
    // level at the frame limit, a root fiber that cannot be made.
    EXIT_STATUS_NO_ROOM_FOR_FRAMES = 6,
    // A pinned import whose fingerprint does not match.
    EXIT_STATUS_FINGERPRINT_MISMATCH = 7,
    // The slab limit was reached or memory for the heap's own bookkeeping ran out.
    EXIT_STATUS_OUT_OF_MEMORY = 8,
    // What the program wrote to standard output was lost (a full disk, a closed descriptor):
    // the status of a run that would have ended with 0.
    EXIT_STATUS_OUTPUT_LOST = 1,
};

// The orderly end: once the runtime has started, the VM's exit sequence (exit_vm: destructors,
// teardown, memory report, leaked files); before that, flushes output, tells a connected debug
// client and ends. Paths that end a program, or that the runtime may reach while a program
// runs, end here.
[[noreturn]] void exit_runtime(u32 status);

// The status a run ends with once its standard output is flushed: when standard output could
// not be written (now or earlier; reported once on standard error), a status of 0 becomes
// EXIT_STATUS_OUTPUT_LOST; any other status stays. An output whose reader has gone ends the
// process here as SIGPIPE would.
u32 status_after_output(u32 status);

// The VM's exit sequence as exit_runtime reaches it from below the VM: set by the VM's own
// start-up code (runtime/sched/vm.cpp) to a function that ends the process through exit_vm
// while the runtime runs and returns otherwise.
extern void (*running_program_exit)(u32 status);

// Ends the process at once, without the VM's exit sequence: for fatal states in which tearing
// the VM down is not safe (the heap or the allocator out of memory) and for the last step of
// the exit sequence itself. Flushes standard output and standard error; exit handlers run
// (the console's mode is restored). When standard output could not be written (now or
// earlier; reported once on standard error) a status of 0 becomes EXIT_STATUS_OUTPUT_LOST.
[[noreturn]] void end_process(u32 status);

// As end_process, but runs no exit handlers or static destructors: for ends that may come
// while another thread still uses the runtime (the console-control thread, a compilation
// aborted inside a running program).
[[noreturn]] void end_process_immediately(u32 status);

}  // namespace tarvik
