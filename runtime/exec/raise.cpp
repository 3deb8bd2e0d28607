// Raising runtime errors: the Exception a raise makes pending on the current fiber, the end of
// the program at an error no handler can take (the report), and the one way every end of the
// program goes, wherever it is decided (the exit's destructors, the unwinding of every run, the
// orderly exit at the bottom). The codes, their messages and the raise interface are
// runtime/errors/error.h, which every floor of the runtime includes; the raise itself needs
// fibers and the Exception class, so it sits here, above them.
#include "runtime/errors/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <cinttypes>

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/semantics/convert.h"
#include "runtime/errors/diag.h"
#include "runtime/exec/boundary.h"
#include "runtime/exec/call.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/vartable.h"
#include "runtime/seams.h"
#include "runtime/values/settings.h"

namespace tarvik {

namespace {

// Set while raise_error builds an exception: a raise from inside that work (an allocation
// failure) must not start a second report or build another exception in turn.
i32 raise_nesting = 0;

// Writes one operand-stack slot of the --trace dump.
void dump_stack_slot(Value v, u32 slot) {
    printf(" %016" PRIX64 "  [%d] Value=", u64(v), int(slot));
    print_value(v);
    putchar('\n');
}

// The bottoms of the machine stack open now that finish a pending end of the program
// themselves (ProgramEndOwner: the scheduler, the top level's loop).
u32 end_owners = 0;

// Set when the user ends the program from a stop of the debugger: the status decided then is
// the one the process ends with.
bool status_final = false;

// Records a decision to end with `status`. A later decision changes the status until the
// exit's destructor pass has run (a destructor of the pass that ends the program again); after
// it, or after the user's quit, nothing that runs decides anything.
void decide_program_end(u32 status) {
    if (!status_final && (!program_end.pending || !exit_destructor_pass_done())) program_end.status = status;
    program_end.pending = true;
}

// Makes the Exception for code and message the fiber's pending exception (releasing an older
// one) and returns it, borrowed.
Value set_pending_exception(FiberRecord* f, u32 code, const char* message) {
    raise_nesting++;
    Value exception = new_exception(code, message);
    raise_nesting--;
    Value old = f->pending_exception;
    f->pending_exception = exception;
    release_value(old);
    return exception;
}

// A runtime error on a fiber without any try handler: report it and end the program, before
// anything is unwound.
void end_with_unhandled_error(FiberRecord* f, u32 code, const char* message) {
    CallFrame* top = fiber_top_frame(f);
    printf("Unhandled exception! IP=%d Line: %d Code: %d, Message: '%s'\n", top ? int(top->ip) : 0,
           top ? int(top->line) : int(LINE_NONE), int(code), message);
    Value exception = set_pending_exception(f, code, message);
    Value trace = is_object_like(exception) ? get_member_by_hash(exception, HASH_STACK_TRACE) : 0;
    u32 depth = (is_array(trace) && !is_typed_array(trace)) ? array_count(trace) : 0;
    printf("Stack trace (depth: %d):\n", int(depth));
    for (u32 i = 0; i < depth; i++) {
        Value entry = array_items(trace)[i];
        char buffer[VALUE_TEXT_BUFFER_SIZE];
        printf("  %s\n", value_to_cstring(entry, buffer, sizeof buffer));
    }
    if (trace_enabled) {
        if (operand_stack.base != nullptr && operand_stack.base == f->stack) {
            for (u32 i = operand_stack.depth; i > 0; i--) dump_stack_slot(operand_stack.base[i - 1], i - 1);
        } else if (f->stack) {
            for (u32 i = f->stack_depth; i > 0; i--) dump_stack_slot(f->stack[i - 1], i - 1);
        }
    }
    // Under --debug the user looks around in the frame that raised before the program ends.
    if (settings.debugger_enabled && top != nullptr) {
        flush_stdout();
        seams.debugger.post_mortem(top, exception);
    }
    decide_program_end(failure_exit_status(code));
    if (interpreter_runs > 0) {
        // Native code between this raise and the interpreter may hold operands of its own. The
        // program ends once the runs have returned: every caller on the way returns promptly,
        // as after any raise, and releases what it holds, so that the exit path's memory
        // report lists only real leaks. The first run to return runs the exit's destructor
        // pass (script code cannot run here, inside the raise); an instance released before
        // that waits for the pass alive. The fiber stays marked.
        f->pending_exception = 0;
        release_value(exception);
        f->flags |= FIBER_RAISED;
        return;
    }
    finish_program_end();
}

}  // namespace

u32 interpreter_runs = 0;
ProgramEnd program_end = {false, 0};

ProgramEndOwner::ProgramEndOwner() { end_owners++; }
ProgramEndOwner::~ProgramEndOwner() { end_owners--; }

void finish_program_end() {
    // The exit sequence runs the destructor pass when it is still due, then lets go of every
    // fiber's frames, the current one's among them, and exits with the status decided (a
    // destructor of the pass may change it).
    exit_runtime(program_end.status);
}

void cut_fiber_short(FiberRecord* f) {
    while (f->handler_top >= 0) drop_top_handler(f);
    const Value exception = f->pending_exception;
    f->pending_exception = 0;
    release_value(exception);
    f->flags |= FIBER_RAISED;
}

void end_program_after_report(u32 status) { decide_program_end(status); }

void end_program(u32 status) {
    decide_program_end(status);
    FiberRecord* f = current_fiber;
    if (f == nullptr || interpreter_runs == 0) finish_program_end();
    continue_program_end();
}

void quit_program(u32 status, bool inside_raise) {
    decide_program_end(status);
    status_final = true;
    // At the stop of an error no handler takes, the raise or the report goes on to the end
    // itself, the status kept.
    if (inside_raise) return;
    end_program(status);
}

void continue_program_end() {
    // Here the end is decided at a point where script code may run (a native's call, the
    // scheduler's turn): what every frame and native holds is still whole.
    run_exit_destructor_pass();
    if (FiberRecord* f = current_fiber) cut_fiber_short(f);
}

void program_end_at_run_end() {
    // The first safe point after an end decided inside the raise.
    run_exit_destructor_pass();
    if (interpreter_runs == 0 && end_owners == 0 && !exit_destructor_pass_running()) finish_program_end();
}

void raise_error(u32 code, const char* message) {
    if (message == nullptr) message = "";
    if (error_trap.armed) {
        if (error_trap.count++ == 0) error_trap.first_code = code;
        return;
    }
    FiberRecord* f = current_fiber;
    if (f == nullptr) {
        printf("Fatal: No current fiber to raise exception on!\n");
        printf(" - Exception (code %d): %s\n", int(code), message);
        exit_runtime(failure_exit_status(code));
    }
    if (raise_nesting > 0) {
        // Raised while an exception is being built: the raise in progress reports or stores
        // its own exception; this one only keeps the fiber marked.
        f->flags |= FIBER_RAISED;
        return;
    }
    if (f->handler_top < 0) {
        // While the program is ending no second report is made (but a destructor of the exit's
        // pass that fails decides an end of its own); the fiber stays marked.
        if (program_end.pending && !exit_destructor_pass_running()) {
            f->flags |= FIBER_RAISED;
            return;
        }
        end_with_unhandled_error(f, code, message);
        return;
    }
    set_pending_exception(f, code, message);
    f->flags |= FIBER_RAISED;
}

void raise_code(u32 code) { raise_error(code, RUNTIME_ERROR_MESSAGES[code]); }

void vraise_errorf(u32 code, const char* fmt, va_list ap) {
    char buffer[512];
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    raise_error(code, buffer);
}

void raise_errorf(u32 code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vraise_errorf(code, fmt, ap);
    va_end(ap);
}

void raise_type_error(u32 code, const char* what, Value got) {
    char buffer[192];
    snprintf(buffer, sizeof buffer, "%s (got %s)", what, type_name_of(got));
    raise_error(code, buffer);
}

void raise_index_error(i64 index, i64 length) {
    char buffer[96];
    snprintf(buffer, sizeof buffer, "Index %lld out of bounds (length %lld)", (long long)index,
             (long long)length);
    raise_error(ERR_OUT_OF_BOUNDS, buffer);
}

}  // namespace tarvik
