// The timer table: ids, firing earliest due first, intervals that catch up one period per
// firing, the earliest due time after cancels, and firing into a full ready queue, which
// warns and drops the callback instead of raising an error on whichever fiber ran last.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/errors/error.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/vartable.h"
#include "runtime/sched/timers.h"
#include "runtime/values/memory.h"
#include "tests/unit/tasm.h"

namespace tarvik {
namespace {

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (root_globals == nullptr) root_globals = var_table_new(nullptr);
        ASSERT_TRUE(init_ready_queue(8));
        if (fiber_table == nullptr) fiber_table = object_table_new();
        free_timers();
    }
    void TearDown() override {
        free_timers();
        free_ready_queue();
        set_current_fiber(0);
        for (Value v : values_) release_value(v);
    }
    // A distinct function per tag (its name), to tell the started fibers apart.
    Value fn(const char* name) {
        Value f = new_function(name, 0, tasm::assemble_chunk("RETURN_NIL"));
        function_record(f)->scope = nullptr;
        values_.push_back(f);
        return f;
    }
    // The names of the queued fibers' functions, head first, emptying the queue.
    static std::string drain_queue() {
        std::string s;
        while (Value v = dequeue_fiber()) {
            Value name = function_record(fiber_record(v)->function)->name;
            s += std::string(string_chars(name), string_length(name)) + " ";
            release_value(v);
        }
        return s;
    }
    std::vector<Value> values_;
};

TEST_F(TimerTest, DueTimersStartInTheOrderOfTheirDueTimes) {
    const f64 now = now_milliseconds();
    EXPECT_EQ(arm_timer(now + 30, 0, fn("c")), make_immediate_int(0));
    EXPECT_EQ(arm_timer(now + 10, 0, fn("a")), make_immediate_int(1));
    EXPECT_EQ(arm_timer(now + 20, 0, fn("b")), make_immediate_int(2));
    EXPECT_EQ(arm_timer(now + 500, 0, fn("later")), make_immediate_int(3));
    EXPECT_EQ(timer_active_count, 4);
    EXPECT_EQ(earliest_timer_due(), now + 10);
    fire_due_timers(now + 40);  // all three came due while the VM was busy
    EXPECT_EQ(drain_queue(), "a b c ");
    EXPECT_EQ(timer_active_count, 1);
    EXPECT_FALSE(timer_is_active(0));
    EXPECT_TRUE(timer_is_active(3));
    EXPECT_EQ(arm_timer(NAN, 0, fn("nan")), nil_value());
    EXPECT_EQ(timer_active_count, 1);
}

TEST_F(TimerTest, AnIntervalThatFellBehindCatchesUpOnePeriodPerFiring) {
    const f64 now = now_milliseconds();
    arm_timer(now + 10, 10, fn("tick"));
    int firings = 0;
    for (int turn = 0; turn < 10; turn++) {
        fire_due_timers(now + 45);
        firings += int(ready_queue.count);
        drain_queue();
    }
    EXPECT_EQ(firings, 4) << "due at 10, 20, 30 and 40: one firing per turn";
    EXPECT_EQ(timer_slots[0].due, now + 50);
    EXPECT_TRUE(cancel_timer(0));
    EXPECT_TRUE(cancel_timer(0)) << "a slot that is not armed";
    EXPECT_FALSE(cancel_timer(64));
    EXPECT_FALSE(cancel_timer(-1));
    EXPECT_FALSE(timer_is_active(-1));
}

TEST_F(TimerTest, TheEarliestDueTimeStaysRightAfterACancel) {
    const f64 now = now_milliseconds();
    arm_timer(now + 100, 0, fn("early"));
    arm_timer(now + 200, 0, fn("mid"));
    cancel_timer(1);  // the earliest is recomputed later
    arm_timer(now + 900, 0, fn("late"));
    // The new timer is not the earliest: the one due at +100 still is.
    EXPECT_EQ(earliest_timer_due(), now + 100);
    cancel_timer(0);
    EXPECT_EQ(earliest_timer_due(), now + 900);
    cancel_timer(1);
    EXPECT_TRUE(std::isinf(earliest_timer_due()));
}

TEST_F(TimerTest, SixtyFourTimersAtMostThenError6) {
    ScopedErrorTrap trap;
    Value f = fn("f");
    const f64 now = now_milliseconds();
    for (u32 i = 0; i < TIMER_SLOTS; i++) EXPECT_EQ(arm_timer(now + 1000, 0, f), make_immediate_int(i));
    EXPECT_EQ(arm_timer(now + 1000, 0, f), nil_value());
    EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
}

TEST_F(TimerTest, FiringIntoAFullQueueWarnsInsteadOfRaising) {
    // The queue is full and the fiber that ran last (with no try handler, so an error raised
    // on it would end the program) is still current.
    Value last = new_fiber(fn("last"));
    values_.push_back(last);
    set_current_fiber(last);
    for (u32 i = 0; i < 8; i++) {
        Value v = new_fiber(fn("filler"));
        enqueue_fiber(v);
        release_value(v);
    }
    ASSERT_EQ(ready_queue.count, 8u);
    arm_timer(now_milliseconds() - 1, 0, fn("late"));
    testing::internal::CaptureStderr();
    fire_due_timers(now_milliseconds());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Ready queue full (8 fibers); dropped a detached callback"), std::string::npos) << err;
    EXPECT_FALSE(fiber_record(last)->flags & FIBER_RAISED);
    EXPECT_EQ(timer_active_count, 0);
}

}  // namespace
}  // namespace tarvik
