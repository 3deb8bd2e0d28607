// Runtime errors: the coded failures every part of the runtime raises through one routine.
// This header is the raise interface every floor of the runtime uses; the raise itself (it
// builds an Exception on the current fiber) is runtime/exec/raise.cpp.
#pragma once

#include <cstdarg>
#include <cstdint>
#include "runtime/errors/exit_status.h"
#include "runtime/native_api_core.h"
#include "runtime/values/value.h"

namespace tarvik {

// The codes (RuntimeErrorCode) are in runtime/native_api_core.h, shared with the native API.
extern const char* const RUNTIME_ERROR_MESSAGES[RUNTIME_ERROR_CODE_COUNT];

// While armed, raise_error on this thread only records the first code. Worker threads and
// unit tests use it to observe failures without a fiber.
struct ErrorTrap {
    u32 armed;
    u32 first_code;
    u32 count;  // how many raises were seen while armed
};
extern thread_local ErrorTrap error_trap;

// The one way to raise: builds an Exception instance (Code, Error, StackTrace), makes it the
// current fiber's pending exception (the latest raise wins) and sets FIBER_RAISED; the caller
// returns promptly and the interpreter unwinds at its next flag check. When there is no
// current fiber, or the fiber has no try handler at all, it reports on standard output and
// ends the program: on the spot outside the interpreter; inside an interpreter run, by the one
// way below, so that the callers on the way release what they hold. While this thread's error
// trap is armed it only records the code.
void raise_error(u32 code, const char* message);
// raise_error with the code's standard message (RUNTIME_ERROR_MESSAGES).
[[gnu::cold]] void raise_code(u32 code);

// Interpreter runs in progress (nested runs included); run_interpreter keeps the count.
extern u32 interpreter_runs;

// ---- The end of the program -----------------------------------------------------------------
// Wherever the end is decided (VM.Exit, VM.RaiseSignal, an error or a thrown exception no
// handler takes, the end of all work while fibers wait above compiled code; in Main, a fiber, a
// timer, a signal handler, a destructor or a native's callback), it goes one way:
//   1. The exit's destructor pass runs every destructor still due, once: at once where the end
//      is decided at a point where script code may run (a native's call, the scheduler's
//      turn), else where the first interpreter run returns after it (an error raised in the
//      middle of runtime code); an instance released meanwhile waits for the pass alive. A
//      destructor of the pass that ends the program again changes the status, and the pass
//      goes on with the next one.
//   2. The current fiber is cut short (cut_fiber_short): every run on the way unwinds past every
//      handler with no report and no script code running, each frame letting go of what it
//      owns (compiled frames through their error exits), and every native returns as after an
//      error, letting go of what it holds. A fiber waiting above compiled code unwinds the same
//      way when its held run sees the end.
//   3. At the bottom of the machine stack (the scheduler's turn, the top level's loop, or the
//      outermost run when neither is there) the exit sequence lets go of the other fibers'
//      frames and ends the process with the status.
// While the end is pending no callback of host code starts and no signal handler starts.

// Whether an end is pending (from the decision to the exit), and the status it ends with.
struct ProgramEnd {
    bool pending;
    u32 status;
};
extern ProgramEnd program_end;
inline bool program_end_pending() { return program_end.pending; }
inline u32 program_end_status() { return program_end.status; }
// Ends the program with `status` from a point where script code may run (a native: VM.Exit,
// VM.RaiseSignal; the scheduler): steps 1 and 2 above, then the caller returns promptly (a
// native returns nil). Outside any interpreter run the process ends here.
void end_program(u32 status);
// The user ends the program from a stop of the debugger (`q`): as end_program, with a status
// that nothing deciding later changes (a destructor of the exit's pass that ends the program
// again). inside_raise: the stop of an error no handler takes, whose raise or report goes on to
// the end itself; only the status is decided here.
void quit_program(u32 status, bool inside_raise);
// The end of an end already decided, from a point where script code may run: the destructor
// pass when it has not run, and the current fiber cut short (a held run that sees the end).
void continue_program_end();
// The program is to end with `status`, its report made already (a thrown exception no handler
// takes, in a turn of a held run); the pass runs at the next safe point.
void end_program_after_report(u32 status);
// Called by run_interpreter when a run returns while an end is pending: runs the destructor pass
// when it is due, and ends the process when this was the outermost run and no owner below
// finishes the end itself.
void program_end_at_run_end();
// Ends the process for the pending end through the exit sequence, with its status.
[[noreturn]] void finish_program_end();
// Open while a bottom of the machine stack runs that finishes a pending end itself once the
// runs above it have returned (run_scheduler, the top level's loop in run_program_main).
class ProgramEndOwner {
public:
    ProgramEndOwner();
    ~ProgramEndOwner();
    ProgramEndOwner(const ProgramEndOwner&) = delete;
    ProgramEndOwner& operator=(const ProgramEndOwner&) = delete;
};
// Whether the exit's destructor pass is running now, and whether it has run to its end (both
// in runtime/exec/boundary.cpp).
bool exit_destructor_pass_running();
bool exit_destructor_pass_done();
// The pass itself (runtime/exec/boundary.cpp): does nothing once it has started.
void run_exit_destructor_pass();
struct FiberRecord;
// A fiber whose run is cut short: its try handlers dropped, no exception pending, the raised
// mark set, so that its frames unwind past every handler down to the run that entered them.
void cut_fiber_short(FiberRecord* f);
// raise_error with a printf-style message.
void raise_errorf(u32 code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same with the arguments as a va_list.
void vraise_errorf(u32 code, const char* fmt, va_list ap);
// "%s (got %s)" with the type name of `got`.
void raise_type_error(u32 code, const char* what, Value got);
// Code 4 with "Index %lld out of bounds (length %lld)".
void raise_index_error(i64 index, i64 length);

// The exit status of a program ended by an unhandled error or exception with this code. A
// status whose low eight bits are 0 would read as success, so it becomes 1.
u32 failure_exit_status(i64 code);


// Arms the error trap for a scope and restores the previous state when it ends.
class ScopedErrorTrap {
public:
    ScopedErrorTrap() : saved_(error_trap) { error_trap = {1, 0, 0}; }
    ~ScopedErrorTrap() { error_trap = saved_; }
    u32 code() const { return error_trap.first_code; }
    bool raised() const { return error_trap.count != 0; }
    ScopedErrorTrap(const ScopedErrorTrap&) = delete;
    ScopedErrorTrap& operator=(const ScopedErrorTrap&) = delete;

private:
    ErrorTrap saved_;
};

}  // namespace tarvik
