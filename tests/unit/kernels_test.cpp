// Kernel callbacks: kernels run synchronously in a nested run (callback or event afterwards,
// nothing after a raise but the event's nil), and kernels with a raw native entry run as pool
// jobs whose results reach a callback fiber or an event on the VM thread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "runtime/errors/error.h"
#include "runtime/exec/boundary.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/vartable.h"
#include "runtime/sched/async_io.h"
#include "runtime/sched/events.h"
#include "runtime/sched/io_pool.h"
#include "runtime/sched/kernels.h"
#include "runtime/text/hash.h"
#include "tests/unit/boundary_fixture.h"
#include "tests/unit/interp_fixture.h"

namespace tarvik::interp_test {
namespace {

constexpr u32 ANY = 0xFFFFFFFFu & ~u32(TYPE_OPTIONAL);

Value global(const char* name) { return var_table_lookup(root_globals, name_hash_const(name)); }

int64_t __attribute__((ms_abi)) raw_sum(u64, int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t a4) {
    return a0 + a1 + a2 + a3 + a4;
}

int64_t __attribute__((ms_abi)) raw_raises(u64, int64_t, int64_t, int64_t, int64_t, int64_t) {
    raise_error(ERR_DIV_BY_ZERO, "Division by zero");  // trapped on the worker
    return 0;
}

class KernelTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        ASSERT_TRUE(init_ready_queue(8));
        reset_async_io();
        free_events();
        push_frame(assemble("RETURN_NIL"));
        // The callback stores its two arguments as globals.
        callback_ = script_function("cb", 2, "GET_LOCAL0\nDEFINE_GLOBAL 0\nGET_LOCAL1\nDEFINE_GLOBAL 1\nRETURN_NIL\n"
                                              ".string \"kernel_arg\"\n.string \"kernel_out\"");
        function_record(callback_)->param_masks[0] = function_record(callback_)->param_masks[1] = ANY;
        compute_param_counts(function_record(callback_));
        // What earlier tests stored goes: the callback has not run in this test.
        var_table_define(root_globals, name_hash_const("kernel_arg"), make_immediate_int(-99));
        var_table_define(root_globals, name_hash_const("kernel_out"), make_immediate_int(-99));
    }
    void TearDown() override {
        stop_io_pool();
        free_ready_queue();
        free_events();
        release_value(callback_);
        for (Value v : values_) release_value(v);
        InterpTest::TearDown();
    }
    // A kernel of `arity` parameters (the receiver first) over a body.
    Value kernel(u32 arity, const std::string& body) {
        Value k = script_function("kernel", arity, body);
        for (u32 i = 0; i < arity; i++) function_record(k)->param_masks[i] = ANY;
        compute_param_counts(function_record(k));
        values_.push_back(k);
        return k;
    }
    // A kernel that runs on the pool: typed leaf with a raw entry over an array receiver.
    Value pool_kernel(JitRawEntryFn entry) {
        Value k = kernel(3, "IMM8 0\nRETURN");
        FunctionRecord* r = function_record(k);
        r->jit_raw_entry = entry;
        r->flags |= FN_JIT_LEAF | FN_TYPED_PARAMS;
        r->param_masks[0] = TYPE_ARRAY;
        r->param_masks[1] = r->param_masks[2] = TYPE_INT;
        r->return_mask = TYPE_INT;
        return k;
    }
    // Drains until done() or a minute has passed (room for a busy machine).
    static void drain_until(bool (*done)()) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < end) {
            if (drain_io_completions() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    Value callback_ = 0;
    std::vector<Value> values_;
};

TEST_F(KernelTest, SynchronousKernelThenCallbackBeforeTheNativeReturns) {
    Value k = kernel(3, "GET_LOCAL1\nGET_LOCAL2\nADD\nRETURN");
    Value receiver = new_array(0);
    values_.push_back(receiver);
    const i64 args[] = {30, 12};
    Value tag = new_string("tag");
    values_.push_back(tag);
    process_callback(k, receiver, args, 2, tag, callback_);
    EXPECT_EQ(global("kernel_out"), make_immediate_int(42));
    EXPECT_EQ(global("kernel_arg"), tag);
    EXPECT_EQ(fiber_->frame_count, 1) << "the kernel's and the callback's frames are gone";
    EXPECT_EQ(pending_async_ops, 0u);

    // The address form passes the address as an integer, also as the callback's argument.
    process_callback_addr(kernel(3, "GET_LOCAL0\nGET_LOCAL1\nADD\nRETURN"), 1000, args, 2, callback_);
    EXPECT_EQ(global("kernel_out"), make_immediate_int(1030));
    EXPECT_EQ(global("kernel_arg"), make_immediate_int(1000));
}

TEST_F(KernelTest, FiveArgumentsAreReadAndLargeResultsAreBoxed) {
    Value k = kernel(6, "GET_LOCAL1\nGET_LOCAL2\nADD\nGET_LOCAL3\nADD\nGET_LOCAL 4\nADD\nGET_LOCAL 5\nADD\nRETURN");
    const i64 args[] = {1, 2, 3, 4, 5, 1000};
    Value r = call_kernel_sync(k, nil_value(), args, 6);
    EXPECT_EQ(r, make_immediate_int(15)) << "a sixth argument is never read";
    Value big = kernel(1, "CONSTANT 0\nRETURN\n.int 1152921504606846976");
    Value receiver = new_array(0);
    values_.push_back(receiver);
    process_callback(big, receiver, nullptr, 0, nil_value(), callback_);
    Value out = global("kernel_out");
    ASSERT_TRUE(is_cell_of(out, TYPE_INT));
    EXPECT_EQ(int_of(out), i64(1) << 60);
    EXPECT_EQ(call_kernel_sync(new_int(5), receiver, nullptr, 0), 0u) << "not a script function";
}

TEST_F(KernelTest, ARaisingKernelSkipsTheCallbackAndSignalsNil) {
    // A handler further out keeps the raise from ending the program.
    TryHandler& h = fiber_->handlers[++fiber_->handler_top];
    h = TryHandler{};
    h.frame_count = 1;
    Value bad = kernel(1, "INC_LOCAL 0\nRETURN_NIL");  // INC_LOCAL on a string raises 3
    Value text = new_string("text");
    values_.push_back(text);
    process_callback(bad, text, nullptr, 0, nil_value(), callback_);
    EXPECT_TRUE(fiber_->flags & FIBER_RAISED);
    EXPECT_EQ(global("kernel_out"), make_immediate_int(-99)) << "no callback after a raise";
    const i32 e = create_event();
    process_event(bad, text, nullptr, 0, u8(e));
    EXPECT_TRUE(events_signalled(u64(1) << e));
    EXPECT_EQ(event_table.payload[e], nil_value());
    fiber_->flags &= u8(~FIBER_RAISED);
    release_value(fiber_->pending_exception);
    fiber_->pending_exception = 0;
    while (fiber_->frame_count > 1) {
        CallFrame* f = fiber_->frames[--fiber_->frame_count];
        for (u32 i = 0; i < f->registers_in_use; i++) release_value(f->registers[i]);
        release_value(f->function);
        f->function = 0;
    }
    fiber_->handler_top = -1;
}

TEST_F(KernelTest, KernelsWithARawEntryRunOnThePool) {
    start_io_pool(2);
    Value receiver = new_array(0);
    values_.push_back(receiver);
    const i64 args[] = {40, 2};
    process_callback(pool_kernel(raw_sum), receiver, args, 2, nil_value(), callback_);
    EXPECT_EQ(global("kernel_out"), make_immediate_int(-99)) << "the native returns before the kernel has run";
    EXPECT_EQ(pending_async_ops, 1u);
    drain_until([] { return pending_async_ops == 0; });
    ASSERT_EQ(pending_async_ops, 0u);
    // The callback runs as a fiber of its own: queued with (argument, result).
    ASSERT_EQ(ready_queue.count, 1u);
    FiberRecord* cb = fiber_record(ready_queue.slots[ready_queue.head]);
    ASSERT_EQ(cb->frame_count, 1);
    EXPECT_EQ(cb->frames[0]->registers[1], make_immediate_int(42));

    // The event form, and a kernel whose entry raises: nil, raised on no fiber.
    const i32 e1 = create_event(), e2 = create_event();
    process_event(pool_kernel(raw_sum), receiver, args, 2, u8(e1));
    process_event(pool_kernel(raw_raises), receiver, args, 2, u8(e2));
    drain_until([] { return pending_async_ops == 0; });
    EXPECT_EQ(event_table.payload[e1], make_immediate_int(42));
    EXPECT_TRUE(events_signalled((u64(1) << e1) | (u64(1) << e2)));
    EXPECT_EQ(event_table.payload[e2], nil_value());
    EXPECT_FALSE(fiber_->flags & FIBER_RAISED);
}

}  // namespace
}  // namespace tarvik::interp_test
