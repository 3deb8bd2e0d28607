// Closures, constructors and binding on assembled chunks: FN stamping the current scope,
// FN_CAPTURE copying register values, BIND_THIS, NEW with script, native and missing
// constructors, SUPER running the base constructor, a constructor longer than one time slice,
// and a constructor that suspends its fiber (it finishes later and the stack stays sound).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/exec/closure.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/object_table.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/natives/registry.h"
#include "runtime/kinds/string.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/method_fixture.h"

namespace tarvik::interp_test {
namespace {

Value field(Value inst, const char* name) { return get_member_by_hash(inst, hash_cstring(name)); }

// Natives: one that suspends the fiber (like a sleep) and one used as a constructor.
Value suspend_native(Value*, u32) {
    current_fiber->flags |= FIBER_SWITCH;
    return 0;
}
NativeEntry suspend_entry = {CELL_STATIC, 0, TYPE_BUILTIN, 0, 0, 0};
Value seen_receiver = 0;
u32 seen_argc = 0;
Value native_constructor(Value* args, u32 argc) {
    seen_receiver = args[0];
    seen_argc = argc;
    return 0;
}
NativeEntry constructor_entry = {CELL_STATIC, 0, TYPE_BUILTIN, 0x400, 0, 0};
Value entry_value(NativeEntry& e, NativeFn fn) {
    e.word = reinterpret_cast<u64>(fn);
    return cell_value(&e);
}

class ClosureTest : public ModuleScopeTest {};

TEST_F(ClosureTest, FnStampsTheCurrentScopeOnTheSharedFunction) {
    Value f = function("F", 0, "RETURN_NIL");
    function_record(f)->scope = nullptr;
    Value r = run_main("FN 0\nRETURN", {f});
    EXPECT_EQ(r, f);
    EXPECT_EQ(function_record(f)->scope, scope_);
    release_value(r);
    // A constant that is no function raises 6.
    fiber_->frame_count = 0;
    ScopedErrorTrap trap;
    run_main(".int 5\nFN 0\nRETURN");
    EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
}

// Two closures made by the same FN_CAPTURE hold independent copies of the register; later
// stores to the register do not reach them, and an object captured is shared.
TEST_F(ClosureTest, FnCaptureCopiesRegisterValues) {
    Value body = function("Get", 0, ".string \"n\"\nGET_GLOBAL 0\nRETURN");
    const std::string text =
        ".string \"n\"\n"
        "IMM8 1\nSET_LOCAL 1\n"
        "FN_CAPTURE 1, 0 1\nSET_LOCAL 2\n"  // captures register 1 as n
        "IMM8 2\nSET_LOCAL 1\n"
        "FN_CAPTURE 1, 0 1\nSET_LOCAL 3\n"
        "IMM8 3\nSET_LOCAL 1\n"
        "GET_LOCAL 2\nCALL 0\n"
        "GET_LOCAL 3\nCALL 0\n"
        "IMM8 10\nMUL\nADD\nRETURN";
    Value r = run_main(text, {body});
    EXPECT_EQ(r, imm(21));  // 1 + 2 * 10: each closure kept the value it captured

    // The closure record: FN_CLOSURE and FN_OWNS_SCOPE, no forward, the prototype retained,
    // a scope table whose parent is the current scope.
    fiber_->frame_count = 0;
    Value obj = new_object();
    retain_value(obj);  // the test's own reference; the register takes the other
    const std::string make = ".string \"o\"\nFN_CAPTURE 1, 0 0\nRETURN";
    Chunk* c = assemble(make);
    add_constant(c, body);
    retain_value(body);
    CallFrame* f = push_frame(c, scope_);
    set_reg(f, 0, obj);
    u32 before = as_cell(body)->ref_count;
    run_interpreter(true);
    ASSERT_EQ(depth(), 1u);
    Value closure = pop();
    ASSERT_TRUE(is_function(closure));
    FunctionRecord* rec = function_record(closure);
    EXPECT_EQ(rec->flags & (FN_CLOSURE | FN_OWNS_SCOPE), u32(FN_CLOSURE | FN_OWNS_SCOPE));
    EXPECT_EQ(rec->prototype, body);
    EXPECT_EQ(as_cell(body)->ref_count, before + 1);
    EXPECT_EQ(rec->chunk, function_record(body)->chunk);
    ASSERT_NE(rec->scope, nullptr);
    EXPECT_EQ(rec->scope->parent, scope_);
    EXPECT_EQ(var_table_lookup(rec->scope, hash_cstring("o")), obj);
    EXPECT_EQ(as_cell(obj)->ref_count, 2u);  // the test's and the capture's (the frame is gone)
    release_value(closure);
    EXPECT_EQ(as_cell(obj)->ref_count, 1u);
    release_value(obj);
    EXPECT_EQ(as_cell(body)->ref_count, before);
    release_value(body);
}

TEST_F(ClosureTest, BindThisBindsRegisterZero) {
    Value obj = new_object();
    Value m = function("M", 0, "RETURN_NIL");
    Chunk* c = assemble("FN 0\nBIND_THIS\nRETURN");
    add_constant(c, m);
    CallFrame* f = push_frame(c, scope_);
    set_reg(f, 0, obj);
    run_interpreter(true);
    ASSERT_EQ(depth(), 1u);
    Value bound = pop();
    ASSERT_TRUE(is_bound_method(bound));
    EXPECT_EQ(bound_method_record(bound)->receiver, obj);
    EXPECT_EQ(bound_method_record(bound)->method, m);
    release_value(bound);
}

// class Point { var x = 0; var tags = []; fn Constructor(a, b) { this.x = a + b } }
TEST_F(ClosureTest, NewRunsTheScriptConstructorWithTheArguments) {
    Value point = define_class(scope_, "Point", nullptr);
    class_set_member(point, hash_cstring("x"), MEMBER_FIELD, make_immediate_int(0), new_string("x"));
    class_set_member(point, hash_cstring("tags"), MEMBER_FIELD, new_array(0), new_string("tags"));
    method(point, "Constructor", 2, ".string \"x\"\nGET_LOCAL 1\nGET_LOCAL 2\nADD\nSET_THIS_PROP 0\nIMM8 99\nRETURN");
    retain_value(point);
    Value a = run_main("IMM8 3\nIMM8 4\nCONSTANT 0\nNEW 2\nRETURN", {point});
    ASSERT_TRUE(is_instance(a));
    EXPECT_EQ(field(a, "x"), imm(7));
    EXPECT_EQ(depth(), 0u);  // the constructor's result (99) was dropped
    fiber_->frame_count = 0;
    retain_value(point);
    Value b = run_main("IMM8 1\nIMM8 1\nCONSTANT 0\nNEW 2\nRETURN", {point});
    EXPECT_NE(field(a, "tags"), field(b, "tags"));  // each instance has its own default copy
    release_value(a);
    release_value(b);

    // A patched constructor runs its replacement.
    Value patched = method(point, "Constructor", 2, ".string \"x\"\nGET_LOCAL 1\nGET_LOCAL 2\nSUB\nSET_THIS_PROP 0\nRETURN_NIL");
    Value replacement = function("Replacement", 2, ".string \"x\"\nGET_LOCAL 1\nGET_LOCAL 2\nMUL\nSET_THIS_PROP 0\nRETURN_NIL");
    function_record(replacement)->flags |= FN_METHOD;
    function_record(patched)->forward = replacement;  // the record owns it
    fiber_->frame_count = 0;
    retain_value(point);
    Value c = run_main("IMM8 3\nIMM8 4\nCONSTANT 0\nNEW 2\nRETURN", {point});
    EXPECT_EQ(field(c, "x"), imm(12));
    release_value(c);

    // Wrong argument count: code 3, instance discarded.
    fiber_->frame_count = 0;
    retain_value(point);
    ScopedErrorTrap trap;
    run_main("IMM8 1\nCONSTANT 0\nNEW 1\nRETURN", {point});
    EXPECT_EQ(trap.code(), u32(ERR_INVALID_ARGUMENTS));
}

TEST_F(ClosureTest, NewWithoutOrWithANativeConstructor) {
    // No constructor: a fresh instance with its defaults, whatever argc; no argument stays.
    Value plain = define_class(scope_, "Plain", nullptr);
    class_set_member(plain, hash_cstring("x"), MEMBER_FIELD, make_immediate_int(5), 0);
    retain_value(plain);
    Value p = run_main("IMM8 1\nIMM8 2\nCONSTANT 0\nNEW 2\nRETURN", {plain});
    ASSERT_TRUE(is_instance(p));
    EXPECT_EQ(field(p, "x"), imm(5));
    EXPECT_EQ(depth(), 0u);
    release_value(p);

    // A native constructor gets the instance as argument 0.
    fiber_->frame_count = 0;
    Value k = define_class(scope_, "K", nullptr);
    class_set_member(k, HASH_CONSTRUCTOR, MEMBER_METHOD, entry_value(constructor_entry, native_constructor), 0);
    retain_value(k);
    seen_receiver = 0;
    Value inst = run_main("IMM8 1\nCONSTANT 0\nNEW 1\nRETURN", {k});
    EXPECT_EQ(seen_receiver, inst);
    EXPECT_EQ(seen_argc, 2u);
    release_value(inst);

    // NEW of something that is no class raises 6.
    fiber_->frame_count = 0;
    ScopedErrorTrap trap;
    run_main("IMM8 1\nNEW 0\nRETURN");
    EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
}

// class A { var x; fn Constructor(v) { this.x = v } }
// class B : A { var y; fn Constructor() { super(5); this.y = 6 } }
TEST_F(ClosureTest, SuperRunsTheBaseConstructorOnTheSameReceiver) {
    Value a = define_class(scope_, "A", nullptr);
    Value b = define_class(scope_, "B", "A");
    class_set_member(a, hash_cstring("x"), MEMBER_FIELD, nil_value(), 0);
    class_set_member(b, hash_cstring("y"), MEMBER_FIELD, nil_value(), 0);
    method(a, "Constructor", 1, ".string \"x\"\nGET_LOCAL 1\nSET_THIS_PROP 0\nRETURN_NIL");
    method(b, "Constructor", 0, ".string \"y\"\nIMM8 5\nSUPER\nCALL 1\nPOP\nIMM8 6\nSET_THIS_PROP 0\nRETURN_NIL");
    retain_value(b);
    Value inst = run_main("CONSTANT 0\nNEW 0\nRETURN", {b});
    ASSERT_TRUE(is_instance(inst));
    EXPECT_EQ(field(inst, "x"), imm(5));
    EXPECT_EQ(field(inst, "y"), imm(6));
    release_value(inst);

    // SUPER where the base has no constructor raises 0.
    fiber_->frame_count = 0;
    Value d = define_class(scope_, "D", "Plain0");
    define_class(scope_, "Plain0", nullptr);
    method(d, "Constructor", 0, "SUPER\nCALL 0\nRETURN_NIL");
    const std::string main = "CONSTANT 0\nNEW 0\nRETURN\ncaught: RETURN";
    Chunk* c = assemble(main);
    retain_value(d);
    add_constant(c, d);
    push_frame(c, scope_);
    install_handler(fiber_, 1, label(main, "caught"));
    run_interpreter(true);
    ASSERT_EQ(depth(), 1u);
    Value e = pop();
    EXPECT_EQ(error_code(e), ERR_NULL_PTR);
    release_value(e);
    EXPECT_EQ(fiber_->frame_count, 0);
    fiber_->handler_top = -1;
}

TEST_F(ClosureTest, AConstructorLongerThanOneSliceCompletesBeforeNewPushes) {
    Value k = define_class(scope_, "Slow", nullptr);
    class_set_member(k, hash_cstring("n"), MEMBER_FIELD, make_immediate_int(0), 0);
    // 50 loop iterations, each ticking once: far beyond a slice of 5.
    method(k, "Constructor", 0,
           ".string \"n\"\nIMM8 0\nSET_LOCAL 1\nhead: INC_LOCAL 1\nTHIS_ARITH_C 0, ADD, 1\n"
           "CMP_JUMP_LC 1, <, 50, done\nLOOP head\ndone: RETURN_NIL");
    Chunk* c = assemble("CONSTANT 0\nNEW 0\nRETURN");
    retain_value(k);
    add_constant(c, k);
    push_frame(c, scope_);
    fiber_->time_slice = 5;
    run_interpreter(true);
    ASSERT_EQ(depth(), 1u);
    Value inst = pop();
    EXPECT_EQ(field(inst, "n"), imm(50));
    EXPECT_EQ(fiber_->time_slice, 5u);  // restored after the constructor
    release_value(inst);
}

// A constructor that suspends its fiber (a sleep inside it): NEW must not take an unrelated
// value for the constructor's result. The constructor finishes when the fiber runs again and
// its caller then finds exactly the instance on the stack.
TEST_F(ClosureTest, AConstructorThatSuspendsFinishesLaterWithTheStackIntact) {
    Value k = define_class(scope_, "Sleepy", nullptr);
    class_set_member(k, hash_cstring("done"), MEMBER_FIELD, FALSE_VALUE, 0);
    method(k, "Constructor", 1,
           ".string \"done\"\nCONSTANT 1\nCALL 0\nPOP\nGET_LOCAL 1\nSET_THIS_PROP 0\nIMM8 77\nRETURN",
           {entry_value(suspend_entry, suspend_native)});
    const std::string main =
        ".string \"obj\"\n"
        "IMM8 11\n"            // a value of the caller's own below the call
        "TRUE\nCONSTANT 1\nNEW 1\n"
        "DEFINE_GLOBAL 0\n"
        "IMM8 42\nADD\nRETURN";
    Chunk* c = assemble(main);
    retain_value(k);
    add_constant(c, k);
    push_frame(assemble("RETURN"), scope_);  // the caller's caller: it returns what it gets
    CallFrame* caller = push_frame(c, scope_);
    fiber_->time_slice = 0;
    run_interpreter(false);  // one slice: the constructor suspends inside NEW
    EXPECT_TRUE(fiber_->flags & FIBER_SWITCH);
    EXPECT_EQ(fiber_->frame_count, 4);  // bottom, caller, return frame, constructor
    EXPECT_EQ(caller->ip, 8u);          // after NEW
    ASSERT_EQ(depth(), 2u);             // 11 and the instance beneath the constructor's part
    EXPECT_EQ(slot(0), imm(11));
    EXPECT_TRUE(is_instance(slot(1)));
    EXPECT_EQ(field(slot(1), "done"), FALSE_VALUE);

    // The scheduler's resumption: the suspended call's result is pushed and the slice goes on.
    fiber_->flags &= u8(~FIBER_SWITCH);
    ASSERT_TRUE(push_value(nil_value()));
    run_interpreter(false);
    EXPECT_EQ(fiber_->flags & FIBER_RAISED, 0);
    Value inst = var_table_lookup(scope_, hash_cstring("obj"));
    ASSERT_TRUE(is_instance(inst));
    EXPECT_EQ(field(inst, "done"), TRUE_VALUE);
    // The caller returned 11 + 42 into the bottom frame, which returned it: nothing else.
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), imm(53));
}

// The same with a try block inside the constructor around the suspension: after the fiber
// resumes, an error caught inside the constructor unwinds to the constructor's own frame and
// operand-stack depth, which moved when the instance was put beneath them.
TEST_F(ClosureTest, ATryBlockInASuspendedConstructorStillCatchesInItsOwnFrame) {
    Value k = define_class(scope_, "Careful", nullptr);
    class_set_member(k, hash_cstring("done"), MEMBER_FIELD, FALSE_VALUE, 0);
    method(k, "Constructor", 0,
           ".string \"done\"\n"
           "IMM8 55\n"  // a value of the constructor's own below the try block
           "TRY_BEGIN c, 5, f\n"
           "CONSTANT 1\nCALL 0\nPOP\n"
           "IMM8 1\nIMM8 0\nDIV\n"
           "TRY_END\n"
           "c: CATCH_BEGIN\nIMM8 9\nSET_THIS_PROP 0\nCATCH_END\n"
           "f: FINALLY_BEGIN\nFINALLY_END\n"
           "IMM8 55\nEQUAL\nJUMP_IF_FALSE bad\nRETURN_NIL\n"
           "bad: IMM8 0\nSET_THIS_PROP 0\nRETURN_NIL",
           {entry_value(suspend_entry, suspend_native)});
    const std::string main = ".string \"obj\"\nIMM8 11\nCONSTANT 1\nNEW 0\nDEFINE_GLOBAL 0\nRETURN";
    Chunk* c = assemble(main);
    retain_value(k);
    add_constant(c, k);
    push_frame(assemble("RETURN"), scope_);
    push_frame(c, scope_);
    run_interpreter(false);
    ASSERT_TRUE(fiber_->flags & FIBER_SWITCH);
    ASSERT_EQ(fiber_->frame_count, 4);
    ASSERT_EQ(fiber_->handler_top, 0);
    EXPECT_EQ(fiber_->handlers[0].frame_count, 4u);  // still the constructor's frame
    EXPECT_EQ(fiber_->handlers[0].stack_depth, 3u);  // 11, the instance, 55
    fiber_->flags &= u8(~FIBER_SWITCH);
    ASSERT_TRUE(push_value(nil_value()));
    run_interpreter(false);
    EXPECT_EQ(fiber_->flags & FIBER_RAISED, 0);
    Value inst = var_table_lookup(scope_, hash_cstring("obj"));
    ASSERT_TRUE(is_instance(inst));
    EXPECT_EQ(field(inst, "done"), imm(9));
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), imm(11));
}

}  // namespace
}  // namespace tarvik::interp_test
