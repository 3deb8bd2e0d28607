// Calls: function records, the argument checks and their messages, calling each kind of value,
// and the call instructions' logic driven directly over assembled function bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/exec/call.h"
#include "runtime/kinds/class.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/function.h"
#include "runtime/natives/registry.h"
#include "runtime/natives/builtin_modules.h"
#include "runtime/kinds/string.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/test_helpers.h"

namespace tarvik::interp_test {
namespace {

// "any" for a required parameter: every bit but TYPE_OPTIONAL.
constexpr u32 ANY_REQUIRED = 0xFFFFFFFFu & ~u32(TYPE_OPTIONAL);

// A function over an assembled body; parameter masks default to a required "any". The
// function owns its chunk.
Value make_function(const char* name, const std::string& body, u8 arity, std::vector<u32> masks = {}) {
    std::string error;
    Chunk* c = tasm::assemble_chunk(body, &error);
    EXPECT_NE(c, nullptr) << error;
    Value f = new_function(name, arity, c);
    FunctionRecord* r = function_record(f);
    r->scope = nullptr;
    for (u32 i = 0; i < arity; i++) r->param_masks[i] = i < masks.size() ? masks[i] : ANY_REQUIRED;
    compute_param_counts(r);
    return f;
}

// A try handler on frame number frame_count - 1, so that raised errors become pending
// exceptions instead of ending the process.
void catch_errors(FiberRecord* f) {
    TryHandler& h = f->handlers[++f->handler_top];
    h = TryHandler{};
    h.frame_count = u32(f->frame_count);
    h.stack_depth = operand_stack.depth;
}

i64 pending_code(FiberRecord* f) {
    if (!(f->flags & FIBER_RAISED) || f->pending_exception == 0) return -1;
    return exception_code_value(get_member_by_hash(f->pending_exception, HASH_CODE));
}

using test::clear_raised;

class CallTest : public InterpTest {
protected:
    // The built-in calls read BuiltinModules: rows still empty are filled from the modules'
    // tables for these tests and emptied again after.

    void SetUp() override {
        InterpTest::SetUp();
        saved_verbose_ = verbose_enabled;
        verbose_enabled = 1;
        caller_ = push_frame(assemble("RETURN_NIL"));
        catch_errors(fiber_);
    }
    void TearDown() override {
        verbose_enabled = saved_verbose_;
        clear_raised(fiber_);
        InterpTest::TearDown();
        for (Value f : functions_) release_value(f);
    }
    Value fn(const char* name, const std::string& body, u8 arity, std::vector<u32> masks = {}) {
        Value f = make_function(name, body, arity, std::move(masks));
        functions_.push_back(f);
        return f;
    }
    void push(Value v) {
        retain_value(v);
        operand_stack.base[operand_stack.depth++] = v;
    }
    std::vector<Value> functions_;
    CallFrame* caller_ = nullptr;
    int saved_verbose_ = 0;
};

// ---- Records ------------------------------------------------------------------------------------

TEST(FunctionRecordTest, NamesAreInlineUpToSevenBytes) {
    Value a = new_function("abcdefg", 0, nullptr);
    Value b = new_function("abcdefgh", 0, nullptr);
    EXPECT_TRUE(as_cell(function_record(a)->name)->flags & CELL_INLINE);
    EXPECT_FALSE(as_cell(function_record(b)->name)->flags & CELL_INLINE);
    EXPECT_EQ(function_record(a)->return_mask, 0xFFFFFFFFu);
    release_value(a);
    release_value(b);
}

TEST(FunctionRecordTest, ParameterCountsAndTypedFlag) {
    struct Case {
        std::vector<u32> masks;
        u8 required, optional;
        bool typed;
    } cases[] = {
        {{}, 0, 0, false},
        {{TYPE_INT, TYPE_STRING | TYPE_OPTIONAL}, 1, 1, true},
        {{ANY_REQUIRED, ANY_REQUIRED}, 2, 0, false},
        {{ANY_REQUIRED, 0xFFFFFFFFu}, 1, 1, false},
        {{0xFFFFFFFFu, 0xFFFFFFFFu}, 0, 2, false},
        {{ANY_REQUIRED, 0}, 2, 0, false},
        {{0, TYPE_FLOAT | TYPE_OPTIONAL, TYPE_OPTIONAL}, 1, 2, true},
    };
    for (const Case& c : cases) {
        Value f = new_function(nullptr, u8(c.masks.size()), nullptr);
        FunctionRecord* r = function_record(f);
        r->flags = FN_TYPED_PARAMS;  // must be cleared when nothing is typed
        for (size_t i = 0; i < c.masks.size(); i++) r->param_masks[i] = c.masks[i];
        compute_param_counts(r);
        EXPECT_EQ(r->required, c.required);
        EXPECT_EQ(r->optional, c.optional);
        EXPECT_EQ((r->flags & FN_TYPED_PARAMS) != 0, c.typed) << c.masks.size();
        release_value(f);
    }
}

TEST(FunctionRecordTest, BoundMethodRetainsBoth) {
    Value recv = new_string("receiver text!");
    Value m = new_function("m", 0, nullptr);
    u32 rc = as_cell(recv)->ref_count, mc = as_cell(m)->ref_count;
    Value b = new_bound_method(recv, m);
    EXPECT_EQ(as_cell(recv)->ref_count, rc + 1);
    EXPECT_EQ(as_cell(m)->ref_count, mc + 1);
    EXPECT_EQ(bound_method_record(b)->receiver, recv);
    release_value(b);
    release_value(recv);
    release_value(m);
}

TEST(CallTextTest, SignatureTypeTexts) {
    struct Case {
        u32 mask;
        const char* text;
    } cases[] = {
        {0xFFFFFFFFu, "any"},
        {TYPE_FLOAT, "float"},
        {TYPE_INT, "int"},
        {TYPE_INT | TYPE_FLOAT, "number"},
        {TYPE_STRING, "string"},
        {TYPE_ARRAY, "array"},
        {TYPE_ARRAY | TYPE_FLOAT, "[float]"},
        {TYPE_ARRAY | TYPE_INT | TYPE_FLOAT, "[number]"},
        {TYPE_BUILTIN, "builtin_function"},
        {TYPE_FFI_FUNCTION, "ffi_function"},
        {TYPE_NIL, "nil"},
        {TYPE_INT | TYPE_STRING, "int | string"},
        {TYPE_CHAR | TYPE_NIL | TYPE_FIBER, "nil | char | fiber"},
        {TYPE_MODULE, "unknown"},
        {TYPE_BOUND_METHOD, "unknown"},
        {TYPE_FUNCTION | TYPE_CLASS, "class | function"},
    };
    for (const Case& c : cases) EXPECT_STREQ(signature_type_text(c.mask), c.text) << std::hex << c.mask;
}

TEST(CallTextTest, JitSignatureMatchesExactTypesOnly) {
    Value f = new_function(nullptr, 2, nullptr);
    FunctionRecord* r = function_record(f);
    r->param_masks[0] = TYPE_INT;
    r->param_masks[1] = TYPE_ARRAY | TYPE_FLOAT;
    compute_param_counts(r);
    Value plain = new_string("not an array at all");  // stands in for a wrong cell type
    Value args1[] = {make_immediate_int(1), plain};
    EXPECT_FALSE(jit_signature_matches(r, args1, 2));
    Value args2[] = {nil_value(), plain};
    EXPECT_FALSE(jit_signature_matches(r, args2, 2)) << "nil never matches a typed parameter";
    EXPECT_FALSE(jit_signature_matches(r, args1, 1)) << "argc must equal the arity";
    r->param_masks[1] = TYPE_STRING;
    EXPECT_TRUE(jit_signature_matches(r, args1, 2));
    release_value(plain);
    release_value(f);
}

// ---- Checks and their messages --------------------------------------------------------------

TEST_F(CallTest, CountAndTypeMessagesAreExact) {
    Value f = fn("two", "RETURN_NIL", 2, {TYPE_INT, TYPE_STRING});
    struct Case {
        std::vector<Value> args;
        const char* message;
    } cases[] = {
        {{make_immediate_int(1)}, "Function expects at least 2 arguments, got 1\n"},
        {{make_immediate_int(1), make_immediate_int(2), make_immediate_int(3)},
         "Function expects at most 2 arguments, got 3\n"},
        {{make_immediate_int(1), 0}, "Argument 2 is NULL (malformed bytecode / stack imbalance)\n"},
        {{make_immediate_int(1), TRUE_VALUE}, "Argument 2: expected string, got bool\n"},
        {{make_char('x'), nil_value()}, "Argument 1: expected int, got char\n"},
    };
    for (Case& c : cases) {
        testing::internal::CaptureStderr();
        check_arguments(f, c.args.data(), u32(c.args.size()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(pending_code(fiber_), ERR_INVALID_ARGUMENTS);
        for (Value v : c.args) EXPECT_EQ(v, 0u) << "failed checks release the arguments";
        clear_raised(fiber_);
    }
    // A nil argument passes every typed parameter.
    Value ok[] = {nil_value(), nil_value()};
    check_arguments(f, ok, 2);
    EXPECT_EQ(pending_code(fiber_), -1);
}

TEST_F(CallTest, NativeChecksUseTheEntryCountsAndSignature) {
    NativeEntry* sleep = builtin_entry(MODULE_NUMBER_FIBER, 5);  // Fiber.Sleep(int)
    Value s = new_string("later text");
    Value args[] = {s};
    testing::internal::CaptureStderr();
    check_arguments(cell_value(sleep), args, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Argument 1: expected int, got string\n"), std::string::npos) << err;
    EXPECT_EQ(pending_code(fiber_), ERR_INVALID_ARGUMENTS);
    clear_raised(fiber_);
    release_value(s);
}

// ---- Calling values ------------------------------------------------------------------------------

TEST_F(CallTest, PlainCallFillsMissingParametersWithNil) {
    // Returns register 1, the parameter that was not given.
    Value f = fn("second", "GET_LOCAL 1\nRETURN", 2, {ANY_REQUIRED, 0xFFFFFFFFu});
    push(make_immediate_int(7));
    push(f);
    ASSERT_EQ(op_call(1), CallStep::ENTER);
    ASSERT_EQ(fiber_->frame_count, 2);
    CallFrame* callee = fiber_top_frame(fiber_);
    EXPECT_EQ(callee->registers[0], make_immediate_int(7));
    EXPECT_EQ(callee->registers[1], nil_value());
    EXPECT_EQ(callee->registers_in_use, 2);
    EXPECT_EQ(callee->ip, 0u);
    run_interpreter(true);
    EXPECT_EQ(fiber_->frame_count, 1);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), nil_value());
    pop();
}

TEST_F(CallTest, ArityErrorsRaiseCodeThreeWithTheCounts) {
    Value f = fn("two", "RETURN_NIL", 2);
    struct Case {
        u32 argc;
        const char* message;
    } cases[] = {{1, "Function expects at least 2 arguments, got 1\n"},
                 {3, "Function expects at most 2 arguments, got 3\n"}};
    for (const Case& c : cases) {
        for (u32 i = 0; i < c.argc; i++) push(make_immediate_int(i));
        push(f);
        testing::internal::CaptureStderr();
        EXPECT_EQ(op_call(c.argc), CallStep::CHECK);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(pending_code(fiber_), ERR_INVALID_ARGUMENTS);
        EXPECT_EQ(fiber_->frame_count, 1) << "no frame is pushed";
        EXPECT_EQ(depth(), c.argc) << "the arguments stay on the stack";
        while (depth()) release_value(pop());
        clear_raised(fiber_);
    }
}

TEST_F(CallTest, CallOfNullWordAndShortStackRaise) {
    push(make_immediate_int(1));
    EXPECT_EQ(op_call(1), CallStep::CHECK);
    EXPECT_EQ(pending_code(fiber_), ERR_STACK);
    clear_raised(fiber_);
    operand_stack.base[operand_stack.depth++] = 0;
    EXPECT_EQ(op_call(0), CallStep::CHECK);
    EXPECT_EQ(pending_code(fiber_), ERR_TYPE_MISMATCH);
    clear_raised(fiber_);
    operand_stack.depth = 0;
}

TEST_F(CallTest, CallingANonCallableGivesNilAndAnInfoLine) {
    Value text = new_string("an argument");  // the test's reference; push adds the call's
    push(make_immediate_int(7));
    push(make_immediate_int(1));
    push(text);
    push(make_immediate_int(42));
    caller_->line = 17;
    testing::internal::CaptureStderr();
    EXPECT_EQ(op_call(2), CallStep::ENTER);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Call to non-callable at line 17\n"), std::string::npos) << err;
    EXPECT_EQ(pending_code(fiber_), -1) << "no error is raised";
    // The arguments are popped and released as by any call; nil takes their place.
    ASSERT_EQ(depth(), 2u);
    EXPECT_EQ(top(), nil_value());
    EXPECT_EQ(as_cell(text)->ref_count, 1u);
    release_value(text);
    operand_stack.depth = 0;
}

TEST_F(CallTest, FrameLimitRaisesStackError) {
    Value f = fn("f", "RETURN_NIL", 0);
    // Fill the fiber up to its frame limit; the frames are made on the way.
    while (fiber_frame_room(fiber_)) fiber_->frame_count++;
    EXPECT_EQ(u32(fiber_->frame_count), fiber_->frame_capacity);
    EXPECT_EQ(fiber_->frames_made, fiber_->frame_capacity);
    push(f);
    EXPECT_EQ(op_call(0), CallStep::CHECK);
    EXPECT_EQ(pending_code(fiber_), ERR_STACK);
    EXPECT_EQ(u32(fiber_->frame_count), fiber_->frame_capacity);
    fiber_->frame_count = 1;
    clear_raised(fiber_);
}

Value record_args_native(Value* args, u32 argc) {
    // Returns argc * 100 + the first argument's integer.
    return make_immediate_int(i64(argc) * 100 + (is_immediate_int(args[0]) ? immediate_int(args[0]) : 99));
}
HeapCell record_args_entry = {CELL_STATIC, 0, TYPE_BUILTIN, 0 | (NATIVE_VARIADIC << 8),
                              reinterpret_cast<u64>(static_cast<NativeFn>(record_args_native)),
                              reinterpret_cast<u64>(&native_signature_of<TYPE_ANY>)};

TEST_F(CallTest, BoundNativeMethodGetsTheReceiverFirst) {
    Value b = new_bound_method(make_immediate_int(5), cell_value(&record_args_entry));
    push(make_immediate_int(8));
    push(make_immediate_int(9));
    push(b);
    EXPECT_EQ(op_call(2), CallStep::ENTER);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), make_immediate_int(305));  // three arguments, receiver 5 first
    pop();
    release_value(b);
}

TEST_F(CallTest, BoundScriptMethodTakesTheReceiverInRegisterZero) {
    Value m = fn("m", "GET_LOCAL 0\nRETURN", 1);
    function_record(m)->flags |= FN_METHOD;
    Value recv = new_string("the receiver value");
    Value b = new_bound_method(recv, m);
    push(make_immediate_int(4));
    push(b);
    EXPECT_EQ(op_call(1), CallStep::ENTER);
    ASSERT_EQ(fiber_->frame_count, 2);
    CallFrame* callee = fiber_top_frame(fiber_);
    EXPECT_EQ(callee->registers[0], recv);
    EXPECT_EQ(callee->registers[1], make_immediate_int(4));
    EXPECT_EQ(callee->registers[2], m) << "the register after the parameters holds the method";
    EXPECT_EQ(callee->registers_in_use, 3);
    run_interpreter(true);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), recv);
    release_value(pop());
    release_value(b);
    release_value(recv);
}

TEST_F(CallTest, AsyncFunctionPushesAFiberWithoutRunningIt) {
    Value f = fn("worker", "IMM8 1\nRETURN", 1);
    function_record(f)->flags |= FN_ASYNC;
    push(make_immediate_int(3));
    push(f);
    EXPECT_EQ(op_call(1), CallStep::ENTER);
    EXPECT_EQ(fiber_->frame_count, 1);
    ASSERT_EQ(depth(), 1u);
    Value fv = pop();
    ASSERT_TRUE(is_fiber(fv));
    FiberRecord* r = fiber_record(fv);
    EXPECT_EQ(r->state, u32(FIBER_STATE_NEW));
    ASSERT_EQ(r->frame_count, 1);
    EXPECT_EQ(r->frames[0]->registers[0], make_immediate_int(3));
    EXPECT_FALSE(r->flags & FIBER_QUEUED);
    release_value(fv);
}

TEST_F(CallTest, ForwardedFunctionCallsItsTarget) {
    Value target = fn("target", "IMM8 11\nRETURN", 0);
    Value f = fn("patched", "IMM8 22\nRETURN", 0);
    retain_value(target);
    function_record(f)->forward = target;
    push(f);
    EXPECT_EQ(op_call(0), CallStep::ENTER) << "a patched function goes through call_value";
    run_interpreter(true);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), make_immediate_int(11));
    pop();
}

TEST_F(CallTest, CallSelfAndTailSelfReuseTheRunningFunction) {
    Value f = fn("f", "RETURN_NIL", 2);
    push(make_immediate_int(1));
    push(make_immediate_int(2));
    push(f);
    ASSERT_EQ(op_call(2), CallStep::ENTER);
    // CALL_SELF with one argument is below the required count.
    push(make_immediate_int(3));
    testing::internal::CaptureStderr();
    EXPECT_EQ(op_call_self(1), CallStep::CHECK);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(pending_code(fiber_), ERR_INVALID_ARGUMENTS);
    clear_raised(fiber_);
    push(make_immediate_int(4));
    EXPECT_EQ(op_call_self(2), CallStep::ENTER);
    EXPECT_EQ(fiber_->frame_count, 3);
    EXPECT_EQ(fiber_top_frame(fiber_)->registers[0], make_immediate_int(3));
    EXPECT_EQ(fiber_top_frame(fiber_)->registers[1], make_immediate_int(4));
    // TAIL_SELF with fewer arguments clears the surplus registers.
    fiber_top_frame(fiber_)->ip = 1;
    push(make_immediate_int(9));
    EXPECT_EQ(op_tail_self(1), CallStep::ENTER);
    CallFrame* top_frame = fiber_top_frame(fiber_);
    EXPECT_EQ(top_frame->ip, 0u);
    EXPECT_EQ(top_frame->registers[0], make_immediate_int(9));
    EXPECT_EQ(top_frame->registers[1], 0u);
    EXPECT_EQ(top_frame->registers_in_use, 1);
    EXPECT_EQ(fiber_->frame_count, 3);
}

TEST_F(CallTest, TailCallReplacesTheFrame) {
    Value g = fn("g", "GET_LOCAL 0\nRETURN", 1);
    Value f = fn("f", "RETURN_NIL", 2);
    push(make_immediate_int(1));
    push(make_immediate_int(2));
    push(f);
    ASSERT_EQ(op_call(2), CallStep::ENTER);
    push(make_immediate_int(6));
    push(g);
    EXPECT_EQ(op_tail_call(1), CallStep::ENTER);
    EXPECT_EQ(fiber_->frame_count, 2);
    CallFrame* t = fiber_top_frame(fiber_);
    EXPECT_EQ(t->function, g);
    EXPECT_EQ(t->registers[0], make_immediate_int(6));
    EXPECT_EQ(t->registers[1], 0u) << "the old registers are released";
    EXPECT_EQ(t->registers_in_use, 1);
    run_interpreter(true);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), make_immediate_int(6));
    pop();
}

TEST_F(CallTest, TailCallOfABoundMethodMovesItsFrameDown) {
    Value m = fn("m", "GET_LOCAL 1\nRETURN", 1);
    function_record(m)->flags |= FN_METHOD;
    Value b = new_bound_method(make_immediate_int(1), m);
    Value f = fn("f", "RETURN_NIL", 0);
    push(f);
    ASSERT_EQ(op_call(0), CallStep::ENTER);
    push(make_immediate_int(12));
    push(b);
    EXPECT_EQ(op_tail_call(1), CallStep::ENTER);
    EXPECT_EQ(fiber_->frame_count, 2) << "the callee's frame takes the caller's place";
    EXPECT_EQ(fiber_top_frame(fiber_)->function, m);
    run_interpreter(true);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), make_immediate_int(12));
    pop();
    release_value(b);
}

TEST_F(CallTest, TailCallOfANativeContinuesAsReturn) {
    Value f = fn("f", "RETURN_NIL", 0);
    push(f);
    ASSERT_EQ(op_call(0), CallStep::ENTER);
    push(make_immediate_int(4));
    push(cell_value(&record_args_entry));
    EXPECT_EQ(op_tail_call(1), CallStep::RETURN);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), make_immediate_int(104));
    pop();
}

TEST_F(CallTest, BuiltinCallsCheckAndPush) {
    // Scheduler.HasReadyFibers takes no argument.
    EXPECT_EQ(op_call_builtin(MODULE_NUMBER_SCHEDULER, 0, 0), CallStep::NEXT);
    ASSERT_EQ(depth(), 1u);
    EXPECT_TRUE(is_immediate_bool(top()));
    pop();
    // Fiber.Status needs an argument: CALL0_BUILTIN raises 3.
    EXPECT_EQ(op_call_builtin(MODULE_NUMBER_FIBER, 3, 0), CallStep::CHECK);
    EXPECT_EQ(pending_code(fiber_), ERR_INVALID_ARGUMENTS);
    clear_raised(fiber_);
    // Fiber.Id of the running fiber.
    fiber_->id = 77;
    EXPECT_EQ(op_call_builtin(MODULE_NUMBER_FIBER, 8, 0), CallStep::NEXT);
    EXPECT_EQ(top(), make_immediate_int(77));
    pop();
    op_push_builtin(MODULE_NUMBER_FIBER, 8);
    EXPECT_EQ(top(), cell_value(builtin_entry(MODULE_NUMBER_FIBER, 8)));
    pop();
    // CALL1_BUILTIN with nothing on the stack raises 12 and does not call.
    EXPECT_EQ(op_call_builtin(MODULE_NUMBER_FIBER, 3, 1), CallStep::CHECK);
    EXPECT_EQ(pending_code(fiber_), ERR_STACK);
    EXPECT_EQ(depth(), 0u);
    clear_raised(fiber_);
}

TEST_F(CallTest, CallGlobalOfAnUndefinedNameGivesNil) {
    Value name = new_string("nowhere_defined");
    testing::internal::CaptureStderr();
    EXPECT_EQ(op_call_global(name, 0), CallStep::ENTER);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Call to non-callable at line"), std::string::npos) << err;
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), nil_value());
    pop();
    Value g = fn("g", "IMM8 5\nRETURN", 0);
    Value gname = new_string("defined_g");
    retain_value(g);
    var_table_define(root_globals, string_hash(gname), g);
    EXPECT_EQ(op_call_global(gname, 0), CallStep::ENTER);
    EXPECT_EQ(fiber_->frame_count, 2);
    run_interpreter(true);
    EXPECT_EQ(top(), make_immediate_int(5));
    pop();
    var_table_define(root_globals, string_hash(gname), nil_value());
    release_value(name);
    release_value(gname);
}


// ---- Through the interpreter's dispatch -----------------------------------------------------

// Adds v (retained) to the function's constants; returns its index.
u32 add_fn_constant(Value f, Value v) {
    retain_value(v);
    return u32(add_constant(function_record(f)->chunk, v));
}

TEST_F(CallTest, RecursionThroughCallSelfAndCallGlobal) {
    Value fact = fn("fact",
                    "GET_LOCAL 0\nIMM8 1\nLESS_EQUAL\nJUMP_IF_FALSE rec\nONE\nRETURN\n"
                    "rec:\nGET_LOCAL 0\nGET_LOCAL 0\nIMM8 1\nSUB\nCALL_SELF 1\nMUL\nRETURN",
                    1);
    Value fib = fn("fib",
                   "GET_LOCAL 0\nIMM8 2\nLESS\nJUMP_IF_FALSE rec\nGET_LOCAL 0\nRETURN\n"
                   "rec:\nGET_LOCAL 0\nIMM8 1\nSUB\nCALL_GLOBAL 0, 1\n"
                   "GET_LOCAL 0\nIMM8 2\nSUB\nCALL_GLOBAL 0, 1\nADD\nRETURN\n.string \"fib_global\"",
                   1);
    Value name = new_string("fib_global");
    retain_value(fib);
    var_table_define(root_globals, string_hash(name), fib);
    Value main = fn("main", "IMM8 10\nCONSTANT 0\nCALL 1\nIMM8 10\nCONSTANT 1\nCALL 1\nRETURN", 0);
    add_fn_constant(main, fact);
    add_fn_constant(main, fib);
    push(main);
    ASSERT_EQ(op_call(0), CallStep::ENTER);
    run_interpreter(true);
    ASSERT_EQ(depth(), 2u);
    EXPECT_EQ(slot(0), make_immediate_int(3628800));
    EXPECT_EQ(slot(1), make_immediate_int(55));
    operand_stack.depth = 0;
    EXPECT_EQ(fiber_->frame_count, 1);
    var_table_define(root_globals, string_hash(name), nil_value());
    release_value(name);
}

TEST_F(CallTest, TailCallsRunInConstantFrames) {
    // count(n, acc): n == 0 ? acc : count(n - 1, acc + 1) through TAIL_SELF, far deeper than
    // the fixture's 16 frames.
    Value count = fn("count",
                     "GET_LOCAL 0\nIMM8 0\nEQUAL\nJUMP_IF_FALSE more\nGET_LOCAL 1\nRETURN\n"
                     "more:\nGET_LOCAL 0\nIMM8 1\nSUB\nGET_LOCAL 1\nIMM8 1\nADD\nTAIL_SELF 2\nNOP",
                     2);
    // even(n) / odd(n) through TAIL_CALL of each other, looked up as globals.
    Value even = fn("even",
                    "GET_LOCAL 0\nIMM8 0\nEQUAL\nJUMP_IF_FALSE more\nTRUE\nRETURN\n"
                    "more:\nGET_LOCAL 0\nIMM8 1\nSUB\nGET_GLOBAL 0\nTAIL_CALL 1\nNOP\n.string \"odd_g\"",
                    1);
    Value odd = fn("odd",
                   "GET_LOCAL 0\nIMM8 0\nEQUAL\nJUMP_IF_FALSE more\nFALSE\nRETURN\n"
                   "more:\nGET_LOCAL 0\nIMM8 1\nSUB\nGET_GLOBAL 0\nTAIL_CALL 1\nNOP\n.string \"even_g\"",
                   1);
    Value odd_name = new_string("odd_g"), even_name = new_string("even_g");
    retain_value(odd);
    retain_value(even);
    var_table_define(root_globals, string_hash(odd_name), odd);
    var_table_define(root_globals, string_hash(even_name), even);
    Value main = fn("main", "IMM32 100000\nIMM8 0\nCONSTANT 0\nCALL 2\nIMM16 10001\nCONSTANT 1\nCALL 1\nRETURN", 0);
    add_fn_constant(main, count);
    add_fn_constant(main, even);
    push(main);
    ASSERT_EQ(op_call(0), CallStep::ENTER);
    fiber_->time_slice = LIFTED_TIME_SLICE;
    run_interpreter(true);
    EXPECT_EQ(pending_code(fiber_), -1);
    ASSERT_EQ(depth(), 2u);
    EXPECT_EQ(slot(0), make_immediate_int(100000));
    EXPECT_EQ(slot(1), FALSE_VALUE);
    operand_stack.depth = 0;
    var_table_define(root_globals, string_hash(odd_name), nil_value());
    var_table_define(root_globals, string_hash(even_name), nil_value());
    release_value(odd_name);
    release_value(even_name);
}

TEST_F(CallTest, ArityErrorReachesTheTryHandler) {
    Value two = fn("two", "RETURN_NIL", 2);
    Value main = fn("main", "IMM8 1\nCONSTANT 0\nCALL 1\nRETURN\ncaught:\nRETURN", 0);
    add_fn_constant(main, two);
    push(main);
    ASSERT_EQ(op_call(0), CallStep::ENTER);
    // Replace the fixture's handler by one in main's frame that catches at "caught".
    fiber_->handler_top = -1;
    catch_errors(fiber_);
    fiber_->handlers[0].catch_ip = 8;
    fiber_->handlers[0].registers_in_use = 0;
    testing::internal::CaptureStderr();
    run_interpreter(true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Function expects at least 2 arguments, got 1\n"), std::string::npos) << err;
    ASSERT_EQ(depth(), 1u);
    Value exception = pop();
    EXPECT_EQ(exception_code_value(get_member_by_hash(exception, HASH_CODE)), ERR_INVALID_ARGUMENTS);
    release_value(exception);
}

// Stands in for compiled code: the sum of two integer arguments.
Value __attribute__((ms_abi)) sum_of_two(Value* args, int64_t argc) {
    return argc == 2 ? make_immediate_int(immediate_int(args[0]) + immediate_int(args[1])) : nil_value();
}

TEST_F(CallTest, NativeCodeRunsWhenTheSignatureMatchesExactly) {
    Value f = fn("add", "IMM8 99\nRETURN", 2, {TYPE_INT, TYPE_INT});
    function_record(f)->jit_code = sum_of_two;
    // Exact types: no frame, the result at once, the next instruction follows.
    push(make_immediate_int(20));
    push(make_immediate_int(22));
    push(f);
    EXPECT_EQ(op_call(2), CallStep::NEXT);
    EXPECT_EQ(fiber_->frame_count, 1);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(pop(), make_immediate_int(42));
    // A nil argument passes the interpreted check but not the native-code guard.
    push(make_immediate_int(20));
    push(nil_value());
    push(f);
    EXPECT_EQ(op_call(2), CallStep::ENTER);
    run_interpreter(true);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(pop(), make_immediate_int(99));
    // CALL_GLOBAL takes the same path with the arguments on top of the stack.
    Value name = new_string("jit_add_global");
    retain_value(f);
    var_table_define(root_globals, string_hash(name), f);
    push(make_immediate_int(1));
    push(make_immediate_int(2));
    EXPECT_EQ(op_call_global(name, 2), CallStep::NEXT);
    EXPECT_EQ(pop(), make_immediate_int(3));
    var_table_define(root_globals, string_hash(name), nil_value());
    release_value(name);
    function_record(f)->jit_code = nullptr;
}

TEST_F(CallTest, AFunctionWithoutABodyIsNeverEntered) {
    Value empty = new_function("empty", 0, nullptr);
    push(empty);
    EXPECT_EQ(op_call(0), CallStep::CHECK);
    EXPECT_EQ(pending_code(fiber_), ERR_RUNTIME);
    EXPECT_EQ(fiber_->frame_count, 1);
    clear_raised(fiber_);
    release_value(empty);
}

}  // namespace
}  // namespace tarvik::interp_test
