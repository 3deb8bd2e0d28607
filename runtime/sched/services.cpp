// The runtime's services as the scheduler and the VM see them.
#include "runtime/sched/services.h"

#include "runtime/sched/async_io.h"
#include "runtime/sched/events.h"
#include "runtime/sched/io_pool.h"
#include "runtime/sched/scheduler.h"
#include "runtime/sched/timers.h"
#include "runtime/sched/vm.h"
#include "runtime/kinds/fiber.h"

namespace tarvik {

namespace {

u32 active_timer_count() { return timer_active_count; }
u32 pending_async() { return pending_async_ops; }
u32 discard_io_of(FiberRecord* f) { return discard_fiber_io(f->id); }
u32 cancel_io_of(FiberRecord* f) { return cancel_fiber_io(f->id); }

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
    s.poll_io = poll_io;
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
