// The I/O pool's workers, the job and completion rings, and the inline fallback.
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

void io_worker_main() {
    IoPool& p = io_pool;
    for (;;) {
        IoJob job;
        {
            std::unique_lock<std::mutex> lock(p.job_lock);
            while (p.job_count == 0 && p.stop.load() == 0) p.job_cond.wait(lock);
            // Jobs still queued when the pool stops run before the worker ends.
            if (p.job_count == 0) return;
            job = p.jobs[p.job_head];
            p.job_head = (p.job_head + 1) % IO_RING_SLOTS;
            p.job_count--;
        }
        u64 result = 0;
        {
            // Work must not raise on a fiber: a stray raise on this thread is only recorded.
            ScopedErrorTrap trap;
            if (job.work) job.work(job.arg, &result);
        }
        bool posted = false;
        {
            std::unique_lock<std::mutex> lock(p.completion_lock);
            while (p.completion_count.load() == IO_RING_SLOTS && p.stop.load() == 0) p.completion_cond.wait(lock);
            if (p.completion_count.load() < IO_RING_SLOTS) {
                p.completions[p.completion_tail] = {job.completion, result, job.fiber_id, job.sequence};
                p.completion_tail = (p.completion_tail + 1) % IO_RING_SLOTS;
                p.completion_count.fetch_add(1);
                posted = true;
            }
        }
        if (posted) platform_eventfd_signal(p.wake_fd);
    }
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
    p.stop.store(0);
    p.job_count = p.job_head = p.job_tail = 0;
    p.completion_count.store(0);
    p.completion_head = p.completion_tail = 0;
    p.jobs_in_flight = 0;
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
        try {
            p.workers[i] = std::thread(io_worker_main);
        } catch (...) {
            break;
        }
        p.worker_count++;
    }
    p.workers_statistic = p.worker_count;
}

}  // namespace

void submit_io_job(IoWorkFn work, IoCompletionFn completion, void* arg, u32 fiber_id, u32 sequence) {
    IoPool& p = io_pool;
    if (p.planned_workers > 0) start_workers();
    if (p.worker_count > 0) {
        std::unique_lock<std::mutex> lock(p.job_lock);
        if (p.job_count < IO_RING_SLOTS) {
            p.jobs[p.job_tail] = {work, completion, arg, fiber_id, sequence};
            p.job_tail = (p.job_tail + 1) % IO_RING_SLOTS;
            p.job_count++;
            p.jobs_in_flight++;
            lock.unlock();
            p.job_cond.notify_one();
            return;
        }
    }
    if (p.inline_runs++ == 0) {
        print_warning(
            "I/O pool saturated (%d queued): running work on the VM thread. Raise --io-threads or reduce "
            "concurrent async operations.\n",
            int(IO_RING_SLOTS));
    }
    u64 result = reinterpret_cast<u64>(arg);
    if (work) {
        ScopedErrorTrap trap;
        work(arg, &result);
    }
    Value v = completion ? completion(result) : 0;
    deliver_io_result(fiber_id, sequence, v != 0 ? v : nil_value(), IO_STATUS_OK);
    if (pending_async_ops > 0) pending_async_ops--;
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
        Value v = c.completion ? c.completion(c.result) : 0;
        deliver_io_result(c.fiber_id, c.sequence, v != 0 ? v : nil_value(), IO_STATUS_OK);
        if (pending_async_ops > 0) pending_async_ops--;
        if (p.jobs_in_flight > 0) p.jobs_in_flight--;
        delivered++;
        lock.lock();
    }
    return delivered;
}

void stop_io_pool() {
    IoPool& p = io_pool;
    p.planned_workers = 0;
    if (p.worker_count == 0) return;
    {
        std::lock_guard<std::mutex> lock(p.job_lock);
        p.stop.store(1);
    }
    p.job_cond.notify_all();
    {
        std::lock_guard<std::mutex> lock(p.completion_lock);
    }
    p.completion_cond.notify_all();
    for (u32 i = 0; i < p.worker_count; i++) {
        if (p.workers[i].joinable()) p.workers[i].join();
    }
    // What the last jobs posted is let go here (their completions free what the jobs hold),
    // so that nothing they made counts as leaked at exit.
    drain_io_completions();
    p.worker_count = 0;
    p.wake_fd = -1;
}

}  // namespace tarvik
