// The scheduler: strict rotation of fibers over time slices, Main's result as the exit
// status, the ready queue's rules, idle sleeping without CPU, and the links between awaiting
// and awaited fibers.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/natives/builtin_modules.h"
#include "runtime/exec/call.h"
#include "runtime/kinds/class.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/heap.h"
#include "runtime/exec/interp.h"
#include "runtime/values/memory.h"
#include "runtime/kinds/object_table.h"
#include "runtime/sched/scheduler.h"
#include "runtime/sched/timers.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "platform/platform.h"
#include "tests/unit/tasm.h"

namespace tarvik {
namespace {

constexpr u32 ANY_REQUIRED = 0xFFFFFFFFu & ~u32(TYPE_OPTIONAL);

// Process CPU time in milliseconds.
double cpu_ms() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// Milliseconds this thread has spent running, plus those it has spent ready to run while the
// machine gave the processor to others; -1 when the system does not say.
double busy_or_held_ms() {
    std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
    if (f == nullptr) return -1;
    unsigned long long running = 0, waiting = 0;
    const bool read = std::fscanf(f, "%llu %llu", &running, &waiting) == 2;
    std::fclose(f);
    return read ? double(running + waiting) / 1e6 : -1;
}

class SchedulerTest : public ::testing::Test {
protected:
    // Built-in calls read BuiltinModules: rows still empty are filled for these tests.

    void SetUp() override {
        if (root_globals == nullptr) root_globals = var_table_new(nullptr);
        ASSERT_TRUE(init_ready_queue(8));
        if (fiber_table == nullptr) fiber_table = object_table_new();
        exit_status = 0;
        saved_main_ = main_fiber;
    }
    void TearDown() override {
        free_ready_queue();
        operand_stack = {nullptr, 0, 0, nullptr};
        set_current_fiber(0);
        main_fiber = saved_main_;
        for (Value v : values_) release_value(v);
        current_globals = nullptr;
    }
    // A function over an assembled body (owned by the test).
    Value fn(const std::string& body, u8 arity = 0) {
        std::string error;
        Chunk* c = tasm::assemble_chunk(body, &error);
        EXPECT_NE(c, nullptr) << error;
        Value f = new_function("f", arity, c);
        FunctionRecord* r = function_record(f);
        r->scope = nullptr;
        for (u32 i = 0; i < arity; i++) r->param_masks[i] = ANY_REQUIRED;
        compute_param_counts(r);
        values_.push_back(f);
        return f;
    }
    // Adds v (retained) to the function's constants; returns its index.
    static u32 add_fn_constant(Value f, Value v) {
        retain_value(v);
        return u32(add_constant(function_record(f)->chunk, v));
    }
    // Runs body as Main through the scheduler; returns the exit status.
    i32 run_main(Value main_function) {
        Value fv = fiber_of(main_function);
        main_fiber = fv;
        enqueue_fiber(fv);
        run_scheduler();
        return exit_status;
    }
    Value fiber_of(Value f) {
        Value v = new_fiber(f);
        values_.push_back(v);
        return v;
    }
    std::vector<Value> values_;
    Value saved_main_ = 0;
};

// One slice per step: each step appends the fiber's digit to the global "log" and takes a
// jump, which with a slice of one tick ends the slice.
std::string rotating_body(int digit, int steps) {
    std::string s;
    for (int i = 0; i < steps; i++) {
        s += "GET_GLOBAL 0\nIMM8 10\nMUL\nIMM8 " + std::to_string(digit) + "\nADD\nSET_GLOBAL 0\n";
        s += "JUMP step" + std::to_string(i) + "\nstep" + std::to_string(i) + ":\n";
    }
    s += "RETURN_NIL\n.string \"rotation_log\"\n";
    return s;
}

TEST_F(SchedulerTest, ThreeFibersRotateOneSliceEach) {
    const u64 log = hash_cstring("rotation_log");
    var_table_define(root_globals, log, make_immediate_int(0));
    for (int d = 1; d <= 3; d++) {
        Value fv = fiber_of(fn(rotating_body(d, 3)));
        fiber_record(fv)->time_slice = 1;
        enqueue_fiber(fv);
    }
    run_scheduler();
    EXPECT_EQ(var_table_lookup(root_globals, log), make_immediate_int(123123123));
    EXPECT_EQ(ready_queue.count, 0u);
    var_table_define(root_globals, log, nil_value());
}

TEST_F(SchedulerTest, MainResultBecomesTheExitStatus) {
    struct Case {
        std::string body;
        i32 status;
    } cases[] = {
        {"IMM8 3\nRETURN", 3},
        {"CONSTANT 0\nRETURN\n.string \"a string\"", 0},
        {"CONSTANT 0\nRETURN\n.float 2.9", 2},
        {"TRUE\nRETURN", 1},
        {"IMM_CHAR 'A'\nRETURN", 65},
        {"RETURN_NIL", 0},
    };
    for (const Case& c : cases) {
        exit_status = 99;
        Value fv = fiber_of(fn(c.body));
        main_fiber = fv;
        enqueue_fiber(fv);
        run_scheduler();
        EXPECT_EQ(exit_status, c.status) << c.body;
        EXPECT_EQ(fiber_record(fv)->state, u32(FIBER_STATE_FINISHED));
        EXPECT_EQ(fiber_record(fv)->stack_depth, 0u);
    }
}

TEST(ExitStatusTest, ConversionOfEveryKind) {
    Value big = new_boxed_int((i64(1) << 40) + 5);
    Value f1 = new_float(-2.9);
    Value s = new_string("text");
    struct Case {
        Value v;
        i32 status;
    } cases[] = {
        {make_immediate_int(3), 3},  {make_immediate_int(256), 256}, {make_char(0x263A), 0x263A},
        {TRUE_VALUE, 1},            {FALSE_VALUE, 0},                {nil_value(), 0},
        {big, 5},                   {f1, -2},                        {s, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(exit_status_of(c.v), c.status);
    release_value(big);
    release_value(f1);
    release_value(s);
}

TEST_F(SchedulerTest, QueueRulesDuplicatesWaitIoAndFullQueue) {
    Value f = fn("RETURN_NIL");
    Value a = fiber_of(f);
    u32 rc = as_cell(a)->ref_count;
    enqueue_fiber(a);
    enqueue_fiber(a);
    EXPECT_EQ(ready_queue.count, 1u);
    EXPECT_EQ(as_cell(a)->ref_count, rc + 1);
    Value io = fiber_of(f);
    fiber_record(io)->state = FIBER_STATE_WAIT_IO;
    enqueue_fiber(io);
    EXPECT_EQ(ready_queue.count, 1u) << "a fiber waiting for I/O without a result is not queued";
    for (int i = 0; i < 7; i++) enqueue_fiber(fiber_of(f));
    EXPECT_EQ(ready_queue.count, 8u);
    // Full, no current fiber: the warning.
    testing::internal::CaptureStderr();
    enqueue_fiber(fiber_of(f));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Ready queue full (8 fibers); dropped a detached callback"), std::string::npos) << err;
    // Full with a current fiber: error 18 on it; the scheduler's own queuing warns instead.
    Value cur = fiber_of(f);
    set_current_fiber(cur);
    FiberRecord* cr = fiber_record(cur);
    cr->handler_top = 0;
    cr->handlers[0] = TryHandler{};
    {
        ScopedErrorTrap trap;
        enqueue_fiber(fiber_of(f));
        EXPECT_EQ(trap.code(), u32(ERR_OUT_OF_FIBERS));
    }
    {
        ScopedErrorTrap trap;
        testing::internal::CaptureStderr();
        enqueue_fiber_quietly(fiber_of(f));
        err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(trap.raised());
        EXPECT_NE(err.find("Ready queue full"), std::string::npos);
    }
    cr->handler_top = -1;
    // Taking from the queue clears the queued flag and hands over the reference.
    Value head = dequeue_fiber();
    EXPECT_EQ(head, a);
    EXPECT_FALSE(fiber_record(a)->flags & FIBER_QUEUED);
    release_value(head);
}

TEST_F(SchedulerTest, IdsAndLookups) {
    Value f = fn("RETURN_NIL");
    Value a = fiber_of(f), b = fiber_of(f);
    EXPECT_EQ(fiber_record(b)->id, fiber_record(a)->id + 1);
    Value found = fiber_by_id(fiber_record(a)->id);
    EXPECT_EQ(found, a);
    release_value(found);
    fiber_record(a)->state = FIBER_STATE_FINISHED;
    EXPECT_EQ(fiber_by_id(fiber_record(a)->id), nil_value());
    set_current_fiber(a);
    found = fiber_by_id(fiber_record(a)->id);
    EXPECT_EQ(found, a) << "the current fiber is found whatever its state";
    release_value(found);
    set_current_fiber(0);
    EXPECT_EQ(fiber_by_id(0xFFFFFF), nil_value());
    ScopedErrorTrap trap;
    Value bad = new_fiber(make_immediate_int(1));
    EXPECT_EQ(bad, nil_value());
    EXPECT_EQ(trap.code(), u32(ERR_INVALID_ARGUMENTS));
}

TEST_F(SchedulerTest, SleepingFiberIdlesInTheOperatingSystem) {
    // The fiber calls Fiber.Sleep(400) as its first act; then its body runs and returns.
    Value fv = fiber_of(fn("IMM8 5\nRETURN"));
    set_current_fiber(fv);
    Value ms = make_immediate_int(400);
    NativeFn sleep = native_function(&MODULE_FIBER.entries[5]);
    // The clocks are read before the sleep begins: a busy machine may hold the test back
    // between the call and the scheduler's start, and that time counts towards the sleep.
    const double held0 = busy_or_held_ms();
    double wall0 = now_milliseconds(), cpu0 = cpu_ms();
    EXPECT_EQ(sleep(&ms, 1), NULL_VALUE);
    FiberRecord* r = fiber_record(fv);
    EXPECT_EQ(r->state, u32(FIBER_STATE_SUSPENDED));
    EXPECT_TRUE(r->flags & FIBER_SWITCH);
    set_current_fiber(0);
    enqueue_fiber(fv);
    i32 idle_before = idle_time_ms;
    run_scheduler();
    double wall = now_milliseconds() - wall0, cpu = cpu_ms() - cpu0;
    const double held = busy_or_held_ms() - held0;
    EXPECT_GE(wall, 395.0);
    // Loose bounds: the machine may be loaded (two busy cores) and the build instrumented. A
    // spinning scheduler would burn most of the 400 ms of wall time as CPU time; a sleeping
    // one uses a few milliseconds.
    EXPECT_LT(wall, 10000.0);
    EXPECT_LT(cpu, 200.0) << "the scheduler must sleep, not spin";
    // The idle time counts what the scheduler asked to sleep: the 400 ms less the time from
    // the call to the wait, which a busy machine may stretch by running the thread late (it
    // ran or waited for a processor then). What comes after the wake-up (a processor found
    // late, a cgroup's quota) lengthens the wall time but not the sleep asked for. Each wait
    // is counted in whole milliseconds, so a few may round away.
    const i32 idle = idle_time_ms - idle_before;
    EXPECT_LE(idle, wall + 1);
    if (held0 >= 0 && held >= 0) {
        EXPECT_GE(idle, 400.0 - held - 10) << "held up " << held << " ms of " << wall;
    }
    EXPECT_EQ(r->state, u32(FIBER_STATE_FINISHED));
    EXPECT_EQ(r->resume_value, make_immediate_int(5)) << "a non-detached fiber keeps its result";
}

TEST_F(SchedulerTest, AwaitLinksNeverDangle) {
    Value f = fn("RETURN_NIL");
    Value a = new_fiber(f);
    Value b = new_fiber(f);
    FiberRecord* ar = fiber_record(a);
    FiberRecord* br = fiber_record(b);
    ar->awaited = br;
    ar->state = FIBER_STATE_WAIT_FIBER;
    br->awaiter = ar;
    release_value(b);  // the awaited fiber goes away
    EXPECT_EQ(ar->awaited, nullptr);
    Value c = new_fiber(f);
    FiberRecord* cr = fiber_record(c);
    cr->awaiter = ar;
    ar->awaited = cr;
    release_value(a);  // the awaiting fiber goes away
    EXPECT_EQ(cr->awaiter, nullptr);
    release_value(c);
}

// Several fibers may wait for one (AWAIT and Fiber.Resume of the same fiber): each is in the
// awaited fiber's list exactly while it waits, whichever side goes first.
TEST_F(SchedulerTest, SeveralAwaitersOfOneFiberNeverDangle) {
    Value f = fn("RETURN_NIL");
    Value t = new_fiber(f), a = new_fiber(f), b = new_fiber(f), c = new_fiber(f), u = new_fiber(f);
    FiberRecord *tr = fiber_record(t), *ar = fiber_record(a), *br = fiber_record(b), *cr = fiber_record(c),
                *ur = fiber_record(u);
    link_await(ar, tr);
    link_await(br, tr);
    link_await(cr, tr);
    EXPECT_EQ(tr->awaiter, cr) << "the newest awaiter leads";
    EXPECT_EQ(cr->next_awaiter, br);
    EXPECT_EQ(br->next_awaiter, ar);
    release_value(b);  // a waiting fiber in the middle goes away
    drain_free_fifo();
    EXPECT_EQ(tr->awaiter, cr);
    EXPECT_EQ(cr->next_awaiter, ar);
    EXPECT_EQ(ar->prev_awaiter, cr);
    link_await(ar, ur);  // waiting for another fiber leaves the first one's list
    EXPECT_EQ(cr->next_awaiter, nullptr);
    EXPECT_EQ(ur->awaiter, ar);
    EXPECT_EQ(ar->awaited, ur);
    link_await(ar, tr);
    EXPECT_EQ(ur->awaiter, nullptr);
    EXPECT_EQ(tr->awaiter, ar);
    release_value(t);  // the awaited fiber goes away: no awaiter keeps a pointer to it
    drain_free_fifo();
    for (FiberRecord* r : {ar, cr}) {
        EXPECT_EQ(r->awaited, nullptr);
        EXPECT_EQ(r->next_awaiter, nullptr);
        EXPECT_EQ(r->prev_awaiter, nullptr);
    }
    link_await(ar, ur);
    link_await(cr, ur);
    unlink_awaiters(ur);
    EXPECT_EQ(ur->awaiter, nullptr);
    EXPECT_EQ(ar->awaited, nullptr);
    EXPECT_EQ(cr->awaited, nullptr);
    release_value(a);
    release_value(c);
    release_value(u);
}

// The last return hands the result to the newest awaiter; older ones stop waiting and resume
// with nil, as when the result has been taken. A yield goes to the newest fiber that resumed.
TEST_F(SchedulerTest, TheResultGoesToTheNewestAwaiterOthersStopWaiting) {
    Value f = fn("RETURN_NIL");
    Value t = fiber_of(f), a = fiber_of(f), b = fiber_of(f);
    FiberRecord *tr = fiber_record(t), *ar = fiber_record(a), *br = fiber_record(b);
    for (FiberRecord* r : {ar, br}) r->state = FIBER_STATE_WAIT_FIBER;
    link_await(ar, tr);
    link_await(br, tr);
    set_current_fiber(t);
    install_fiber_stack(tr, 0);
    operand_stack.base[operand_stack.depth++] = make_immediate_int(5);
    op_yield();
    EXPECT_EQ(br->resume_value, make_immediate_int(5)) << "the newest resumer takes the yield";
    EXPECT_EQ(br->awaited, nullptr);
    EXPECT_EQ(tr->awaiter, ar) << "an older resumer goes on waiting";
    Value r = br->resume_value;
    br->resume_value = 0;
    release_value(r);
    link_await(br, tr);
    operand_stack.depth = 0;
    operand_stack.base[operand_stack.depth++] = make_immediate_int(7);
    fiber_finished(tr, true);
    EXPECT_EQ(br->resume_value, make_immediate_int(7));
    EXPECT_EQ(operand_stack.depth, 0u);
    EXPECT_EQ(ar->resume_value, 0u);
    EXPECT_EQ(ar->awaited, nullptr) << "the scheduler resumes it with nil";
    EXPECT_EQ(tr->awaiter, nullptr);
    operand_stack = {nullptr, 0, 0, nullptr};
}

TEST_F(SchedulerTest, AwaitOfFinishedFiberAndOfNonFiber) {
    Value cur = fiber_of(fn("RETURN_NIL"));
    set_current_fiber(cur);
    FiberRecord* cr = fiber_record(cur);
    install_fiber_stack(cr, 0);
    Value done = fiber_of(fn("RETURN_NIL"));
    FiberRecord* dr = fiber_record(done);
    dr->state = FIBER_STATE_FINISHED;
    dr->resume_value = make_immediate_int(7);
    retain_value(done);
    operand_stack.base[operand_stack.depth++] = done;
    EXPECT_EQ(op_await(), CallStep::NEXT);
    ASSERT_EQ(operand_stack.depth, 1u);
    EXPECT_EQ(operand_stack.base[0], make_immediate_int(7));
    operand_stack.depth = 0;
    retain_value(done);
    operand_stack.base[operand_stack.depth++] = done;
    EXPECT_EQ(op_await(), CallStep::NEXT);
    EXPECT_EQ(operand_stack.base[0], nil_value()) << "a second await gets nil";
    operand_stack.depth = 0;
    operand_stack.base[operand_stack.depth++] = make_immediate_int(3);
    {
        ScopedErrorTrap trap;
        op_await();
        EXPECT_EQ(trap.code(), u32(ERR_INVALID_ARGUMENTS));
    }
    // Awaiting a New fiber queues it and switches.
    Value target = fiber_of(fn("RETURN_NIL"));
    retain_value(target);
    operand_stack.base[operand_stack.depth++] = target;
    EXPECT_EQ(op_await(), CallStep::CHECK);
    EXPECT_EQ(cr->state, u32(FIBER_STATE_WAIT_FIBER));
    EXPECT_EQ(cr->awaited, fiber_record(target));
    EXPECT_TRUE(fiber_record(target)->flags & FIBER_AWAITED);
    EXPECT_TRUE(fiber_record(target)->flags & FIBER_QUEUED);
    EXPECT_TRUE(cr->flags & FIBER_SWITCH);
}


// Fiber module calls: New 0, Resume 2, Status 3, Sleep 5.

TEST_F(SchedulerTest, AwaitWaitsForCompletionIgnoringYields) {
    // The worker yields twice, then returns 7; Main awaits it and counts its own resumptions.
    Value worker = fn("IMM8 1\nYIELD\nIMM8 2\nYIELD\nIMM8 7\nRETURN");
    Value main = fn("CONSTANT 0\nCALL1_BUILTIN 21, 0\nAWAIT\n"
                    "GET_GLOBAL 1\nONE\nADD\nDUP\nSET_GLOBAL 1\nADD\nRETURN\n.nil\n.string \"resumptions\"");
    function_record(main)->chunk->constants[0] = worker;
    retain_value(worker);
    const u64 counter = hash_cstring("resumptions");
    var_table_define(root_globals, counter, make_immediate_int(0));
    // Main returns the awaited value plus its count of resumptions after AWAIT.
    EXPECT_EQ(run_main(main), 8);
    EXPECT_EQ(var_table_lookup(root_globals, counter), make_immediate_int(1));
    var_table_define(root_globals, counter, nil_value());
}

TEST_F(SchedulerTest, ResumeGetsTheFirstYieldAndTheFiberStaysYielded) {
    Value worker = fn("IMM8 1\nYIELD\nIMM8 2\nYIELD\nIMM8 7\nRETURN");
    Value main = fn("CONSTANT 0\nCALL1_BUILTIN 21, 0\nSET_LOCAL 0\n"
                    "GET_LOCAL 0\nCALL1_BUILTIN 21, 2\nIMM8 10\nMUL\n"
                    "GET_LOCAL 0\nCALL1_BUILTIN 21, 3\nADD\nRETURN\n.nil");
    function_record(main)->chunk->constants[0] = worker;
    retain_value(worker);
    EXPECT_EQ(run_main(main), 15) << "first yield 1, state Yield (5)";
}

TEST_F(SchedulerTest, AwaitOfAFinishedFiberReturnsAtOnceThenNil) {
    // The worker is scheduled and finishes while Main sleeps; its result waits for an AWAIT.
    Value worker = fn("IMM8 9\nRETURN");
    Value main = fn("CONSTANT 0\nCALL1_BUILTIN 21, 0\nSET_LOCAL 0\n"
                    "GET_LOCAL 0\nCALL1_BUILTIN 22, 1\nPOP\nIMM8 20\nCALL1_BUILTIN 21, 5\nPOP\n"
                    "GET_LOCAL 0\nAWAIT\nGET_LOCAL 0\nAWAIT\nIS_NIL\nJUMP_IF_FALSE bad\nRETURN\n"
                    "bad:\nIMM8 100\nRETURN\n.nil");
    function_record(main)->chunk->constants[0] = worker;
    retain_value(worker);
    EXPECT_EQ(run_main(main), 9);
}

TEST_F(SchedulerTest, SleepFromBytecodeIdlesWithoutCpu) {
    Value main = fn("IMM16 150\nCALL1_BUILTIN 21, 5\nIS_NIL\nRETURN");
    double wall0 = now_milliseconds(), cpu0 = cpu_ms();
    EXPECT_EQ(run_main(main), 1) << "Sleep resumes with nil";
    double wall = now_milliseconds() - wall0, cpu = cpu_ms() - cpu0;
    EXPECT_GE(wall, 145.0);
    EXPECT_LT(cpu, 100.0);  // generous: a spinning wait would burn most of the sleep
}

TEST_F(SchedulerTest, TailCallToASuspendingCalleeReturnsItsResult) {
    // m (a method behind a bound method) sleeps 5 ms, then returns 5. f tail-calls it; the
    // byte after TAIL_CALL is the NOP left where RETURN was, and must never run.
    Value m = fn("IMM8 5\nCALL1_BUILTIN 21, 5\nPOP\nIMM8 5\nRETURN", 0);
    function_record(m)->flags |= FN_METHOD;
    Value bound = new_bound_method(make_immediate_int(0), m);
    values_.push_back(bound);
    Value f = fn("GET_LOCAL 0\nTAIL_CALL 0\nNOP\nIMM8 99\nRETURN", 1);
    // g tail-calls the sleeping native itself.
    Value g = fn("IMM8 5\nPUSH_BUILTIN 21, 5\nTAIL_CALL 1\nNOP\nIMM8 99\nRETURN", 0);
    Value main = fn("CONSTANT 0\nCONSTANT 1\nCALL 1\nCONSTANT 2\nCALL 0\nIS_NIL\nJUMP_IF_FALSE bad\n"
                    "IMM8 1\nADD\nRETURN\nbad:\nIMM8 99\nRETURN\n.nil\n.true\n.false");
    Value* k = function_record(main)->chunk->constants;
    k[0] = bound;
    k[1] = f;
    k[2] = g;
    retain_value(bound);
    retain_value(f);
    retain_value(g);
    EXPECT_EQ(run_main(main), 6) << "5 from the bound method, plus 1 for g's nil";
}

TEST_F(SchedulerTest, YieldLeavesAValueForTheCompiledPop) {
    // Compiled code pops the value of a yield statement when the fiber resumes.
    Value worker = fn("IMM8 1\nYIELD\nPOP\nIMM8 2\nYIELD\nPOP\nIMM8 7\nRETURN");
    Value main = fn("CONSTANT 0\nCALL1_BUILTIN 21, 0\nSET_LOCAL 0\n"
                    "GET_LOCAL 0\nCALL1_BUILTIN 21, 2\nPOP\nGET_LOCAL 0\nAWAIT\nRETURN\n.nil");
    function_record(main)->chunk->constants[0] = worker;
    retain_value(worker);
    EXPECT_EQ(run_main(main), 7);
}

TEST_F(SchedulerTest, AFiberWithoutABodyFinishesAtOnce) {
    Value empty = new_function("empty", 0, nullptr);
    values_.push_back(empty);
    Value fv = fiber_of(empty);
    enqueue_fiber(fv);
    run_scheduler();
    EXPECT_EQ(fiber_record(fv)->state, u32(FIBER_STATE_FINISHED));
}

TEST_F(SchedulerTest, TailCallOfASuspendingNativeInTheBottomFrame) {
    // Main itself tail-calls Fiber.Sleep: the value the fiber resumes with (nil) is Main's
    // result, and the bytes after TAIL_CALL never run.
    Value main = fn("IMM8 5\nPUSH_BUILTIN 21, 5\nTAIL_CALL 1\nNOP\nIMM8 99\nRETURN");
    exit_status = 42;
    EXPECT_EQ(run_main(main), 0);
}

// Between slices a fiber keeps only the stack it holds (it takes its full --stack= size again
// when it next runs); Main's fiber keeps its full stack.
TEST_F(SchedulerTest, AParkedFiberKeepsOnlyTheStackItHolds) {
    std::string body;
    for (int i = 0; i < 40; i++) body += "IMM8 " + std::to_string(i + 1) + "\n";
    body += "YIELD\nRETURN\n";
    Value worker = fn(body);
    Value main = fn("CONSTANT 0\nCALL1_BUILTIN 21, 0\nDUP\nSET_GLOBAL 1\nCALL1_BUILTIN 21, 2\nRETURN\n"
                    ".nil\n.string \"parked_worker\"");
    function_record(main)->chunk->constants[0] = worker;
    retain_value(worker);
    const u64 key = hash_cstring("parked_worker");
    var_table_define(root_globals, key, nil_value());
    EXPECT_EQ(run_main(main), 40) << "the first yield gives the top value";
    Value parked = var_table_lookup(root_globals, key);
    ASSERT_TRUE(is_fiber(parked));
    FiberRecord* w = fiber_record(parked);
    EXPECT_EQ(w->state, u32(FIBER_STATE_YIELD));
    EXPECT_EQ(w->stack_capacity, 2 * FIRST_STACK_SLOTS) << "39 values held";
    EXPECT_EQ(w->small_stack, nullptr);
    ASSERT_EQ(w->stack_depth, 39u);
    for (u32 i = 0; i < 39; i++) EXPECT_EQ(w->stack[i], make_immediate_int(i + 1)) << i;
    EXPECT_EQ(fiber_record(main_fiber)->stack_capacity, settings.stack_slots);
    var_table_define(root_globals, key, nil_value());
}

// The scheduler held up (as a busy machine holds it) at one chosen pass through its host work,
// which comes before the timer step, until the clock has passed a set time.
struct HoldUp {
    int at_pass;
    f64 until;
    int passes;
};
HoldUp hold_up = {};
void hold_up_pass() {
    if (++hold_up.passes != hold_up.at_pass) return;
    while (now_milliseconds() < hold_up.until) platform_sleep_ms(1);
}

// A fiber whose wake time has passed by a turn's timer step resumes before any callback that
// step starts, however late the scheduler comes to it: the timers and the sleepers of a turn
// are judged against one reading of the clock, and a started callback queues behind the
// fibers already waiting. So an immediate armed before a sleep has not necessarily run when
// the sleep ends.
TEST_F(SchedulerTest, SleepersAndTimersOfATurnAreJudgedByOneClockReading) {
    const u64 log = hash_cstring("order_log");
    auto appender = [&](int digit) {
        return fn("GET_GLOBAL 0\nIMM8 10\nMUL\nIMM8 " + std::to_string(digit) +
                  "\nADD\nSET_GLOBAL 0\nRETURN_NIL\n.string \"order_log\"");
    };
    SchedulerServices saved = scheduler_services;
    scheduler_services.active_timer_count = []() -> u32 { return timer_active_count; };
    scheduler_services.earliest_timer_due = earliest_timer_due;
    scheduler_services.fire_due_timers = fire_due_timers;
    scheduler_services.timer_serial_active = timer_serial_active;
    scheduler_services.filewatch_poll = hold_up_pass;
    // Times in milliseconds after the start of each case. The sleeper appends 1 to the log,
    // the timer's callback 2; the scheduler is held up at the given pass until `hold`.
    struct Case {
        const char* what;
        f64 wake, due;
        int pass;
        f64 hold;
    } cases[] = {
        {"a timer due when the sleep ends", 100, 100, 1, 100},
        {"a timer due after the sleep ends", 100, 200, 1, 200},
        {"held up after the idle wait for the sleeper", 60, 200, 2, 200},
        {"an immediate armed before the sleep", 100, 0, 1, 100},
    };
    for (const Case& c : cases) {
        var_table_define(root_globals, log, make_immediate_int(0));
        const f64 start = now_milliseconds();
        Value sleeper = fiber_of(appender(1));
        fiber_record(sleeper)->wake_time = start + c.wake;
        fiber_record(sleeper)->state = FIBER_STATE_SUSPENDED;
        enqueue_fiber(sleeper);
        arm_timer(start + c.due, 0, appender(2));
        hold_up = {c.pass, start + c.hold, 0};
        run_scheduler();
        EXPECT_EQ(immediate_int(var_table_lookup(root_globals, log)), 12) << c.what;
        EXPECT_EQ(timer_active_count, 0) << c.what;
    }
    scheduler_services = saved;
    var_table_define(root_globals, log, nil_value());
}

}  // namespace
}  // namespace tarvik
