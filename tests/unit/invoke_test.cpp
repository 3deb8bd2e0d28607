// Method invocation on assembled chunks: THIS_INVOKE rewriting itself into THIS_INVOKE_SLOT
// (disassembly before and after the first run), dynamic dispatch through a base-class method,
// super calls, INVOKE_INSTANCE meeting instances of unrelated classes, and the general lookup
// of invoke_property (missing and non-callable members, natives with and without the
// receiver, bound methods stored in objects, plain functions stored in objects).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/kinds/class.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/exec/invoke.h"
#include "runtime/kinds/object_table.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/natives/registry.h"
#include "runtime/kinds/string.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/method_fixture.h"
#include "tests/unit/test_helpers.h"

namespace tarvik::interp_test {
namespace {

using test::error_text;

Chunk* body(Value function) { return function_record(function)->chunk; }

// Natives used as members.
u32 seen_argc = 0;
Value seen_first = 0;
Value record_call(Value* args, u32 argc) {
    seen_argc = argc;
    seen_first = argc ? args[0] : 0;
    return make_immediate_int(i64(argc));
}
NativeSignature receiver_signature = {{0, 0, 0, 0, 0, 0, 0, NATIVE_SIG_RECEIVER}};
NativeSignature plain_signature = {{0, 0, 0, 0, 0, 0, 0, 0}};
// count: required 0, optional 4.
NativeEntry receiver_native = {CELL_STATIC, 0, TYPE_BUILTIN, 0x400, 0, 0};
NativeEntry plain_native = {CELL_STATIC, 0, TYPE_BUILTIN, 0x400, 0, 0};
Value native_value(NativeEntry& e, NativeSignature& sig) {
    e.word = reinterpret_cast<u64>(&record_call);
    e.payload = reinterpret_cast<u64>(&sig);
    return cell_value(&e);
}

class InvokeTest : public ModuleScopeTest {};

// class A { fn Greet() { return 1 } fn Call() { return this.Greet() } }
// class B : A { fn Greet() { return 2 } }
TEST_F(InvokeTest, ThisInvokeRewritesToTheSlotFormAndDispatchesToOverrides) {
    Value a = define_class(scope_, "A", nullptr);
    Value b = define_class(scope_, "B", "A");
    method(a, "Greet", 0, "IMM8 1\nRETURN");
    Value call = method(a, "Call", 0, ".string \"Greet\"\nTHIS_INVOKE 0, 0\nRETURN");
    method(b, "Greet", 0, "IMM8 2\nRETURN");
    EXPECT_NE(listing(body(call), 0).find("THIS_INVOKE "), std::string::npos) << listing(body(call), 0);
    EXPECT_EQ(body(call)->code[0], OP_THIS_INVOKE);

    const std::string main = ".string \"Call\"\nCONSTANT 1\nNEW 0\nINVOKE 0, 0\nRETURN";
    retain_value(a);
    Value r = run_main(main, {a});
    EXPECT_EQ(r, imm(1));
    // Rewritten: the slot form with Greet's index among A's linked members (0); argc stays.
    EXPECT_EQ(body(call)->code[0], OP_THIS_INVOKE_SLOT);
    EXPECT_EQ(body(call)->code[1] | (body(call)->code[2] << 8), 0);
    EXPECT_EQ(body(call)->code[3], 0);
    std::string after = listing(body(call), 0);
    EXPECT_NE(after.find("THIS_INVOKE_SLOT"), std::string::npos) << after;

    // A B instance runs the same (rewritten) method of A: B's override is called.
    retain_value(b);
    fiber_->frame_count = 0;
    EXPECT_EQ(run_main(main, {b}), imm(2));
    // And an A instance still gets A's.
    retain_value(a);
    fiber_->frame_count = 0;
    EXPECT_EQ(run_main(main, {a}), imm(1));
    EXPECT_EQ(fiber_->flags & (FIBER_RAISED | FIBER_SWITCH), 0);
}

// A method of the base calling an inherited method: the slot stays valid for subclass
// instances, and a THIS_INVOKE on a non-method member takes the general path unrewritten.
TEST_F(InvokeTest, ThisInvokeOfAFieldTakesTheGeneralPathAndIsNotRewritten) {
    Value a = define_class(scope_, "A", nullptr);
    class_set_member(a, hash_cstring("f"), MEMBER_FIELD, make_immediate_int(3), 0);
    Value call = method(a, "Call", 0, ".string \"f\"\nTHIS_INVOKE 0, 0\nRETURN");
    retain_value(a);
    testing::internal::CaptureStderr();
    Value r = run_main(".string \"Call\"\nCONSTANT 1\nNEW 0\nINVOKE 0, 0\nRETURN", {a});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, NIL_VALUE);
    EXPECT_NE(err.find("Attempt to call non-function property 'f' of type int"), std::string::npos) << err;
    EXPECT_EQ(body(call)->code[0], OP_THIS_INVOKE);
}

TEST_F(InvokeTest, SuperInvokeCallsTheBaseMethodOnTheSameReceiver) {
    Value a = define_class(scope_, "A", nullptr);
    Value b = define_class(scope_, "B", "A");
    class_set_member(a, hash_cstring("x"), MEMBER_FIELD, make_immediate_int(30), 0);
    method(a, "Greet", 0, ".string \"x\"\nGET_THIS_PROP 0\nRETURN");
    method(b, "Greet", 0, ".string \"Greet\"\nSUPER_INVOKE 0, 0\nIMM8 10\nADD\nRETURN");
    Value missing = method(b, "Missing", 0, ".string \"Nothing\"\nSUPER_INVOKE 0, 0\nRETURN");
    (void)missing;
    retain_value(b);
    EXPECT_EQ(run_main(".string \"Greet\"\nCONSTANT 1\nNEW 0\nINVOKE 0, 0\nRETURN", {b}), imm(40));

    // super.Nothing(): code 6 with the joined message.
    fiber_->frame_count = 0;
    const std::string main = ".string \"Missing\"\nCONSTANT 1\nNEW 0\nINVOKE 0, 0\nRETURN\ncaught: RETURN";
    Chunk* c = assemble(main);
    retain_value(b);
    add_constant(c, b);
    push_frame(c, scope_);
    install_handler(fiber_, 1, label(main, "caught"));
    run_interpreter(true);
    ASSERT_EQ(depth(), 1u);
    Value e = pop();
    EXPECT_EQ(error_code(e), ERR_RUNTIME);
    EXPECT_EQ(error_text(e), "super: method not found on base class (got string)");
    release_value(e);
    fiber_->handler_top = -1;
}

// One INVOKE_INSTANCE meeting instances of two unrelated classes keeps rewriting its member
// index and calls the right method each time.
TEST_F(InvokeTest, InvokeInstanceRewritesItsSlotAcrossUnrelatedClasses) {
    Value p = define_class(scope_, "P", nullptr);
    Value q = define_class(scope_, "Q", nullptr);
    class_set_member(p, hash_cstring("x"), MEMBER_FIELD, make_immediate_int(0), 0);
    method(p, "Name", 0, "IMM8 80\nRETURN");
    method(q, "Name", 0, "IMM8 81\nRETURN");
    Value pi = new_instance(p);
    Value qi = new_instance(q);
    const std::string text = ".string \"Name\"\nGET_LOCAL 0\nINVOKE_INSTANCE 0, 0, 0\nRETURN";
    Chunk* c = assemble(text);
    struct Case {
        Value receiver;
        u32 slot;
        i64 result;
    } cases[] = {{pi, 1, 80}, {qi, 0, 81}, {pi, 1, 80}};
    for (const Case& k : cases) {
        fiber_->frame_count = 0;
        CallFrame* f = push_frame(c, scope_);
        retain_value(k.receiver);
        set_reg(f, 0, k.receiver);
        run_interpreter(true);
        ASSERT_EQ(depth(), 1u);
        EXPECT_EQ(pop(), imm(k.result));
        EXPECT_EQ(c->code[2 + 4] | (c->code[2 + 5] << 8), int(k.slot));
        clear_registers(f);
    }
    // A name the instance has no member for: nil, and the arguments go with the call.
    {
        fiber_->frame_count = 0;
        Chunk* none = assemble(".string \"Nope\"\nIMM8 1\nIMM8 2\nGET_LOCAL 0\nINVOKE_INSTANCE 0, 2, 0\nRETURN");
        CallFrame* f = push_frame(none, scope_);
        retain_value(pi);
        set_reg(f, 0, pi);
        run_interpreter(true);
        ASSERT_EQ(depth(), 1u);
        EXPECT_EQ(pop(), NIL_VALUE);
        clear_registers(f);
    }
    // A receiver that is no instance raises 6.
    fiber_->frame_count = 0;
    CallFrame* f = push_frame(c, scope_);
    set_reg(f, 0, new_object());
    ScopedErrorTrap trap;
    run_interpreter(true);
    EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
    clear_registers(f);
    release_value(pi);
    release_value(qi);
}

// One INVOKE site meeting instances of several classes in turn keeps finding each class's
// own method, also after a class's method was replaced and when the member became a field.
TEST_F(InvokeTest, InvokeSiteFollowsEveryClassAndMemberChanges) {
    Value p = define_class(scope_, "P", nullptr);
    Value q = define_class(scope_, "Q", nullptr);
    Value r = define_class(scope_, "R", "P");
    method(p, "Name", 0, "IMM8 80\nRETURN");
    method(q, "Name", 0, "IMM8 81\nRETURN");
    Value pi = new_instance(p);
    Value qi = new_instance(q);
    Value ri = new_instance(r);
    Chunk* c = assemble(".string \"Name\"\nGET_LOCAL 0\nINVOKE 0, 0\nRETURN");
    auto run_on = [&](Value receiver) {
        fiber_->frame_count = 0;
        CallFrame* f = push_frame(c, scope_);
        retain_value(receiver);
        set_reg(f, 0, receiver);
        run_interpreter(true);
        EXPECT_EQ(depth(), 1u);
        Value v = depth() == 1 ? pop() : 0;
        clear_registers(f);
        return v;
    };
    struct Case {
        Value receiver;
        i64 result;
    } before[] = {{pi, 80}, {qi, 81}, {ri, 80}, {pi, 80}, {qi, 81}, {ri, 80}};
    for (const Case& k : before) EXPECT_EQ(run_on(k.receiver), imm(k.result));
    // P's method replaced: P and R (which inherits it) get the new one, Q keeps its own.
    method(p, "Name", 0, "IMM8 90\nRETURN");
    Case after[] = {{pi, 90}, {qi, 81}, {ri, 90}, {pi, 90}};
    for (const Case& k : after) EXPECT_EQ(run_on(k.receiver), imm(k.result));
    // Q's member now a field: nothing to call, the call gives nil with its message.
    class_set_member(q, hash_cstring("Name"), MEMBER_FIELD, make_immediate_int(5), new_string("Name"));
    Value qf = new_instance(q);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_on(qf), NIL_VALUE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Attempt to call non-function property 'Name'"), std::string::npos) << err;
    EXPECT_EQ(run_on(pi), imm(90));
    EXPECT_EQ(fiber_->flags & (FIBER_RAISED | FIBER_SWITCH), 0);
    release_value(pi);
    release_value(qi);
    release_value(ri);
    release_value(qf);
}

// invoke_property on objects: a missing member gives nil silently, a member holding a number
// prints the non-function line, a bound method stored in a field is called with its own
// receiver, a plain function stored in a field gets no receiver.
TEST_F(InvokeTest, InvokePropertyOnObjects) {
    Value obj = new_object();
    set_member(obj, new_string("n"), make_immediate_int(5));
    Value owner = new_object();
    set_member(obj, new_string("bound"), new_bound_method(owner, native_value(plain_native, plain_signature)));
    Value plain = function("Plain", 1, "GET_LOCAL 0\nRETURN");
    set_member(obj, new_string("plain"), plain);
    var_table_define(scope_, hash_cstring("obj"), obj);

    testing::internal::CaptureStderr();
    Value r = run_main(".string \"missing\"\n.string \"obj\"\nIMM8 1\nIMM8 2\nINVOKE_GLOBAL 1, 0, 2\nRETURN");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, NIL_VALUE);
    EXPECT_EQ(depth(), 0u);  // the arguments went with the call
    EXPECT_EQ(err, "");

    fiber_->frame_count = 0;
    testing::internal::CaptureStderr();
    r = run_main(".string \"n\"\n.string \"obj\"\nIMM8 1\nGET_GLOBAL 1\nINVOKE 0, 1\nRETURN");
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, NIL_VALUE);
    EXPECT_EQ(depth(), 0u);
    EXPECT_NE(err.find("Attempt to call non-function property 'n' of type int"), std::string::npos) << err;

    fiber_->frame_count = 0;
    seen_first = 0;
    r = run_main(".string \"bound\"\n.string \"obj\"\nIMM8 7\nINVOKE_GLOBAL 1, 0, 1\nRETURN");
    EXPECT_EQ(r, imm(2));  // the native saw its own receiver and the argument
    EXPECT_EQ(seen_argc, 2u);
    EXPECT_EQ(seen_first, owner);

    fiber_->frame_count = 0;
    r = run_main(".string \"plain\"\n.string \"obj\"\nIMM8 9\nINVOKE_GLOBAL 1, 0, 1\nRETURN");
    EXPECT_EQ(r, imm(9));  // register 0 is the argument, not the object
    release_value(owner);
}

// A native member of a class gets the receiver as argument 0 only with NATIVE_SIG_RECEIVER,
// through INVOKE and through THIS_INVOKE_SLOT alike.
TEST_F(InvokeTest, NativeMembersGetTheReceiverOnlyWhenFlagged) {
    Value k = define_class(scope_, "K", nullptr);
    class_set_member(k, hash_cstring("With"), MEMBER_METHOD, native_value(receiver_native, receiver_signature), 0);
    class_set_member(k, hash_cstring("Without"), MEMBER_METHOD, native_value(plain_native, plain_signature), 0);
    Value inst = new_instance(k);
    var_table_define(scope_, hash_cstring("k"), inst);
    struct Case {
        const char* name;
        u32 argc;
        bool receiver;
    } cases[] = {{"With", 3, true}, {"Without", 2, false}};
    for (const Case& c : cases) {
        fiber_->frame_count = 0;
        seen_first = 0;
        std::string text = std::string(".string \"") + c.name + "\"\n.string \"k\"\nIMM8 1\nIMM8 2\nINVOKE_GLOBAL 1, 0, 2\nRETURN";
        Value r = run_main(text);
        EXPECT_EQ(r, imm(c.argc)) << c.name;
        EXPECT_EQ(seen_first == inst, c.receiver) << c.name;
        EXPECT_EQ(depth(), 0u);
    }
    // THIS_INVOKE_SLOT on the native member (slot 0: "With").
    fiber_->frame_count = 0;
    Chunk* c = assemble("IMM8 4\nTHIS_INVOKE_SLOT 0, 1\nRETURN");
    CallFrame* f = push_frame(c, scope_);
    retain_value(inst);
    set_reg(f, 0, inst);
    run_interpreter(true);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(pop(), imm(2));
    EXPECT_EQ(seen_first, inst);
    clear_registers(f);
}

TEST_F(InvokeTest, ThisInvokeOnNilRaisesNullPointerAndBadSlotsRaise6) {
    struct Case {
        const char* text;
        Value self;
        u32 code;
    } cases[] = {
        {".string \"m\"\nTHIS_INVOKE 0, 0\nRETURN", NIL_VALUE, ERR_NULL_PTR},
        {"THIS_INVOKE_SLOT 0, 0\nRETURN", NIL_VALUE, ERR_NULL_PTR},
        {"THIS_INVOKE_SLOT 0, 0\nRETURN", make_immediate_int(1), ERR_RUNTIME},
        {"THIS_INVOKE_SLOT 9, 0\nRETURN", 0, ERR_RUNTIME},  // an instance without that many members
    };
    Value cls = define_class(scope_, "E", nullptr);
    for (const Case& k : cases) {
        fiber_->frame_count = 0;
        CallFrame* f = push_frame(assemble(k.text), scope_);
        set_reg(f, 0, k.self ? k.self : new_instance(cls));
        ScopedErrorTrap trap;
        run_interpreter(true);
        EXPECT_EQ(trap.code(), k.code) << k.text;
        clear_registers(f);
        while (depth()) release_value(pop());
    }
}

// Method calls on a string reach the String module's natives by name: a name the module lacks
// gives nil; a count the native cannot take raises 3 before it is called (the string counts
// as argument 1). Integers and bools have no methods at all.
TEST_F(InvokeTest, TypedReceiversReachTheirModuleByName) {
    Value r = run_main(".string \"NoSuchNative\"\n.string \"abc\"\nIMM8 1\nCONSTANT 1\nINVOKE 0, 1\nRETURN");
    EXPECT_EQ(r, NIL_VALUE);
    EXPECT_EQ(depth(), 0u);
    fiber_->frame_count = 0;
    r = run_main(".string \"Length\"\nIMM8 1\nIMM8 5\nINVOKE 0, 1\nRETURN");
    EXPECT_EQ(r, NIL_VALUE);  // on an integer
    EXPECT_EQ(depth(), 0u);
    fiber_->frame_count = 0;
    ScopedErrorTrap trap;
    release_value(run_main(".string \"Length\"\n.string \"abc\"\nIMM8 1\nIMM8 2\nCONSTANT 1\nINVOKE 0, 2\nRETURN"));
    EXPECT_EQ(trap.code(), u32(ERR_INVALID_ARGUMENTS));
}

}  // namespace
}  // namespace tarvik::interp_test
