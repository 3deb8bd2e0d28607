// Console control on Linux, in child processes: a program stuck in a loop ends with the slot
// number of the signal it receives when no script handler is registered (SIGINT 1, SIGQUIT 2,
// SIGHUP 3, SIGTERM 5); with a handler for signal 2, SIGINT starts the handler as a fiber
// with the argument 2.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/signals.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/function.h"
#include "runtime/sched/scheduler.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/sched/vm.h"
#include "tests/unit/tasm.h"

namespace tarvik {
namespace {

Value function_over(const char* name, const std::string& body, u8 arity) {
    Chunk* c = tasm::assemble_chunk(body);
    Value f = new_function(name, arity, c);
    FunctionRecord* r = function_record(f);
    r->scope = nullptr;
    for (u32 i = 0; i < arity; i++) r->param_masks[i] = 0xFFFFFFFFu & ~u32(TYPE_OPTIONAL);
    compute_param_counts(r);
    return f;
}

// Starts the VM in a child whose Main loops until the global "stop_flag" becomes true and
// then returns it. The child reports on `ready` once the VM has started, so that the signal
// reaches the control thread. Returns the child's pid.
pid_t start_looping_child(bool with_handler, int* ready_fd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid != 0) {
        close(fds[1]);
        *ready_fd = fds[0];
        return pid;
    }
    close(fds[0]);
    verbose_enabled = 0;
    // The child starts its own VM: what earlier tests left in the root table goes first.
    var_table_free(root_globals);
    root_globals = nullptr;
    init_vm();
    Chunk* top = tasm::assemble_chunk("NIL\nDEFINE_GLOBAL 1\nRETURN_NONE\n.string \"stop_flag\"");
    // Constant 0: Main, constant 1: the flag's name (add_constant order).
    Value main_fn = function_over("Main",
                                  "top:\nGET_GLOBAL 0\nJUMP_IF_TRUE done\nLOOP top\n"
                                  "done:\nGET_GLOBAL 0\nRETURN\n.string \"stop_flag\"",
                                  0);
    Chunk* with_main = new_chunk();
    add_constant(with_main, main_fn);
    for (u32 i = 0; i < top->code_length; i++) emit_byte(with_main, top->code[i]);
    add_constant(with_main, new_string("stop_flag"));
    free_chunk(top);
    if (with_handler) {
        Value handler = function_over("onInterrupt", "GET_LOCAL 0\nSET_GLOBAL 0\nRETURN_NIL\n.string \"stop_flag\"", 1);
        set_signal_handler(2, handler);
        release_value(handler);
    }
    ssize_t n = write(fds[1], "r", 1);
    (void)n;
    close(fds[1]);
    run_program(with_main);
}

int exit_status_after(int signo, bool with_handler) {
    int ready = -1;
    pid_t pid = start_looping_child(with_handler, &ready);
    if (pid < 0) return -1000;
    char c;
    ssize_t n = read(ready, &c, 1);
    close(ready);
    if (n != 1) return -1001;
    usleep(50 * 1000);  // into the loop
    kill(pid, signo);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -WTERMSIG(status);
}

TEST(ConsoleControlTest, UnhandledSignalsExitWithTheSlotNumber) {
    struct Case {
        int signo;
        int status;
    } cases[] = {{SIGINT, 1}, {SIGQUIT, 2}, {SIGHUP, 3}, {SIGTERM, 5}};
    for (const Case& c : cases) EXPECT_EQ(exit_status_after(c.signo, false), c.status) << strsignal(c.signo);
}

TEST(ConsoleControlTest, HandlerRunsAsAFiberWithTheSignalNumber) {
    // The handler stores its argument in the flag; Main then returns it.
    EXPECT_EQ(exit_status_after(SIGINT, true), 2);
}

TEST(ConsoleControlTest, ControlTypesOfTheSignals) {
    EXPECT_EQ(platform_control_type_of_signal(SIGINT), 0);
    EXPECT_EQ(platform_control_type_of_signal(SIGQUIT), 1);
    EXPECT_EQ(platform_control_type_of_signal(SIGHUP), 2);
    EXPECT_EQ(platform_control_type_of_signal(SIGTERM), 6);
    EXPECT_EQ(platform_control_type_of_signal(SIGUSR1), -1);
    EXPECT_FALSE(console_ctrl_handler(3)) << "types 3 and 4 are not handled";
    EXPECT_FALSE(console_ctrl_handler(4));
    EXPECT_EQ(console_handler_argument(1), 2u);
    EXPECT_EQ(console_handler_argument(5), 15u);
}

TEST(ConsoleControlTest, WakeupEndsTheIdleWaitEarly) {
    platform_post_wakeup();
    EXPECT_TRUE(platform_wait_for_wakeup(5000));
    EXPECT_FALSE(platform_wait_for_wakeup(10));
}

}  // namespace
}  // namespace tarvik
