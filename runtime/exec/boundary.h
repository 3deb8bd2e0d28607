// Calls from natives into scripts beyond boundary_call (runtime/exec/call.h): the direct path into a
// function's native code, callbacks started as fibers of their own, and the running of
// instance destructors: the hook run_destructor calls, and the pass at program exit that runs
// the destructors of every instance still alive while the heap is whole.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct FiberRecord;

// ---- Callbacks a native waits for -----------------------------------------------------------
// A native (or host code) that calls script code and waits for its result runs that code
// nested on the fiber, above its own C++ frame, which nothing could resume later: the fiber
// must not be suspended until the callback has returned. While such a callback runs, every
// operation that would suspend the fiber (Fiber.Sleep, Fiber.Resume, Fiber.Run, yield, an
// await that would wait, Event.WaitOne and Event.WaitFor, a wait for I/O) raises error 7
// instead, naming the native, and changes nothing: the callback's own try blocks see the error
// first, then the native stops and its caller's do.

// One such callback run on the current fiber (nothing without one), open for the object's
// life; runs nest. label: the name host code gives its callback, or null for a native's (the
// native is then named from the instruction that called it). When the fiber is found switched
// at the end all the same (a suspension no operation refused), the wait is given up, the
// frames, operand-stack values and try handlers made since the start are dropped and error 7
// is raised, so that nothing resumes into the native that has returned.
class CallbackRun {
public:
    // name_enclosing: the refusals of the run name the native (or label) of the callback run
    // around it, which the fiber already has, rather than the caller below this one (for
    // compiled code that calls script code inside a native's callback).
    explicit CallbackRun(const char* label, bool name_enclosing = false);
    ~CallbackRun() { close(); }
    // Ends the run before the object goes (once).
    void close();
    CallbackRun(const CallbackRun&) = delete;
    CallbackRun& operator=(const CallbackRun&) = delete;

private:
    FiberRecord* fiber_;
    const char* saved_label_;
    i32 saved_floor_;
    i32 floor_;
    i32 handler_top_;
    u32 depth_;
    bool switched_before_;
};

// A nested run that the native running it takes to its end on its own terms, whatever the
// run's code does to the fiber: the module loader runs a module's top level to its return,
// waiting its sleeps out and going on after its yields itself, and ending the program on a
// wait it cannot finish. Such a run never lets the fiber switch away, so the callback runs
// around it (VM.Import inside an Array.Select callback, a destructor, a request handler) do
// not refuse the suspensions of its code: that code suspends as it would anywhere else and the
// native deals with each. Callbacks the run's own code hands to natives are callback runs of
// their own again, refused as always. Open for the object's life, on the current fiber.
class OwnTermsRun {
public:
    OwnTermsRun();
    ~OwnTermsRun();
    OwnTermsRun(const OwnTermsRun&) = delete;
    OwnTermsRun& operator=(const OwnTermsRun&) = delete;

private:
    FiberRecord* fiber_;
    const char* saved_label_;
    i32 saved_floor_;
    u32 saved_runs_;
};

// Whether a run of OwnTermsRun is open on the fiber (its code's sleeps are waited out where
// they happen, its yields go on at once).
bool on_own_terms(const FiberRecord* fiber);

// Called by an operation that is about to suspend the current fiber (`operation` names it:
// "Fiber.Sleep", "await", ...). Inside a callback run it raises error 7 "A callback of
// Array.Sort cannot suspend its fiber (Fiber.Sleep)" and returns true: the operation then
// returns at once, having changed nothing. False otherwise.
bool refuse_suspension(const char* operation);

// Calls a script function on behalf of a native and returns its result (owned; nil when there
// is none). With a JIT-compiled body whose signature the arguments match exactly, the native
// code is called directly: no frame, no stack traffic, no reference changes (the arguments
// stay the caller's). Otherwise the arguments (retained) and the function are pushed and the
// call runs nested with the fiber's time slice lifted, as a callback run (above): it cannot
// suspend the fiber. A caller that finds FIBER_RAISED set afterwards returns promptly so that
// the interpreter unwinds.
Value call_from_native(Value function, Value* args, i32 argc);
// The same for a native whose result is the function's result as it is, nothing of its own
// work following the call (VM.Eval, Class.Invoke): the function may suspend the fiber. The
// native then returns no value, and the function's frame, when it returns later, hands its
// result to the native's caller.
Value call_from_native_as_result(Value function, Value* args, i32 argc);

// call_from_native for JIT-compiled code, whose machine frames on the C stack nothing could
// resume later: the function runs as the interpreter runs it, and may suspend the fiber. When
// it does (a sleep, a yield, an await, a wait for events or I/O, of the function itself or of
// anything it calls), the wait goes on above the machine frames: the scheduler runs other
// fibers meanwhile (held_run_finisher), resumes this one when its wait is over and runs its
// frames on until the function has returned, whose result comes back here. Inside a callback
// that a native waits for (a CallbackRun is open on the fiber) that native's refusal holds: a
// suspension raises 7 naming it, as in the interpreter.
Value call_from_compiled(Value function, Value* args, i32 argc);

// Values that the C frames of a call from compiled code hold while the script code runs (a
// bound method made for the call, boxes of its arguments), which they release once it returns.
// The end of the program unwinds through those frames too (runtime/errors/error.h); should the
// process end where it stands inside the call (a failed Debug.Assert), they never return: the
// exit lets go of the values instead. Open for the object's life; the objects open form a stack through the C
// frames (innermost first), which costs a call into compiled code two stores and no allocation.
class HeldByCaller {
public:
    HeldByCaller(const Value* values, u32 count) : values_(values), count_(count), outer_(innermost_) {
        innermost_ = this;
    }
    ~HeldByCaller() { innermost_ = outer_; }
    HeldByCaller(const HeldByCaller&) = delete;
    HeldByCaller& operator=(const HeldByCaller&) = delete;

    // At exit: releases the values of every object open, whose frames never return.
    static void release_all_open();

private:
    const Value* values_;
    u32 count_;
    HeldByCaller* outer_;
    static inline HeldByCaller* innermost_ = nullptr;
};

// What call_from_compiled hands a suspended call to (the scheduler installs it): the current
// fiber has switched (FIBER_SWITCH) or raised above `floor`, the frame count below the called
// function's frame. Waits and resumes the fiber's frames above the floor, unwinding errors to
// the try handlers among them, until the frame count is back at the floor with the function's
// result on top of the operand stack, or an error that no handler above the floor takes is
// pending (FIBER_RAISED).
using HeldRunFinisher = void (*)(FiberRecord* fiber, i32 floor);
extern HeldRunFinisher held_run_finisher;

// Starts `function` as a detached fiber with up to two arguments (register 0 = arg1,
// register 1 = arg2) and queues it. Borrows arg1 and takes over arg2's reference (released
// when the function takes fewer than two parameters, or when function is not a script
// function, in which case nothing starts). from_host: called between slices (a completion),
// when no fiber runs to take error 18 of a full ready queue; the fiber is then dropped with the
// warning instead.
void start_callback_fiber(Value function, Value arg1, Value arg2, bool from_host = false);

// boundary_call for host code that runs between slices (I/O completions, file watches): the
// callback runs on a host fiber of its own, made current for the call, so that it neither
// borrows whichever fiber ran last nor is dropped when no fiber is current. An error that
// escapes the callback is reported and dropped; so is the error 7 of an operation in it that
// would suspend the fiber (nothing would ever resume the host fiber). The result (owned; nil
// after an error).
Value host_boundary_call(Value callable, Value* args, i32 argc, const char* name);
// host_boundary_call that takes over one reference of `callable` and of each argument: they
// are released once the call returns (also when the callback ends the program: the end unwinds
// through the call), or by the exit when the process ends where it stands inside it (a failed
// Debug.Assert), whose C++ frames never resume.
Value host_boundary_call_owning(Value callable, Value* args, i32 argc, const char* name);

// The destructor seam's entry point, which init_vm installs (seams.destructors.call): runs one Destructor method on
// its instance as a call of its own, through boundary_call with a temporary bound method, with
// an exception in flight or a pending switch of the fiber set aside meanwhile (so the
// destructor's code neither meets nor swallows it). It does nothing once the exit pass has
// run (the heap is being torn down), for an instance whose destructors that pass already ran,
// and when the instance's class is no longer a live cell. With no current fiber (between
// slices, after a detached fiber finished) the call runs on a host fiber of its own rather
// than being dropped.
void run_destructor_hook(Value instance, Value method);

// The exit pass: before the exit path frees anything, every instance still alive (held by
// globals, by frames of unfinished fibers, or only by a cycle; or released after the end of
// the program was decided and kept for the pass) runs its class destructors, most derived
// first, on a host fiber, in heap order; instances made by those destructors are taken in
// further rounds. Each instance is finalised once: releasing it later runs no destructor, and
// one whose destructors were running when the program was told to end is not started again.
// A destructor that ends the program again (VM.Exit, an error no handler takes) is cut short
// and the pass goes on. Afterwards no destructor runs until the VM starts again. What
// destructor calls cut short by the end of the program hold is let go. The pass itself is
// run_exit_destructor_pass (runtime/errors/error.h), which the end of a program runs where it
// is decided; here it runs when it has not. Entered again from inside the pass (a destructor
// that ends the process where it stands), it only closes the hook and lets go of what the
// pass holds.
void run_destructors_at_exit();

// Whether the exit pass has closed the destructor hook.
bool destructors_closed();

// Opens the destructor hook again (init_vm does this; tests use it after an exit pass).
void reopen_destructors();

}  // namespace tarvik
