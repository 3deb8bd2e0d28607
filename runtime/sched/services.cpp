// The runtime's services as the scheduler and the VM see them.
#include "runtime/sched/services.h"

#include "runtime/sched/async_io.h"
#include "runtime/sched/events.h"
#include "runtime/sched/io_pool.h"
#include "runtime/sched/scheduler.h"
#include "runtime/sched/timers.h"
#include "runtime/sched/vm.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/memory_give_back.h"

namespace tarvik {

namespace {

u32 active_timer_count() { return timer_active_count; }
u32 pending_async() { return pending_async_ops; }
u32 discard_io_of(FiberRecord* f) { return discard_fiber_io(f->id); }
u32 cancel_io_of(FiberRecord* f) { return cancel_fiber_io(f->id); }

// Every turn of the scheduler looks for I/O, and so does each of its waits on I/O: first the
// memory the program no longer uses goes back to the system (see memory_give_back.h).
void poll_io_giving_back(u32 wait_ms) {
    give_back_unused_memory(wait_ms);
    poll_io(wait_ms);
}

}  // namespace

void install_runtime_services() {
    SchedulerServices& s = scheduler_services;
    s.active_timer_count = active_timer_count;
    s.earliest_timer_due = earliest_timer_due;
    s.fire_due_timers = fire_due_timers;
    s.timer_serial_active = timer_serial_active;
    s.events_allocated = events_allocated;
    s.events_signalled = events_signalled;
    s.event_wakeup = event_wakeup;
    s.poll_io = poll_io_giving_back;
    s.pending_async_ops = pending_async;
    s.discard_fiber_io = discard_io_of;
    s.cancel_fiber_io = cancel_io_of;
    VmServices& v = vm_services;
    v.reset_async_io = reset_async_io;
    v.start_io_pool = start_io_pool;
    v.stop_io_pool = stop_io_pool;
    v.shutdown_async_io = shutdown_async_io;
    v.free_timers = free_timers;
    v.free_events = free_events;
}

}  // namespace tarvik
