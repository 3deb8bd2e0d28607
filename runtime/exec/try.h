// try, catch and finally: the handler records a fiber keeps for its active try statements,
// and what each of the eight try instructions does to them.
//
// A try statement is compiled as TRY_BEGIN, the try body, TRY_END, then CATCH_BEGIN, the
// catch body, CATCH_END at the catch offset, then FINALLY_BEGIN, the finally body and
// FINALLY_END at the finally offset. A return, break or continue that leaves try statements
// goes through TRY_LEAVE, which records the pending action in the innermost handler and runs
// its finally body; FINALLY_END then completes the action, running the finally bodies of the
// enclosing handlers first as `levels` says. Unwinding an exception to a handler is done by
// the interpreter's check path.
#pragma once

#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/values/value.h"

namespace tarvik {

// Pending actions of a handler.
enum : u8 {
    TRY_ACTION_NONE = 0,
    TRY_ACTION_RETHROW = 1,
    TRY_ACTION_RETURN = 2,
    TRY_ACTION_BREAK = 3,
    TRY_ACTION_CONTINUE = 4,
};

// Handler states.
enum : u8 {
    TRY_STATE_TRY = 0,
    TRY_STATE_CATCH = 1,
    TRY_STATE_FINALLY = 2,
};

// TRY_LEAVE kinds.
enum : u8 {
    TRY_LEAVE_RETURN = 0,
    TRY_LEAVE_BREAK = 1,
    TRY_LEAVE_CONTINUE = 2,
};

// What the interpreter does after a try instruction.
enum class TryStep : u8 {
    NEXT,    // continue after the instruction
    JUMP,    // continue at the target code offset in the running frame
    CHECK,   // an error was raised or an exception thrown: take the flag check (unwind)
    RETURN,  // the return value is on top of the stack: perform RETURN
};

struct TryOutcome {
    TryStep step;
    u32 target;  // for JUMP
};

// TRY_BEGIN: pushes a handler for `frame` (the fiber's running frame). The 25th nested
// handler of a fiber raises code 6 (CHECK).
TryOutcome try_begin(FiberRecord* fiber, CallFrame* frame, u32 catch_ip, u8 catch_register, u32 finally_ip);

// TRY_END: to the finally body of the top handler when it belongs to the running frame.
TryOutcome try_end(FiberRecord* fiber);

// CATCH_BEGIN: pops the exception the unwinding pushed and stores it into the catch register.
// No handler raises code 6.
TryOutcome catch_begin(FiberRecord* fiber, CallFrame* frame);

// CATCH_END: to the top handler's finally body. No handler raises code 6.
TryOutcome catch_end(FiberRecord* fiber);

// FINALLY_BEGIN: the top handler enters state 2. No handler raises code 6.
TryOutcome finally_begin(FiberRecord* fiber);

// FINALLY_END: clears the catch register, pops the handler and completes its pending action:
// nothing (NEXT), a rethrow (CHECK with the exception pending), a return (the value pushed,
// RETURN), a break or continue (JUMP to the target), or, while `levels` says enclosing
// finally bodies must run first, a JUMP to the next handler's finally body carrying the action.
TryOutcome finally_end(FiberRecord* fiber, CallFrame* frame);

// TRY_LEAVE: records a return (kind 0, popping the return value), break (1) or continue (2)
// in the top handler and jumps to its finally body. Inside a finally body it raises code 6,
// "control may not leave a finally body". No handler: NEXT.
TryOutcome try_leave(FiberRecord* fiber, u8 kind, u8 levels, u32 target);

// THROW: pops the value; an instance of Exception or of a class deriving from it within
// eight classes becomes the fiber's pending exception with FIBER_RAISED set. Anything else
// is released and raises code 22, "throw requires an Exception (or subclass) instance".
// Always CHECK.
TryOutcome throw_value(FiberRecord* fiber);

// Whether v is an instance whose class is Exception or reaches it through at most seven
// bases (unresolved bases are looked up by name in the current scope chain).
bool is_throwable(Value v);

}  // namespace tarvik
