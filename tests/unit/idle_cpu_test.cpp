// Idle waiting costs no CPU time: a program whose only work is a timer one second ahead, and a
// reactor wait on a socket that stays silent, both sleep in the operating system. The exit of
// the asynchronous I/O layer: the pending-operation warning, callbacks of pending operations
// let go, and the statistics block of --stats.
#include <gtest/gtest.h>

#include "tests/unit/test_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// CPU time (user and system, every thread) a process has used so far, in milliseconds, from
// /proc; negative when it cannot be read.
double process_cpu_ms(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return -1;
    char line[1024];
    const bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!read) return -1;
    // The command name in parentheses may hold blanks: the fields are counted after it.
    const char* p = strrchr(line, ')');
    if (p == nullptr) return -1;
    unsigned long utime = 0, stime = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
    return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The program first spins for one second on the clock, then waits one second on a timer, and
// once the timer has fired stays until the test lets it go. The test reads the program's CPU
// time (from /proc, every thread) at the start and end of each second, so start-up,
// compilation and exit (which an instrumented build on a busy machine can make take far longer
// than the wait) are not counted. The busy second is the baseline: it shows how much of a
// second of processor time this machine gives the program right now. A spinning wait would get
// as much again; a sleeping one costs next to nothing, so the idle second must cost well under
// a quarter of the busy one. (A wait that used under 100 ms passes whatever the baseline: on a
// machine so loaded that the busy second got very little, the comparison alone says nothing.)
// Being held back from a processor adds no CPU time, so the measure does not depend on load.
TEST(IdleCpu, AProgramWaitingOneSecondOnATimerSleeps) {
    const std::string exe = tarvikvm_path();
    if (exe.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    char dir[] = "/tmp/tarvik_idle_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string src = std::string(dir) + "/wait.tvs";
    FILE* f = fopen(src.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("global armed = 0;\n"
          "fn Main() {\n"
          "    Console.WriteLine(\"busy\");\n"
          "    let start = Time.Millis();\n"
          "    let turns = 0;\n"
          "    while (Time.Millis() - start < 1000) {\n"
          "        turns++;\n"
          "    }\n"
          "    Console.WriteLine(\"waiting\");\n"
          "    armed = Time.Millis();\n"
          "    Timers.SetTimeout(1000, fn () {\n"
          "        Console.WriteLine(\"fired after \", Time.Millis() - armed);\n"
          "        Console.ReadLine();\n"
          "    });\n"
          "    return 0;\n"
          "}\n",
          f);
    fclose(f);
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        execl(exe.c_str(), exe.c_str(), src.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    FILE* out = fdopen(from_child[0], "r");
    ASSERT_NE(out, nullptr);
    // The CPU time read when the program's next line arrives, if it starts as expected;
    // negative otherwise.
    char line[64] = {0};
    auto cpu_at = [&](const char* expected) {
        if (fgets(line, sizeof line, out) == nullptr || strncmp(line, expected, strlen(expected)) != 0) return -1.0;
        return process_cpu_ms(pid);
    };
    const double busy_start = cpu_at("busy\n");
    const double wait_start = busy_start >= 0 ? cpu_at("waiting\n") : -1.0;
    const double wait_end = wait_start >= 0 ? cpu_at("fired after ") : -1.0;
    // The program's own clock, read before it armed the timer and when the timer ran.
    const long waited = wait_end >= 0 ? strtol(line + strlen("fired after "), nullptr, 10) : -1;
    ssize_t n = write(to_child[1], "\n", 1);
    (void)n;
    close(to_child[1]);
    fclose(out);
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(src.c_str());
    rmdir(dir);
    ASSERT_GE(busy_start, 0.0) << "no \"busy\" line";
    ASSERT_GE(wait_start, 0.0) << "no \"waiting\" line";
    ASSERT_GE(wait_end, 0.0) << "the timer never fired";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(waited, 1000) << "the timer fired early";
    const double busy = wait_start - busy_start, idle = wait_end - wait_start;
    printf("CPU time of a program waiting 1 s on a timer: %.0f ms; of its busy second: %.0f ms (waited %ld ms)\n",
           idle, busy, waited);
    EXPECT_TRUE(idle < 100.0 || idle < busy / 4)
        << "a one-second idle wait used " << idle << " ms of CPU time, a busy second " << busy << " ms";
}

TEST(IdleCpu, AReactorWaitOnASilentSocketSleeps) {
    reset_async_io();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The clock is read before the read is armed: on a busy machine the test may be held back
    // between the two, and that time counts towards the read's time-out.
    const f64 t0 = now_milliseconds();
    PendingIoOp* op = alloc_io_op(nullptr);
    ASSERT_EQ(start_async_read(op, sv[0], IO_HANDLE_SOCKET, 4, 500, 0), 1);
    const double cpu0 = cpu_ms(RUSAGE_SELF);
    for (int i = 0; i < 1000 && pending_async_ops > 0; i++) poll_io(0xFFFFFFFFu);
    const f64 wall = now_milliseconds() - t0;
    const double cpu = cpu_ms(RUSAGE_SELF) - cpu0;
    EXPECT_EQ(pending_async_ops, 0u) << "the time-out completed the read";
    EXPECT_GE(wall, 490.0) << "the read timed out early";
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
