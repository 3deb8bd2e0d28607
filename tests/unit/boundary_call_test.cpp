// Calls from host code into script functions: boundary_call runs the callee to completion
// (past the fiber's time slice), contains an exception the callee raises, and leaves the
// fiber's frames, operand stack and handlers as they were; the destructor hook keeps an
// exception in flight away from the destructor's code.
#include <gtest/gtest.h>

#include <string>

#include "runtime/exec/boundary.h"
#include "runtime/exec/call.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/string.h"
#include "tests/unit/boundary_fixture.h"
#include "tests/unit/interp_fixture.h"

namespace tarvik::interp_test {
namespace {

class BoundaryCallTest : public InterpTest {
protected:
    void install_handler(u32 frame_count, u32 catch_ip) {
        TryHandler& h = fiber_->handlers[++fiber_->handler_top];
        h = TryHandler{};
        h.catch_ip = catch_ip;
        h.finally_ip = catch_ip;
        h.frame_count = frame_count;
        h.stack_depth = operand_stack.depth;
    }
};

TEST_F(BoundaryCallTest, RunsTheCalleePastTheTimeSliceAndReturnsItsResult) {
    // Counts register 1 up to the argument (30000 loops, well past one slice), returns it.
    Value fn = counting_function();
    push_frame(assemble("RETURN_NIL"));
    operand_stack.base[operand_stack.depth++] = make_immediate_int(-1);
    fiber_->time_slice = 100;
    Value arg = make_immediate_int(30000);
    Value r = boundary_call(fn, &arg, 1, "count");
    EXPECT_EQ(r, make_immediate_int(30000));
    EXPECT_EQ(fiber_->frame_count, 1);
    EXPECT_EQ(depth(), 1u);
    EXPECT_EQ(top(), make_immediate_int(-1));
    EXPECT_EQ(fiber_->time_slice, 100u);  // put back
    EXPECT_FALSE(fiber_->flags & (FIBER_RAISED | FIBER_SWITCH));
    release_value(fn);
}

TEST_F(BoundaryCallTest, ContainsAnErrorOfTheCalleeAndRestoresTheFiber) {
    // INC_LOCAL on a string raises code 3 inside the callee; the outer frame has a handler,
    // which the boundary must not hand the error to.
    Value fn = script_function("bad", 1, "INC_LOCAL 0\nRETURN_NIL");
    push_frame(assemble("RETURN_NIL\ncaught: RETURN_NIL"));
    install_handler(1, 1);
    operand_stack.base[operand_stack.depth++] = make_immediate_int(7);
    Value arg = new_string("text");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    u32 raised = 0;
    Value r = boundary_call_report(fn, &arg, 1, "OnThing", &raised);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    release_value(arg);
    EXPECT_EQ(raised, 1u);
    EXPECT_EQ(r, nil_value());
    EXPECT_NE(err.find("[boundary] 'OnThing' callback raised (swallowed)"), std::string::npos) << err;
    EXPECT_NE(out.find("Exception (code 3)"), std::string::npos) << out;
    EXPECT_EQ(fiber_->frame_count, 1);
    EXPECT_EQ(fiber_->handler_top, 0);
    EXPECT_EQ(depth(), 1u);
    EXPECT_EQ(top(), make_immediate_int(7));
    EXPECT_EQ(fiber_->pending_exception, Value(0));
    EXPECT_FALSE(fiber_->flags & FIBER_RAISED);
    release_value(fn);
}

TEST_F(BoundaryCallTest, ARefusedCallLeavesTheOperandStackAsItWas) {
    // Calling a value that cannot be called raises; the callee and the arguments pushed for
    // the call must not stay behind on the operand stack for the interrupted code to meet.
    push_frame(assemble("RETURN_NIL"));
    operand_stack.base[operand_stack.depth++] = make_immediate_int(7);
    Value args[2] = {make_immediate_int(1), new_string("two")};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Value r = call_from_native(make_immediate_int(5), args, 2);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, nil_value());
    EXPECT_EQ(depth(), 1u);
    EXPECT_EQ(top(), make_immediate_int(7));
    fiber_->flags &= ~FIBER_RAISED;
    release_value(args[1]);
}

TEST_F(BoundaryCallTest, WithoutAFiberGivesNil) {
    Value fn = script_function("f", 0, "IMM8 1\nRETURN");
    Value saved = current_fiber_value;
    retain_value(saved);
    set_current_fiber(0);
    EXPECT_EQ(boundary_call(fn, nullptr, 0, nullptr), nil_value());
    set_current_fiber(saved);
    release_value(saved);
    release_value(fn);
}

TEST_F(BoundaryCallTest, DestructorRunsWithTheExceptionInFlightSetAside) {
    Value dtor = script_function("Destructor", 0, "IMM8 1\nDEFINE_GLOBAL 0\nRETURN_NIL\n.string \"dtor_ran\"");
    function_record(dtor)->flags |= FN_METHOD;
    Value cls = new_class();
    retain_value(dtor);
    class_set_member(cls, HASH_DESTRUCTOR, MEMBER_METHOD, dtor, new_string("Destructor"));
    Value instance = new_instance(cls);
    push_frame(assemble("RETURN_NIL"));
    Value in_flight = new_string("in flight");
    fiber_->pending_exception = in_flight;
    fiber_->flags |= FIBER_RAISED;
    run_destructor_hook(instance, dtor);
    EXPECT_EQ(var_table_lookup(root_globals, hash_cstring("dtor_ran")), make_immediate_int(1));
    EXPECT_EQ(fiber_->pending_exception, in_flight);
    EXPECT_TRUE(fiber_->flags & FIBER_RAISED);
    EXPECT_EQ(fiber_->frame_count, 1);
    EXPECT_EQ(depth(), 0u);
    var_table_define(root_globals, hash_cstring("dtor_ran"), nil_value());
    release_value(instance);
    release_value(cls);
    release_value(dtor);
}

}  // namespace
}  // namespace tarvik::interp_test
