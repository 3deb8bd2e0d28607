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
// ends the program: on the spot outside the interpreter; inside an interpreter run, once the
// outermost run has returned (unhandled_exit_pending), so that the callers on the way release
// what they hold. While this thread's error trap is armed it only records the code.
void raise_error(u32 code, const char* message);
// raise_error with the code's standard message (RUNTIME_ERROR_MESSAGES).
[[gnu::cold]] void raise_code(u32 code);

// Interpreter runs in progress (nested runs included); run_interpreter keeps the count.
extern u32 interpreter_runs;
// True between an unhandled runtime error inside a run and the end of the program: the fiber
// stays marked, no further report is made, and no script code but destructors runs.
bool unhandled_exit_pending();
// Ends the program for the pending unhandled error: resets the current fiber and exits with
// the error's status. Called when the outermost interpreter run returns.
[[noreturn]] void finish_unhandled_exit();
// Ends the program with `status` (VM.Exit, or the scheduler's end of all work) while compiled
// code's frames are on the machine stack (entered directly, or below a fiber that waits above
// them): what they own is released only by their own return. The exit pass runs its
// destructors now, where the exit would run them; then every run on the way unwinds past every
// handler, as after an unhandled error but with no report, and the outermost run ends the
// program (unhandled_exit_pending is true meanwhile). The current fiber is marked.
void end_program_unwinding(u32 status);
// The program is to end with `status` once the runs in progress have returned, its report made
// already (a thrown exception no handler takes, in a turn of a held run): from here on
// unhandled_exit_pending is true. An end already pending keeps its own status.
void end_program_after_report(u32 status);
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
