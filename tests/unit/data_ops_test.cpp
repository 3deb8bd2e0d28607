// The property, index, array and block instructions on assembled chunks: member reads and
// writes with their errors, the register-array fast paths and their fallbacks, growth on
// write, frozen and typed arrays, negative and 64-bit indexes, register blocks.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/exec/data_ops.h"
#include "runtime/exec/element.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/heap.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/test_helpers.h"

namespace tarvik::interp_test {
namespace {

using test::int_array;

// Programs run as one frame with a try handler whose catch ip is the label `caught`, where
// `RETURN` hands the exception back: the value left on the stack is either what the program
// returned or the exception an instruction raised.
class DataOpsTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        init_exception_class();
    }
    // Assembles text (constants first), lets setup fill registers, runs, and returns the
    // value left on the stack (owned by the caller; 0 when none).
    Value run(const std::string& text, const std::function<void(CallFrame*)>& setup = nullptr) {
        const std::string full = text + "\ncaught: RETURN\n";
        Chunk* c = assemble(full);
        if (c == nullptr) return 0;
        frame_ = push_frame(c);
        if (setup) setup(frame_);
        TryHandler& h = fiber_->handlers[++fiber_->handler_top];
        h = TryHandler{};
        h.catch_ip = h.finally_ip = label(full, "caught");
        h.frame_count = u32(fiber_->frame_count);
        h.stack_depth = depth();
        h.registers_in_use = frame_->registers_in_use;
        fiber_->flags = 0;  // a previous run finished the fiber (FIBER_SWITCH)
        run_interpreter(false);
        EXPECT_EQ(fiber_->frame_count, 0);
        return depth() > 0 ? pop() : 0;
    }
    static bool is_exception(Value v) { return is_instance(v) && get_member_by_hash(v, HASH_CODE) != 0; }
    static i64 code_of(Value e) { return is_exception(e) ? exception_code_value(get_member_by_hash(e, HASH_CODE)) : -1; }
    static std::string message_of(Value e) {
        Value m = is_exception(e) ? get_member_by_hash(e, HASH_ERROR) : 0;
        return is_string(m) ? string_chars(m) : "";
    }
    CallFrame* frame_ = nullptr;
};

// Keeps a value alive across a run: the test's own reference.
Value keep(Value v) {
    retain_value(v);
    return v;
}

TEST_F(DataOpsTest, PropertyReads) {
    Value obj = new_object();
    set_member(obj, new_string("a"), make_immediate_int(1));
    // obj.a, obj.missing, 5.a, register form
    Value r = run(".string \"a\"\n.string \"missing\"\nGET_LOCAL 0\nGET_PROPERTY 0\nGET_LOCAL 0\nGET_PROPERTY 1\n"
                  "IMM8 5\nGET_PROPERTY 0\nGET_LOCAL_PROP 0, 0\nBUILD_ARRAY 4, 0\nRETURN",
                  [&](CallFrame* f) { set_reg(f, 0, keep(obj)); });
    ASSERT_TRUE(is_array(r));
    ASSERT_EQ(array_count(r), 4u);
    // BUILD_ARRAY pops element 0 first: the last pushed value.
    EXPECT_EQ(array_items(r)[0], imm(1));
    EXPECT_EQ(array_items(r)[1], nil_value());
    EXPECT_EQ(array_items(r)[2], nil_value());
    EXPECT_EQ(array_items(r)[3], imm(1));
    release_value(r);
    release_value(obj);
}

TEST_F(DataOpsTest, MethodsComeBackBoundAndClassesRefuseInstanceMethods) {
    Value cls = new_class();
    class_record(cls)->name = new_string("Greeter");
    Value method = new_function("Hello", 0, nullptr);
    function_record(method)->flags |= FN_METHOD;
    Value stat = new_function("Make", 0, nullptr);
    function_record(stat)->flags |= FN_METHOD | FN_STATIC;
    class_set_member(cls, hash_cstring("Hello"), MEMBER_METHOD, keep(method), new_string("Hello"));
    class_set_member(cls, hash_cstring("Make"), MEMBER_METHOD, keep(stat), new_string("Make"));
    Value inst = new_instance(cls);

    Value bound = run(".string \"Hello\"\nGET_LOCAL 0\nGET_PROPERTY 0\nRETURN",
                      [&](CallFrame* f) { set_reg(f, 0, keep(inst)); });
    ASSERT_TRUE(is_bound_method(bound));
    EXPECT_EQ(bound_method_record(bound)->receiver, inst);
    EXPECT_EQ(bound_method_record(bound)->method, method);
    release_value(bound);

    Value on_class = run(".string \"Make\"\nGET_LOCAL 0\nGET_PROPERTY 0\nRETURN",
                         [&](CallFrame* f) { set_reg(f, 0, keep(cls)); });
    EXPECT_TRUE(is_bound_method(on_class));  // a static method
    release_value(on_class);
    Value refused = run(".string \"Hello\"\nGET_LOCAL 0\nGET_PROPERTY 0\nRETURN",
                        [&](CallFrame* f) { set_reg(f, 0, keep(cls)); });
    EXPECT_EQ(code_of(refused), ERR_CLASS_NON_STATIC_CALL);
    EXPECT_EQ(message_of(refused), "Attempt to call non-static method on class");
    release_value(refused);
    for (Value v : {inst, stat, method, cls}) release_value(v);
}

TEST_F(DataOpsTest, PropertyWritesAndTheirErrors) {
    Value cls = new_class();
    class_record(cls)->name = new_string("P");
    class_set_member(cls, hash_cstring("x"), MEMBER_FIELD, make_immediate_int(0), new_string("x"));
    Value inst = new_instance(cls);
    Value obj = new_object();
    Value frozen = new_object();
    as_cell(frozen)->flags |= CELL_FROZEN;
    Value f = new_float(2.5);  // stored as a copy

    // inst.x = 2.5 (SET_PROPERTY), obj.k = 7 (SET_OBJ_L), obj.j = r1 (SET_OBJ_LL)
    Value r = run(".string \"x\"\n.string \"k\"\n.string \"j\"\nGET_LOCAL 0\nGET_LOCAL 3\nSET_PROPERTY 0\n"
                  "IMM8 7\nSET_OBJ_L 1, 1\nSET_OBJ_LL 1, 2, 3\nIMM8 1\nRETURN",
                  [&](CallFrame* fr) {
                      set_reg(fr, 0, keep(inst));
                      set_reg(fr, 1, keep(obj));
                      set_reg(fr, 3, keep(f));
                  });
    EXPECT_EQ(r, imm(1));
    Value x = get_member_by_hash(inst, hash_cstring("x"));
    ASSERT_TRUE(is_float(x));
    EXPECT_NE(x, f);
    EXPECT_EQ(float_of(x), 2.5);
    EXPECT_EQ(get_member_by_hash(obj, hash_cstring("k")), imm(7));
    EXPECT_TRUE(is_float(get_member_by_hash(obj, hash_cstring("j"))));
    EXPECT_NE(get_member_by_hash(obj, hash_cstring("j")), f);

    struct Case {
        const char* what;
        Value target;
        i64 code;
        const char* message;
    };
    const Case cases[] = {
        {"undeclared field", inst, 24, "Instance field not declared - declare it with var/let in the class body"},
        {"frozen object", frozen, 19, "Invalid assignment of const-object"},
        {"not an object", imm(4), 0, "Cannot set property on non-object (got int)"},
        {"nil", nil_value(), 0, "Cannot set property on non-object (got nil)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Value e = run(".string \"y\"\nGET_LOCAL 0\nIMM8 9\nSET_PROPERTY 0\nIMM8 1\nRETURN",
                      [&](CallFrame* fr) { set_reg(fr, 0, keep(c.target)); });
        EXPECT_EQ(code_of(e), c.code);
        EXPECT_EQ(message_of(e), c.message);
        release_value(e);
    }
    EXPECT_EQ(get_member_by_hash(inst, hash_cstring("y")), Value(0));
    EXPECT_EQ(object_table_of(frozen)->count, 0u);
    for (Value v : {f, frozen, obj, inst, cls}) release_value(v);
}

TEST_F(DataOpsTest, ModuleWithoutExportsRaises) {
    HeapCell* c = alloc_cell();
    c->type = TYPE_MODULE;
    c->payload = 0;
    Value module = cell_value(c);
    Value e = run(".string \"f\"\nGET_LOCAL 0\nGET_PROPERTY 0\nRETURN", [&](CallFrame* f) { set_reg(f, 0, keep(module)); });
    EXPECT_EQ(code_of(e), ERR_RUNTIME);
    release_value(e);
    release_value(module);
}

TEST_F(DataOpsTest, RegisterArrayReads) {
    Value a = int_array({10, 20, 30});
    Value t = new_typed_array(2);
    typed_array_items(t)[0] = 1.5;
    typed_array_items(t)[1] = 2.5;
    as_cell(t)->count = 2;
    auto setup = [&](CallFrame* f) {
        set_reg(f, 0, keep(a));
        set_reg(f, 1, keep(t));
        set_reg(f, 2, imm(-1));
        set_reg(f, 3, new_float(1.9));
    };
    // a[2] a[-1] (LI) t[1] a[1.9] (LOCAL_ARR_LL) a[-1] (GET_ARR_LL) a[1] via LOCAL_ARR_LC
    Value r = run("GET_ARR_LC 0, 2\nIMM8 -1\nGET_ARR_LI 0\nGET_ARR_LC 1, 1\nLOCAL_ARR_LL 5, 0, 3\nGET_LOCAL 5\n"
                  "GET_ARR_LL 0, 2\nLOCAL_ARR_LC 6, 0, 1\nGET_LOCAL 6\nBUILD_ARRAY 6, 0\nRETURN",
                  setup);
    ASSERT_TRUE(is_array(r));
    ASSERT_EQ(array_count(r), 6u);
    Value* items = array_items(r);
    EXPECT_EQ(items[5], imm(30));
    EXPECT_EQ(items[4], imm(30));
    ASSERT_TRUE(is_float(items[3]));
    EXPECT_EQ(float_of(items[3]), 2.5);
    EXPECT_EQ(items[2], imm(20));
    EXPECT_EQ(items[1], imm(30));
    EXPECT_EQ(items[0], imm(20));
    release_value(r);

    struct Case {
        const char* what;
        std::string code;
        i64 error;
        std::string message;
    };
    const Case cases[] = {
        {"GET_ARR_LC past the end", "GET_ARR_LC 0, 3", 4, "Index 3 out of bounds (length 3)"},
        {"GET_ARR_LI -4 names -1", "IMM8 -4\nGET_ARR_LI 0", 4, "Index -1 out of bounds (length 3)"},
        {"GET_ARR_LI 2^32 + 1", "IMM32 1\nIMM8 32\nSHL\nIMM8 1\nADD\nGET_ARR_LI 0", 4,
         "Index 4294967297 out of bounds (length 3)"},
        {"LOCAL_ARR_LC on a non-array", "LOCAL_ARR_LC 5, 2, 0", 0, "Cannot index non-array value (got int)"},
        {"LOCAL_ARR_LL with a string index", ".string \"s\"\nCONSTANT 0\nSET_LOCAL 4\nLOCAL_ARR_LL 5, 0, 4", 0,
         "Indexed read requires an array and integer index (got string)"},
        {"LOCAL_ARR_LL out of range", "IMM8 7\nSET_LOCAL 4\nLOCAL_ARR_LL 5, 0, 4", 4, "Index 7 out of bounds (length 3)"},
        {"GET_ARR_LL past the end", "IMM8 3\nSET_LOCAL 4\nGET_ARR_LL 0, 4", 4, "Index 3 out of bounds (length 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Value e = run(c.code + "\nIMM8 1\nRETURN", setup);
        EXPECT_EQ(code_of(e), c.error);
        EXPECT_EQ(message_of(e), c.message);
        release_value(e);
    }
    release_value(t);
    release_value(a);
}

TEST_F(DataOpsTest, RegisterArrayWritesGrowAndRefuse) {
    Value a = new_array(0);
    Value f = new_float(0.5);
    // a[5] = "x" (SET_ARR_LC), a[0] = r1 (SET_ARR_LLC, copied), a[-1] = 7 (SET_ARR_LL),
    // a[r2 = 1] = r2 (SET_ARR_LLL)
    Value r = run(".string \"x\"\nCONSTANT 0\nSET_ARR_LC 0, 5\nSET_ARR_LLC 0, 0, 1\nIMM8 -1\nSET_LOCAL 3\n"
                  "IMM8 7\nSET_ARR_LL 0, 3\nSET_ARR_LLL 0, 2, 2\nIMM8 1\nRETURN",
                  [&](CallFrame* fr) {
                      set_reg(fr, 0, keep(a));
                      set_reg(fr, 1, keep(f));
                      set_reg(fr, 2, imm(1));
                  });
    EXPECT_EQ(r, imm(1));
    ASSERT_EQ(array_count(a), 6u);
    Value* items = array_items(a);
    ASSERT_TRUE(is_float(items[0]));
    EXPECT_NE(items[0], f);
    EXPECT_EQ(items[1], imm(1));
    for (u32 i = 2; i < 5; i++) EXPECT_TRUE(items[i] == 0 || items[i] == nil_value());
    EXPECT_EQ(items[5], imm(7));
    release_value(f);

    Value frozen = int_array({1});
    as_cell(frozen)->flags |= CELL_FROZEN;
    Value typed = new_typed_array(1);
    struct Case {
        const char* what;
        Value target;
        std::string code;
        i64 error;
    };
    const Case cases[] = {
        {"frozen, inline path", frozen, "IMM8 5\nSET_ARR_LC 0, 0", 19},
        {"frozen, growth", frozen, "IMM8 5\nSET_ARR_LC 0, 9", 19},
        {"string into a typed array", typed, ".string \"s\"\nCONSTANT 0\nSET_ARR_LC 0, 0", 22},
        {"not an array", imm(3), "IMM8 5\nSET_ARR_LC 0, 0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Value e = run(c.code + "\nIMM8 1\nRETURN", [&](CallFrame* fr) { set_reg(fr, 0, keep(c.target)); });
        EXPECT_EQ(code_of(e), c.error);
        release_value(e);
    }
    EXPECT_EQ(array_count(frozen), 1u);
    EXPECT_EQ(array_items(frozen)[0], imm(1));
    EXPECT_EQ(array_count(typed), 0u);
    // A typed array takes numbers through the register forms.
    Value ok = run("IMM8 3\nSET_ARR_LC 0, 1\nIMM8 1\nRETURN", [&](CallFrame* fr) { set_reg(fr, 0, keep(typed)); });
    EXPECT_EQ(ok, imm(1));
    ASSERT_EQ(array_count(typed), 2u);
    EXPECT_EQ(typed_array_items(typed)[1], 3.0);
    for (Value v : {typed, frozen, a}) release_value(v);
}

TEST_F(DataOpsTest, GeneralIndexInstructions) {
    Value s = new_string("hello");
    Value o = new_object();
    // o["k"] = 5; s[0] = 'J'; push s[-1], o["k"], s via GET_INDEX_LOCAL
    Value r = run(".string \"k\"\nGET_LOCAL 1\nCONSTANT 0\nIMM8 5\nSET_INDEX\nIMM8 0\nIMM_CHAR 'J'\n"
                  "SET_INDEX_LOCAL 0\nGET_LOCAL 0\nIMM8 -1\nGET_INDEX\nCONSTANT 0\nGET_INDEX_LOCAL 1\n"
                  "IMM8 0\nGET_INDEX_LOCAL 0\nBUILD_ARRAY 3, 0\nRETURN",
                  [&](CallFrame* f) {
                      set_reg(f, 0, keep(s));
                      set_reg(f, 1, keep(o));
                  });
    ASSERT_TRUE(is_array(r));
    ASSERT_EQ(array_count(r), 3u);
    EXPECT_EQ(array_items(r)[0], make_char('J'));
    EXPECT_EQ(array_items(r)[1], imm(5));
    EXPECT_EQ(array_items(r)[2], make_char('o'));
    EXPECT_STREQ(string_chars(s), "Jello");
    release_value(r);
    Value e = run("IMM8 1\nIMM8 0\nIMM8 2\nSET_INDEX\nIMM8 1\nRETURN");
    EXPECT_EQ(code_of(e), 0);
    EXPECT_EQ(message_of(e), "Cannot assign by index into value (got int)");
    release_value(e);
    release_value(o);
    release_value(s);
}

TEST_F(DataOpsTest, GeneralIndexOnArrays) {
    Value a = new_array(4);
    array_push(a, imm(10), 0);
    array_push(a, new_string("s"), 0);
    index_set(a, imm(3), imm(30));  // item 2 stays null
    // a[0] (GET_INDEX), a[2] (null reads nil), a[-1] and a[3] (GET_INDEX_LOCAL)
    Value r = run("GET_LOCAL 0\nIMM8 0\nGET_INDEX\nGET_LOCAL 0\nIMM8 2\nGET_INDEX\nIMM8 -1\nGET_INDEX_LOCAL 0\n"
                  "IMM8 3\nGET_INDEX_LOCAL 0\nBUILD_ARRAY 4, 0\nRETURN",
                  [&](CallFrame* f) { set_reg(f, 0, keep(a)); });
    ASSERT_TRUE(is_array(r));
    ASSERT_EQ(array_count(r), 4u);
    EXPECT_EQ(array_items(r)[3], imm(10));
    EXPECT_EQ(array_items(r)[2], nil_value());
    EXPECT_EQ(array_items(r)[1], imm(30));
    EXPECT_EQ(array_items(r)[0], imm(30));
    release_value(r);
    for (const char* code : {"GET_LOCAL 0\nIMM8 4\nGET_INDEX", "IMM8 -5\nGET_INDEX_LOCAL 0"}) {
        SCOPED_TRACE(code);
        Value e = run(std::string(code) + "\nIMM8 1\nRETURN", [&](CallFrame* f) { set_reg(f, 0, keep(a)); });
        EXPECT_EQ(code_of(e), ERR_OUT_OF_BOUNDS);
        release_value(e);
    }
    EXPECT_EQ(as_cell(a)->ref_count, 1u);  // every read let go of the array
    release_value(a);
}

TEST_F(DataOpsTest, RegisterBlocks) {
    Value b = new_block(4, 2);
    memset(block_data(b), 0xFF, 2);  // element 0 holds 0xFFFF
    Value wide = new_block(2, 8);
    auto setup = [&](CallFrame* f) {
        set_reg(f, 0, keep(b));
        set_reg(f, 1, imm(-1));
        set_reg(f, 2, imm(70000));
        set_reg(f, 7, keep(wide));
    };
    // b[1] = 70000 (SET_BLK_LC), b[-1] = r2 (SET_BLK_LLL), b[2] = 5 (SET_BLK_LLC from r3),
    // b[-1] = 9 popped (SET_BLK_LL) then read back; wide[1] = 2^62 read back boxed.
    Value r = run("GET_BLK_LC 0, 0\nIMM32 70000\nSET_BLK_LC 0, 1\nGET_BLK_LC 0, 1\nSET_BLK_LLL 0, 1, 2\n"
                  "LOCAL_BLK_LL 4, 0, 1\nGET_LOCAL 4\nIMM8 5\nSET_LOCAL 3\nSET_BLK_LLC 0, 2, 3\nLOCAL_BLK_LC 4, 0, 2\n"
                  "GET_LOCAL 4\nIMM8 9\nSET_BLK_LL 0, 1\nGET_BLK_LL 0, 1\nBUILD_ARRAY 5, 0\nRETURN",
                  setup);
    ASSERT_TRUE(is_array(r));
    ASSERT_EQ(array_count(r), 5u);
    Value* items = array_items(r);
    EXPECT_EQ(items[4], imm(-1));       // 0xFFFF sign-extended
    EXPECT_EQ(items[3], imm(0x1170));   // 70000 cut to 16 bits
    EXPECT_EQ(items[2], imm(0x1170));
    EXPECT_EQ(items[1], imm(5));
    EXPECT_EQ(items[0], imm(9));
    release_value(r);

    const struct {
        const char* what;
        std::string code;
        i64 error;
    } cases[] = {
        {"not a block", "GET_BLK_LC 1, 0", 22},
        {"constant index past the end", "GET_BLK_LC 0, 4", 4},
        {"register index before the start", "IMM8 -5\nSET_LOCAL 3\nGET_BLK_LL 0, 3", 4},
        {"huge register index", "IMM32 1\nIMM8 40\nSHL\nSET_LOCAL 3\nLOCAL_BLK_LL 4, 0, 3", 4},
        {"write past the end", "IMM8 1\nSET_BLK_LC 0, 4", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Value e = run(c.code + "\nIMM8 1\nRETURN", setup);
        EXPECT_EQ(code_of(e), c.error);
        release_value(e);
    }
    i64 big = i64(1) << 62;
    memcpy(block_data(wide) + 8, &big, 8);
    Value w = run("GET_BLK_LC 7, 1\nRETURN", setup);
    EXPECT_TRUE(is_int(w));
    EXPECT_EQ(int_of(w), big);
    release_value(w);
    release_value(wide);
    release_value(b);
}

}  // namespace
}  // namespace tarvik::interp_test
