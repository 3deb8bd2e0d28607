// The I/O pool's workers, the job and completion rings, the inline fallback and the stop that
// abandons work that may never return.
#include "runtime/sched/io_pool.h"

#include "platform/platform.h"
#include "platform/poll.h"
#include "platform/signals.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/sched/async_io.h"

namespace tarvik {

IoPool& io_pool = *new IoPool;

namespace {

void io_worker_main(u32 index) {
    IoPool& p = io_pool;
    // Set (under job_lock) when the stop leaves this worker behind: from then on it touches
    // nothing of the pool's but the lock, and only its own job.
    bool abandoned = false;
    std::unique_lock<std::mutex> lock(p.job_lock);
    p.worker_abandoned[index] = &abandoned;
    for (;;) {
        p.worker_state[index] = IoWorkerState::Idle;
        if (p.stop.load() != 0) p.worker_cond.notify_all();
        while (p.job_count == 0 && p.stop.load() == 0) p.job_cond.wait(lock);
        // Jobs still queued when the pool stops run before the worker ends.
        if (p.job_count == 0) {
            p.worker_state[index] = IoWorkerState::Ended;
            p.worker_abandoned[index] = nullptr;
            p.worker_cond.notify_all();
            return;
        }
        const IoJob job = p.jobs[p.job_head];
        p.job_head = (p.job_head + 1) % IO_RING_SLOTS;
        p.job_count--;
        p.worker_state[index] = job.discard ? IoWorkerState::WorkingAbandonable : IoWorkerState::Working;
        lock.unlock();
        u64 result = 0;
        {
            // Work must not raise on a fiber: a stray raise on this thread is only recorded.
            ScopedErrorTrap trap;
            if (job.work) job.work(job.arg, &result);
        }
        lock.lock();
        if (abandoned) {
            // The program has ended meanwhile: nobody takes the result.
            lock.unlock();
            job.discard(job.arg);
            return;
        }
        p.worker_state[index] = IoWorkerState::Working;  // posting: the stop waits for it
        lock.unlock();
        bool posted = false;
        {
            std::unique_lock<std::mutex> room(p.completion_lock);
            while (p.completion_count.load() == IO_RING_SLOTS && p.stop.load() == 0) p.completion_cond.wait(room);
            if (p.completion_count.load() < IO_RING_SLOTS) {
                p.completions[p.completion_tail] = {job.completion, result, job.ticket};
                p.completion_tail = (p.completion_tail + 1) % IO_RING_SLOTS;
                p.completion_count.fetch_add(1);
                posted = true;
            }
        }
        if (posted) {
            platform_eventfd_signal(p.wake_fd);
        } else if (job.discard) {
            job.discard(job.arg);  // stopping with a full ring: the completion is dropped
        }
        lock.lock();
    }
}

// A ticket for a job in flight (VM thread); IO_TICKETS when none is left.
u32 take_ticket(u32 fiber_id, u32 sequence) {
    IoPool& p = io_pool;
    u32 t = p.free_ticket;
    if (t < IO_TICKETS) {
        p.free_ticket = p.tickets[t].next_free;
    } else if (p.tickets_reached < IO_TICKETS) {
        t = p.tickets_reached++;
    } else {
        return IO_TICKETS;
    }
    p.tickets[t] = {fiber_id, sequence, IO_TICKETS, false};
    return t;
}

void give_back_ticket(u32 t) {
    IoPool& p = io_pool;
    p.tickets[t].fiber_id = IO_FIBER_NONE;
    p.tickets[t].orphaned = false;
    p.tickets[t].next_free = p.free_ticket;
    p.free_ticket = t;
}

// Hands a job's value to its fiber and ends its count as a pending operation. An orphaned
// job's fiber was cancelled: the value is only let go, and the job counts no longer.
void deliver_job(const IoTicket& t, Value v) {
    deliver_io_result(t.fiber_id, t.sequence, v != 0 ? v : nil_value(), IO_STATUS_OK);
    if (!t.orphaned && pending_async_ops > 0) pending_async_ops--;
}

// Runs a job on the VM thread: the work with the argument as the first result, then its
// completion and the delivery.
void run_here(IoWorkFn work, IoCompletionFn completion, void* arg, const IoTicket& t) {
    u64 result = reinterpret_cast<u64>(arg);
    if (work) {
        ScopedErrorTrap trap;
        work(arg, &result);
    }
    deliver_job(t, completion ? completion(result) : 0);
}

}  // namespace

u32 io_pool_auto_workers(u32 processors) {
    u32 n = processors < 2 ? 1 : processors;
    if (n > 1024) n = 1024;
    n /= 2;
    if (n < 4) n = 4;
    if (n > IO_MAX_WORKERS) n = IO_MAX_WORKERS;
    return n;
}

void start_io_pool(u32 requested) {
    IoPool& p = io_pool;
    if (p.worker_count > 0 || p.planned_workers > 0) return;
    u32 count = requested < 1 ? io_pool_auto_workers(platform_processor_count()) : requested;
    if (count > IO_MAX_WORKERS) count = IO_MAX_WORKERS;
    p.wake_fd = platform_wakeup_descriptor();
    // A pool started again in the same process: an abandoned worker may still wait on the
    // old stop descriptor, which therefore stays open and signalled.
    if (p.workers_left_behind) p.stop_fd = -1;
    p.workers_left_behind = false;
    if (p.stop_fd < 0) p.stop_fd = platform_eventfd_create();
    platform_eventfd_drain(p.stop_fd);
    p.stop.store(0);
    p.job_count = p.job_head = p.job_tail = 0;
    p.completion_count.store(0);
    p.completion_head = p.completion_tail = 0;
    p.jobs_in_flight = 0;
    p.free_ticket = IO_TICKETS;
    p.tickets_reached = 0;
    p.planned_workers = count;
    p.workers_statistic = count;
}

namespace {

// Starts the planned workers (first job). A worker that cannot start reduces the pool.
void start_workers() {
    IoPool& p = io_pool;
    const u32 count = p.planned_workers;
    p.planned_workers = 0;
    for (u32 i = 0; i < count; i++) {
        {
            std::lock_guard<std::mutex> lock(p.job_lock);
            p.worker_state[i] = IoWorkerState::Idle;
            p.worker_abandoned[i] = nullptr;
        }
        try {
            p.workers[i] = std::thread(io_worker_main, i);
        } catch (...) {
            break;
        }
        p.worker_count++;
    }
    p.workers_statistic = p.worker_count;
}

}  // namespace

void submit_io_job(IoWorkFn work, IoCompletionFn completion, void* arg, u32 fiber_id, u32 sequence,
                   IoDiscardFn discard) {
    IoPool& p = io_pool;
    if (p.planned_workers > 0) start_workers();
    if (p.worker_count > 0) {
        const u32 ticket = take_ticket(fiber_id, sequence);
        if (ticket < IO_TICKETS) {
            std::unique_lock<std::mutex> lock(p.job_lock);
            if (p.job_count < IO_RING_SLOTS) {
                p.jobs[p.job_tail] = {work, completion, discard, arg, ticket};
                p.job_tail = (p.job_tail + 1) % IO_RING_SLOTS;
                p.job_count++;
                p.jobs_in_flight++;
                lock.unlock();
                p.job_cond.notify_one();
                return;
            }
            lock.unlock();
            give_back_ticket(ticket);
        }
    }
    if (p.inline_runs++ == 0) {
        print_warning(
            "I/O pool saturated (%d queued): running work on the VM thread. Raise --io-threads or reduce "
            "concurrent async operations.\n",
            int(IO_RING_SLOTS));
    }
    run_here(work, completion, arg, IoTicket{fiber_id, sequence, IO_TICKETS, false});
}

u32 drain_io_completions() {
    IoPool& p = io_pool;
    if (p.worker_count == 0 || p.completion_count.load() == 0) return 0;
    platform_eventfd_drain(p.wake_fd);
    u32 delivered = 0;
    std::unique_lock<std::mutex> lock(p.completion_lock);
    while (p.completion_count.load() > 0) {
        IoCompletion c = p.completions[p.completion_head];
        p.completion_head = (p.completion_head + 1) % IO_RING_SLOTS;
        p.completion_count.fetch_sub(1);
        lock.unlock();
        p.completion_cond.notify_one();
        const IoTicket t = p.tickets[c.ticket];
        give_back_ticket(c.ticket);
        if (p.jobs_in_flight > 0) p.jobs_in_flight--;
        deliver_job(t, c.completion ? c.completion(c.result) : 0);
        delivered++;
        lock.lock();
    }
    return delivered;
}

u32 io_pool_orphan_jobs(u32 fiber_id) {
    IoPool& p = io_pool;
    if (fiber_id == IO_FIBER_NONE || p.jobs_in_flight == 0) return 0;
    u32 n = 0;
    for (u32 i = 0; i < p.tickets_reached; i++) {
        IoTicket& t = p.tickets[i];
        if (t.fiber_id != fiber_id || t.orphaned) continue;
        t.orphaned = true;
        if (pending_async_ops > 0) pending_async_ops--;
        n++;
    }
    return n;
}

int io_pool_stop_descriptor() { return io_pool.stop_fd; }

void stop_io_pool() {
    IoPool& p = io_pool;
    p.planned_workers = 0;
    if (p.worker_count == 0) return;
    IoJob dropped[IO_RING_SLOTS];
    u32 dropped_count = 0;
    {
        std::lock_guard<std::mutex> lock(p.job_lock);
        p.stop.store(1);
        // Queued jobs that may be abandoned are not started; the others keep their order.
        u32 kept = 0;
        for (u32 k = 0; k < p.job_count; k++) {
            const IoJob& job = p.jobs[(p.job_head + k) % IO_RING_SLOTS];
            if (job.discard) {
                dropped[dropped_count++] = job;
            } else {
                p.jobs[(p.job_head + kept++) % IO_RING_SLOTS] = job;
            }
        }
        p.job_count = kept;
        p.job_tail = (p.job_head + kept) % IO_RING_SLOTS;
    }
    p.job_cond.notify_all();
    {
        std::lock_guard<std::mutex> lock(p.completion_lock);
    }
    p.completion_cond.notify_all();
    bool left_behind[IO_MAX_WORKERS] = {};
    {
        std::unique_lock<std::mutex> lock(p.job_lock);
        for (;;) {
            bool working = false, can_take = false;
            for (u32 i = 0; i < p.worker_count; i++) {
                const IoWorkerState s = p.worker_state[i];
                working = working || s == IoWorkerState::Working;
                can_take = can_take || s == IoWorkerState::Idle || s == IoWorkerState::Working;
            }
            if (p.job_count > 0 && !can_take) {
                // Every worker is held by work that may never return: the queued job that must
                // run runs here.
                const IoJob job = p.jobs[p.job_head];
                p.job_head = (p.job_head + 1) % IO_RING_SLOTS;
                p.job_count--;
                lock.unlock();
                const IoTicket t = p.tickets[job.ticket];
                give_back_ticket(job.ticket);
                if (p.jobs_in_flight > 0) p.jobs_in_flight--;
                run_here(job.work, job.completion, job.arg, t);
                lock.lock();
                continue;
            }
            if (p.job_count == 0 && !working) break;
            p.worker_cond.wait(lock);
        }
        for (u32 i = 0; i < p.worker_count; i++) {
            if (p.worker_state[i] != IoWorkerState::WorkingAbandonable) continue;
            *p.worker_abandoned[i] = true;
            p.worker_abandoned[i] = nullptr;
            p.worker_state[i] = IoWorkerState::Abandoned;
            left_behind[i] = true;
        }
    }
    // Work waiting in poll gives up now; a worker left behind then lets go of its job at once.
    // Signalled only now, so that such work is left behind every time rather than when it is
    // slower than the stop.
    platform_eventfd_signal(p.stop_fd);
    for (u32 i = 0; i < p.worker_count; i++) {
        if (!p.workers[i].joinable()) continue;
        if (left_behind[i]) {
            p.workers[i].detach();
            p.workers_left_behind = true;
        } else {
            p.workers[i].join();
        }
    }
    for (u32 i = 0; i < dropped_count; i++) dropped[i].discard(dropped[i].arg);
    // What the last jobs posted is let go here (their completions free what the jobs hold),
    // so that nothing they made counts as leaked at exit.
    drain_io_completions();
    // Nothing of the jobs left behind is ever drained.
    p.jobs_in_flight = 0;
    p.worker_count = 0;
    p.wake_fd = -1;
}

}  // namespace tarvik
