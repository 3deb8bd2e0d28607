// Idle waiting costs no CPU time: a program whose only work is a timer one second ahead, and a
// reactor wait on a socket that stays silent, both sleep in the operating system. The exit of
// the asynchronous I/O layer: the pending-operation warning, callbacks of pending operations
// let go, and the statistics block of --stats.
#include <gtest/gtest.h>

#include "tests/unit/test_helpers.h"

#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/errors/diag.h"
#include "runtime/kinds/array.h"
#include "runtime/sched/async_io.h"
#include "runtime/sched/io_pool.h"
#include "runtime/sched/scheduler.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"

namespace tarvik {
namespace {

double cpu_ms(int who) {
    rusage u;
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

using test::tarvikvm_path;

TEST(IdleCpu, AProgramWaitingOneSecondOnATimerSleeps) {
    const std::string exe = tarvikvm_path();
    if (exe.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    char dir[] = "/tmp/tarvik_idle_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string src = std::string(dir) + "/wait.tvs";
    FILE* f = fopen(src.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("fn Main() {\n    Timers.SetTimeout(1000, fn () => Console.WriteLine(\"fired\"));\n    return 0;\n}\n", f);
    fclose(f);
    const double children_before = cpu_ms(RUSAGE_CHILDREN);
    const f64 t0 = now_milliseconds();
    FILE* p = popen(("'" + exe + "' '" + src + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[64] = {0};
    size_t got = fread(out, 1, sizeof out - 1, p);
    const int status = pclose(p);
    const f64 wall = now_milliseconds() - t0;
    const double cpu = cpu_ms(RUSAGE_CHILDREN) - children_before;
    unlink(src.c_str());
    rmdir(dir);
    EXPECT_EQ(std::string(out, got), "fired\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(wall, 990.0);
    // Start-up, compilation and exit take a few milliseconds; a spinning wait would take the
    // whole second. Loose, for a loaded machine.
    EXPECT_LT(cpu, 200.0) << "CPU time of a one-second idle wait: " << cpu << " ms";
    printf("CPU time of a program waiting 1 s on a timer: %.1f ms (wall %.0f ms)\n", cpu, wall);
}

TEST(IdleCpu, AReactorWaitOnASilentSocketSleeps) {
    reset_async_io();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    PendingIoOp* op = alloc_io_op(nullptr);
    ASSERT_EQ(start_async_read(op, sv[0], IO_HANDLE_SOCKET, 4, 500, 0), 1);
    const double cpu0 = cpu_ms(RUSAGE_SELF);
    const f64 t0 = now_milliseconds();
    for (int i = 0; i < 1000 && pending_async_ops > 0; i++) poll_io(0xFFFFFFFFu);
    const f64 wall = now_milliseconds() - t0;
    const double cpu = cpu_ms(RUSAGE_SELF) - cpu0;
    EXPECT_EQ(pending_async_ops, 0u) << "the time-out completed the read";
    EXPECT_GE(wall, 490.0);
    EXPECT_LT(cpu, 100.0) << "the reactor must wait in poll, not spin";
    printf("CPU time of a 500 ms reactor wait on a silent socket: %.1f ms\n", cpu);
    close(sv[0]);
    close(sv[1]);
    reset_async_io();
}

TEST(AsyncIoExit, WarnsOfPendingOperationsReleasesTheirValuesAndPrintsTheStatistics) {
    reset_async_io();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // A pending read whose callback is kept alive by the operation, and a pending write.
    Value callback = new_array(0);
    Value data = new_array(0);
    ASSERT_EQ(start_async_read(alloc_io_op(nullptr), sv[0], IO_HANDLE_SOCKET, 4, 0, callback), 1);
    ASSERT_EQ(start_async_write(alloc_io_op(nullptr), sv[0], IO_HANDLE_SOCKET, nullptr, 0, 0, data), 1);
    EXPECT_EQ(as_cell(callback)->ref_count, 2u);
    io_stats = {3, 1234, 2, 20000};
    const i32 saved_idle = idle_time_ms;
    idle_time_ms = 1500;
    const u32 saved_stats = settings.stats_enabled;
    const u32 saved_workers = io_pool.workers_statistic;
    const u64 saved_inline = io_pool.inline_runs;
    settings.stats_enabled = 1;
    io_pool.workers_statistic = 4;
    io_pool.inline_runs = 43;
    testing::internal::CaptureStdout();
    shutdown_async_io();
    const std::string out = testing::internal::GetCapturedStdout();
    settings.stats_enabled = saved_stats;
    io_pool.workers_statistic = saved_workers;
    io_pool.inline_runs = saved_inline;
    idle_time_ms = saved_idle;
    EXPECT_EQ(out,
              "There are 2 pending IO-operations upon exit\n"
              "\n=== I/O Statistics ===\n"
              "Total VM idle time (ms): 1500\n"
              "Total I/O reads:         3  (1234 bytes)\n"
              "Total I/O writes:        2  (20000 bytes)\n"
              "I/O pool workers:        4\n"
              "Pool jobs run inline:    43  (queue was full - raise --io-threads)\n");
    EXPECT_EQ(as_cell(callback)->ref_count, 1u) << "the pending read's callback is let go";
    EXPECT_EQ(as_cell(data)->ref_count, 1u);
    EXPECT_EQ(pending_async_ops, 0u);
    release_value(callback);
    release_value(data);
    close(sv[0]);
    close(sv[1]);
    reset_async_io();
}

}  // namespace
}  // namespace tarvik
