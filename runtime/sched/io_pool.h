// The I/O thread pool: blocking work (file and socket transfers, name resolution, processes,
// plugin calls, compiled kernels) runs on a few operating-system threads while the VM thread
// keeps scheduling fibers. A job is a work function run on a worker, a completion function run
// on the VM thread that turns the work's 64-bit result into a Value, an argument and the id of
// the fiber to wake. Workers post finished jobs to a completion ring and signal the wake-up
// descriptor that the reactor watches; the VM thread drains the ring and delivers each result
// to its fiber. A full job ring, or a pool without workers, runs the job on the VM thread at
// once (after a one-time warning).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/values/value.h"

namespace tarvik {

constexpr u32 IO_RING_SLOTS = 256;
constexpr u32 IO_MAX_WORKERS = 16;
constexpr u32 IO_FIBER_NONE = 0xFFFFFFFFu;

// Runs on a worker: reads arg, writes the raw result. Must not touch Values or VM state.
using IoWorkFn = void (*)(void* arg, u64* result);
// Runs on the VM thread: builds the result Value (owned) from the raw result; null gives nil.
using IoCompletionFn = Value (*)(u64 result);

struct IoJob {
    IoWorkFn work;
    IoCompletionFn completion;
    void* arg;
    u32 fiber_id;  // IO_FIBER_NONE: nobody to wake
    u32 sequence;  // the fiber's call number, handed back with the result
};

struct IoCompletion {
    IoCompletionFn completion;
    u64 result;
    u32 fiber_id;
    u32 sequence;
};

struct IoPool {
    u32 worker_count = 0;
    std::thread workers[IO_MAX_WORKERS];
    // The job ring, guarded by job_lock.
    IoJob jobs[IO_RING_SLOTS] = {};
    u32 job_count = 0, job_head = 0, job_tail = 0;
    std::mutex job_lock;
    std::condition_variable job_cond;
    // The completion ring, guarded by completion_lock; the count is also atomic so that the
    // VM thread may look at it without the lock.
    IoCompletion completions[IO_RING_SLOTS] = {};
    std::atomic<u32> completion_count{0};
    u32 completion_head = 0, completion_tail = 0;
    std::mutex completion_lock;
    std::condition_variable completion_cond;
    std::atomic<u32> stop{0};
    int wake_fd = -1;            // signalled once per posted completion; -1 when absent
    i32 jobs_in_flight = 0;      // handed to workers and not yet drained (VM thread only)
    u64 inline_runs = 0;         // jobs run on the VM thread
    u32 workers_statistic = 0;   // workers of the pool, for the exit statistics
    u32 planned_workers = 0;     // workers the first job starts (0: the pool is not started)
};
// The process's pool. It is never destroyed: a process that ends without stopping it (an
// exit that skips the VM's teardown) must not join or destroy live workers' state.
extern IoPool& io_pool;

// The automatic worker count for a machine with this many logical processors: half of them
// (fewer than 2 count as 1, more than 1024 as 1024), at least 4 and at most 16.
u32 io_pool_auto_workers(u32 processors);

// Starts the pool once: `requested` workers (at most 16), or the automatic count for 0. The
// threads themselves start with the first job, so that a program that never hands work to the
// pool runs no extra thread. The wake-up descriptor is the one the scheduler's idle wait also
// watches.
void start_io_pool(u32 requested);
// Queues a job (VM thread). The caller has counted it as a pending asynchronous operation,
// numbered it as the fiber's call `sequence` (fiber_io_begin) and put the fiber into WaitIO;
// the delivery undoes all three. With the ring full or no worker, the job runs here at once:
// the first such run of the process prints a warning.
void submit_io_job(IoWorkFn work, IoCompletionFn completion, void* arg, u32 fiber_id, u32 sequence);
// Delivers every posted completion to its fiber (VM thread); returns how many.
u32 drain_io_completions();
// Stops the pool: jobs still queued run first; workers are joined.
void stop_io_pool();

}  // namespace tarvik
