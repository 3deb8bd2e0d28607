// VM start-up and exit, in child processes: the verbose start-up lines, the IGfx and Exception
// globals, the program runner (top level first, then Main, whose result is the exit status),
// and the run entry's status 4 when there is no Main.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "compiler/driver.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/class.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exception.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/sched/scheduler.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/sched/vm.h"
#include "runtime/seams.h"
#include "tests/unit/tasm.h"

namespace tarvik {
namespace {

struct ChildResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs body in a child process with both output streams captured; body ends the process.
ChildResult run_child(const std::function<void()>& body) {
    int fds[2];
    ChildResult result;
    if (pipe(fds) != 0) return result;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[1]);
        // The child starts its own VM: what earlier tests left in the root table goes first.
        var_table_free(root_globals);
        root_globals = nullptr;
        body();
        fflush(stdout);
        _exit(100);
    }
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

Value function_over(const char* name, const std::string& body) {
    Value f = new_function(name, 0, tasm::assemble_chunk(body));
    function_record(f)->scope = nullptr;
    compute_param_counts(function_record(f));
    return f;
}

// A program: its top level and Main's body. Constant 0 of the program is Main, so the top
// level's own constants are shifted by one: its constant 0 is a placeholder.
Chunk* program(const std::string& top_level, const std::string& main_body, const char* main_name = "Main") {
    Chunk* c = new_chunk();
    add_constant(c, function_over(main_name, main_body));
    Chunk* top = tasm::assemble_chunk(top_level);
    for (u32 i = 0; i < top->code_length; i++) emit_byte(c, top->code[i]);
    for (u32 i = 1; i < top->constant_count; i++) {
        retain_value(top->constants[i]);
        add_constant(c, top->constants[i]);
    }
    free_chunk(top);
    return c;
}

TEST(VmTest, VerboseStartUpPrintsTheSettingsInOrder) {
    ChildResult r = run_child([] {
        verbose_enabled = 1;
        init_vm();
        exit_vm(0);
    });
    EXPECT_EQ(r.status, 0) << r.output;
    const char* lines[] = {"Initializing VM...\n", " Stack:  4096 slots\n", " Fifo:   1024 slots\n",
                           " Slabs:  1024 blocks (maximum allowed)\n", " Fibers: 256\n", " Timers: 64\n",
                           " Events: 64\n", " Library-path: (none)\n"};
    size_t at = 0;
    for (const char* line : lines) {
        size_t found = r.output.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << r.output;
        at = found;
    }
}

TEST(VmTest, StartUpDefinesIGfxAndException) {
    ChildResult r = run_child([] {
        init_vm();
        Value igfx = var_table_lookup(root_globals, hash_cstring("IGfx"));
        Value exc = var_table_lookup(root_globals, hash_cstring("Exception"));
        bool ok = is_class(igfx) && (as_cell(igfx)->flags & CELL_STATIC) && is_class(exc) &&
                  ready_queue.capacity == 256 && fiber_table != nullptr && module_table != nullptr;
        exit_vm(ok ? 0 : 1);
    });
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST(VmTest, MainResultIsTheExitStatus) {
    struct Case {
        std::string main_body;
        int status;
    } cases[] = {
        {"IMM8 3\nRETURN", 3},
        {"CONSTANT 0\nRETURN\n.string \"x\"", 0},
        {"CONSTANT 0\nRETURN\n.float 2.9", 2},
        {"IMM16 256\nRETURN", 0},  // exit statuses keep 8 bits
    };
    for (const Case& c : cases) {
        ChildResult r = run_child([&] {
            init_vm();
            run_program(program("RETURN_NONE", c.main_body));
        });
        EXPECT_EQ(r.status, c.status) << c.main_body << "\n" << r.output;
    }
}

TEST(VmTest, TopLevelRunsBeforeMain) {
    // The top level defines the global that Main returns.
    ChildResult r = run_child([] {
        verbose_enabled = 1;
        init_vm();
        run_program(program("IMM8 42\nDEFINE_GLOBAL 1\nRETURN_NONE\n.nil\n.string \"answer\"",
                            "GET_GLOBAL 0\nRETURN\n.string \"answer\""));
    });
    EXPECT_EQ(r.status, 42) << r.output;
    EXPECT_NE(r.output.find("No more work to do. Exit VM.\n"), std::string::npos) << r.output;
}

// With the JIT on, the JIT seam warms the main chunk once, after the top level has run and
// before Main starts; without it, never. The exit path tells the debugger seam the status.
TEST(VmTest, TheSeamsSeeTheMainChunkWarmedAndTheExit) {
    for (u32 jit : {0u, 1u}) {
        ChildResult r = run_child([jit] {
            settings.jit_enabled = jit;
            seams.jit.warm_chunk = [](Chunk* chunk) {
                const bool top_level_ran = var_table_lookup(root_globals, hash_cstring("answer")) != 0;
                printf("warm %s %s\n", chunk == main_chunk ? "main" : "other", top_level_ran ? "after" : "before");
            };
            seams.debugger.exited = [](i32 status) { printf("exited %d\n", int(status)); };
            init_vm();
            run_program(program("IMM8 42\nDEFINE_GLOBAL 1\nRETURN_NONE\n.nil\n.string \"answer\"",
                                "GET_GLOBAL 0\nRETURN\n.string \"answer\""));
        });
        EXPECT_EQ(r.status, 42) << r.output;
        EXPECT_EQ(r.output, std::string(jit ? "warm main after\n" : "") + "exited 42\n");
    }
}

TEST(VmTest, NoMainExitsWithFour) {
    ChildResult r = run_child([] {
        init_vm();
        run_program(program("RETURN_NONE", "RETURN_NIL", "NotMain"));
    });
    EXPECT_EQ(r.status, 4) << r.output;
}

TEST(VmTest, AnUnhandledErrorLeavesNoLeakForTheMemoryReport) {
    // The fiber whose slice raised is released on the way out, so --mem reports no leak and
    // the status stays the error's. The child is a fresh process (threadsafe style), so cells
    // left alive by other tests in this binary cannot show up in its report.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the report goes to stdout; let the matcher see it
            settings.mem_report_enabled = 1;
            init_vm();
            run_program(program("RETURN_NONE", "IMM8 1\nIMM8 0\nDIV\nRETURN"));
        },
        testing::ExitedWithCode(1), "Division by zero");
}

TEST(VmTest, AnUnhandledErrorReleasesWhatNativeCodeHeld) {
    // The error is raised while native code holds values: popped operands of an instruction,
    // the instance and class of a constructor running in a nested run. The program still ends
    // at the error with its code as the status, and --mem finds nothing leaked (a leak would
    // list the cells and exit with 3).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* source;
        int status;
    } cases[] = {
        {"class Q { var v = 1; }\n"
         "fn Main() { var q = new Q(); var r = q * 2; return 0; }", 3},
        {"fn Main() { var s = \"ab\" + \"c\"; var r = (s + \"x\") * 1.5; return 0; }", 3},
        {"fn Main() { var a = [1, 2]; a[\"x\" + \"y\"] = \"p\" + \"q\"; return 0; }", 1},
        {"fn Main() { var r = 1.5 / 0; return 0; }", 1},
        {"class B { fn Constructor(a) { var z = 0; var q = 1 / z; } }\n"
         "fn Main() { var b = new B([1, 2]); return 0; }", 1},
        {"class Inner { fn Constructor() { var a = [1]; var x = a[5]; } }\n"
         "class Outer { var i = nil; fn Constructor() { this.i = new Inner(); } }\n"
         "fn Main() { var o = new Outer(); return 0; }", 4},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                dup2(2, 1);  // the memory report goes to stdout; let the matcher see it
                settings.mem_report_enabled = 1;
                init_vm();
                Chunk* chunk = CompileSource(c.source, "t.tvs", COMPILE_MODULE, nullptr);
                if (chunk == nullptr) exit_vm(99);
                run_program(chunk);
            },
            testing::ExitedWithCode(c.status), "Leaked objects: +0\n")
            << c.source;
    }
}

}  // namespace
}  // namespace tarvik
