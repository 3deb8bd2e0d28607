// The scheduler: the VM's event loop over the ready queue, and the fiber instructions YIELD
// and AWAIT. Each turn delivers console-control events, polls file watches and asynchronous
// I/O, fires due timers, then runs the fiber at the head of the queue for one time slice, or
// sleeps in the operating system when no queued fiber can run.
#pragma once

#include <atomic>

#include "runtime/exec/call.h"
#include "runtime/kinds/fiber.h"
#include "runtime/values/value.h"

namespace tarvik {

constexpr u32 IDLE_POLL_MS = 4;
constexpr u32 MAX_WAIT_MS = 86400000;  // one day
constexpr u32 CONSOLE_SLOTS = 32;

// Bit n set: console-control slot n is pending (set by the control thread).
extern std::atomic<u32> pending_control_mask;
// Script handler per console slot; slot 0 never holds one. Owned references.
extern Value signal_handlers[CONSOLE_SLOTS];
// Milliseconds the VM spent waiting, saturating at 0x7FFFFFFF.
extern i32 idle_time_ms;
// The status the process exits with; Main's result once its fiber finishes.
extern i32 exit_status;
// The fiber that ran the top-level code, and the fiber running Main (owned references).
extern Value root_fiber;
extern Value main_fiber;

// What the scheduler asks of the timer and event tables, the asynchronous I/O layer and the
// file watches. Each service installs its functions at start; a null entry means the service
// has nothing pending.
struct SchedulerServices {
    void (*filewatch_poll)();
    void (*poll_io)(u32 wait_ms);
    u32 (*pending_async_ops)();
    // Timers: active count, the earliest due time (+infinity when none is finite), and
    // firing every due timer as a detached fiber (queued with enqueue_fiber_quietly).
    u32 (*active_timer_count)();
    f64 (*earliest_timer_due)();
    void (*fire_due_timers)(f64 now);
    // Whether the timer arming a fiber's timer_serial names is still active.
    bool (*timer_serial_active)(u32 serial);
    // Events: whether any is allocated, whether every event of a mask is signalled, and the
    // wake-up of a fiber waiting for events (fiber stack installed): true when it must go on
    // waiting, false when its result has been pushed.
    bool (*events_allocated)();
    bool (*events_signalled)(u64 mask);
    bool (*event_wakeup)(FiberRecord* fiber, f64 now);
    // Socket operations of a fiber: discarded without delivery, or completed as cancelled;
    // each returns how many there were.
    u32 (*discard_fiber_io)(FiberRecord* fiber);
    u32 (*cancel_fiber_io)(FiberRecord* fiber);
};
extern SchedulerServices scheduler_services;

// Runs until no fiber, timer, event or asynchronous operation is left, then prints the info
// line "No more work to do. Exit VM." and returns.
void run_scheduler();

// Puts the fiber whose slice has just ended (the current fiber) back at the tail of the ready
// queue. A full queue has no room for it: error 18 is raised on it instead, which ends the
// program when it has no try handler; with one, false comes back and the caller runs the fiber
// again at once (after requeue_refused), so that the handler takes the error.
bool requeue_after_slice(Value fiber);
// The fiber's re-queue failed with error 18 pending: whatever it waited for is given up (sleep,
// events, an awaited fiber, a resume value) and it is made ready to run its handler.
void requeue_refused(FiberRecord* fiber);

// Drops the reference the scheduler holds on the fiber whose slice is running, for an exit
// that ends the process from inside that slice.
void release_scheduler_references();

// Sleeps up to ms milliseconds in the operating system (a console-control event ends the wait
// early) and adds ms to idle_time_ms.
void scheduler_sleep(u32 ms);

// Sleeps until now_milliseconds() reaches wake_time, whatever wakes the thread meanwhile (an I/O
// job of the program completing): the sleep of a top level that runs to its end outside the
// scheduler (the program's, a module's), which nothing else may cut short.
void scheduler_sleep_until(f64 wake_time);

// Main's result as the exit status: an integer's low 32 bits, a character's code point, a
// boolean 0 or 1, a boxed integer, character or boolean its stored integer, a float
// truncated toward zero, anything else 0.
i32 exit_status_of(Value result);

// The last frame of `fiber` has returned: state Finished, FIBER_SWITCH, entry function
// released. With hand_result the value on top of the stack goes to the fiber waiting for this
// one (only while that fiber still waits for it); without, such a fiber receives nil.
void fiber_finished(FiberRecord* fiber, bool hand_result);

// Whether a wait of self for t (an AWAIT, or a Fiber.Resume that waits) could never end: t is
// self, or t waits (through the fibers it awaits or resumed) for self, which cannot finish or
// yield while it waits for t.
bool wait_never_ends(const FiberRecord* self, const FiberRecord* t);
// The test of a wait of self for t before it begins: raises 3 and returns true when it could
// never end (wait_never_ends), or when t, or a fiber t waits for, waits above compiled code under
// the wait of a fiber that began so later (a held run nested above its own): t could go on only
// once every such later wait is over, which nothing in the program is bound to bring about (two
// generators that yielded that way, the first one resumed again).
bool refuse_wait_for(const FiberRecord* self, const FiberRecord* t);

// YIELD: the value on top of the stack goes to a fiber that resumed this one (or is dropped);
// state Yield and FIBER_SWITCH; the fiber resumes with nil on its stack (the instruction's
// value). The interpreter saves the next ip and ends the run. Inside a callback a native waits
// for it raises 7 instead and hands nothing over.
void op_yield();
// AWAIT: the operand on top of the stack. NEXT when the awaited fiber had already finished
// (its result is pushed), CHECK when the run must end (a switch or a raised error). Raises 3
// for an operand that is no fiber and for an await that could never end (the fiber itself,
// or a fiber waiting for this one); 18 when the target cannot be queued; 7 inside a callback
// a native waits for, when it would wait (runtime/exec/boundary.h), where an await of nil
// with nothing pending gives nil at once. A raise leaves the fiber running: the wait begins
// only once the target is queued.
CallStep op_await();

// A try handler has taken the error that the fiber's last instruction raised. That
// instruction did not complete: a wait it began (an awaited or resumed fiber, a sleep, events,
// a resume value) and its request to give up the slice are dropped, so the handler's code runs
// on in this slice instead of waiting for something that was never set up, or losing its turn
// to a re-queue that a full ready queue refuses. A fiber that finished or waits for I/O keeps
// its state.
void resume_in_handler(FiberRecord* fiber);

// The argument the handler of a console slot receives: the interrupt (slot 1) reaches the
// handler registered for signal 2, the shut-down event (slot 5) the one for signal 15.
u32 console_handler_argument(u32 slot);

}  // namespace tarvik
