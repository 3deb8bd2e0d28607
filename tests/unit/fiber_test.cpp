// The Fiber and Scheduler natives, called as the interpreter calls them: with the calling
// fiber current and arguments that already match the signatures. Then the growth of a fiber's
// frames and operand stack, and what many suspended fibers cost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/natives/builtin_modules.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/function.h"
#include "runtime/values/memory.h"
#include "runtime/kinds/object_table.h"
#include "runtime/sched/scheduler.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "tests/unit/tasm.h"

namespace tarvik {
namespace {

enum FiberNative : u32 {
    NEW = 0, RUN, RESUME, STATUS, IS_DONE, SLEEP, CANCEL, CANCEL_IO, ID, FROM_ID, SET_QUANTUM,
    SEND_MESSAGE, HAS_MESSAGE, GET_MESSAGE, MESSAGE_COUNT,
};

Value call(NativeModule& m, u32 n, std::vector<Value> args) {
    return native_function(&m.entries[n])(args.data(), u32(args.size()));
}
Value fcall(u32 n, std::vector<Value> args) { return call(MODULE_FIBER, n, std::move(args)); }

class FiberNativesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (root_globals == nullptr) root_globals = var_table_new(nullptr);
        ASSERT_TRUE(init_ready_queue(128));
        std::string error;
        Chunk* c = tasm::assemble_chunk("RETURN_NIL", &error);
        function_ = new_function("body", 0, c);
        function_record(function_)->scope = nullptr;
        self_ = new_fiber(function_);
        set_current_fiber(self_);
        FiberRecord* r = fiber_record(self_);
        r->state = FIBER_STATE_RUNNING;
        install_fiber_stack(r, 0);
    }
    void TearDown() override {
        free_ready_queue();
        operand_stack = {nullptr, 0, 0, nullptr};
        set_current_fiber(0);
        for (Value v : values_) release_value(v);
        release_value(self_);
        release_value(function_);
    }
    Value fiber() {
        Value v = new_fiber(function_);
        values_.push_back(v);
        return v;
    }
    FiberRecord* self() { return fiber_record(self_); }
    Value function_ = 0, self_ = 0;
    std::vector<Value> values_;
};

TEST_F(FiberNativesTest, NewRunAndIds) {
    Value f = fcall(NEW, {function_});
    values_.push_back(f);
    ASSERT_TRUE(is_fiber(f));
    EXPECT_EQ(fiber_record(f)->state, u32(FIBER_STATE_NEW));
    EXPECT_EQ(ready_queue.count, 0u) << "a new fiber is not queued";
    Value id = fcall(RUN, {function_});
    ASSERT_TRUE(is_immediate_int(id));
    EXPECT_EQ(immediate_int(id), i64(fiber_record(f)->id) + 1);
    EXPECT_EQ(ready_queue.count, 1u);
    Value run = fiber_by_id(u32(immediate_int(id)));
    EXPECT_TRUE(fiber_record(run)->flags & FIBER_DETACHED);
    release_value(run);
    EXPECT_EQ(self()->state, u32(FIBER_STATE_SUSPENDED));
    EXPECT_TRUE(self()->flags & FIBER_SWITCH);
    EXPECT_EQ(fcall(ID, {}), make_immediate_int(self()->id));
    Value found = fcall(FROM_ID, {make_immediate_int(fiber_record(f)->id)});
    EXPECT_EQ(found, f);
    release_value(found);
    EXPECT_EQ(fcall(FROM_ID, {make_immediate_int(0)}), nil_value());
    Value s = new_string("not a number");
    EXPECT_EQ(fcall(FROM_ID, {s}), nil_value());
    release_value(s);
}

TEST_F(FiberNativesTest, StatusConstantsAndQueries) {
    for (u32 i = 0; i < 7; i++) {
        const NativeEntry& e = MODULE_FIBER.entries[15 + i];
        EXPECT_EQ(e.type, u32(TYPE_INT));
        EXPECT_EQ(i64(e.word), i64(i));
    }
    Value f = fiber();
    EXPECT_EQ(fcall(STATUS, {f}), make_immediate_int(FIBER_STATE_NEW));
    EXPECT_EQ(fcall(IS_DONE, {f}), FALSE_VALUE);
    EXPECT_EQ(fcall(CANCEL, {f}), TRUE_VALUE);
    EXPECT_EQ(fcall(IS_DONE, {f}), TRUE_VALUE);
    EXPECT_EQ(fcall(CANCEL, {f}), FALSE_VALUE) << "a finished fiber cannot be cancelled again";
    EXPECT_EQ(fcall(CANCEL_IO, {f}), FALSE_VALUE);
}

TEST_F(FiberNativesTest, ResumeChecksTheDetachArgument) {
    Value t = fiber();
    EXPECT_EQ(fcall(RESUME, {t, make_immediate_int(1)}), nil_value());
    EXPECT_EQ(ready_queue.count, 0u) << "an integer detach argument starts nothing";
    EXPECT_FALSE(self()->flags & FIBER_SWITCH);
    EXPECT_EQ(fcall(RESUME, {nil_value()}), nil_value());
    // Detached: the caller resumes with nil at its next turn.
    EXPECT_EQ(fcall(RESUME, {t, TRUE_VALUE}), NULL_VALUE);
    EXPECT_TRUE(fiber_record(t)->flags & FIBER_DETACHED);
    EXPECT_TRUE(fiber_record(t)->flags & FIBER_QUEUED);
    EXPECT_EQ(self()->state, u32(FIBER_STATE_SUSPENDED));
    EXPECT_EQ(self()->resume_value, nil_value());
    EXPECT_TRUE(self()->flags & FIBER_SWITCH);
    // Attached: the caller waits for the target.
    Value u = fiber();
    self()->flags &= u8(~FIBER_SWITCH);
    EXPECT_EQ(fcall(RESUME, {u}), NULL_VALUE);
    EXPECT_EQ(self()->state, u32(FIBER_STATE_WAIT_FIBER));
    EXPECT_EQ(self()->awaited, fiber_record(u));
    EXPECT_EQ(fiber_record(u)->awaiter, self());
    EXPECT_EQ(self()->resume_value, 0u);
    fiber_record(u)->awaiter = nullptr;
    self()->awaited = nullptr;
}

TEST_F(FiberNativesTest, SleepSetsTheWakeTime) {
    f64 before = now_milliseconds();
    EXPECT_EQ(fcall(SLEEP, {make_immediate_int(-5)}), NULL_VALUE);
    EXPECT_GE(self()->wake_time, before);
    EXPECT_LE(self()->wake_time, now_milliseconds());
    EXPECT_EQ(self()->state, u32(FIBER_STATE_SUSPENDED));
    Value f = new_float(50.7);
    fcall(SLEEP, {f});
    EXPECT_GE(self()->wake_time, before + 50);
    release_value(f);
}

TEST_F(FiberNativesTest, QuantumIsClamped) {
    Value t = fiber();
    struct Case {
        i64 n;
        u32 stored;
    } cases[] = {{500, 500}, {100001, 100000}, {-3, 0}, {0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(fcall(SET_QUANTUM, {t, make_immediate_int(c.n)}), TRUE_VALUE);
        EXPECT_EQ(fiber_record(t)->time_slice, c.stored) << c.n;
    }
}

TEST_F(FiberNativesTest, MailboxHoldsSixtyFourMessages) {
    Value t = fiber();
    EXPECT_EQ(fcall(GET_MESSAGE, {t}), nil_value());
    EXPECT_EQ(fcall(HAS_MESSAGE, {t}), FALSE_VALUE);
    for (int i = 0; i < 64; i++) EXPECT_EQ(fcall(SEND_MESSAGE, {t, make_immediate_int(i)}), TRUE_VALUE) << i;
    EXPECT_EQ(fcall(SEND_MESSAGE, {t, make_immediate_int(64)}), FALSE_VALUE);
    EXPECT_EQ(fcall(MESSAGE_COUNT, {t}), make_immediate_int(64));
    EXPECT_EQ(fcall(HAS_MESSAGE, {t}), TRUE_VALUE);
    for (int i = 0; i < 3; i++) EXPECT_EQ(fcall(GET_MESSAGE, {t}), make_immediate_int(i));
    // Messages are retained by the mailbox and released when the fiber goes.
    Value s = new_string("a message longer than inline");
    u32 rc = as_cell(s)->ref_count;
    EXPECT_EQ(fcall(SEND_MESSAGE, {t, s}), TRUE_VALUE);
    EXPECT_EQ(as_cell(s)->ref_count, rc + 1);
    release_value(s);
}

TEST_F(FiberNativesTest, MessagesStartNewFibersAndWakeSleepers) {
    Value t = fiber();
    EXPECT_EQ(fcall(SEND_MESSAGE, {t, TRUE_VALUE}), TRUE_VALUE);
    EXPECT_EQ(fiber_record(t)->state, u32(FIBER_STATE_SUSPENDED));
    EXPECT_TRUE(fiber_record(t)->flags & FIBER_QUEUED);
    Value sleeper = fiber();
    FiberRecord* sr = fiber_record(sleeper);
    sr->state = FIBER_STATE_SUSPENDED;
    sr->wake_time = now_milliseconds() + 10000;
    EXPECT_EQ(fcall(SEND_MESSAGE, {sleeper, TRUE_VALUE}), TRUE_VALUE);
    EXPECT_EQ(sr->wake_time, 0.0) << "a sleep ends early";
    EXPECT_TRUE(sr->flags & FIBER_QUEUED);
    Value done = fiber();
    fiber_record(done)->state = FIBER_STATE_FINISHED;
    EXPECT_EQ(fcall(SEND_MESSAGE, {done, TRUE_VALUE}), FALSE_VALUE);
    EXPECT_EQ(fcall(MESSAGE_COUNT, {done}), make_immediate_int(0));
}

TEST_F(FiberNativesTest, SchedulerNatives) {
    EXPECT_EQ(call(MODULE_SCHEDULER, 0, {}), FALSE_VALUE);
    Value t = fiber();
    EXPECT_EQ(call(MODULE_SCHEDULER, 1, {t}), nil_value());
    EXPECT_EQ(call(MODULE_SCHEDULER, 0, {}), TRUE_VALUE);
    EXPECT_TRUE(fiber_record(t)->flags & FIBER_QUEUED);
}

TEST_F(FiberNativesTest, IntegerArgumentsAreNeverTruncated) {
    // An id above 32 bits names no fiber, even when its low bits do.
    Value t = fiber();
    Value big = new_boxed_int((i64(1) << 32) + fiber_record(t)->id);
    EXPECT_EQ(fcall(FROM_ID, {big}), nil_value());
    release_value(big);
    // A quantum above 32 bits clamps to the maximum instead of wrapping.
    Value huge = new_boxed_int((i64(1) << 32) + 5);
    EXPECT_EQ(fcall(SET_QUANTUM, {t, huge}), TRUE_VALUE);
    EXPECT_EQ(fiber_record(t)->time_slice, 100000u);
    release_value(huge);
}

u32 discarded_for_test = 0;
u32 discard_one(FiberRecord*) { return discarded_for_test; }

TEST_F(FiberNativesTest, CancelOfAFiberWaitingForIoDropsTheHeldReferenceOnce) {
    SchedulerServices saved = scheduler_services;
    scheduler_services.discard_fiber_io = discard_one;
    Value t = fiber();
    FiberRecord* r = fiber_record(t);
    r->state = FIBER_STATE_WAIT_IO;
    r->flags |= FIBER_IO_HELD;
    retain_value(t);  // the reference the scheduler keeps while the operation is pending
    u32 rc = as_cell(t)->ref_count;
    discarded_for_test = 1;
    EXPECT_EQ(fcall(CANCEL, {t}), TRUE_VALUE);
    EXPECT_EQ(as_cell(t)->ref_count, rc - 1);
    EXPECT_FALSE(r->flags & FIBER_IO_HELD);
    EXPECT_EQ(fcall(CANCEL, {t}), FALSE_VALUE);
    EXPECT_EQ(as_cell(t)->ref_count, rc - 1);
    scheduler_services = saved;
}

// A fiber makes its frames as calls first reach each depth and keeps them; growing the table
// of frames never moves a frame (the interpreter keeps pointers to its frames and registers).
TEST(FiberGrowth, FramesAreMadeOnDemandAndNeverMove) {
    FiberRecord* rec = new_fiber_record(64, 4096);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->frames_made, 1u);
    EXPECT_EQ(rec->frame_capacity, 64u);
    std::vector<CallFrame*> seen;
    while (fiber_frame_room(rec)) {
        CallFrame* f = rec->frames[rec->frame_count++];
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->chunk, nullptr) << "a new frame is zero-filled";
        f->line = u32(rec->frame_count);
        seen.push_back(f);
    }
    ASSERT_EQ(rec->frame_count, 64);
    EXPECT_EQ(rec->frames_made, 64u);
    for (u32 i = 0; i < seen.size(); i++) {
        EXPECT_EQ(rec->frames[i], seen[i]) << i;
        EXPECT_EQ(seen[i]->line, i + 1) << i;
    }
    // Popped frames are kept for the next calls at their depth.
    rec->frame_count = 2;
    ASSERT_TRUE(fiber_frame_room(rec));
    EXPECT_EQ(rec->frames[2], seen[2]);
    EXPECT_EQ(rec->frames_made, 64u);
    rec->frame_count = 0;
    release_value(new_fiber_cell(rec));
}

// The running stack grows by doubling up to its owner's limit and takes the owner's record
// along, but never while a run of the interpreter is live on the owner; parking gives the
// fiber back a stack the size of what it holds. A stack without an owner stays as it is.
TEST(FiberGrowth, StackGrowsUpToTheLimitAndParksBackToWhatItHolds) {
    FiberRecord* rec = new_fiber_record(8, 100);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->stack_capacity, FIRST_STACK_SLOTS);
    install_fiber_stack(rec, 0);
    for (u32 i = 0; i < FIRST_STACK_SLOTS; i++) operand_stack.base[operand_stack.depth++] = make_immediate_int(i);
    rec->active_runs = 1;
    EXPECT_FALSE(operand_stack_room()) << "a live run keeps the stack where it is";
    rec->active_runs = 0;
    EXPECT_FALSE(grow_operand_stack(101));
    EXPECT_EQ(operand_stack.capacity, FIRST_STACK_SLOTS);
    ASSERT_TRUE(operand_stack_room());
    EXPECT_EQ(operand_stack.capacity, 2 * FIRST_STACK_SLOTS);
    ASSERT_TRUE(operand_stack_room(100 - FIRST_STACK_SLOTS));
    EXPECT_EQ(operand_stack.capacity, 100u);
    EXPECT_FALSE(operand_stack_room(100 - FIRST_STACK_SLOTS + 1));
    EXPECT_EQ(rec->stack, operand_stack.base);
    EXPECT_EQ(rec->stack_capacity, 100u);
    operand_stack.base[operand_stack.depth++] = make_immediate_int(32);

    rec->active_runs = 1;
    park_fiber_stack(rec);
    EXPECT_EQ(rec->stack_capacity, 100u) << "a live run keeps the stack where it is";
    rec->active_runs = 0;
    park_fiber_stack(rec);
    EXPECT_EQ(rec->stack_capacity, 2 * FIRST_STACK_SLOTS);  // 33 values held
    EXPECT_EQ(operand_stack.base, rec->stack) << "the running stack follows";
    EXPECT_EQ(operand_stack.capacity, 2 * FIRST_STACK_SLOTS);
    ASSERT_EQ(operand_stack.depth, 33u);
    for (u32 i = 0; i < 33; i++) EXPECT_EQ(operand_stack.base[i], make_immediate_int(i)) << i;

    operand_stack.owner = nullptr;
    operand_stack.capacity = 40;
    EXPECT_FALSE(grow_operand_stack(41)) << "no owner: the stack cannot grow";
    operand_stack = {nullptr, 0, 0, nullptr};
    rec->stack_depth = 0;
    release_value(new_fiber_cell(rec));
}

// tarvikvm next to this test binary; empty when it is not there.
std::string tarvikvm_next_to_tests() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string path(self);
    path.resize(path.rfind('/'));
    path += "/tarvikvm";
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

// Ten thousand suspended generators: each costs its first frame and a few stack slots, not
// its --frames= and --stack= limits (at the limits, they would take about 1 GB).
TEST(FiberGrowth, TenThousandSuspendedGeneratorsStayUnderAMemoryBound) {
    const std::string exe = tarvikvm_next_to_tests();
    if (exe.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    const std::string script =
        (std::filesystem::path(TARVIK_SOURCE_DIR "/tests") / "scripts" / "fiber_many_suspended.tvs").string();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, 1);
        execl(exe.c_str(), exe.c_str(), script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const long peak_kib = usage.ru_maxrss;
    EXPECT_LT(peak_kib, 300L * 1024) << "peak resident set " << peak_kib << " KiB";
}

}  // namespace
}  // namespace tarvik
