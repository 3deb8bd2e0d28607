// The I/O thread pool: worker counts, a saturated job ring running work inline after one
// warning, every job completing, queued jobs running before the workers stop, completions
// that give no value, and the wake-up that ends the reactor's wait early. The stop leaves
// behind work that may never return (and its worker discards the job later), drops such jobs
// still queued, runs the other queued jobs even when every worker is held, and signals the
// stop descriptor; jobs of a cancelled fiber stop counting as pending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <poll.h>
#include <thread>
#include <vector>

#include "runtime/sched/async_io.h"
#include "runtime/sched/io_pool.h"
#include "runtime/values/memory.h"

namespace tarvik {
namespace {

// Jobs record the order in which their completions ran (VM thread only).
std::vector<u64> completed;
std::atomic<bool> gate_open{true};
std::atomic<bool> gate_reached{false};
std::atomic<u32> work_runs{0};

void work_echo(void* arg, u64* result) {
    work_runs.fetch_add(1);
    *result = reinterpret_cast<u64>(arg);
}

// Holds its worker until the test opens the gate.
void work_gated(void* arg, u64* result) {
    gate_reached.store(true);
    while (!gate_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    work_runs.fetch_add(1);
    *result = reinterpret_cast<u64>(arg);
}

// Work that may never return, held until the test opens its own gate (or, with
// `wait_for_stop`, until the pool's stop descriptor becomes readable); discard_job records
// the argument of each job let go, on whichever thread lets it go.
std::atomic<bool> stuck_gate{false};
std::atomic<u32> stuck_reached{0};
std::atomic<u64> discarded_sum{0};
std::atomic<u32> discards{0};

void work_stuck(void* arg, u64* result) {
    stuck_reached.fetch_add(1);
    while (!stuck_gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    work_runs.fetch_add(1);
    *result = reinterpret_cast<u64>(arg);
}

void work_until_stop(void* arg, u64* result) {
    stuck_reached.fetch_add(1);
    pollfd p = {io_pool_stop_descriptor(), POLLIN, 0};
    while (poll(&p, 1, -1) != 1) {
    }
    *result = reinterpret_cast<u64>(arg);
}

void discard_job(void* arg) {
    discarded_sum.fetch_add(reinterpret_cast<u64>(arg));
    discards.fetch_add(1);
}

// Waits (a minute at most: room for a busy machine) until the predicate holds.
template <typename Pred>
bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Value record_completion(u64 result) {
    completed.push_back(result);
    return new_int(i64(result));
}

Value null_completion(u64 result) {
    completed.push_back(result);
    return 0;
}

class IoPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_async_io();
        completed.clear();
        gate_open.store(true);
        gate_reached.store(false);
        work_runs.store(0);
        io_pool.inline_runs = 0;
    }
    void TearDown() override {
        gate_open.store(true);
        stop_io_pool();
        // A worker left behind ends before the next test counts anew.
        const u32 held = stuck_reached.load();
        stuck_gate.store(true);
        EXPECT_TRUE(eventually([&] { return discards.load() >= held; }));
        stuck_gate.store(false);
        stuck_reached.store(0);
        discards.store(0);
        discarded_sum.store(0);
        reset_async_io();
    }
    // Submits a job as a native does: counted as pending first.
    static void submit(IoWorkFn work, IoCompletionFn completion, u64 arg, IoDiscardFn discard = nullptr,
                       u32 fiber = IO_FIBER_NONE) {
        pending_async_ops++;
        submit_io_job(work, completion, reinterpret_cast<void*>(arg), fiber, 0, discard);
    }
    // Drains until `count` completions ran or a minute has passed (room for a busy machine).
    static void drain_until(size_t count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (completed.size() < count && std::chrono::steady_clock::now() < end) {
            if (drain_io_completions() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST(IoPoolWorkers, AutomaticCountIsHalfTheProcessorsWithinFourToSixteen) {
    struct Case {
        u32 processors, workers;
    } cases[] = {{0, 4}, {1, 4}, {2, 4}, {8, 4}, {10, 5}, {31, 15}, {32, 16}, {64, 16}, {5000, 16}};
    for (const Case& c : cases) EXPECT_EQ(io_pool_auto_workers(c.processors), c.workers) << c.processors;
}

TEST_F(IoPoolTest, StartsTheRequestedWorkersAtMostSixteenWithTheFirstJob) {
    start_io_pool(3);
    EXPECT_EQ(io_pool.worker_count, 0u) << "no thread before the first job";
    EXPECT_EQ(io_pool.workers_statistic, 3u);
    start_io_pool(9);  // already started: unchanged
    submit(work_echo, record_completion, 1);
    EXPECT_EQ(io_pool.worker_count, 3u);
    EXPECT_EQ(io_pool.workers_statistic, 3u);
    drain_until(1);
    stop_io_pool();
    EXPECT_EQ(io_pool.worker_count, 0u);
    start_io_pool(40);
    submit(work_echo, record_completion, 2);
    EXPECT_EQ(io_pool.worker_count, IO_MAX_WORKERS);
    drain_until(2);
    EXPECT_EQ(completed.size(), 2u);
}

TEST_F(IoPoolTest, ThreeHundredJobsOnOneWorkerWarnOnceAndAllComplete) {
    start_io_pool(1);
    gate_open.store(false);
    submit(work_gated, record_completion, 0);
    ASSERT_EQ(io_pool.worker_count, 1u);
    while (!gate_reached.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The worker is held: 256 jobs fill the ring, the other 43 run inline, in order.
    testing::internal::CaptureStderr();
    for (u64 i = 1; i < 300; i++) submit(work_echo, record_completion, i);
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(io_pool.inline_runs, 43u);
    const std::string text = "I/O pool saturated (256 queued): running work on the VM thread. Raise --io-threads or "
                             "reduce concurrent async operations.\n";
    EXPECT_NE(warnings.find(text), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find(text), warnings.rfind(text)) << "the warning is printed once";
    ASSERT_EQ(completed.size(), 43u) << "inline jobs complete at once";
    for (u64 i = 0; i < 43; i++) EXPECT_EQ(completed[i], 257 + i);
    gate_open.store(true);
    drain_until(300);
    ASSERT_EQ(completed.size(), 300u);
    // The one worker finishes its jobs in ring order.
    for (u64 i = 0; i < 257; i++) EXPECT_EQ(completed[43 + i], i);
    EXPECT_EQ(pending_async_ops, 0u);
    EXPECT_EQ(io_pool.jobs_in_flight, 0);
    // A second saturation in the same process stays silent.
    testing::internal::CaptureStderr();
    stop_io_pool();
    submit(work_echo, record_completion, 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(completed.back(), 7u);
}

TEST_F(IoPoolTest, WithoutWorkersJobsRunInlineWithTheArgumentAsFirstResult) {
    testing::internal::CaptureStderr();
    submit(nullptr, record_completion, 41);  // no work: the result is the argument itself
    submit(work_echo, null_completion, 5);   // a completion giving nothing delivers nil
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0], 41u);
    EXPECT_EQ(completed[1], 5u);
    EXPECT_EQ(pending_async_ops, 0u);
}

TEST_F(IoPoolTest, StoppingRunsQueuedJobsFirst) {
    start_io_pool(1);
    gate_open.store(false);
    submit(work_gated, record_completion, 100);
    while (!gate_reached.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (u64 i = 0; i < 20; i++) submit(work_echo, record_completion, i);
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate_open.store(true);
    });
    stop_io_pool();
    opener.join();
    EXPECT_EQ(work_runs.load(), 21u);
    // What the last jobs posted was let go at the stop: nothing is left pending.
    EXPECT_EQ(completed.size(), 21u);
    EXPECT_EQ(pending_async_ops, 0u);
}

TEST_F(IoPoolTest, ManyWorkersAndManyJobsDeliverEachResultOnce) {
    start_io_pool(8);
    const u64 n = 2000;
    u64 submitted = 0;
    while (submitted < n) {
        submit(work_echo, record_completion, submitted++);
        if (submitted % 100 == 0) drain_io_completions();
    }
    drain_until(n);
    ASSERT_EQ(completed.size(), n);
    std::vector<bool> seen(n, false);
    for (u64 r : completed) {
        ASSERT_LT(r, n);
        EXPECT_FALSE(seen[r]) << r;
        seen[r] = true;
    }
    EXPECT_EQ(pending_async_ops, 0u);
}

TEST_F(IoPoolTest, AWorkerEndsTheReactorWaitEarly) {
    start_io_pool(2);
    ASSERT_GE(io_pool.wake_fd, 0);
    submit(work_echo, record_completion, 1);  // starts the workers
    drain_until(1);
    completed.clear();
    gate_open.store(false);
    submit(work_gated, record_completion, 9);
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        gate_open.store(true);
    });
    const f64 t0 = now_milliseconds();
    for (int i = 0; i < 100 && completed.empty(); i++) poll_io(60000);
    const f64 waited = now_milliseconds() - t0;
    opener.join();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0], 9u);
    // The reactor was asked to wait a minute; the worker's signal ends the wait once the job is
    // done (30 ms). Half the minute leaves a loaded machine all the room it needs.
    EXPECT_LT(waited, 30000.0);
    EXPECT_EQ(pending_async_ops, 0u);
}

TEST_F(IoPoolTest, TheStopLeavesWorkThatMayNeverReturnBehindAndItsWorkerDiscardsIt) {
    start_io_pool(2);
    submit(work_stuck, record_completion, 5, discard_job);
    submit(work_echo, record_completion, 1);
    ASSERT_TRUE(eventually([] { return stuck_reached.load() == 1; }));
    drain_until(1);
    // The stop returns while the work still waits. The gate opens when the test is done with
    // the pool, or after a minute, so that a stop that waits for the work fails, not hangs.
    std::atomic<bool> done_with_pool{false};
    std::thread opener([&] {
        eventually([&] { return done_with_pool.load(); });
        stuck_gate.store(true);
    });
    stop_io_pool();
    EXPECT_FALSE(stuck_gate.load()) << "the stop waited for work that may never return";
    EXPECT_EQ(io_pool.worker_count, 0u);
    EXPECT_EQ(pending_async_ops, 1u) << "the job left behind was never delivered";
    // A pool started again while that worker still waits takes no help from it.
    pending_async_ops = 0;
    start_io_pool(1);
    for (u64 i = 10; i < 20; i++) submit(work_echo, record_completion, i);
    drain_until(11);
    EXPECT_EQ(completed.size(), 11u);
    EXPECT_EQ(pending_async_ops, 0u);
    done_with_pool.store(true);
    opener.join();
    // Its worker ends once the work returns: the job is discarded there, never posted.
    ASSERT_TRUE(eventually([] { return discards.load() == 1; }));
    EXPECT_EQ(discarded_sum.load(), 5u);
    EXPECT_EQ(work_runs.load(), 12u);
    drain_io_completions();
    EXPECT_EQ(completed.size(), 11u);
}

TEST_F(IoPoolTest, QueuedWorkThatMayNeverReturnIsDroppedAndTheOtherQueuedWorkStillRuns) {
    start_io_pool(1);
    gate_open.store(false);
    submit(work_gated, record_completion, 100);
    ASSERT_TRUE(eventually([] { return gate_reached.load(); }));
    submit(work_stuck, record_completion, 7, discard_job);
    submit(work_echo, record_completion, 8);
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate_open.store(true);
    });
    stop_io_pool();  // waits for the ordinary work, queued or running
    opener.join();
    EXPECT_EQ(work_runs.load(), 2u) << "the gated job and the queued ordinary one ran";
    EXPECT_EQ(stuck_reached.load(), 0u) << "the queued job that may never return never started";
    EXPECT_EQ(discards.load(), 1u);
    EXPECT_EQ(discarded_sum.load(), 7u);
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0], 100u);
    EXPECT_EQ(completed[1], 8u);
    EXPECT_EQ(pending_async_ops, 1u) << "the dropped job stays pending: it was never delivered";
}

TEST_F(IoPoolTest, WithEveryWorkerHeldTheStopRunsTheQueuedOrdinaryJobItself) {
    start_io_pool(1);
    submit(work_stuck, record_completion, 3, discard_job);
    ASSERT_TRUE(eventually([] { return stuck_reached.load() == 1; }));
    submit(work_echo, record_completion, 4);
    const std::thread::id vm_thread = std::this_thread::get_id();
    stop_io_pool();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0], 4u);
    EXPECT_EQ(std::this_thread::get_id(), vm_thread);
    EXPECT_EQ(pending_async_ops, 1u);
    stuck_gate.store(true);
    ASSERT_TRUE(eventually([] { return discards.load() == 1; }));
    EXPECT_EQ(completed.size(), 1u);
}

TEST_F(IoPoolTest, TheStopDescriptorEndsAWaitInPoll) {
    start_io_pool(2);
    ASSERT_GE(io_pool_stop_descriptor(), 0);
    submit(work_until_stop, record_completion, 9, discard_job);
    ASSERT_TRUE(eventually([] { return stuck_reached.load() == 1; }));
    stop_io_pool();
    // Nothing else ends that wait: the job is discarded once the descriptor is signalled.
    ASSERT_TRUE(eventually([] { return discards.load() == 1; }));
    EXPECT_EQ(discarded_sum.load(), 9u);
    // A pool started again has its descriptor quiet until its own stop.
    start_io_pool(2);
    pollfd p = {io_pool_stop_descriptor(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(IoPoolTest, JobsOfACancelledFiberStopCountingAndTheirResultsAreDropped) {
    start_io_pool(2);
    gate_open.store(false);
    submit(work_gated, record_completion, 1, nullptr, 77);
    submit(work_gated, record_completion, 2, nullptr, 77);
    submit(work_gated, record_completion, 3, nullptr, 78);
    ASSERT_EQ(pending_async_ops, 3u);
    EXPECT_EQ(io_pool_orphan_jobs(77), 2u);
    EXPECT_EQ(pending_async_ops, 1u) << "only the other fiber's job counts";
    EXPECT_EQ(io_pool_orphan_jobs(77), 0u) << "orphaned once";
    EXPECT_EQ(io_pool_orphan_jobs(IO_FIBER_NONE), 0u);
    gate_open.store(true);
    drain_until(3);
    EXPECT_EQ(completed.size(), 3u) << "their completions still run, letting go of what the jobs hold";
    EXPECT_EQ(pending_async_ops, 0u);
    EXPECT_EQ(io_pool.jobs_in_flight, 0);
    // A ticket given back serves the next job as a new one.
    submit(work_echo, record_completion, 4, nullptr, 77);
    EXPECT_EQ(pending_async_ops, 1u);
    drain_until(4);
    EXPECT_EQ(pending_async_ops, 0u);
}

}  // namespace
}  // namespace tarvik
