// Fused arithmetic and the field forms on `this`, on assembled chunks: the integer fast path
// and its edges (division and remainder by zero, shift counts, the immediate range, 64-bit
// wrap-around), element arithmetic, and the name forms rewriting themselves into their slot
// forms on first execution (disassembly before and after), with their errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/exec/invoke.h"
#include "runtime/kinds/object_table.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/bytecode/validate.h"
#include "runtime/kinds/string.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/method_fixture.h"

namespace tarvik::interp_test {
namespace {

class ThisOpsTest : public ModuleScopeTest {
protected:
    // Runs chunk c as the entry frame of a nested run with register 0 = self (taken over) and
    // the given further registers; returns what is left on top (owned), or 0.
    Value run_on(Chunk* c, Value self, std::vector<Value> registers = {}) {
        fiber_->frame_count = 0;
        CallFrame* f = push_frame(c, scope_);
        set_reg(f, 0, self);
        for (u32 i = 0; i < registers.size(); i++) set_reg(f, u8(i + 1), registers[i]);
        frame_ = f;
        fiber_->time_slice = LIFTED_TIME_SLICE;
        run_interpreter(true);
        current_globals = scope_;
        return depth() ? pop() : 0;
    }
    // The same with the error trap armed: the code raised (0xFFFFFFFF when none); the frame is
    // left with its registers (cleared here).
    u32 raised_on(Chunk* c, Value self, std::vector<Value> registers = {}) {
        ScopedErrorTrap trap;
        Value r = run_on(c, self, registers);
        release_value(r);
        clear_registers(frame_);
        fiber_->frame_count = 0;
        while (depth()) release_value(pop());
        return trap.raised() ? trap.code() : 0xFFFFFFFFu;
    }
    CallFrame* frame_ = nullptr;
};

// ---- Fused arithmetic ------------------------------------------------------------------------

TEST_F(ThisOpsTest, ArithLcIntegerEdges) {
    const i64 top = IMMEDIATE_INT_MAX;  // 2^60 - 1
    struct Case {
        i64 start;
        const char* op;
        int imm;
        i64 result;
        u32 error;  // 0xFFFFFFFF: none
    } cases[] = {
        {7, "ADD", 5, 12, 0xFFFFFFFFu},
        {7, "SUB", -5, 12, 0xFFFFFFFFu},
        {-7, "DIV", 2, -3, 0xFFFFFFFFu},
        {-7, "MOD", 2, -1, 0xFFFFFFFFu},
        {7, "DIV", 0, 7, ERR_DIV_BY_ZERO},
        {7, "MOD", 0, 7, ERR_MOD_BY_ZERO},
        {3, "SHL", 65, 6, 0xFFFFFFFFu},  // the count's low 6 bits: 1
        {-16, "SHR", 2, -4, 0xFFFFFFFFu},
        {2, "POW", 10, 1024, 0xFFFFFFFFu},
        {2, "POW", 100, INT64_MAX, 0xFFFFFFFFu},
        {2, "POW", -1, 0, 0xFFFFFFFFu},
        {12, "AND", 10, 8, 0xFFFFFFFFu},
        {12, "XOR", 10, 6, 0xFFFFFFFFu},
        {top, "ADD", 1, top + 1, 0xFFFFFFFFu},  // leaves the immediate range: a boxed int
        {top, "MUL", 127, i64(u64(top) * 127u), 0xFFFFFFFFu},  // wraps in 64 bits
    };
    for (const Case& k : cases) {
        std::string text = std::string("ARITH_LC 1, ") + k.op + ", " + std::to_string(k.imm) + "\nGET_LOCAL 1\nRETURN";
        Chunk* c = assemble(text);
        if (k.error != 0xFFFFFFFFu) {
            EXPECT_EQ(raised_on(c, nil_value(), {imm(k.start)}), k.error) << text;
            continue;
        }
        Value r = run_on(c, nil_value(), {new_int(k.start)});
        EXPECT_TRUE(is_int(r)) << text;
        EXPECT_EQ(int_of(r), k.result) << text;
        EXPECT_EQ(is_immediate_int(r), fits_immediate_int(k.result)) << text;
        release_value(r);
    }
    // An op above 10 raises 6.
    EXPECT_EQ(raised_on(assemble("ARITH_LC 1, 11, 1\nRETURN_NIL"), nil_value(), {imm(1)}), u32(ERR_RUNTIME));
}

TEST_F(ThisOpsTest, RegisterAndStackFormsAndTheGeneralPath) {
    // ARITH_LL with a float: apply_binary_operator; ARITH_L pops its operand; ARITH_IMM8 pushes.
    Value r = run_on(assemble("ARITH_LL 1, MUL, 2\nGET_LOCAL 1\nRETURN"), nil_value(), {imm(3), new_float(1.5)});
    ASSERT_TRUE(is_float(r));
    EXPECT_EQ(float_of(r), 4.5);
    release_value(r);
    r = run_on(assemble("IMM8 5\nARITH_L 1, SUB\nGET_LOCAL 1\nRETURN"), nil_value(), {imm(2)});
    EXPECT_EQ(r, imm(-3));
    EXPECT_EQ(depth(), 0u);
    r = run_on(assemble("IMM8 9\nARITH_IMM8 MOD, 4\nRETURN"), nil_value());
    EXPECT_EQ(r, imm(1));
    // A string target concatenates through the general operator.
    r = run_on(assemble("ARITH_LC 1, ADD, 7\nGET_LOCAL 1\nRETURN"), nil_value(), {new_string("n=")});
    ASSERT_TRUE(is_string(r));
    EXPECT_STREQ(string_chars(r), "n=7");
    release_value(r);
    // ARITH_LL on a register shared with an array element: the element keeps its value.
    Value arr = new_array(1);
    array_push(arr, new_float(1.0), 0);
    Value shared = array_items(arr)[0];
    retain_value(shared);
    r = run_on(assemble("ARITH_LC 1, ADD, 1\nGET_LOCAL 1\nRETURN"), nil_value(), {shared});
    EXPECT_EQ(float_of(r), 2.0);
    EXPECT_EQ(float_of(array_items(arr)[0]), 1.0);
    release_value(r);
    release_value(arr);
}

TEST_F(ThisOpsTest, ElementArithmetic) {
    Value arr = new_array(3);
    for (i64 v : {10, 20, 30}) array_push(arr, make_immediate_int(v), 0);
    retain_value(arr);
    // Index -1 updates the last element; ARITH_ELL takes its operand from a register.
    run_on(assemble("ARITH_ELC 1, 2, ADD, 5\nARITH_ELL 1, 3, MUL, 4\nRETURN_NIL"), nil_value(),
           {arr, imm(-1), imm(0), imm(4)});
    EXPECT_EQ(array_items(arr)[2], imm(35));
    EXPECT_EQ(array_items(arr)[0], imm(40));
    // A float index is truncated.
    retain_value(arr);
    run_on(assemble("ARITH_ELC 1, 2, SUB, 1\nRETURN_NIL"), nil_value(), {arr, new_float(1.9)});
    EXPECT_EQ(array_items(arr)[1], imm(19));
    // A typed array: the item goes through a float and back.
    Value typed = new_typed_array(1);
    array_push(typed, new_float(0.5), 0);
    retain_value(typed);
    run_on(assemble("ARITH_ELC 1, 2, ADD, 2\nRETURN_NIL"), nil_value(), {typed, imm(0)});
    EXPECT_EQ(typed_array_items(typed)[0], 2.5);
    release_value(typed);
    // Errors: an index outside (4), a bad index or container (0).
    retain_value(arr);
    EXPECT_EQ(raised_on(assemble("ARITH_ELC 1, 2, ADD, 1\nRETURN_NIL"), nil_value(), {arr, imm(3)}),
              u32(ERR_OUT_OF_BOUNDS));
    retain_value(arr);
    EXPECT_EQ(raised_on(assemble("ARITH_ELC 1, 2, ADD, 1\nRETURN_NIL"), nil_value(), {arr, make_char('a')}),
              u32(ERR_NULL_PTR));
    EXPECT_EQ(raised_on(assemble("ARITH_ELC 1, 2, ADD, 1\nRETURN_NIL"), nil_value(), {new_object(), imm(0)}),
              u32(ERR_NULL_PTR));
    EXPECT_EQ(array_items(arr)[2], imm(35));
    release_value(arr);
}

// ---- Fields of this ----------------------------------------------------------------------------

// class A { var x = 1; const K = 9; var list = [5, 6, 7]; fn M }  class B : A { var y = 2 }
class ThisFieldTest : public ThisOpsTest {
protected:
    void SetUp() override {
        ThisOpsTest::SetUp();
        a_ = define_class(scope_, "A", nullptr);
        b_ = define_class(scope_, "B", "A");
        class_set_member(a_, hash_cstring("x"), MEMBER_FIELD, make_immediate_int(1), new_string("x"));
        class_set_member(a_, hash_cstring("K"), MEMBER_CONSTANT, make_immediate_int(9), new_string("K"));
        Value list = new_array(3);
        for (i64 v : {5, 6, 7}) array_push(list, make_immediate_int(v), 0);
        class_set_member(a_, hash_cstring("list"), MEMBER_FIELD, list, new_string("list"));
        method_ = new_function("M", 0, nullptr);
        function_record(method_)->flags |= FN_METHOD;
        class_set_member(a_, hash_cstring("M"), MEMBER_METHOD, method_, new_string("M"));
        class_set_member(b_, hash_cstring("y"), MEMBER_FIELD, make_immediate_int(2), new_string("y"));
        link_class(b_);
    }
    Value a_ = 0, b_ = 0, method_ = 0;
};

TEST_F(ThisFieldTest, GetThisPropRewritesToTheSlotFormAndServesSubclasses) {
    Chunk* c = assemble(".string \"x\"\nGET_THIS_PROP 0\nRETURN");
    EXPECT_NE(listing(c, 0).find("GET_THIS_PROP"), std::string::npos);
    Value ai = new_instance(a_);
    instance_set_field(ai, hash_cstring("x"), make_immediate_int(41));
    retain_value(ai);
    EXPECT_EQ(run_on(c, ai), imm(41));
    EXPECT_EQ(c->code[0], OP_GET_THIS_SLOT);
    EXPECT_EQ(c->code[1] | (c->code[2] << 8), 0);
    std::string after = listing(c, 0);
    EXPECT_NE(after.find("GET_THIS_SLOT"), std::string::npos) << after;
    // A subclass instance reads the same slot.
    Value bi = new_instance(b_);
    EXPECT_EQ(run_on(c, bi), imm(1));
    // The slot form on nil raises 0, on an object 6.
    EXPECT_EQ(raised_on(c, nil_value()), u32(ERR_NULL_PTR));
    EXPECT_EQ(raised_on(c, new_object()), u32(ERR_RUNTIME));

    // A constant rewrites into GET_THIS_CONST with its linked position; a method comes bound.
    Chunk* k = assemble(".string \"K\"\nGET_THIS_PROP 0\nRETURN");
    retain_value(ai);
    EXPECT_EQ(run_on(k, ai), imm(9));
    EXPECT_EQ(k->code[0], OP_GET_THIS_CONST);
    EXPECT_EQ(k->code[1] | (k->code[2] << 8), 1);
    retain_value(ai);
    EXPECT_EQ(run_on(k, ai), imm(9));
    Chunk* m = assemble(".string \"M\"\nGET_THIS_PROP 0\nRETURN");
    retain_value(ai);
    Value bound = run_on(m, ai);
    ASSERT_TRUE(is_bound_method(bound));
    EXPECT_EQ(bound_method_record(bound)->receiver, ai);
    EXPECT_EQ(bound_method_record(bound)->method, method_);
    release_value(bound);
    EXPECT_EQ(m->code[0], OP_GET_THIS_PROP);
    // A name the class lacks gives nil and leaves the instruction; so does an object's
    // missing entry.
    Chunk* none = assemble(".string \"zz\"\nGET_THIS_PROP 0\nRETURN");
    retain_value(ai);
    EXPECT_EQ(run_on(none, ai), NIL_VALUE);
    EXPECT_EQ(none->code[0], OP_GET_THIS_PROP);
    EXPECT_EQ(run_on(none, new_object()), NIL_VALUE);
    EXPECT_EQ(raised_on(none, nil_value()), u32(ERR_NULL_PTR));
    release_value(ai);
}

TEST_F(ThisFieldTest, SetThisPropRewritesAndRefusesUndeclaredAndFrozen) {
    Chunk* c = assemble(".string \"y\"\nIMM8 8\nSET_THIS_PROP 0\nRETURN_NIL");
    Value bi = new_instance(b_);
    retain_value(bi);
    run_on(c, bi);
    EXPECT_EQ(get_member_by_hash(bi, hash_cstring("y")), imm(8));
    EXPECT_EQ(c->code[2], OP_SET_THIS_SLOT);
    EXPECT_EQ(c->code[3] | (c->code[4] << 8), 2);  // y follows A's two fields
    EXPECT_NE(listing(c, 2).find("SET_THIS_SLOT"), std::string::npos);

    // Undeclared: 24, the instruction unchanged; a method name is no field either.
    Chunk* undeclared = assemble(".string \"nope\"\nIMM8 8\nSET_THIS_PROP 0\nRETURN_NIL");
    retain_value(bi);
    EXPECT_EQ(raised_on(undeclared, bi), u32(ERR_FIELD_UNDECLARED));
    EXPECT_EQ(undeclared->code[2], OP_SET_THIS_PROP);
    Chunk* to_method = assemble(".string \"M\"\nIMM8 8\nSET_THIS_PROP 0\nRETURN_NIL");
    retain_value(bi);
    EXPECT_EQ(raised_on(to_method, bi), u32(ERR_FIELD_UNDECLARED));
    // Frozen: 19 for the name and the slot form, nothing stored.
    as_cell(bi)->flags |= CELL_FROZEN;
    Chunk* frozen = assemble(".string \"x\"\nIMM8 8\nSET_THIS_PROP 0\nRETURN_NIL");
    retain_value(bi);
    EXPECT_EQ(raised_on(frozen, bi), u32(ERR_CONST_ASSIGN));
    retain_value(bi);
    EXPECT_EQ(raised_on(c, bi), u32(ERR_CONST_ASSIGN));
    EXPECT_EQ(get_member_by_hash(bi, hash_cstring("x")), imm(1));
    EXPECT_EQ(get_member_by_hash(bi, hash_cstring("y")), imm(8));
    as_cell(bi)->flags &= ~u32(CELL_FROZEN);
    // Objects take the entry in their table; other receivers raise 0.
    Value obj = new_object();
    retain_value(obj);
    run_on(undeclared, obj);
    EXPECT_EQ(get_member_by_hash(obj, hash_cstring("nope")), imm(8));
    release_value(obj);
    EXPECT_EQ(raised_on(undeclared, make_immediate_int(3)), u32(ERR_NULL_PTR));
    // A boxed float stored is a copy.
    Value f = new_float(2.5);
    retain_value(bi);
    run_on(assemble(".string \"x\"\nGET_LOCAL 1\nSET_THIS_PROP 0\nRETURN_NIL"), bi, {f});
    Value stored = get_member_by_hash(bi, hash_cstring("x"));
    ASSERT_TRUE(is_float(stored));
    EXPECT_EQ(float_of(stored), 2.5);
    release_value(bi);
}

TEST_F(ThisFieldTest, ThisArithmeticRewritesAndComputes) {
    Chunk* c = assemble(".string \"x\"\nTHIS_ARITH_C 0, ADD, 4\nTHIS_ARITH_L 0, MUL, 1\nRETURN_NIL");
    Value ai = new_instance(a_);
    retain_value(ai);
    run_on(c, ai, {imm(10)});
    EXPECT_EQ(get_member_by_hash(ai, hash_cstring("x")), imm(50));  // (1 + 4) * 10
    EXPECT_EQ(c->code[0], OP_THIS_ARITH_SLOT_C);
    EXPECT_EQ(c->code[5], OP_THIS_ARITH_SLOT_L);
    EXPECT_NE(listing(c, 0).find("THIS_ARITH_SLOT_C"), std::string::npos);
    retain_value(ai);
    run_on(c, ai, {imm(2)});  // the slot forms now
    EXPECT_EQ(get_member_by_hash(ai, hash_cstring("x")), imm(108));
    // A float field through the general path.
    instance_set_field(ai, hash_cstring("x"), new_float(0.5));
    retain_value(ai);
    run_on(c, ai, {new_float(2.0)});
    Value x = get_member_by_hash(ai, hash_cstring("x"));
    ASSERT_TRUE(is_float(x));
    EXPECT_EQ(float_of(x), 9.0);
    // Division by zero raises 1 and keeps the field.
    retain_value(ai);
    EXPECT_EQ(raised_on(assemble(".string \"x\"\nTHIS_ARITH_C 0, DIV, 0\nRETURN_NIL"), ai), u32(ERR_DIV_BY_ZERO));
    EXPECT_EQ(float_of(get_member_by_hash(ai, hash_cstring("x"))), 9.0);
    // Undeclared: 24 and no rewrite; an object entry is updated; a missing entry raises 6.
    Chunk* undeclared = assemble(".string \"q\"\nTHIS_ARITH_C 0, ADD, 1\nRETURN_NIL");
    retain_value(ai);
    EXPECT_EQ(raised_on(undeclared, ai), u32(ERR_FIELD_UNDECLARED));
    EXPECT_EQ(undeclared->code[0], OP_THIS_ARITH_C);
    Value obj = new_object();
    set_member(obj, new_string("q"), make_immediate_int(1));
    retain_value(obj);
    run_on(undeclared, obj);
    EXPECT_EQ(get_member_by_hash(obj, hash_cstring("q")), imm(2));
    release_value(obj);
    EXPECT_EQ(raised_on(undeclared, new_object()), u32(ERR_RUNTIME));
    release_value(ai);
}

TEST_F(ThisFieldTest, GetThisArrayElementRewritesAndIndexes) {
    Chunk* c = assemble(".string \"list\"\nGET_THIS_ARR_L 0, 1\nRETURN");
    Value bi = new_instance(b_);
    retain_value(bi);
    EXPECT_EQ(run_on(c, bi, {imm(1)}), imm(6));
    EXPECT_EQ(c->code[0], OP_GET_THIS_ARR_SLOT_L);
    EXPECT_EQ(c->code[1] | (c->code[2] << 8), 1);
    EXPECT_NE(listing(c, 0).find("GET_THIS_ARR_SLOT_L"), std::string::npos);
    retain_value(bi);
    EXPECT_EQ(run_on(c, bi, {imm(-1)}), imm(7));
    retain_value(bi);
    EXPECT_EQ(raised_on(c, bi, {imm(3)}), u32(ERR_OUT_OF_BOUNDS));
    EXPECT_EQ(raised_on(c, nil_value(), {imm(0)}), u32(ERR_NULL_PTR));
    // The instance's own copy of the default is read, not the class's.
    Value list = get_member_by_hash(bi, hash_cstring("list"));
    array_items(list)[0] = make_immediate_int(50);
    retain_value(bi);
    EXPECT_EQ(run_on(c, bi, {imm(0)}), imm(50));
    // GET_THIS_CONST: the linked member at the position.
    retain_value(bi);
    EXPECT_EQ(run_on(assemble("GET_THIS_CONST 1\nRETURN"), bi), imm(9));
    retain_value(bi);
    EXPECT_EQ(raised_on(assemble("GET_THIS_CONST 40\nRETURN"), bi), u32(ERR_RUNTIME));
    release_value(bi);
}

}  // namespace
}  // namespace tarvik::interp_test

namespace tarvik::interp_test {
namespace {

// Validated code runs from the interpreter's private copy, where the name forms of the field
// instructions become their slot forms; the chunk itself, and so every listing made from it
// (the debugger's, the trace's), keeps the name forms after any number of runs.
TEST_F(ThisFieldTest, ValidatedCodeKeepsItsNameFormsForListings) {
    Chunk* c = assemble(".string \"x\"\nGET_THIS_PROP 0\nTHIS_ARITH_C 0, ADD, 1\nRETURN");
    ASSERT_EQ(validate_chunk(c, 0), 1);
    Value ai = new_instance(a_);
    instance_set_field(ai, hash_cstring("x"), make_immediate_int(41));
    for (int run = 0; run < 3; run++) {
        retain_value(ai);
        EXPECT_EQ(run_on(c, ai), imm(41 + run));
    }
    EXPECT_EQ(get_member_by_hash(ai, hash_cstring("x")), imm(44));
    EXPECT_EQ(c->code[0], OP_GET_THIS_PROP);
    EXPECT_EQ(c->code[3], OP_THIS_ARITH_C);
    const std::string text = listing(c, 0) + listing(c, 3);
    EXPECT_NE(text.find("GET_THIS_PROP"), std::string::npos) << text;
    EXPECT_NE(text.find("THIS_ARITH_C"), std::string::npos) << text;
    EXPECT_EQ(text.find("SLOT"), std::string::npos) << text;
    release_value(ai);
}

}  // namespace
}  // namespace tarvik::interp_test
