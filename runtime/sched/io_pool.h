// The I/O thread pool: blocking work (file and socket transfers, name resolution, processes,
// plugin calls, compiled kernels) runs on a few operating-system threads while the VM thread
// keeps scheduling fibers. A job is a work function run on a worker, a completion function run
// on the VM thread that turns the work's 64-bit result into a Value, an argument and the id of
// the fiber to wake. Workers post finished jobs to a completion ring and signal the wake-up
// descriptor that the reactor watches; the VM thread drains the ring and delivers each result
// to its fiber. A full job ring, or a pool without workers, runs the job on the VM thread at
// once (after a one-time warning).
//
// The end of the program does not wait for work that may never return (a connect nobody
// answers, a name lookup, a read of a FIFO nobody writes): a job given a discard function is
// abandoned when the pool stops. Its worker is left to finish on its own and then lets go of
// the job's memory itself; nothing it touches is freed under it.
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
// Jobs in flight at most: a full job ring, one per worker, a full completion ring.
constexpr u32 IO_TICKETS = 2 * IO_RING_SLOTS + IO_MAX_WORKERS;

// Runs on a worker: reads arg, writes the raw result. Must not touch Values or VM state.
using IoWorkFn = void (*)(void* arg, u64* result);
// Runs on the VM thread: builds the result Value (owned) from the raw result; null gives nil.
using IoCompletionFn = Value (*)(u64 result);
// Lets go of what arg holds (frees it, closes its descriptors) without making any Value: for
// a job the end of the program abandons. Runs on the worker once its work has returned, or on
// the VM thread for a job that never ran.
using IoDiscardFn = void (*)(void* arg);

struct IoJob {
    IoWorkFn work;
    IoCompletionFn completion;
    IoDiscardFn discard;  // non-null: the end of the program may abandon the job
    void* arg;
    u32 ticket;           // its entry in IoPool::tickets
};

struct IoCompletion {
    IoCompletionFn completion;
    u64 result;
    u32 ticket;
};

// A job in flight as the VM thread keeps it, from its submission to its delivery.
struct IoTicket {
    u32 fiber_id;   // IO_FIBER_NONE: nobody to wake
    u32 sequence;   // the fiber's call number, handed back with the result
    u32 next_free;  // free list
    bool orphaned;  // its fiber was cancelled: no longer counted as pending
};

// What a worker is doing, as the stop sees it.
enum class IoWorkerState : u8 { Idle, Working, WorkingAbandonable, Abandoned, Ended };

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
    // Each worker's state and the flag on its own stack that tells it it was abandoned
    // (guarded by job_lock); the stop waits on worker_cond for workers to finish their jobs.
    IoWorkerState worker_state[IO_MAX_WORKERS] = {};
    bool* worker_abandoned[IO_MAX_WORKERS] = {};
    std::condition_variable worker_cond;
    int wake_fd = -1;            // signalled once per posted completion; -1 when absent
    // Becomes readable when the pool stops, and stays so: work waiting in poll adds it to end
    // its wait then. Never closed while an abandoned worker may still use it.
    int stop_fd = -1;
    bool workers_left_behind = false;  // by the last stop
    i32 jobs_in_flight = 0;      // handed to workers and not yet drained (VM thread only)
    u64 inline_runs = 0;         // jobs run on the VM thread
    u32 workers_statistic = 0;   // workers of the pool, for the exit statistics
    u32 planned_workers = 0;     // workers the first job starts (0: the pool is not started)
    // The jobs in flight (VM thread only): a free list over the entries used so far.
    IoTicket tickets[IO_TICKETS] = {};
    u32 free_ticket = IO_TICKETS;
    u32 tickets_reached = 0;
};
// The process's pool. It is never destroyed: a process that ends without stopping it (an
// exit that skips the VM's teardown), or with abandoned workers, must not join or destroy
// live workers' state.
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
// the first such run of the process prints a warning. A job with `discard` may be abandoned
// by the stop (see stop_io_pool); its work must touch nothing but arg and the system.
void submit_io_job(IoWorkFn work, IoCompletionFn completion, void* arg, u32 fiber_id, u32 sequence,
                   IoDiscardFn discard = nullptr);
// Delivers every posted completion to its fiber (VM thread); returns how many.
u32 drain_io_completions();
// The fiber was cancelled: its jobs in flight still run, but nobody waits for them any more.
// They stop counting as pending operations (so that the end of all work does not wait for
// them) and their results are dropped. How many there were.
u32 io_pool_orphan_jobs(u32 fiber_id);
// The descriptor that becomes readable when the pool stops; -1 without one.
int io_pool_stop_descriptor();
// Stops the pool (VM exit). Queued jobs that may be abandoned are dropped (discarded); the
// other queued jobs run first. Workers are joined once their jobs are done, except those
// still running a job that may be abandoned: they are left behind (detached) and discard
// their job when its work returns. The stop descriptor is signalled then, so that such work
// waiting in poll returns at once.
void stop_io_pool();

}  // namespace tarvik
