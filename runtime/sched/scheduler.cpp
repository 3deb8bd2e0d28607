// The scheduler loop, the fiber wake-up rules, YIELD and AWAIT.
#include "runtime/sched/scheduler.h"

#include <cmath>

#include "platform/signals.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/exec/boundary.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/function.h"
#include "runtime/exec/interp.h"
#include "runtime/values/memory.h"
#include "runtime/seams.h"
#include "runtime/kinds/vartable.h"
#include "runtime/sched/vm.h"

namespace tarvik {

std::atomic<u32> pending_control_mask{0};
Value signal_handlers[CONSOLE_SLOTS] = {};
i32 idle_time_ms = 0;
i32 exit_status = 0;
Value root_fiber = 0;
Value main_fiber = 0;
SchedulerServices scheduler_services = {};

namespace {
// The reference the scheduler holds on the fiber whose slice runs (taken from the queue).
Value running_reference = 0;

// Loops of turns running: the program's scheduler (run_scheduler) and the loops of held runs.
// None while the program's top level runs before Main.
u32 scheduler_loops = 0;

// A run held above machine frames: compiled code (its frames on the C stack, which nothing
// could resume later) called script code that suspended the fiber. The fiber's wait goes on in
// a loop of turns of its own above those frames (wait_held), which runs the other fibers; when
// the wait is over the loop returns and the fiber's frames run on from there. Held runs nest
// with the C stack, innermost last: a fiber held below the innermost one cannot run before the
// loops above it have returned, so its turns are deferred meanwhile. A fiber is held once at
// most (while held it runs nothing that could be held again).
struct HeldRun {
    FiberRecord* fiber;
    Value fiber_value;    // owned while held
    Value outer_running;  // the running_reference of the slice whose frames it holds
};
// More would take the C stack the compiled code below them needs.
constexpr u32 MAX_HELD_RUNS = 128;
HeldRun held_runs[MAX_HELD_RUNS];
u32 held_count = 0;

inline bool is_held(const FiberRecord* f) {
    for (u32 i = 0; i < held_count; i++)
        if (held_runs[i].fiber == f) return true;
    return false;
}

// Error 3's message for a wait that only fibers held below the innermost held run could end.
constexpr const char* HELD_BELOW_MESSAGE = "The wait can never end: the fibers that could end it wait under compiled code";

// A held fiber that another cancelled: its frames are left unwinding (an error pending with no
// exception and no handler) down to the slice that ran it, which ends it without a report. At
// most one unwinds at a time (nothing runs on the way); the id tells a record used again.
struct CutRun {
    const FiberRecord* fiber;
    u32 id;
};
CutRun cut_run = {nullptr, 0};

// Whether f is the fiber whose cut run has unwound to its slice (forgotten then).
bool take_cut_run(const FiberRecord* f) {
    if (cut_run.fiber != f || f->id != cut_run.id) return false;
    cut_run = {nullptr, 0};
    return true;
}
}  // namespace

void release_scheduler_references() {
    Value v = running_reference;
    running_reference = 0;
    release_value(v);
    // Slices under held runs never resume once the process ends from inside them.
    while (held_count > 0) {
        const HeldRun run = held_runs[--held_count];
        release_value(run.outer_running);
        release_value(run.fiber_value);
    }
}

namespace {

inline SchedulerServices& svc() { return scheduler_services; }

inline u32 pending_async() { return svc().pending_async_ops ? svc().pending_async_ops() : 0; }
inline u32 active_timers() { return svc().active_timer_count ? svc().active_timer_count() : 0; }
inline bool events_allocated() { return svc().events_allocated ? svc().events_allocated() : false; }
inline bool events_signalled(u64 mask) { return svc().events_signalled ? svc().events_signalled(mask) : false; }
inline void poll_io(u32 ms) {
    if (svc().poll_io) svc().poll_io(ms);
}

void add_idle(u32 ms) {
    i64 total = i64(idle_time_ms) + i64(ms);
    idle_time_ms = total > 0x7FFFFFFF ? 0x7FFFFFFF : i32(total);
}

// Whole milliseconds from now until t, truncated toward zero.
inline i64 remaining_ms(f64 t, f64 now) { return i64(t - now); }

// Step 2: console-control events become detached handler fibers.
void deliver_control_events() {
    u32 bits = pending_control_mask.exchange(0);
    if (bits == 0) return;
    for (u32 n = 1; n < CONSOLE_SLOTS; n++) {
        if (!(bits & (1u << n))) continue;
        print_trace_info("Caught Windows control event %d\n", int(n));
        Value handler = signal_handlers[n];
        // Only script functions can run as fibers; other callables are skipped.
        if (!is_function(handler) || function_record(handler)->chunk == nullptr) continue;
        Value fv = new_fiber(handler);
        if (!is_fiber(fv)) continue;
        FiberRecord* f = fiber_record(fv);
        f->flags |= FIBER_DETACHED;
        if (f->frames != nullptr && f->frame_capacity > 0) {
            retain_value(handler);
            CallFrame* frame = push_frame_on(f, handler);
            u32 arity = function_record(handler)->arity;
            frame->registers[0] = make_immediate_int(console_handler_argument(n));
            for (u32 i = 1; i < arity; i++) frame->registers[i] = nil_value();
            frame->registers_in_use = u8(arity > 0 ? arity : 1);
        }
        enqueue_fiber_quietly(fv);
        release_value(fv);
    }
}

// A console-control event the control thread has marked and no turn has delivered yet: its
// handler starts at the next turn, and the program does not end before (the end of Main counts
// as a turn).
inline bool control_event_pending() { return pending_control_mask.load() != 0; }

// The end check: nothing queued, no timer, no event, no asynchronous operation, no handler of a
// console-control event still to start.
bool no_work_left() {
    return ready_queue.count == 0 && active_timers() == 0 && !events_allocated() && pending_async() == 0 &&
           !control_event_pending();
}

// The earliest finite timer due time, or +infinity.
f64 earliest_timer() {
    if (active_timers() == 0 || svc().earliest_timer_due == nullptr) return INFINITY;
    f64 t = svc().earliest_timer_due();
    return std::isfinite(t) ? t : INFINITY;
}

// Waiting with an empty queue. True when the scheduler must end.
bool wait_with_empty_queue() {
    if (control_event_pending()) return false;  // the next turn starts its handler
    f64 due = earliest_timer();
    if (std::isfinite(due) && due > 0) {
        i64 remaining = remaining_ms(due, now_milliseconds());
        if (remaining <= 0) return false;
        if (pending_async()) {
            poll_io(u32(remaining > 0xFFFFFFFE ? 0xFFFFFFFE : remaining));
        } else {
            scheduler_sleep(u32(remaining < MAX_WAIT_MS ? remaining : MAX_WAIT_MS));
        }
        return false;
    }
    if (events_allocated()) {
        if (pending_async()) {
            poll_io(IDLE_POLL_MS);
        } else {
            scheduler_sleep(IDLE_POLL_MS);
        }
        return false;
    }
    if (pending_async()) {
        poll_io(0xFFFFFFFFu);
        return false;
    }
    if (no_work_left()) return true;
    // Only timers that can never fire are left: wait (a console event ends the wait) rather
    // than spin.
    scheduler_sleep(MAX_WAIT_MS);
    return false;
}

// The scan of step 5. True when some queued fiber can run; otherwise *sleeper is the
// smallest remaining time among the sleepers (0 when none had a wake time). In the loop of a
// held run (`held`: its fiber), fibers held below it are passed over, and *others counts the
// queued entries besides `held` that the loop may run.
bool any_runnable(f64 now, i64* sleeper, const FiberRecord* held = nullptr, u32* others = nullptr) {
    const ReadyQueue& q = ready_queue;
    i64 smallest = -1;
    bool runnable = false;
    for (u32 i = 0, at = q.head; i < q.count; i++, at = (at + 1) & (q.capacity - 1)) {
        Value v = q.slots[at];
        if (held != nullptr) {
            if (is_fiber(v) && fiber_record(v) != held && is_held(fiber_record(v))) continue;
            if (!is_fiber(v) || fiber_record(v) != held) ++*others;
        }
        if (!is_fiber(v)) {
            runnable = true;
            continue;
        }
        const FiberRecord* f = fiber_record(v);
        if (f->state == FIBER_STATE_FINISHED) {
            // A fiber cancelled while it slept or waited: taking it drops it (step 6), so its
            // old wake time must not hold the scheduler (and the program's end) back.
            runnable = true;
        } else if (f->wait_mask != 0 && events_signalled(f->wait_mask)) {
            runnable = true;
        } else if (f->wait_mask != 0 || f->wake_time > 0) {
            if (f->wake_time > 0) {
                i64 r = remaining_ms(f->wake_time, now);
                if (r <= 0) {
                    runnable = true;
                } else if (smallest < 0 || r < smallest) {
                    smallest = r;
                }
            }
        } else if (f->state == FIBER_STATE_WAIT_FIBER && f->resume_value == 0 && f->awaited != nullptr) {
            if (f->awaited->state == FIBER_STATE_FINISHED) runnable = true;
        } else {
            runnable = true;
        }
    }
    *sleeper = smallest < 0 ? 0 : smallest;
    return runnable;
}

// Waiting while every queued fiber is blocked.
void wait_while_blocked(i64 sleeper) {
    f64 now = now_milliseconds();
    f64 due = earliest_timer();
    i64 wait = sleeper;
    if (std::isfinite(due) && due > 0) {
        i64 t = remaining_ms(due, now);
        wait = sleeper > 0 ? (t < sleeper ? t : sleeper) : t;
    }
    i64 step = wait < i64(IDLE_POLL_MS) ? wait : i64(IDLE_POLL_MS);
    if (pending_async() || !events_allocated()) step = wait;
    if (step <= 0) step = IDLE_POLL_MS;
    if (pending_async()) {
        poll_io(u32(step > 0xFFFFFFFE ? 0xFFFFFFFE : step));
    } else {
        scheduler_sleep(u32(step < MAX_WAIT_MS ? step : MAX_WAIT_MS));
    }
}

// Installs the fiber's operand stack as the running one.
inline void install_stack(FiberRecord* f) { install_fiber_stack(f, f->stack_depth); }

// Pushes an owned value onto the installed stack; a full stack raises 12 and drops it.
void push_resume(Value v) {
    if (operand_stack.depth < operand_stack.capacity || grow_operand_stack(u64(operand_stack.depth) + 1)) {
        operand_stack.base[operand_stack.depth++] = v;
    } else {
        release_value(v);
        raise_error(ERR_STACK, RUNTIME_ERROR_MESSAGES[ERR_STACK]);
    }
}

// Pops and releases every value of the installed stack.
void empty_stack() {
    while (operand_stack.depth > 0) {
        Value v = operand_stack.base[--operand_stack.depth];
        operand_stack.base[operand_stack.depth] = 0;
        release_value(v);
    }
}

// How the turn of a fiber taken from the queue begins.
enum class TurnStart {
    RUN,      // its wait is over: current, its stack installed, a resume value pushed
    WAITING,  // it waits on (a sleep, events): queued again
    PASSED,   // queued again for a fiber it waits for, or dropped (finished, its I/O pending)
};

// The queue's head has been taken (the queue's reference handed over): whether its wait is
// over. Unless it runs, the reference has gone back to the queue or been released.
//
// The re-queues (a wait that goes on) cannot meet a full queue: the fiber has just left it.
TurnStart begin_turn(Value v, f64 turn_time) {
    FiberRecord* f = fiber_record(v);
    if (f->state == FIBER_STATE_WAIT_FIBER) {
        if (f->resume_value == 0) {
            if (f->awaited == nullptr || f->awaited->state == FIBER_STATE_FINISHED) {
                f->resume_value = nil_value();
                unlink_await(f);
            } else {
                enqueue_fiber_quietly(v);
                release_value(v);
                return TurnStart::PASSED;
            }
        }
    }
    // A fiber still waiting for I/O without its result runs not: the entry was queued before
    // the wait began (the fiber scheduled itself), and the delivery of the result queues the
    // fiber again. Run now, it would go on with nothing on its stack for the waiting native.
    if (f->state == FIBER_STATE_FINISHED || (f->state == FIBER_STATE_WAIT_IO && f->resume_value == 0)) {
        release_value(v);
        return TurnStart::PASSED;
    }
    // A firing of a repeating timer that has not begun when its timer is cancelled never
    // begins: a timer that fell behind may have queued several firings before the callback
    // that cancels it runs.
    if (f->timer_serial != 0 && f->frame_count == 0 && svc().timer_serial_active &&
        !svc().timer_serial_active(f->timer_serial)) {
        fiber_finished(f, false);
        f->flags &= u8(~FIBER_SWITCH);
        release_value(v);
        return TurnStart::PASSED;
    }
    install_stack(f);
    if (f->wait_mask != 0) {
        bool keep_waiting = svc().event_wakeup ? svc().event_wakeup(f, turn_time) : true;
        if (keep_waiting) {
            f->stack_depth = operand_stack.depth;
            enqueue_fiber_quietly(v);
            release_value(v);
            return TurnStart::WAITING;
        }
    }
    if (f->wake_time > 0 && turn_time < f->wake_time) {
        enqueue_fiber_quietly(v);
        release_value(v);
        return TurnStart::WAITING;
    }
    if (f->resume_value != 0) {
        Value r = f->resume_value;
        f->resume_value = 0;
        if (f->state == FIBER_STATE_WAIT_FIBER) unlink_await(f);  // the wait is over
        set_current_fiber(v);
        push_resume(r);
    }
    return TurnStart::RUN;
}

// The queue's head has been taken: run it for one slice, or put it back. True when the loop
// goes to its next turn at once (the fiber keeps waiting).
//
// The re-queue after the slice can meet a full queue, when the slice itself filled it.
bool run_one(Value v, f64 turn_time) {
    FiberRecord* f = fiber_record(v);
    switch (begin_turn(v, turn_time)) {
    case TurnStart::WAITING: return true;
    case TurnStart::PASSED: return false;
    case TurnStart::RUN: break;
    }
run_slice:
    f->wake_time = 0;
    f->state = FIBER_STATE_RUNNING;
    set_current_fiber(v);
    f->flags &= u8(~FIBER_SWITCH);
    if (f->frame_count == 0 && f->frames != nullptr && is_function(f->function) && f->frame_capacity > 0 &&
        function_record(f->function)->chunk != nullptr) {
        retain_value(f->function);
        CallFrame* frame = push_frame_on(f, f->function);
        for (u32 i = 0; i < frame->registers_in_use; i++) frame->registers[i] = nil_value();
    }
    CallFrame* top = fiber_top_frame(f);
    if (top && top->globals) current_globals = top->globals;

    running_reference = v;
    if (f->frame_count > 0) {
        run_interpreter(false);
    } else {
        // Nothing to run (an entry function without a body): the fiber ends at once.
        f->state = FIBER_STATE_FINISHED;
        f->flags |= FIBER_SWITCH;
    }
    if (program_end_pending()) {
        // The end was decided in this slice (or in a turn below, while this fiber was cut
        // short): the program ends once the fibers held above compiled code have unwound
        // (held_turns sees the end), or now when none is.
        if (held_count == 0) finish_program_end();
    } else if (f->flags & FIBER_RAISED) {
        if (take_cut_run(f)) {
            // Cancelled while its run was held: what its frames left on the stack is no result.
            f->flags &= u8(~FIBER_RAISED);
            empty_stack();
        } else if (held_count > 0) {
            // A thrown exception no handler takes, in a turn of a held run: reported now; the
            // program ends once the fibers held above compiled code have unwound.
            end_program_after_report(report_unhandled_exception_only());
        } else {
            report_unhandled_exception();
        }
    }
    f->stack_depth = operand_stack.depth;
    // The switch has been taken: host work done before the next slice (completions, timers,
    // watches) must not read the mark as a failure of its own.
    f->flags &= u8(~FIBER_SWITCH);
    bool release = true;
    switch (f->state) {
    case FIBER_STATE_YIELD:
        if ((f->flags & FIBER_AWAITED) && !requeue_after_slice(v)) {
            requeue_refused(f);
            goto run_slice;
        }
        break;
    case FIBER_STATE_WAIT_IO:
        release = false;
        f->flags |= FIBER_IO_HELD;
        break;
    case FIBER_STATE_FINISHED: {
        if (operand_stack.depth > 0) {
            Value result = operand_stack.base[--operand_stack.depth];
            operand_stack.base[operand_stack.depth] = 0;
            if (v == main_fiber) {
                exit_status = exit_status_of(result);
                release_value(result);
            } else if (!(f->flags & FIBER_DETACHED)) {
                Value old = f->resume_value;
                f->resume_value = result;
                release_value(old);
            } else {
                release_value(result);
            }
        }
        empty_stack();
        f->stack_depth = 0;
        if (f->flags & FIBER_DETACHED) {
            operand_stack = {nullptr, 0, 0, nullptr};
            set_current_fiber(0);
        }
        break;
    }
    default:
        if (!requeue_after_slice(v)) {
            requeue_refused(f);
            goto run_slice;
        }
        break;
    }
    // Held as running_reference until here: an error that ends the program while the fiber
    // is put back (a full queue) lets go of it on the way out.
    running_reference = 0;
    // Between slices a fiber keeps only the stack it holds. Main's fiber is one of a kind and
    // runs most often: it keeps its full stack rather than give it up at every switch.
    if (v != main_fiber) park_fiber_stack(f);
    if (release) release_value(v);
    return false;
}

// ---- Held runs ----------------------------------------------------------------------------------

// The ready queue without the entry of f, the others in their order.
void remove_from_queue(const FiberRecord* f) {
    if (!(f->flags & FIBER_QUEUED)) return;
    for (u32 n = ready_queue.count; n > 0; n--) {
        const Value v = dequeue_fiber();
        if (is_fiber(v) && fiber_record(v) != f) enqueue_fiber_quietly(v);
        release_value(v);
    }
}

// Whether the ready queue holds an entry other than f.
bool queued_besides(const FiberRecord* f) {
    const ReadyQueue& q = ready_queue;
    for (u32 i = 0, at = q.head; i < q.count; i++, at = (at + 1) & (q.capacity - 1)) {
        const Value v = q.slots[at];
        if (!is_fiber(v) || fiber_record(v) != f) return true;
    }
    return false;
}

// Whether t, or a fiber t waits for (through the fibers it awaits or resumed), is held above
// compiled code below the innermost held run (innermost's): that one cannot go on before the
// innermost run's loop has returned.
bool reaches_held_below(const FiberRecord* t, const FiberRecord* innermost) {
    for (u32 hops = 0; t != nullptr && hops <= 0x10000; hops++) {
        if (t != innermost && is_held(t)) return true;
        if (t->state == FIBER_STATE_FINISHED || t->resume_value != 0) return false;
        t = t->awaited;
    }
    return false;
}

// Whether w waits for a fiber held below the innermost held run (f's).
bool waits_for_held(const FiberRecord* w, const FiberRecord* f) {
    return w->resume_value == 0 && reaches_held_below(w->awaited, f);
}

// In the loop of the innermost held run (f's), where no queued fiber can run and nothing that
// could change that is pending (no sleep, timer, event, I/O or console-control event): the
// waits of the queued fibers that only fibers held below could end can never end (waits that
// began before the fibers they wait for came to be held below another; refuse_wait_for refuses
// the others at once). Each raises 3 where it began, which the fiber's next turn meets. True
// when there were any.
bool refuse_waits_for_held(const FiberRecord* f) {
    bool refused = false;
    const Value was_current = current_fiber_value;
    retain_value(was_current);
    const ReadyQueue& q = ready_queue;
    for (u32 i = 0, at = q.head; i < q.count; i++, at = (at + 1) & (q.capacity - 1)) {
        const Value v = q.slots[at];
        if (!is_fiber(v)) continue;
        FiberRecord* w = fiber_record(v);
        if (w == f || is_held(w) || w->state != FIBER_STATE_WAIT_FIBER || !waits_for_held(w, f)) continue;
        set_current_fiber(v);
        install_stack(w);
        fiber_give_up_wait(w);
        raise_error(ERR_INVALID_ARGUMENTS, HELD_BELOW_MESSAGE);
        w->stack_depth = operand_stack.depth;
        refused = true;
    }
    set_current_fiber(was_current);
    release_value(was_current);
    return refused;
}

// The waits that a top level running outside the scheduler waits out where it is, as the
// interpreter's run of it does: the program's top level before Main, and a module's, which
// runs on its own terms. A sleep is slept; a switch that waits for nothing goes on at once (a
// module's yield too). True when the fiber goes on.
bool wait_in_place(FiberRecord* f, bool top_level) {
    const bool own_terms = on_own_terms(f);
    if ((!own_terms && !top_level) || f->wait_mask != 0) return false;
    if (f->state == FIBER_STATE_SUSPENDED && f->wake_time > 0) {
        scheduler_sleep_until(f->wake_time);
        f->wake_time = 0;
    } else if (f->state != FIBER_STATE_SUSPENDED && f->state != FIBER_STATE_RUNNING &&
               !(own_terms && f->state == FIBER_STATE_YIELD)) {
        return false;
    }
    f->flags &= u8(~FIBER_SWITCH);
    f->state = FIBER_STATE_RUNNING;
    if (f->resume_value != 0) {
        const Value r = f->resume_value;
        f->resume_value = 0;
        push_resume(r);
    }
    return true;
}

// The wait of the held fiber left as the end of a slice leaves it (run_one): queued again, or
// to whoever ends it (a resume of a yield, the delivery of I/O, which lets go of the reference
// taken here). The program's top level before Main is queued again whatever it waits for, as
// its run does. False when the queue had no room: error 18 is pending, the wait given up.
bool park_held(FiberRecord* f, Value fv, bool top_level) {
    if (f->state == FIBER_STATE_WAIT_IO) {
        retain_value(fv);
        f->flags |= FIBER_IO_HELD;
        return true;
    }
    if (f->state == FIBER_STATE_YIELD && !(f->flags & FIBER_AWAITED) && !top_level) return true;
    if (requeue_after_slice(fv)) return true;
    requeue_refused(f);
    f->flags &= u8(~FIBER_SWITCH);
    return false;
}

enum class HeldEnd {
    READY,      // the wait is over: the fiber is current, its resume value pushed
    STUCK,      // only fibers held below could end the wait
    CANCELLED,  // another fiber cancelled it
    NO_WORK,    // nothing is left that could end the wait, nor any other work
    ENDING,     // the program ends (an unhandled error, VM.Exit): its frames unwind first
};

// The innermost held fiber yielded to nobody (not awaited) and nothing but the held run itself
// still references it: no resume can reach it again. A slice leaves such a fiber to its last
// reference, whose release frees it with its frames; a held one's frames are unwound instead,
// as a cancel's, and the slice that ran it lets go of it.
bool yielded_out_of_reach(const HeldRun& run) {
    const FiberRecord* f = run.fiber;
    if (f->state != FIBER_STATE_YIELD || (f->flags & FIBER_AWAITED)) return false;
    const Value fv = run.fiber_value;
    const u32 held_refs = 1 + (run.outer_running == fv ? 1 : 0) + (current_fiber_value == fv ? 1 : 0);
    return as_cell(fv)->ref_count == held_refs;
}

// The start of a turn of the scheduler: control events, file watches, I/O without waiting and
// the timers due. Gives the clock reading the turn judges its timers and sleepers by.
f64 start_turn() {
    // The fiber still current has had its switch taken (the slice before ended, or the fiber
    // waits above compiled code in the loop of its held run): the host work of the turn (I/O
    // completions, file watches, timers) must not read its mark as a failure of its own, as a
    // completion that builds its result would (dropping what it made).
    if (FiberRecord* f = current_fiber) f->flags &= u8(~FIBER_SWITCH);
    if (seams.jit.safe_point != nullptr) seams.jit.safe_point();
    deliver_control_events();
    if (svc().filewatch_poll) svc().filewatch_poll();
    poll_io(0);
    const f64 turn_time = now_milliseconds();
    if (active_timers() != 0 && svc().fire_due_timers) svc().fire_due_timers(turn_time);
    return turn_time;
}

// The loop of turns of a held run: run_scheduler's turns, with the fibers held below passed
// over, until the held fiber's wait is over or can never be. top_level: the fiber is the
// program's top level before Main, whose end would skip Main.
HeldEnd held_turns(FiberRecord* f, bool top_level) {
    for (;;) {
        if (program_end_pending()) return HeldEnd::ENDING;
        const f64 turn_time = start_turn();
        if (program_end_pending()) return HeldEnd::ENDING;
        if (f->state == FIBER_STATE_FINISHED || yielded_out_of_reach(held_runs[held_count - 1])) return HeldEnd::CANCELLED;
        if (waits_for_held(f, f)) return HeldEnd::STUCK;
        i64 sleeper = 0;
        u32 others = 0;
        if (!any_runnable(now_milliseconds(), &sleeper, f, &others)) {
            // Nothing this loop may run: fibers held below that are queued could go on only once
            // it has returned. With nothing pending that could change that, no queued fiber
            // ever runs here: with none queued but those held below, no work is left anywhere;
            // the others wait for good for fibers held below (refused), or for nothing that
            // could come (the held fiber's own wait cannot end).
            if (sleeper == 0 && active_timers() == 0 && !events_allocated() && pending_async() == 0 &&
                !control_event_pending()) {
                if (others == 0) return top_level || queued_besides(f) ? HeldEnd::STUCK : HeldEnd::NO_WORK;
                if (refuse_waits_for_held(f)) continue;
                return HeldEnd::STUCK;
            }
            wait_while_blocked(sleeper);
            continue;
        }
        const Value v = dequeue_fiber();
        if (v == 0) continue;
        if (!is_fiber(v)) {
            release_value(v);
            continue;
        }
        FiberRecord* r = fiber_record(v);
        if (r == f) {
            if (begin_turn(v, turn_time) != TurnStart::RUN) continue;
            release_value(v);
            return HeldEnd::READY;
        }
        if (is_held(r)) {
            enqueue_fiber_quietly(v);
            release_value(v);
            continue;
        }
        run_one(v, turn_time);
    }
}

// The current fiber f has switched above machine frames. True when it goes on (current again,
// its wait over, a resume value pushed); false when an error is pending on it instead: 3 for a
// wait that only fibers held below could end, 18 for a full queue, 15 for too many held runs,
// and the silent one of a cancelled fiber.
bool wait_held(FiberRecord* f) {
    const Value fv = current_fiber_value;
    f->stack_depth = operand_stack.depth;
    const bool top_level = scheduler_loops == 0 && fv == root_fiber;
    if (wait_in_place(f, top_level)) return true;
    if (held_count == MAX_HELD_RUNS) {
        fiber_give_up_wait(f);
        raise_error(ERR_NESTING, RUNTIME_ERROR_MESSAGES[ERR_NESTING]);
        return false;
    }
    retain_value(fv);
    if (!park_held(f, fv, top_level)) {
        release_value(fv);
        return false;
    }
    held_runs[held_count++] = {f, fv, running_reference};
    running_reference = 0;
    const HeldEnd end = held_turns(f, top_level);
    const HeldRun run = held_runs[--held_count];
    running_reference = run.outer_running;
    if (current_fiber_value != fv) set_current_fiber(fv);
    if (end != HeldEnd::READY) install_stack(f);
    bool goes_on = true;
    switch (end) {
    case HeldEnd::READY:
        f->wake_time = 0;
        f->state = FIBER_STATE_RUNNING;
        f->flags &= u8(~FIBER_SWITCH);
        if (CallFrame* top = fiber_top_frame(f); top != nullptr && top->globals != nullptr) current_globals = top->globals;
        break;
    case HeldEnd::STUCK:
        remove_from_queue(f);
        fiber_give_up_wait(f);
        raise_error(ERR_INVALID_ARGUMENTS, HELD_BELOW_MESSAGE);
        goes_on = false;
        break;
    case HeldEnd::CANCELLED:
        // Nothing of it runs again: its frames unwind to the slice that ran it past every
        // handler, and that slice ends it.
        remove_from_queue(f);
        f->flags &= u8(~FIBER_SWITCH);
        cut_fiber_short(f);
        cut_run = {f, f->id};
        goes_on = false;
        break;
    case HeldEnd::NO_WORK:
        // The fiber would wait for ever: the program ends as the scheduler ends it, with
        // Main's status. Nothing of the fiber runs again: its frames, the compiled ones below
        // included, unwind and let go of what they hold, after the exit pass's destructors
        // (runtime/errors/error.h).
        print_info("No more work to do. Exit VM.\n");
        remove_from_queue(f);
        fiber_give_up_wait(f);
        f->flags &= u8(~FIBER_SWITCH);
        end_program(u32(exit_status));
        goes_on = false;
        break;
    case HeldEnd::ENDING:
        // The end was decided in a turn of the held run (VM.Exit, an error or a throw no
        // handler takes): the same, with the status decided there.
        remove_from_queue(f);
        fiber_give_up_wait(f);
        f->flags &= u8(~FIBER_SWITCH);
        continue_program_end();
        goes_on = false;
        break;
    }
    release_value(fv);
    return goes_on;
}

// held_run_finisher: the fiber's frames above the floor waited for and run on until the called
// function has returned or an error leaves them.
void finish_held_run(FiberRecord* f, i32 floor) {
    for (;;) {
        if (f->flags & FIBER_RAISED) {
            // Runs entered after a resumption start above the handlers of the frames between them
            // and the floor, which the error must reach: any handler of a frame above the floor.
            if (!unwind_to_handler(f, floor + 1, true)) return;
        } else if (f->flags & FIBER_SWITCH) {
            if (!wait_held(f)) return;
            if (f->frame_count <= floor) return;  // a native that suspended: its resume value is the result
        } else if (f->frame_count <= floor) {
            return;
        }
        run_interpreter(true);
    }
}

// Installed before main runs: the boundary's calls from compiled code hand their suspensions
// to the held runs here (a floor below the scheduler's cannot call up to it directly).
[[maybe_unused]] const bool held_run_finisher_installed = (held_run_finisher = finish_held_run, true);

}  // namespace

bool wait_never_ends(const FiberRecord* self, const FiberRecord* t) {
    // The walk ends at a fiber that waits for nothing or whose wait is already over; the bound
    // keeps a cycle of other fibers from holding it.
    for (u32 hops = 0; t != nullptr && hops <= 0x10000; hops++) {
        if (t == self) return true;
        if (t->state == FIBER_STATE_FINISHED || t->resume_value != 0) return false;
        t = t->awaited;
    }
    return false;
}

bool refuse_wait_for(const FiberRecord* self, const FiberRecord* t) {
    if (wait_never_ends(self, t)) {
        raise_error(ERR_INVALID_ARGUMENTS, RUNTIME_ERROR_MESSAGES[ERR_INVALID_ARGUMENTS]);
        return true;
    }
    if (held_count == 0 || !reaches_held_below(t, held_runs[held_count - 1].fiber)) return false;
    raise_error(ERR_INVALID_ARGUMENTS, HELD_BELOW_MESSAGE);
    return true;
}

bool requeue_after_slice(Value fiber) {
    const ReadyQueue& q = ready_queue;
    if (q.slots != nullptr && q.count < q.capacity) {
        enqueue_fiber_quietly(fiber);
        return true;
    }
    // Not a detached callback that may be dropped: the fiber's own run cannot go on without a
    // place in the queue.
    if (current_fiber_value != fiber) set_current_fiber(fiber);
    raise_error(ERR_OUT_OF_FIBERS, RUNTIME_ERROR_MESSAGES[ERR_OUT_OF_FIBERS]);
    return false;
}

void requeue_refused(FiberRecord* f) {
    fiber_drop_wait(f);
    f->state = FIBER_STATE_RUNNING;
}

u32 console_handler_argument(u32 slot) {
    if (slot == 1) return 2;
    if (slot == 5) return 15;
    return slot;
}

void scheduler_sleep(u32 ms) {
    platform_wait_for_wakeup(ms);
    add_idle(ms);
}

void scheduler_sleep_until(f64 wake_time) {
    for (f64 wait = wake_time - now_milliseconds(); wait > 0; wait = wake_time - now_milliseconds()) {
        const u32 whole = wait >= 86400000.0 ? 86400000u : u32(wait);
        scheduler_sleep(f64(whole) < wait ? whole + 1 : whole);
    }
}

i32 exit_status_of(Value v) {
    switch (v & TAG_MASK) {
    case TAG_INT: return i32(u32(u64(immediate_int(v))));
    case TAG_CHAR: return i32(immediate_char(v));
    case TAG_BOOL: return immediate_bool(v) ? 1 : 0;
    default: break;
    }
    if (v == 0) return 0;
    const HeapCell* c = as_cell(v);
    switch (c->type) {
    case TYPE_INT: return i32(u32(c->word));
    case TYPE_CHAR: return i32(u32(c->word));
    case TYPE_BOOL: return c->word != 0 ? 1 : 0;
    case TYPE_FLOAT: {
        f64 d = cell_float(c);
        if (!(d > -2147483649.0 && d < 2147483648.0)) return 0;
        return i32(d);
    }
    default: return 0;
    }
}

void run_scheduler() {
    scheduler_loops++;
    // The end of the program decided in a turn is finished here, at the bottom of the machine
    // stack, once every run and host call above has returned and let go of what it holds.
    ProgramEndOwner end_owner;
    // One pass is one turn; a pass that waits goes round again without running a fiber.
    for (;;) {
        if (program_end_pending()) finish_program_end();
        // One reading of the clock, taken again after every wait, judges both the timers and
        // the sleepers of this pass. A sleeper judged by an older reading than the timers
        // could be overtaken by a callback due after its wake time; judged by a newer one, it
        // could resume before a timer due earlier has started.
        const f64 turn_time = start_turn();
        // (A callback of host work in the turn's start: a file watch's, an I/O completion's.)
        if (program_end_pending()) finish_program_end();
        if (ready_queue.count == 0) {
            if (wait_with_empty_queue()) {
                print_info("No more work to do. Exit VM.\n");
                scheduler_loops--;
                return;
            }
            continue;
        }
        i64 sleeper = 0;
        if (!any_runnable(now_milliseconds(), &sleeper)) {
            wait_while_blocked(sleeper);
            continue;
        }
        Value v = dequeue_fiber();
        if (v == 0) continue;
        if (!is_fiber(v)) {
            release_value(v);
            continue;
        }
        // A fiber that keeps waiting goes back at once; after a slice the end check comes.
        if (!run_one(v, turn_time) && no_work_left()) {
            print_info("No more work to do. Exit VM.\n");
            scheduler_loops--;
            return;
        }
    }
}

void fiber_finished(FiberRecord* fiber, bool hand_result) {
    fiber->flags |= FIBER_SWITCH;
    fiber->state = FIBER_STATE_FINISHED;
    Value f = fiber->function;
    fiber->function = 0;
    release_value(f);
    // The result is handed over once, to the newest fiber waiting for this one; any older
    // ones resume with nil, as when a finished fiber's result has already been taken.
    if (FiberRecord* awaiter = fiber->awaiter) {
        unlink_await(awaiter);
        Value result = hand_result ? pop_value() : nil_value();
        Value old = awaiter->resume_value;
        awaiter->resume_value = result;
        release_value(old);
    }
    unlink_awaiters(fiber);
    current_globals = root_globals;
}

void op_yield() {
    FiberRecord* f = current_fiber;
    // Inside a callback a native waits for, the value is handed to nobody: the error unwinds
    // the stack the value is on.
    if (refuse_suspension("yield")) return;
    FiberRecord* awaiter = f->awaiter;
    if (!(f->flags & FIBER_AWAITED) && awaiter != nullptr && awaiter->state == FIBER_STATE_WAIT_FIBER) {
        // The value is handed over once, to the newest fiber that resumed this one; a later
        // resume links again.
        unlink_await(awaiter);
        Value v = pop_value();
        Value old = awaiter->resume_value;
        awaiter->resume_value = v;
        release_value(old);
    } else {
        pop_and_release();
    }
    // YIELD leaves one value on the stack, as the instruction table and the compiled code
    // (which pops it) expect: the fiber resumes with nil unless something hands it a value.
    if (f->resume_value == 0) f->resume_value = nil_value();
    f->state = FIBER_STATE_YIELD;
    f->flags |= FIBER_SWITCH;
}

CallStep op_await() {
    FiberRecord* self = current_fiber;
    if (operand_stack.depth == 0) {
        raise_error(ERR_STACK, RUNTIME_ERROR_MESSAGES[ERR_STACK]);
        self->flags |= FIBER_SWITCH;
        return CallStep::CHECK;
    }
    Value target = pop_value();
    if (target == nil_value()) {
        // An asynchronous native put the fiber into WaitIO: its result is delivered later.
        // Awaits receive the results of the fiber's asynchronous calls in the order of the
        // calls: this one the oldest call's whose result no await has received. A result that
        // arrived before this AWAIT (the work ran at once, or the fiber started several
        // operations) is taken now, without a switch.
        if (fiber_io_outstanding(self)) {
            Value early = 0;
            u8 status = 0;
            if (fiber_io_take(self, self->io_taken, &early, &status)) {
                self->io_status = status;
                if (self->state == FIBER_STATE_WAIT_IO) self->state = FIBER_STATE_RUNNING;
                push_resume(early);
                return (self->flags & (FIBER_RAISED | FIBER_SWITCH)) ? CallStep::CHECK : CallStep::NEXT;
            }
            if (refuse_suspension("await")) {
                // The call this await was for is given up with it: its result, when it comes,
                // reaches no later await.
                fiber_io_done(self, self->io_taken);
                if (self->state == FIBER_STATE_WAIT_IO) self->state = FIBER_STATE_RUNNING;
                return CallStep::CHECK;
            }
            self->io_awaiting = self->io_taken;
            self->state = FIBER_STATE_WAIT_IO;
            self->flags |= FIBER_AWAITING_IO | FIBER_SWITCH;
            return CallStep::CHECK;
        }
        if (self->state == FIBER_STATE_WAIT_IO) self->state = FIBER_STATE_RUNNING;
        if (self->callback_runs != 0) {
            // Nothing to wait for: inside a callback a native waits for, the await gives nil at
            // once rather than giving up the slice.
            push_resume(nil_value());
            return (self->flags & (FIBER_RAISED | FIBER_SWITCH)) ? CallStep::CHECK : CallStep::NEXT;
        }
        if (self->resume_value == 0) {
            // With nothing pending the fiber resumes with nil, the value the code expects.
            self->resume_value = nil_value();
        }
        self->flags |= FIBER_SWITCH;
        return CallStep::CHECK;
    }
    if (!is_fiber(target)) {
        release_value(target);
        raise_error(ERR_INVALID_ARGUMENTS, RUNTIME_ERROR_MESSAGES[ERR_INVALID_ARGUMENTS]);
        return CallStep::CHECK;
    }
    FiberRecord* t = fiber_record(target);
    if (t->state == FIBER_STATE_FINISHED) {
        Value r = t->resume_value;
        t->resume_value = 0;
        push_resume(r != 0 ? r : nil_value());
        release_value(target);
        return (self->flags & (FIBER_RAISED | FIBER_SWITCH)) ? CallStep::CHECK : CallStep::NEXT;
    }
    if (refuse_wait_for(self, t)) {
        release_value(target);
        return CallStep::CHECK;
    }
    if (refuse_suspension("await")) {
        release_value(target);
        return CallStep::CHECK;
    }
    // The target is queued before the wait begins: a queue without room raises 18 here, while
    // this fiber still runs, so the error reaches its handler like any other the statement
    // raises, and no wait is left behind for a fiber that never runs.
    enqueue_fiber(target);
    if (self->flags & FIBER_RAISED) {
        release_value(target);
        return CallStep::CHECK;
    }
    link_await(self, t);
    Value old = self->resume_value;
    self->resume_value = 0;
    release_value(old);
    self->state = FIBER_STATE_WAIT_FIBER;
    t->flags |= FIBER_AWAITED;
    release_value(target);
    self->flags |= FIBER_SWITCH;
    return CallStep::CHECK;
}

void resume_in_handler(FiberRecord* f) {
    if (f->state == FIBER_STATE_FINISHED || f->state == FIBER_STATE_WAIT_IO) return;
    if (f->state != FIBER_STATE_RUNNING || f->awaited != nullptr || f->wake_time > 0 || f->wait_mask != 0)
        requeue_refused(f);
    f->flags &= u8(~FIBER_SWITCH);
}

}  // namespace tarvik
