// Calls from host code into scripts: boundary_call of every kind of callable, nested runs that
// return at their own frame, call_from_native, start_callback_fiber, the destructor hook
// (with and without a current fiber, with an exception pending) and the exit pass.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "runtime/exec/boundary.h"
#include "runtime/natives/builtin_modules.h"
#include "runtime/exec/call.h"
#include "runtime/kinds/class.h"
#include "runtime/exec/closure.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/natives/registry.h"
#include "runtime/kinds/string.h"
#include "runtime/seams.h"
#include "tests/unit/boundary_fixture.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/method_fixture.h"
#include "tests/unit/test_helpers.h"

namespace tarvik::interp_test {
namespace {

class BoundaryTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        saved_hook_ = seams.destructors;
        seams.destructors.call = run_destructor_hook;
        reopen_destructors();
    }
    void TearDown() override {
        seams.destructors = saved_hook_;
        reopen_destructors();
        var_table_define(root_globals, hash_cstring("dtor_count"), nil_value());
        InterpTest::TearDown();
    }

    // A class whose Destructor adds 1 to the global dtor_count and records the frame count
    // it ran at in dtor_frames.
    Value counting_class() {
        Value dtor = script_function("Destructor", 0,
                                     ".string \"dtor_count\"\n"
                                     "GET_GLOBAL 0\nIMM8 1\nADD\nSET_GLOBAL 0\nRETURN_NIL");
        function_record(dtor)->flags |= FN_METHOD;
        Value cls = new_class();
        class_set_member(cls, HASH_DESTRUCTOR, MEMBER_METHOD, dtor, new_string("Destructor"));
        var_table_define(root_globals, hash_cstring("dtor_count"), imm(0));
        return cls;
    }

    Value dtor_count() { return var_table_lookup(root_globals, hash_cstring("dtor_count")); }

    // A handler of the base frame, so that a raise is not the end of the program.
    void install_catch_all() {
        TryHandler& h = fiber_->handlers[++fiber_->handler_top];
        h = TryHandler{};
        h.catch_ip = 0;
        h.finally_ip = 0;
        h.frame_count = 1;
        h.stack_depth = operand_stack.depth;
    }

    DestructorSeam saved_hook_ = default_seams.destructors;
};

TEST_F(BoundaryTest, CallsEveryKindOfCallable) {
    push_frame(assemble("RETURN_NIL"));
    operand_stack.base[operand_stack.depth++] = imm(-1);

    // A script function: its argument plus 1.
    Value plain = script_function("plus1", 1, "GET_LOCAL 0\nIMM8 1\nADD\nRETURN");
    Value arg = imm(41);
    EXPECT_EQ(boundary_call(plain, &arg, 1, "plain"), imm(42));

    // A closure: reads the captured n from its own scope.
    Value proto = script_function("getn", 1, ".string \"n\"\nGET_GLOBAL 0\nGET_LOCAL 0\nMUL\nRETURN");
    Value closure = new_closure(proto, root_globals);
    ASSERT_TRUE(is_function(closure));
    var_table_define(function_record(closure)->scope, hash_cstring("n"), imm(6));
    Value seven = imm(7);
    EXPECT_EQ(boundary_call(closure, &seven, 1, "closure"), imm(42));

    // A bound method: the receiver arrives in register 0, the argument after it.
    Value method = script_function("sub", 1, "GET_LOCAL 0\nGET_LOCAL 1\nSUB\nRETURN");
    function_record(method)->flags |= FN_METHOD;
    Value bound = new_bound_method(imm(50), method);
    Value eight = imm(8);
    EXPECT_EQ(boundary_call(bound, &eight, 1, "bound"), imm(42));

    // A native of the registry: Fiber.Id, the current fiber's id.
    fiber_->id = 42;
    NativeEntry* id = builtin_entry(MODULE_NUMBER_FIBER, 8);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(boundary_call(cell_value(id), nullptr, 0, "native"), imm(42));

    // Nothing of the calls stays on the fiber.
    EXPECT_EQ(fiber_->frame_count, 1);
    EXPECT_EQ(depth(), 1u);
    EXPECT_EQ(top(), imm(-1));
    EXPECT_FALSE(fiber_->flags & (FIBER_RAISED | FIBER_SWITCH));
    release_value(bound);
    release_value(method);
    release_value(closure);
    release_value(proto);
    release_value(plain);
}

TEST_F(BoundaryTest, ACalleeThatWouldSuspendTheFiberRaisesSevenAndTheBoundaryContainsIt) {
    // Fiber.Sleep inside a boundary call: the host code waits for the result, so the sleep is
    // refused with error 7 naming the callback, which the boundary reports and drops. The
    // fiber does not sleep, and nothing of the call stays on it.
    push_frame(assemble("RETURN_NIL"));
    install_catch_all();
    operand_stack.base[operand_stack.depth++] = imm(-1);
    const u32 state_before = fiber_->state;
    NativeEntry* sleep = builtin_entry(MODULE_NUMBER_FIBER, 5);
    ASSERT_NE(sleep, nullptr);
    Value ms = imm(10);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    u32 raised = 0;
    Value r = boundary_call_report(cell_value(sleep), &ms, 1, "sleeper", &raised);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, nil_value());
    EXPECT_EQ(raised, 1u);
    EXPECT_NE(err.find("[boundary] 'sleeper' callback raised (swallowed)"), std::string::npos) << err;
    EXPECT_NE(out.find("Exception (code 7): A 'sleeper' callback cannot suspend its fiber (Fiber.Sleep)"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fiber_->flags & (FIBER_SWITCH | FIBER_RAISED));
    EXPECT_EQ(fiber_->wake_time, 0.0);
    EXPECT_EQ(fiber_->state, state_before);
    EXPECT_EQ(fiber_->callback_runs, 0u);
    EXPECT_EQ(fiber_->frame_count, 1);
    EXPECT_EQ(fiber_->handler_top, 0);
    EXPECT_EQ(depth(), 1u);
    EXPECT_EQ(top(), imm(-1));
}

// What call_from_native leaves after a callee that was refused a suspension: the error named
// after the native the caller's frame called, nothing of the call left on the fiber.
class CallbackSuspensionTest : public BoundaryTest {
protected:
    // The caller's frame, stopped after CALL2_BUILTIN of Array.Sort (module 2, function 3),
    // with a handler so that an error does not end the program.
    void enter_native_caller() {
        CallFrame* caller = push_frame(assemble("CALL2_BUILTIN 2, 3\nRETURN_NIL"));
        caller->ip = 3;
        install_catch_all();
        operand_stack.base[operand_stack.depth++] = imm(-1);
    }
    std::string pending_message() {
        if (fiber_->pending_exception == 0) return "";
        return test::text_of(get_member_by_hash(fiber_->pending_exception, HASH_ERROR));
    }
    void expect_call_gone() {
        EXPECT_EQ(fiber_->frame_count, 1);
        EXPECT_EQ(fiber_->handler_top, 0);
        EXPECT_EQ(depth(), 1u);
        EXPECT_EQ(top(), imm(-1));
        EXPECT_FALSE(fiber_->flags & FIBER_SWITCH);
        EXPECT_EQ(fiber_->wake_time, 0.0);
        EXPECT_EQ(fiber_->callback_runs, 0u);
        EXPECT_EQ(fiber_->callback_label, nullptr);
    }
};

TEST_F(CallbackSuspensionTest, ASleepInTheCalleeRaisesSevenNamingTheNative) {
    enter_native_caller();
    // The callee sleeps, two frames down, and would return 1 afterwards.
    Value sleeper = script_function("sleeper", 0, "IMM8 5\nCALL1_BUILTIN 21, 5\nPOP\nIMM8 1\nRETURN");
    Value middle = script_function("middle", 1, "GET_LOCAL 0\nCALL 0\nRETURN");
    EXPECT_EQ(call_from_native(middle, &sleeper, 1), nil_value());
    EXPECT_TRUE(fiber_->flags & FIBER_RAISED);
    ASSERT_NE(fiber_->pending_exception, Value(0));
    EXPECT_EQ(error_code(fiber_->pending_exception), ERR_INVALID_STATE);
    EXPECT_EQ(pending_message(), "A callback of Array.Sort cannot suspend its fiber (Fiber.Sleep)");
    // The fiber never began to sleep; the callee's frames are left to the unwinding of the
    // native's caller, as after any error in a callback.
    EXPECT_FALSE(fiber_->flags & FIBER_SWITCH);
    EXPECT_EQ(fiber_->wake_time, 0.0);
    EXPECT_EQ(fiber_->callback_runs, 0u);
    release_value(middle);
    release_value(sleeper);
}

// A native that suspends the fiber without asking whether it may: it waits for the result of
// an asynchronous call of the fiber, as an await does.
Value suspend_unasked(Value*, u32) {
    FiberRecord* f = current_fiber;
    u32 sequence = 0;
    if (!fiber_io_begin(f, &sequence)) return NULL_VALUE;
    f->io_awaiting = sequence;
    f->state = FIBER_STATE_WAIT_IO;
    f->flags |= FIBER_AWAITING_IO | FIBER_SWITCH;
    return NULL_VALUE;
}
constexpr NativeSignature UNASKED_SIGNATURE = {{TYPE_ANY, 0, 0, 0, 0, 0, 0, 0}};

TEST_F(CallbackSuspensionTest, ASuspensionNothingRefusedIsUndoneAtTheEndOfTheRun) {
    // The wait is given up (its call too, so that no later await receives its result), the
    // callee's frames and stack values dropped, and error 7 raised for the native's caller.
    NativeEntry unasked = {CELL_STATIC, 0, TYPE_BUILTIN, 0, reinterpret_cast<u64>(&suspend_unasked),
                           reinterpret_cast<u64>(&UNASKED_SIGNATURE)};
    enter_native_caller();
    Chunk* body = tasm::assemble_chunk("IMM8 9\nCONSTANT 0\nCALL 0\nRETURN");
    ASSERT_NE(body, nullptr);
    add_constant(body, cell_value(&unasked));
    Value callee = new_function("waits", 0, body);
    function_record(callee)->scope = nullptr;
    EXPECT_EQ(call_from_native(callee, nullptr, 0), nil_value());
    EXPECT_TRUE(fiber_->flags & FIBER_RAISED);
    ASSERT_NE(fiber_->pending_exception, Value(0));
    EXPECT_EQ(error_code(fiber_->pending_exception), ERR_INVALID_STATE);
    EXPECT_EQ(pending_message(), "A callback of Array.Sort cannot suspend its fiber (a wait for I/O)");
    EXPECT_EQ(fiber_->state, u32(FIBER_STATE_RUNNING));
    EXPECT_FALSE(fiber_->flags & FIBER_AWAITING_IO);
    EXPECT_FALSE(fiber_io_outstanding(fiber_)) << "the call was given up";
    expect_call_gone();
    fiber_io_clear(fiber_);
    release_value(callee);
}

TEST_F(CallbackSuspensionTest, AnAwaitInACallbackIsRefusedOnlyWhenItWouldWait) {
    enter_native_caller();
    Value awaits = script_function("awaits", 0, "NIL\nAWAIT\nRETURN");
    // Nothing pending: nil at once, without giving up the slice.
    EXPECT_EQ(call_from_native(awaits, nullptr, 0), nil_value());
    EXPECT_FALSE(fiber_->flags & (FIBER_RAISED | FIBER_SWITCH));
    // A result that has come already is taken.
    u32 sequence = 0;
    ASSERT_TRUE(fiber_io_begin(fiber_, &sequence));
    fiber_io_keep(fiber_, sequence, imm(5), 0);
    EXPECT_EQ(call_from_native(awaits, nullptr, 0), imm(5));
    EXPECT_FALSE(fiber_->flags & (FIBER_RAISED | FIBER_SWITCH));
    // One still to come: refused, and the call given up so that no later await receives it.
    ASSERT_TRUE(fiber_io_begin(fiber_, &sequence));
    fiber_->state = FIBER_STATE_WAIT_IO;
    EXPECT_EQ(call_from_native(awaits, nullptr, 0), nil_value());
    EXPECT_TRUE(fiber_->flags & FIBER_RAISED);
    EXPECT_EQ(pending_message(), "A callback of Array.Sort cannot suspend its fiber (await)");
    EXPECT_FALSE(fiber_->flags & (FIBER_SWITCH | FIBER_AWAITING_IO));
    EXPECT_EQ(fiber_->state, u32(FIBER_STATE_RUNNING));
    EXPECT_FALSE(fiber_io_outstanding(fiber_));
    fiber_io_keep(fiber_, sequence, new_string("late result"), 0);  // dropped, not kept
    EXPECT_FALSE(fiber_io_outstanding(fiber_));
    fiber_io_clear(fiber_);
    release_value(awaits);
}

TEST_F(CallbackSuspensionTest, AnAwaitOfAFiberInACallbackIsRefusedBeforeItStartsAnything) {
    enter_native_caller();
    Value body = script_function("body", 0, "IMM8 1\nRETURN");
    Value target = new_fiber(body);
    ASSERT_TRUE(is_fiber(target));
    Chunk* code = tasm::assemble_chunk("CONSTANT 0\nAWAIT\nRETURN");
    ASSERT_NE(code, nullptr);
    retain_value(target);
    add_constant(code, target);  // takes over that reference
    Value awaits = new_function("awaits", 0, code);
    function_record(awaits)->scope = nullptr;
    EXPECT_EQ(call_from_native(awaits, nullptr, 0), nil_value());
    EXPECT_TRUE(fiber_->flags & FIBER_RAISED);
    EXPECT_EQ(pending_message(), "A callback of Array.Sort cannot suspend its fiber (await)");
    FiberRecord* t = fiber_record(target);
    EXPECT_EQ(t->state, u32(FIBER_STATE_NEW));
    EXPECT_FALSE(t->flags & (FIBER_QUEUED | FIBER_AWAITED));
    EXPECT_EQ(t->awaiter, nullptr);
    EXPECT_EQ(fiber_->awaited, nullptr);
    EXPECT_FALSE(fiber_->flags & FIBER_SWITCH);
    release_value(awaits);
    release_value(target);
    release_value(body);
}

TEST_F(CallbackSuspensionTest, RunsNestAndEachNamesItsOwnNative) {
    // A boundary call (labelled) inside a native's callback run: a refusal there names the
    // label; once it has returned, the native's run is the innermost again.
    enter_native_caller();
    {
        CallbackRun outer(nullptr);
        EXPECT_EQ(fiber_->callback_runs, 1u);
        {
            CallbackRun inner("OnThing");
            EXPECT_TRUE(refuse_suspension("yield"));
            EXPECT_EQ(pending_message(), "A 'OnThing' callback cannot suspend its fiber (yield)");
            fiber_->flags &= u8(~FIBER_RAISED);
        }
        EXPECT_TRUE(refuse_suspension("await"));
        EXPECT_EQ(pending_message(), "A callback of Array.Sort cannot suspend its fiber (await)");
        fiber_->flags &= u8(~FIBER_RAISED);
    }
    EXPECT_FALSE(refuse_suspension("await")) << "no callback runs any more";
    expect_call_gone();
}

TEST_F(CallbackSuspensionTest, ARunFinishedOnItsOwnTermsIsNoCallbackRunButWhatItCallsIs) {
    // A native inside a labelled callback run runs code to its end itself (the loader running
    // a module's top level): that code may suspend; a callback it hands to a native may not,
    // and is named as its own; once the run is over the labelled run refuses again.
    enter_native_caller();
    {
        CallbackRun outer("OnThing");
        const i32 floor = fiber_->callback_floor;
        {
            OwnTermsRun own;
            EXPECT_FALSE(refuse_suspension("Fiber.Sleep"));
            EXPECT_FALSE(fiber_->flags & FIBER_RAISED);
            {
                CallbackRun inner(nullptr);
                EXPECT_TRUE(refuse_suspension("yield"));
                EXPECT_EQ(pending_message(), "A callback of Array.Sort cannot suspend its fiber (yield)");
                fiber_->flags &= u8(~FIBER_RAISED);
            }
            EXPECT_FALSE(refuse_suspension("await")) << "the inner run is over";
        }
        EXPECT_EQ(fiber_->callback_runs, 1u);
        EXPECT_EQ(fiber_->callback_floor, floor);
        EXPECT_TRUE(refuse_suspension("Fiber.Sleep"));
        EXPECT_EQ(pending_message(), "A 'OnThing' callback cannot suspend its fiber (Fiber.Sleep)");
        fiber_->flags &= u8(~FIBER_RAISED);
    }
    EXPECT_EQ(fiber_->callback_runs, 0u);
    expect_call_gone();
}

TEST_F(BoundaryTest, AThrowInsideTheCalleeIsContainedAndItsFramesDropped) {
    // thrower raises two frames down; the boundary reports it, returns nil and leaves the
    // fiber as it was, though an outer handler exists.
    Value thrower = script_function("thrower", 0, ".string \"boom\"\nCONSTANT 0\nTHROW");
    Value mid = script_function("middle", 1, "GET_LOCAL 0\nCALL 0\nRETURN");
    push_frame(assemble("RETURN_NIL"));
    install_catch_all();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    u32 raised = 7;
    Value r = boundary_call_report(mid, &thrower, 1, nullptr, &raised);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(raised, 1u);
    EXPECT_EQ(r, nil_value());
    EXPECT_NE(err.find("[boundary] callback raised exception (swallowed)"), std::string::npos) << err;
    // THROW of a string is itself refused with code 22, raised two frames down.
    EXPECT_NE(out.find("Exception (code 22)"), std::string::npos) << out;
    EXPECT_EQ(fiber_->frame_count, 1);
    EXPECT_EQ(fiber_->handler_top, 0);
    EXPECT_EQ(depth(), 0u);
    EXPECT_EQ(fiber_->pending_exception, Value(0));
    EXPECT_FALSE(fiber_->flags & FIBER_RAISED);
    release_value(mid);
    release_value(thrower);
}

TEST_F(BoundaryTest, AThrowNoHandlerTakesOnAFiberWithNoFrameBelowTheCalleeEndsTheProgram) {
    // A host fiber (as the exit pass and the callbacks of file watches run on) has no frame
    // and no try under the callback: a throw there is no callback's to contain. It is reported
    // as unhandled while the callback's frame still stands, the end of the program is decided
    // with its code, and the callback's frame goes with the fiber left marked, so that every
    // caller returns. In a child process: the decision to end stays for good.
    init_exception_class();  // this test may run alone, before anything has built the class
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        Value thrower = script_function("thrower", 1, "GET_LOCAL 0\nTHROW");
        Value exception = new_exception(77, "boom");
        if (fiber_->frame_count != 0 || fiber_->handler_top != -1) _exit(64);
        current_globals = module_scope();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Value r = boundary_call(thrower, &exception, 1, "Destructor");
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        int code = 0;
        if (r != nil_value()) code |= 1;
        if (out.find("Unhandled exception (code 77): boom") == std::string::npos) code |= 2;
        if (err.find("[boundary]") != std::string::npos) code |= 4;  // not contained
        if (!program_end_pending() || program_end_status() != 77) code |= 8;
        if (fiber_->frame_count != 0 || depth() != 0) code |= 16;
        if (!(fiber_->flags & FIBER_RAISED) || fiber_->pending_exception != 0) code |= 32;
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(BoundaryTest, ADestructorRunNestedInsideANestedRunReturnsAtItsOwnFrame) {
    // outer drops the only reference to an instance (the destructor runs in a nested run of
    // its own, inside outer's nested run) and then goes on to return 42 itself.
    Value cls = counting_class();
    Value outer = script_function("outer", 1, "NIL\nSET_LOCAL 0\nIMM8 42\nRETURN");
    push_frame(assemble("RETURN_NIL"));
    operand_stack.base[operand_stack.depth++] = new_instance(cls);  // the only reference
    retain_value(outer);
    operand_stack.base[operand_stack.depth++] = outer;
    Value r = call_and_run(1);
    EXPECT_EQ(r, imm(42));
    EXPECT_EQ(dtor_count(), imm(1));
    EXPECT_EQ(fiber_->frame_count, 1);
    EXPECT_EQ(depth(), 0u);
    release_value(outer);
    release_value(cls);
}

TEST_F(BoundaryTest, ADestructorRunWhileAnErrorIsPendingDoesNotSwallowIt) {
    // The release happens inside a failing operator: the error is already on the fiber when
    // the destructor runs; afterwards the same error is still pending.
    Value cls = counting_class();
    push_frame(assemble("RETURN_NIL"));
    install_catch_all();
    raise_error(ERR_DIV_BY_ZERO, "Division by zero");
    ASSERT_TRUE(fiber_->flags & FIBER_RAISED);
    Value pending = fiber_->pending_exception;
    ASSERT_NE(pending, Value(0));
    release_value(new_instance(cls));
    EXPECT_EQ(dtor_count(), imm(1));
    EXPECT_EQ(fiber_->pending_exception, pending);
    EXPECT_TRUE(fiber_->flags & FIBER_RAISED);
    EXPECT_EQ(fiber_->frame_count, 1);
    release_value(cls);
}

TEST_F(BoundaryTest, WithoutACurrentFiberADestructorRunsOnAHostFiber) {
    Value cls = counting_class();
    Value instance = new_instance(cls);
    Value saved = current_fiber_value;
    retain_value(saved);
    OperandStack saved_stack = operand_stack;
    set_current_fiber(0);
    release_value(instance);
    EXPECT_EQ(dtor_count(), imm(1));
    EXPECT_EQ(current_fiber, nullptr);
    EXPECT_EQ(current_fiber_value, Value(0));
    EXPECT_EQ(operand_stack.base, saved_stack.base);
    set_current_fiber(saved);
    release_value(saved);
    release_value(cls);
}

TEST_F(BoundaryTest, TheHookRefusesAClassThatIsNoLongerLive) {
    Value cls = counting_class();
    Value instance = new_instance(cls);
    push_frame(assemble("RETURN_NIL"));
    Value dtor = class_record(cls)->members[0].value;
    u32 flags = as_cell(cls)->flags;
    as_cell(cls)->flags = (flags & ~u32(CELL_LIVE)) | CELL_QUEUED;  // as if waiting in the FIFO
    run_destructor_hook(instance, dtor);
    EXPECT_EQ(dtor_count(), imm(0));
    as_cell(cls)->flags = flags;
    run_destructor_hook(instance, dtor);
    EXPECT_EQ(dtor_count(), imm(1));
    release_value(instance);  // runs it through run_destructor once more
    EXPECT_EQ(dtor_count(), imm(2));
    release_value(cls);
}

TEST_F(BoundaryTest, CallFromNativeRunsTheCalleeToItsEnd) {
    Value count = counting_function();
    push_frame(assemble("RETURN_NIL"));
    fiber_->time_slice = 50;
    Value n = imm(20000);
    EXPECT_EQ(call_from_native(count, &n, 1), imm(20000));
    EXPECT_EQ(fiber_->time_slice, 50u);
    EXPECT_EQ(fiber_->frame_count, 1);
    EXPECT_EQ(depth(), 0u);

    // A raising callee leaves FIBER_RAISED for the native's caller to unwind; nil comes back.
    Value bad = script_function("bad", 1, "INC_LOCAL 0\nRETURN_NIL");
    install_catch_all();
    Value text = new_string("text");
    EXPECT_EQ(call_from_native(bad, &text, 1), nil_value());
    EXPECT_TRUE(fiber_->flags & FIBER_RAISED);
    release_value(text);
    release_value(bad);
    release_value(count);
}

TEST_F(BoundaryTest, CallFromNativeOnAFullStackCallsNothing) {
    Value count = counting_function();
    push_frame(assemble("RETURN_NIL"));
    install_catch_all();
    // One free slot: the argument would fit, the callee not.
    while (operand_stack.depth + 1 < operand_stack.capacity) {
        const u32 d = operand_stack.depth;
        operand_stack.base[d] = imm(i64(d));
        operand_stack.depth = d + 1;
    }
    const u32 before = operand_stack.depth;
    Value n = imm(5);
    EXPECT_EQ(call_from_native(count, &n, 1), nil_value());
    EXPECT_TRUE(fiber_->flags & FIBER_RAISED);
    ASSERT_NE(fiber_->pending_exception, Value(0));
    EXPECT_EQ(error_code(fiber_->pending_exception), ERR_STACK);
    // Nothing the interrupted code holds was taken as callee or argument.
    EXPECT_EQ(operand_stack.depth, before);
    for (u32 i = 0; i < before; i++) EXPECT_EQ(operand_stack.base[i], imm(i64(i)));
    EXPECT_EQ(fiber_->frame_count, 1);
    release_value(count);
}

TEST_F(BoundaryTest, StartCallbackFiberQueuesADetachedFiberWithItsArguments) {
    bool own_queue = ready_queue.slots == nullptr;
    if (own_queue) {
        ASSERT_TRUE(init_ready_queue(8));
    }
    const u32 before = ready_queue.count;
    Value one = script_function("one", 1, "GET_LOCAL 0\nRETURN");
    Value two = script_function("two", 2, "GET_LOCAL 0\nRETURN");
    Value arg1 = new_string("first argument");
    Value arg2 = new_string("second argument");
    const u32 arg1_refs = as_cell(arg1)->ref_count;
    retain_value(arg2);  // the test keeps one to look at; the other moves or is released

    VarTable* scope = module_scope();
    current_globals = scope;
    start_callback_fiber(one, arg1, arg2);  // arg2 released: one parameter
    EXPECT_EQ(current_globals, scope);      // the running code keeps its scope
    EXPECT_EQ(as_cell(arg2)->ref_count, 1u);
    EXPECT_EQ(as_cell(arg1)->ref_count, arg1_refs + 1);
    retain_value(arg2);
    start_callback_fiber(two, arg1, arg2);  // arg2's reference moves into register 1
    EXPECT_EQ(as_cell(arg2)->ref_count, 2u);
    retain_value(arg2);
    start_callback_fiber(imm(5), arg1, arg2);  // not a function: only arg2 released
    EXPECT_EQ(as_cell(arg2)->ref_count, 2u);

    ASSERT_EQ(ready_queue.count, before + 2);
    Value f1 = ready_queue.slots[(ready_queue.head + before) & (ready_queue.capacity - 1)];
    Value f2 = ready_queue.slots[(ready_queue.head + before + 1) & (ready_queue.capacity - 1)];
    FiberRecord* r1 = fiber_record(f1);
    FiberRecord* r2 = fiber_record(f2);
    EXPECT_TRUE(r1->flags & FIBER_DETACHED);
    ASSERT_EQ(r1->frame_count, 1);
    EXPECT_EQ(r1->frames[0]->registers[0], arg1);
    ASSERT_EQ(r2->frame_count, 1);
    EXPECT_EQ(r2->frames[0]->registers[0], arg1);
    EXPECT_EQ(r2->frames[0]->registers[1], arg2);

    // Drop the two queued fibers again (their frames release the arguments).
    for (int i = 0; i < 2; i++) {
        ready_queue.tail = (ready_queue.tail - 1) & (ready_queue.capacity - 1);
        Value f = ready_queue.slots[ready_queue.tail];
        ready_queue.slots[ready_queue.tail] = 0;
        ready_queue.count--;
        release_value(f);
    }
    EXPECT_EQ(as_cell(arg1)->ref_count, arg1_refs);
    EXPECT_EQ(as_cell(arg2)->ref_count, 1u);
    if (own_queue) free_ready_queue();
    release_value(arg1);
    release_value(arg2);
    release_value(one);
    release_value(two);
}

TEST_F(BoundaryTest, TheExitPassRunsEachLiveInstanceOnceAndClosesTheHook) {
    // In a child process: the pass scans the whole heap, which here holds only this test's
    // instances with destructors worth running.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        Value cls = counting_class();
        Value held = new_instance(cls);
        Value other = new_instance(cls);
        // One whose destructors were already running (as when its destructor ended the
        // program) is not started again.
        Value running = new_instance(cls);
        run_destructor_hook(running, class_record(cls)->members[0].value);
        if (dtor_count() != imm(1)) _exit(64);
        const u32 held_refs = as_cell(held)->ref_count;
        run_destructors_at_exit();
        int code = 0;
        if (dtor_count() != imm(3)) code |= 1;                   // both ran, once each
        if (as_cell(held)->ref_count != held_refs) code |= 2;     // counts are untouched
        if (!destructors_closed()) code |= 4;
        release_value(held);
        release_value(other);
        release_value(running);
        if (dtor_count() != imm(3)) code |= 8;                   // none runs after the pass
        run_destructors_at_exit();                               // a second call does nothing
        if (dtor_count() != imm(3)) code |= 16;
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarvik::interp_test
