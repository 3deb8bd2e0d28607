// Literals, type tests, conversions, exports and source markers on assembled chunks, and the
// conversion functions on a table of values.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "compiler/driver.h"
#include "runtime/kinds/array.h"
#include "runtime/exec/call.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/class.h"
#include "runtime/semantics/convert.h"
#include "runtime/exec/data_ops.h"
#include "runtime/seams.h"
#include "runtime/errors/error.h"
#include "runtime/errors/exception.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/object_table.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/test_helpers.h"

namespace tarvik::interp_test {
namespace {

using test::text_of;

// As in the data instruction tests: one frame with a try handler at `caught`, which returns
// the exception; the value left on the stack is the result.
class LiteralOpsTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        init_exception_class();
    }
    Value run(const std::string& text, const std::function<void(CallFrame*)>& setup = nullptr,
              VarTable* scope = nullptr) {
        const std::string full = text + "\ncaught: RETURN\n";
        Chunk* c = assemble(full);
        if (c == nullptr) return 0;
        frame_ = push_frame(c, scope);
        if (setup) setup(frame_);
        TryHandler& h = fiber_->handlers[++fiber_->handler_top];
        h = TryHandler{};
        h.catch_ip = h.finally_ip = label(full, "caught");
        h.frame_count = u32(fiber_->frame_count);
        h.stack_depth = depth();
        h.registers_in_use = frame_->registers_in_use;
        fiber_->flags = 0;
        run_interpreter(false);
        EXPECT_EQ(fiber_->frame_count, 0);
        return depth() > 0 ? pop() : 0;
    }
    // Runs `op` on register 0 holding v; the raised code (or -1) and the result.
    std::pair<i64, Value> apply(const char* op, Value v) {
        Value r = run(std::string("GET_LOCAL 0\n") + op + "\nJUMP l\nl: RETURN", [&](CallFrame* f) { set_reg(f, 0, v); });
        if (is_exception(r)) {
            i64 code = exception_code_value(get_member_by_hash(r, HASH_CODE));
            release_value(r);
            return {code, 0};
        }
        return {-1, r};
    }
    static bool is_exception(Value v) { return is_instance(v) && get_member_by_hash(v, HASH_CODE) != 0; }
    static i64 code_of(Value e) { return is_exception(e) ? exception_code_value(get_member_by_hash(e, HASH_CODE)) : -1; }
    CallFrame* frame_ = nullptr;
};

TEST_F(LiteralOpsTest, ObjectLiteralFirstDuplicateKeyWins) {
    // { a: 1, b: "x", a: 2 }
    Value o = run(".string \"a\"\n.string \"b\"\n.string \"x\"\nCONSTANT 0\nIMM8 1\nCONSTANT 1\nCONSTANT 2\n"
                  "CONSTANT 0\nIMM8 2\nBUILD_OBJECT 3\nRETURN");
    ASSERT_TRUE(is_cell_of(o, TYPE_OBJECT));
    EXPECT_EQ(object_table_of(o)->count, 2u);
    EXPECT_EQ(get_member_by_hash(o, hash_cstring("a")), imm(1));
    EXPECT_EQ(text_of(get_member_by_hash(o, hash_cstring("b"))), "x");
    release_value(o);
    Value e = run(".string \"a\"\nCONSTANT 0\nBUILD_OBJECT 1\nRETURN");  // one pair, one value
    EXPECT_EQ(code_of(e), ERR_STACK);
    release_value(e);
}

TEST_F(LiteralOpsTest, ArrayLiterals) {
    // [1, 2, 3]: pushed last element first.
    Value a = run("IMM8 3\nIMM8 2\nIMM8 1\nBUILD_ARRAY 3, 0\nRETURN");
    ASSERT_TRUE(is_array(a));
    ASSERT_EQ(array_count(a), 3u);
    EXPECT_EQ(array_items(a)[0], imm(1));
    EXPECT_EQ(array_items(a)[2], imm(3));
    EXPECT_EQ(as_cell(a)->type, u32(TYPE_ARRAY));
    release_value(a);
    // A float mask makes a typed array of f64 items.
    Value t = run("IMM8 2\nIMM_F32 0.5\nBUILD_ARRAY 2, 4\nRETURN");
    ASSERT_TRUE(is_typed_array(t));
    EXPECT_EQ(typed_array_items(t)[0], 0.5);
    EXPECT_EQ(typed_array_items(t)[1], 2.0);
    release_value(t);
    // An int mask is kept as the element type and checked.
    Value ints = run("IMM8 2\nIMM8 1\nBUILD_ARRAY 2, 8\nRETURN");
    EXPECT_EQ(as_cell(ints)->type, u32(TYPE_ARRAY | TYPE_INT));
    release_value(ints);
    Value e = run(".string \"s\"\nCONSTANT 0\nIMM8 1\nBUILD_ARRAY 2, 8\nRETURN");
    EXPECT_EQ(code_of(e), ERR_TYPE_MISMATCH);
    release_value(e);
    Value short_stack = run("IMM8 1\nBUILD_ARRAY 2, 0\nRETURN");
    EXPECT_EQ(code_of(short_stack), ERR_STACK);
    release_value(short_stack);
}

TEST_F(LiteralOpsTest, LiteralNestingLimit) {
    // [[[...]]] 63 levels inside a literal is fine, 64 is refused with code 15.
    auto nest = [](int levels) {
        std::string s = "BUILD_ARRAY 0, 0\n";
        for (int i = 1; i < levels; i++) s += "BUILD_ARRAY 1, 0\n";
        return s + "RETURN";
    };
    Value ok = run(nest(63));
    EXPECT_TRUE(is_array(ok));
    release_value(ok);
    Value e = run(nest(64));
    EXPECT_EQ(code_of(e), ERR_NESTING);
    release_value(e);
    Value o = run(".string \"k\"\nCONSTANT 0\n" + nest(63).substr(0, nest(63).size() - 6) + "BUILD_OBJECT 1\nRETURN");
    EXPECT_EQ(code_of(o), ERR_NESTING);
    release_value(o);
}

TEST_F(LiteralOpsTest, MakeConstFreezes) {
    Value e = run("IMM8 1\nBUILD_ARRAY 1, 0\nMAKE_CONST\nSET_LOCAL 0\nGET_LOCAL 0\nIMM8 0\nIMM8 5\nSET_INDEX\n"
                  "IMM8 1\nRETURN");
    EXPECT_EQ(code_of(e), ERR_CONST_ASSIGN);
    release_value(e);
    Value v = run("IMM8 4\nMAKE_CONST\nRETURN");  // an immediate stays as it is
    EXPECT_EQ(v, imm(4));
}

TEST_F(LiteralOpsTest, LenTypeAndKindTests) {
    Value cls = new_class();
    class_record(cls)->name = new_string("C");
    class_set_member(cls, hash_cstring("f"), MEMBER_FIELD, imm(0), 0);
    class_set_member(cls, hash_cstring("K"), MEMBER_CONSTANT, imm(1), 0);
    class_set_member(cls, hash_cstring("M"), MEMBER_CONSTANT, imm(2), 0);
    Value inst = new_instance(cls);
    Value blk = new_block(5, 4);
    Value obj = new_object();
    const struct {
        const char* what;
        Value v;
        i64 len, type;
        bool arr, obj;
    } cases[] = {
        {"five letters, one of two bytes", new_string("h\xC3\xA9llo"), 6, TYPE_STRING, false, false},
        {"empty object", obj, 0, TYPE_OBJECT, false, true},
        {"int", imm(5), 0, TYPE_INT, false, false},
        {"char", make_char('a'), 0, TYPE_CHAR, false, false},
        {"bool", TRUE_VALUE, 0, 128, false, false},
        {"null", 0, 0, 0xFFFFFFFF, false, false},
        {"int array", new_array(0), 0, 0x40, true, false},
        {"typed array", new_typed_array(1), 0, 0x40, true, false},
        {"block", blk, 5, TYPE_BLOCK, false, false},
        {"instance", inst, 1, TYPE_INSTANCE, false, false},
        {"class", cls, 2, TYPE_CLASS, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        retain_value(c.v);
        Value r = run("GET_LOCAL 0\nLEN\nGET_LOCAL 0\nTYPE\nGET_LOCAL 0\nIS_ARRAY\nGET_LOCAL 0\nIS_OBJECT\n"
                      "BUILD_ARRAY 4, 0\nRETURN",
                      [&](CallFrame* f) { set_reg(f, 0, c.v); });
        ASSERT_TRUE(is_array(r));
        EXPECT_EQ(array_items(r)[3], imm(c.len));
        EXPECT_EQ(array_items(r)[2], imm(c.type));
        EXPECT_EQ(array_items(r)[1], make_bool(c.arr));
        EXPECT_EQ(array_items(r)[0], make_bool(c.obj));
        release_value(r);
    }
    for (const auto& c : cases) release_value(c.v);
}

TEST_F(LiteralOpsTest, HasKey) {
    Value pair = new_array(2);
    array_push(pair, imm(1), 0);
    array_push(pair, imm(2), 0);
    Value typed = new_typed_array(1);
    typed_array_items(typed)[0] = 2.5;
    as_cell(typed)->count = 1;
    Value obj = new_object();
    set_member(obj, new_string("name"), imm(1));
    Value word = new_string("hello world");
    Value f25 = new_float(2.5);
    const struct {
        const char* what;
        Value container, key;
        bool expect;
    } cases[] = {
        {"substring", word, new_string("lo w"), true},
        {"missing substring", word, new_string("low"), false},
        {"empty substring", word, new_string(""), true},
        {"char byte", word, make_char('w'), true},
        {"missing char", word, make_char('z'), false},
        {"int key on a string", word, imm(104), false},
        {"2 in [1, 2]", pair, imm(2), true},
        {"3 in [1, 2]", pair, imm(3), false},
        {"2.5 in a typed array", typed, f25, true},
        {"int in a typed array", typed, imm(2), false},
        {"object member", obj, new_string("name"), true},
        {"object lacks it", obj, new_string("other"), false},
        {"int container", imm(3), imm(3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        retain_value(c.container);
        retain_value(c.key);
        Value r = run("GET_LOCAL 0\nGET_LOCAL 1\nHAS_KEY\nRETURN", [&](CallFrame* f) {
            set_reg(f, 0, c.container);
            set_reg(f, 1, c.key);
        });
        EXPECT_EQ(r, make_bool(c.expect));
    }
    for (const auto& c : cases)
        if (c.key != f25) release_value(c.key);
    for (Value v : {pair, typed, obj, word, f25}) release_value(v);
}

TEST_F(LiteralOpsTest, Guard) {
    Value e = run("NIL\nGUARD\nRETURN");
    EXPECT_EQ(code_of(e), ERR_GUARD_CHECK);
    EXPECT_EQ(depth(), 0u);
    release_value(e);
    for (const char* pass : {"IMM8 0", "FALSE", ".string \"\"\nCONSTANT 0"}) {
        SCOPED_TRACE(pass);
        Value r = run(std::string(pass) + "\nGUARD\nRETURN");
        EXPECT_FALSE(is_exception(r));
        release_value(r);
    }
}

struct ConvCase {
    const char* what;
    std::function<Value()> make;
    i64 code;                                // raised, or -1
    std::function<bool(Value)> check;        // on the result
};

TEST_F(LiteralOpsTest, ToInt) {
    auto is_int_value = [](i64 n) { return [n](Value v) { return is_int(v) && int_of(v) == n; }; };
    const ConvCase cases[] = {
        {"nil", [] { return nil_value(); }, -1, is_int_value(0)},
        {"true", [] { return TRUE_VALUE; }, -1, is_int_value(1)},
        {"char", [] { return make_char('A'); }, -1, is_int_value(65)},
        {"boxed int", [] { return new_int(i64(1) << 62); }, -1, is_int_value(i64(1) << 62)},
        {"3.99", [] { return new_float(3.99); }, -1, is_int_value(3)},
        {"-3.99", [] { return new_float(-3.99); }, -1, is_int_value(-3)},
        {"NaN", [] { return new_float(std::nan("")); }, -1, is_int_value(INT64_MIN)},
        {"infinity", [] { return new_float(INFINITY); }, -1, is_int_value(INT64_MIN)},
        {"1e300", [] { return new_float(1e300); }, -1, is_int_value(INT64_MIN)},
        {"42abc", [] { return new_string("42abc"); }, -1, is_int_value(42)},
        {"abc", [] { return new_string("abc"); }, -1, is_int_value(0)},
        {" -17", [] { return new_string(" -17"); }, -1, is_int_value(-17)},
        {"huge text", [] { return new_string("99999999999999999999999"); }, -1, is_int_value(INT64_MAX)},
        {"array", [] { return new_array(0); }, 3, nullptr},
        {"null", [] { return Value(0); }, 3, nullptr},
    };
    for (const ConvCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto [code, r] = apply("TO_INT", c.make());
        EXPECT_EQ(code, c.code);
        if (c.check) {
            EXPECT_TRUE(c.check(r));
        }
        release_value(r);
    }
}

TEST_F(LiteralOpsTest, ToFloatAndToChar) {
    auto is_float_value = [](double d) { return [d](Value v) { return is_float(v) && float_of(v) == d; }; };
    const ConvCase floats[] = {
        {"nil", [] { return nil_value(); }, -1, is_float_value(0.0)},
        {"true", [] { return TRUE_VALUE; }, -1, is_float_value(1.0)},
        {"char", [] { return make_char('A'); }, -1, is_float_value(65.0)},
        {"int", [] { return imm(-4); }, -1, is_float_value(-4.0)},
        {"float", [] { return new_float(2.25); }, -1, is_float_value(2.25)},
        {"text", [] { return new_string("1.5e3x"); }, -1, is_float_value(1500.0)},
        {"object", [] { return new_object(); }, 3, nullptr},
    };
    for (const ConvCase& c : floats) {
        SCOPED_TRACE(c.what);
        auto [code, r] = apply("TO_FLOAT", c.make());
        EXPECT_EQ(code, c.code);
        if (c.check) {
            EXPECT_TRUE(c.check(r));
        }
        release_value(r);
    }
    auto is_char_value = [](u32 cp) { return [cp](Value v) { return v == make_char(cp); }; };
    const ConvCase chars[] = {
        {"nil", [] { return nil_value(); }, -1, is_char_value(0)},
        {"true", [] { return TRUE_VALUE; }, -1, is_char_value(1)},
        {"0x263A", [] { return imm(0x263A); }, -1, is_char_value(0x3A)},
        {"char U+263A", [] { return make_char(0x263A); }, -1, is_char_value(0x3A)},
        {"text", [] { return new_string("xyz"); }, -1, is_char_value('x')},
        {"empty text", [] { return new_string(""); }, -1, is_char_value(0)},
        {"float", [] { return new_float(65.0); }, 3, nullptr},
        {"array", [] { return new_array(0); }, 3, nullptr},
    };
    for (const ConvCase& c : chars) {
        SCOPED_TRACE(c.what);
        auto [code, r] = apply("TO_CHAR", c.make());
        EXPECT_EQ(code, c.code);
        if (c.check) {
            EXPECT_TRUE(c.check(r));
        }
        release_value(r);
    }
}

TEST_F(LiteralOpsTest, NarrowingConversions) {
    const struct {
        const char* op;
        i64 in;
        i64 out;
    } cases[] = {
        {"TO_U8", 300, 44},    {"TO_I8", 200, -56},    {"TO_I8", -1, -1},          {"TO_U8", -1, 255},
        {"TO_I16", 40000, -25536}, {"TO_U16", -1, 65535}, {"TO_I32", 0x80000000LL, -2147483648LL},
        {"TO_U32", -1, 4294967295LL}, {"TO_U32", 0x1FFFFFFFFLL, 0xFFFFFFFFLL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.in));
        auto [code, r] = apply(c.op, new_int(c.in));
        EXPECT_EQ(code, -1);
        EXPECT_EQ(r, imm(c.out));
    }
    auto [code, r] = apply("TO_I8", new_string("-129"));  // parsed, then narrowed
    EXPECT_EQ(code, -1);
    EXPECT_EQ(r, imm(127));
    auto [code2, r2] = apply("TO_I16", new_float(std::nan("")));
    EXPECT_EQ(code2, -1);
    EXPECT_EQ(r2, imm(0));
}

TEST_F(LiteralOpsTest, ToString) {
    Value cls = new_class();
    class_record(cls)->name = new_string("C");
    Value inst = new_instance(cls);
    Value blk = new_block(3, 1);
    memcpy(block_data(blk), "abc", 3);
    const struct {
        const char* what;
        Value v;
        const char* text;
    } cases[] = {
        {"3.0", new_float(3.0), "3"},
        {"2.5", new_float(2.5), "2.5"},
        {"char", make_char('a'), "'a'"},
        {"nil", nil_value(), "nil"},
        {"null", 0, "nil"},
        {"int", imm(-12), "-12"},
        {"bool", FALSE_VALUE, "false"},
        {"array", new_array(0), "<array[0]>"},
        {"instance", inst, "<unknown type 33554432>"},
        {"block", blk, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        retain_value(c.v);
        auto [code, r] = apply("TO_STRING", c.v);
        EXPECT_EQ(code, -1);
        EXPECT_EQ(text_of(r), c.text);
        release_value(r);
    }
    Value s = new_string("same cell");
    retain_value(s);
    auto [code, r] = apply("TO_STRING", s);
    EXPECT_EQ(r, s);  // a string is its own text
    release_value(r);
    release_value(s);
    for (const auto& c : cases) release_value(c.v);
    release_value(cls);
}

TEST_F(LiteralOpsTest, ExportPublishesUnderTheAlias) {
    VarTable* scope = module_scope();
    var_table_define(scope, hash_cstring("value"), imm(41));
    Value r = run(".string \"value\"\n.string \"Alias\"\n.string \"missing\"\nEXPORT 0, 1, 8\nEXPORT 2, 1, 8\nIMM8 1\nRETURN",
                  nullptr, scope);
    EXPECT_EQ(r, imm(1));
    ASSERT_NE(scope->properties, nullptr);
    EXPECT_EQ(object_table_get(scope->properties, hash_cstring("Alias")), imm(41));
    EXPECT_EQ(scope->properties->count, 1u);
    // The export entries belong to the module (which releases them); the scope's own free
    // does not.
    object_table_clear(scope->properties, 1);
}

TEST_F(LiteralOpsTest, SourceMarkers) {
    // LINE sets the frame's line; FUNCNAME and FILENAME name the frame and the chunk.
    Value r = run(".string \"Compute\"\n.string \"app.tvs\"\nLINE 7\nFUNCNAME 0\nFILENAME 1\nLINE 9\nIMM8 1\nRETURN");
    EXPECT_EQ(r, imm(1));
    EXPECT_EQ(fiber_->frames[0]->line, 9u);
    ASSERT_NE(fiber_->frames[0]->function_name, nullptr);
    EXPECT_STREQ(fiber_->frames[0]->function_name, "Compute");
    ASSERT_NE(fiber_->frames[0]->chunk->file_name, nullptr);
    EXPECT_STREQ(fiber_->frames[0]->chunk->file_name, "app.tvs");
    // With the debugger's line hook on, LINE saves the position first and calls the debugger
    // seam's line hook (once per marker, with the frame at the instruction after it): an error
    // raised after it reports the instruction after the LINE and its line. Off, the hook is
    // never called.
    static std::vector<std::pair<u32, u32>> stops;
    seams.debugger.line_hook = [](CallFrame* frame) { stops.push_back({frame->line, frame->ip}); };
    for (u32 hook : {0u, 1u}) {
        SCOPED_TRACE(hook);
        stops.clear();
        debug_hook_enabled = hook;
        Value e = run("LINE 7\nIMM8 1\nIMM8 0\nDIV\nRETURN");
        debug_hook_enabled = 0;
        using Stops = std::vector<std::pair<u32, u32>>;
        EXPECT_EQ(stops, (hook == 1 ? Stops{{7, 3}} : Stops{}));
        ASSERT_EQ(code_of(e), ERR_DIV_BY_ZERO);
        Value trace = get_member_by_hash(e, HASH_STACK_TRACE);
        ASSERT_TRUE(is_array(trace));
        ASSERT_GT(array_count(trace), 0u);
        const std::string where = text_of(array_items(trace)[array_count(trace) - 1]);
        EXPECT_NE(where.find("line=7"), std::string::npos) << where;
        EXPECT_EQ(where.find("ip=3,") != std::string::npos, hook == 1) << where;
        release_value(e);
    }
    // A breakpoint stops at the debugger seam's prompt and returns to the next instruction.
    static std::string prompted;
    seams.debugger.prompt = [](CallFrame*, u32 kind, const char* text) {
        prompted += std::to_string(kind) + " " + text;
    };
    prompted.clear();
    Value b = run("BREAKPOINT 3\nIMM8 2\nRETURN");
    seams.debugger = default_seams.debugger;
    EXPECT_EQ(b, imm(2));
    EXPECT_EQ(prompted, std::to_string(STOP_BREAKPOINT) + " Breakpoint:3");
}

// The built-in conversion and test names of the language compile to these instructions; a
// compiled function gives the same results as the instruction tests.
TEST_F(LiteralOpsTest, CompiledConversionsAndLiterals) {
    const Settings saved = settings;
    settings.debug_info_enabled = 0;
    Chunk* program = CompileSource(
        "fn f(n) {\n"
        "  let o = {a: 1, b: [n], a: 2};\n"
        "  return [int(\"42abc\"), int(-3.99), str(3.0), str('a'), len(\"h\\u00e9llo\"), type(5), type([1]),\n"
        "          u8(300), i8(200), char(0x263A), is_array(o.b), is_object(o), o.a, \"b\" in o, n in o.b];\n"
        "}\n",
        "t.tvs", 0, nullptr);
    settings = saved;
    ASSERT_NE(program, nullptr);
    Value fn = 0;
    for (u16 i = 0; i < program->constant_count; i++)
        if (is_function(program->constants[i])) fn = program->constants[i];
    ASSERT_NE(fn, Value(0));
    push_value_raw(imm(7));
    retain_value(fn);
    push_value_raw(fn);
    call_value(1);
    fiber_->time_slice = 0;
    run_interpreter(true);
    ASSERT_FALSE(fiber_->flags & FIBER_RAISED);
    ASSERT_EQ(depth(), 1u);
    Value r = top();
    ASSERT_TRUE(is_array(r));
    const char* expected[] = {"42", "-3", "3", "'a'", "6", "8", "64", "44", "-56", ":", "true", "true", "1", "true", "true"};
    ASSERT_EQ(array_count(r), std::size(expected));
    for (u32 i = 0; i < array_count(r); i++) {
        SCOPED_TRACE(i);
        char buffer[64];
        EXPECT_STREQ(value_to_cstring(array_items(r)[i], buffer, sizeof buffer), expected[i]);
    }
    free_chunk(program);
}

}  // namespace
}  // namespace tarvik::interp_test
