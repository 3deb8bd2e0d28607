// The interpreter: runs the bytecode of the current fiber's top frame with threaded dispatch,
// counts the fiber's time slice, and leaves the run when the slice is used up, the fiber is
// switched or raised, or (nested) the frame it was entered for has returned.
//
// Also here: the operand-stack services that handlers and natives use.
#pragma once

#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/values/value.h"

namespace tarvik {

// The slice a caller sets on the fiber while it needs a nested run to finish the callee.
constexpr u32 LIFTED_TIME_SLICE = 0x7FFFFFFF;

// Runs the current fiber's top frame from its saved ip.
//   nested = false: one time slice of the fiber (the scheduler and the program start).
//   nested = true:  until the frame on top at entry has returned (its result is then on top
//                   of the operand stack), or until the run must stop early: slice end,
//                   FIBER_SWITCH, or an exception that no handler inside the run takes
//                   (FIBER_RAISED stays set).
// Every exit stores the position to resume from into the running frame's ip.
void run_interpreter(bool nested);

// Unwinds the fiber's pending exception to the innermost usable try handler. True when control
// continues there (the handler's frame on top, its ip at the catch or finally body); false when
// the exception stays pending: no handler, or with nested set none of a frame at or above
// entry_frames. Values are released while the exception is held aside, so that a destructor
// run meanwhile never meets it.
bool unwind_to_handler(FiberRecord* fiber, i32 entry_frames, bool nested);

// ---- Operand stack services ----------------------------------------------------------------
// A push onto a full stack raises code 12 and pushes nothing; a pop from an empty stack raises
// code 12 and yields nil.

// Retains v (a counted cell) and pushes it. False when the stack was full.
bool push_value(Value v);
// Pushes v, taking over the caller's reference in every outcome (a value that does not fit is
// released). Returns the slot it went to, or PUSH_FAILED.
constexpr u32 PUSH_FAILED = 0xFFFFFFFFu;
u32 push_value_raw(Value v);
// push_value_raw inline, for callers that need no slot: pushes v, taking over the caller's
// reference; on a full stack v is released and code 12 raised.
[[gnu::always_inline]] inline void push_owned(Value v) {
    OperandStack& s = operand_stack;
    if (__builtin_expect(s.depth < s.capacity, 1)) {
        s.base[s.depth++] = v;
    } else {
        push_value_raw(v);
    }
}
// Pops and hands the stack's reference to the caller.
Value pop_value();
// Pops and drops the stack's reference; the word returned may only be compared.
Value pop_and_release();
// Drops one reference (nothing for immediates, null and static cells).
void drop_value(Value v);

}  // namespace tarvik
