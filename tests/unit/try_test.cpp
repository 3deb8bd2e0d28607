// try, catch and finally: every way of leaving a try statement (normal end, throw, runtime
// error, return, break, continue, throw in catch and in finally, leaving a finally body) at
// one and two levels of nesting, as one table of assembled programs; unwinding across frames
// and nested runs; the handler limit and the throw check on the functions directly; and
// compiled try statements, loops with break and continue, and element accesses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/driver.h"
#include "runtime/exec/call.h"
#include "runtime/kinds/class.h"
#include "runtime/semantics/convert.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/function.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/string.h"
#include "runtime/exec/try.h"
#include "runtime/kinds/vartable.h"
#include "tests/unit/interp_fixture.h"

namespace tarvik::interp_test {
namespace {

const u64 H_LOG = name_hash_const("log");
const u64 H_CODE_SEEN = name_hash_const("code");

// A program's events are appended to the global `log` (constant 0 names it).
std::string L(char c) {
    return std::string("GET_GLOBAL 0\nIMM_CHAR '") + c + "'\nCONCAT\nSET_GLOBAL 0\n";
}
// Every program starts with these constants: 0 "log", 1 "code", 2 "Code".
const char* const HEADER = ".string \"log\"\n.string \"code\"\n.string \"Code\"\n";
// In a catch body: the caught exception's Code (register 1) into the global `code`.
const char* const RECORD_CODE = "GET_LOCAL 1\nGET_PROPERTY 2\nSET_GLOBAL 1\n";

class TryTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        init_exception_class();
        var_table_define(root_globals, H_LOG, new_string(""));
        var_table_define(root_globals, H_CODE_SEEN, make_immediate_int(-1));
    }
    std::string log() const {
        Value v = var_table_lookup(root_globals, H_LOG);
        return is_string(v) ? std::string(string_chars(v), string_length(v)) : "<none>";
    }
    i64 code_seen() const { return int_of(var_table_lookup(root_globals, H_CODE_SEEN)); }
    // Runs text as the only frame, with an Exception instance (code 23) in register 5.
    CallFrame* run_with_exception(const std::string& text) {
        Chunk* c = assemble(text);
        if (c == nullptr) return nullptr;
        CallFrame* f = push_frame(c);
        set_reg(f, 5, new_exception(23, "thrown"));
        fiber_->time_slice = 0;
        run_interpreter(false);
        return f;
    }
    // The pending exception's code (-1 when none); clears it.
    i64 take_pending() {
        if (!(fiber_->flags & FIBER_RAISED)) return -1;
        i64 code = exception_code_value(get_member_by_hash(fiber_->pending_exception, HASH_CODE));
        release_value(fiber_->pending_exception);
        fiber_->pending_exception = 0;
        fiber_->flags &= u8(~FIBER_RAISED);
        return code;
    }
};

struct MatrixCase {
    const char* name;
    std::string body;     // the program after the header; ends with a RETURN
    std::string log;      // the events in order
    i64 result;           // the int the program returns (-1: the run ends raised)
    i64 code;             // the Code the catch body recorded (-1: none)
};

// try { T <try> } catch { C <catch> } finally { F <finally> }
std::string one_level(const std::string& in_try, const std::string& in_catch, const std::string& in_finally) {
    return "TRY_BEGIN c, 1, f\n" + L('T') + in_try + "TRY_END\nc: CATCH_BEGIN\n" + L('C') + RECORD_CODE +
           in_catch + "CATCH_END\nf: FINALLY_BEGIN\n" + L('F') + in_finally + "FINALLY_END\n";
}

// An outer try around one_level(...): outer catch logs O, outer finally logs G.
std::string two_levels(const std::string& inner) {
    return "TRY_BEGIN oc, 2, of\n" + inner + "TRY_END\noc: CATCH_BEGIN\n" + L('O') +
           "GET_LOCAL 2\nGET_PROPERTY 2\nSET_GLOBAL 1\nCATCH_END\nof: FINALLY_BEGIN\n" + L('G') + "FINALLY_END\n";
}

const std::string THROW = "GET_LOCAL 5\nTHROW\n";
const std::string DIV_ZERO = "IMM8 1\nIMM8 0\nDIV\n";
const std::string END = L('E') + "IMM8 99\nRETURN\n";

std::vector<MatrixCase> matrix() {
    // A loop of two rounds around a try (register 3 counts them; the fused compare jumps to
    // `out` once the count exceeds 2), logging L at the end of a round: break leaves at `out`,
    // continue goes to `next`.
    auto loop = [](const std::string& try_stmt) {
        return "IMM8 0\nSET_LOCAL 3\ntop: INC_LOCAL 3\nCMP_JUMP_LC 3, <=, 2, out\n" + try_stmt +
               L('L') + "next: LOOP top\nout:\n" + L('E') + "IMM8 99\nRETURN\n";
    };
    return {
        {"normal end", one_level("", "", "") + END, "TFE", 99, -1},
        {"normal end in a loop", loop(one_level("", "", "")), "TFLTFLE", 99, -1},
        {"throw caught", one_level(THROW + L('X'), "", "") + END, "TCFE", 99, 23},
        {"runtime error caught", one_level(DIV_ZERO + L('X'), "", "") + END, "TCFE", 99, 1},
        {"return from try", one_level("IMM8 42\nTRY_LEAVE 0, 1, 0\n", "", "") + END, "TF", 42, -1},
        {"return from catch", one_level(THROW, "IMM8 43\nTRY_LEAVE 0, 1, 0\n", "") + END, "TCF", 43, 23},
        {"break from try", loop(one_level("TRY_LEAVE 1, 1, out\n", "", "")), "TFE", 99, -1},
        {"continue from try", loop(one_level("TRY_LEAVE 2, 1, next\n", "", "")), "TFTFE", 99, -1},
        {"break from catch", loop(one_level(THROW, "TRY_LEAVE 1, 1, out\n", "")), "TCFE", 99, 23},
        // Two levels.
        {"normal end, two levels", two_levels(one_level("", "", "")) + END, "TFGE", 99, -1},
        {"throw in try, inner catch", two_levels(one_level(THROW, "", "")) + END, "TCFGE", 99, 23},
        {"throw in catch propagates", two_levels(one_level(THROW, DIV_ZERO + L('X'), "")) + END, "TCFOGE", 99, 1},
        {"throw in finally propagates", two_levels(one_level("", "", THROW + L('X'))) + END, "TFOGE", 99, 23},
        {"throw in finally abandons a return",
         two_levels(one_level("IMM8 42\nTRY_LEAVE 0, 1, 0\n", "", DIV_ZERO)) + END, "TFOGE", 99, 1},
        {"return through two finally bodies", two_levels(one_level("IMM8 7\nTRY_LEAVE 0, 2, 0\n", "", "")) + END,
         "TFG", 7, -1},
        {"break through two finally bodies", loop(two_levels(one_level("TRY_LEAVE 1, 2, out\n", "", ""))), "TFGE",
         99, -1},
        {"continue through two finally bodies", loop(two_levels(one_level("TRY_LEAVE 2, 2, next\n", "", ""))),
         "TFGTFGE", 99, -1},
        {"break inside a finally body is refused", two_levels(one_level("", "", "TRY_LEAVE 1, 1, 0\n")) + END,
         "TFOGE", 99, 6},
        {"return inside a finally body is refused",
         two_levels(one_level("", "", "IMM8 1\nTRY_LEAVE 0, 1, 0\n")) + END, "TFOGE", 99, 6},
        {"rethrow out of the run", one_level(THROW, DIV_ZERO, "") + END, "TCF", -1, 23},
    };
}

TEST_F(TryTest, ExitKindsByNesting) {
    for (const MatrixCase& c : matrix()) {
        SCOPED_TRACE(c.name);
        var_table_define(root_globals, H_LOG, new_string(""));
        var_table_define(root_globals, H_CODE_SEEN, make_immediate_int(-1));
        CallFrame* f = run_with_exception(std::string(HEADER) + c.body);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(log(), c.log);
        EXPECT_EQ(code_seen(), c.code);
        EXPECT_EQ(fiber_->handler_top, -1);
        if (c.result >= 0) {
            EXPECT_FALSE(fiber_->flags & FIBER_RAISED);
            ASSERT_EQ(depth(), 1u);
            EXPECT_EQ(top(), imm(c.result));
            EXPECT_EQ(fiber_->frame_count, 0);
        } else {
            EXPECT_EQ(take_pending(), 1);  // the division by zero rethrown by FINALLY_END
            EXPECT_EQ(fiber_->frame_count, 1);
        }
        while (depth() > 0) release_value(pop());
        fiber_->flags &= u8(~FIBER_SWITCH);
        if (fiber_->frame_count > 0) {
            clear_registers(fiber_->frames[0]);
            fiber_->frame_count = 0;
        }
    }
}

TEST_F(TryTest, CatchRegisterHoldsTheExceptionAndIsNilAfterwards) {
    // try { throw e } catch (x) { code = (x is e) } finally { F }; return x == nil
    std::string text = std::string(HEADER) + "TRY_BEGIN c, 1, f\n" + THROW + "TRY_END\nc: CATCH_BEGIN\n" +
                       "GET_LOCAL 1\nGET_LOCAL 5\nCMP_IS\nSET_GLOBAL 1\nCATCH_END\nf: FINALLY_BEGIN\n" + L('F') +
                       "FINALLY_END\nGET_LOCAL 1\nIS_NIL\nRETURN\n";
    Chunk* c = assemble(text);
    CallFrame* f = push_frame(c);
    Value e = new_exception(23, "thrown");
    retain_value(e);
    set_reg(f, 5, e);
    run_interpreter(false);
    EXPECT_EQ(var_table_lookup(root_globals, H_CODE_SEEN), TRUE_VALUE);
    EXPECT_EQ(log(), "F");
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), TRUE_VALUE);
    EXPECT_EQ(as_cell(e)->ref_count, 1u);  // nothing kept it: the catch register let go
    release_value(e);
}

TEST_F(TryTest, RuntimeErrorTwoFramesDownUnwindsBothFrames) {
    // Frame 0 holds the try; frame 1 and frame 2 are callees that made temporaries and
    // pushed operands before frame 2 divides by zero.
    std::string outer = std::string(HEADER) + "IMM8 1\nIMM8 2\nTRY_BEGIN c, 1, f\nIMM8 3\ncall: NOP\n" + L('X') +
                        "TRY_END\nc: CATCH_BEGIN\n" + L('C') + RECORD_CODE + "CATCH_END\nf: FINALLY_BEGIN\n" + L('F') +
                        "FINALLY_END\n" + L('E') + "RETURN\n";
    std::string middle = "IMM8 4\nIMM8 5\nNOP\nIMM8 6\nRETURN\n";
    std::string inner = "IMM8 7\n" + DIV_ZERO + "RETURN\n";
    Chunk* c0 = assemble(outer);
    Chunk* c1 = assemble(middle);
    Chunk* c2 = assemble(inner);
    CallFrame* f0 = push_frame(c0);
    fiber_->time_slice = 0;
    // Run frame 0 up to the call site: TRY_BEGIN executes, then a nested run stops nowhere,
    // so build the state by hand: the handler as TRY_BEGIN makes it, operands pushed.
    push_value_raw(imm(1));
    push_value_raw(imm(2));
    f0->ip = label(outer, "call");
    TryOutcome o = try_begin(fiber_, f0, label(outer, "c"), 1, label(outer, "f"));
    ASSERT_EQ(o.step, TryStep::NEXT);
    push_value_raw(imm(3));
    CallFrame* f1 = push_frame(c1);
    set_reg(f1, 0, new_string("a temporary of frame 1"));
    f1->ip = 5;  // after IMM8 4, IMM8 5 (pushed by hand)
    push_value_raw(imm(4));
    push_value_raw(new_float(5.5));
    CallFrame* f2 = push_frame(c2);
    Value temp = new_string("a temporary of frame 2");
    retain_value(temp);
    set_reg(f2, 3, temp);
    run_interpreter(false);
    EXPECT_EQ(log(), "CFE");
    EXPECT_EQ(code_seen(), 1);
    EXPECT_EQ(as_cell(temp)->ref_count, 1u);  // frame 2's registers were released
    release_value(temp);
    // The operand stack was cut back to TRY_BEGIN's depth (1, 2) and RETURN returned 2.
    ASSERT_EQ(depth(), 2u);
    EXPECT_EQ(slot(0), imm(1));
    EXPECT_EQ(slot(1), imm(2));
    EXPECT_EQ(fiber_->frame_count, 0);
    EXPECT_EQ(fiber_->handler_top, -1);
}

TEST_F(TryTest, NestedRunLeavesWhenTheHandlerBelongsToTheCaller) {
    std::string outer = std::string(HEADER) + "TRY_BEGIN c, 1, f\ncall: NOP\nTRY_END\nc: CATCH_BEGIN\n" + L('C') +
                        "CATCH_END\nf: FINALLY_BEGIN\nFINALLY_END\nIMM8 5\nRETURN\n";
    std::string inner = DIV_ZERO + "RETURN\n";
    Chunk* c0 = assemble(outer);
    Chunk* c1 = assemble(inner);
    CallFrame* f0 = push_frame(c0);
    ASSERT_EQ(try_begin(fiber_, f0, label(outer, "c"), 1, label(outer, "f")).step, TryStep::NEXT);
    f0->ip = label(outer, "call");
    push_frame(c1);
    fiber_->time_slice = LIFTED_TIME_SLICE;
    run_interpreter(true);  // a native's call into frame 1
    // The handler of frame 0 lies outside the run: the run ends raised, frame 1 still there.
    EXPECT_TRUE(fiber_->flags & FIBER_RAISED);
    EXPECT_EQ(fiber_->frame_count, 2);
    EXPECT_EQ(log(), "");
    // The caller gives up the frame and the outer run unwinds to the catch body.
    clear_registers(fiber_->frames[1]);
    fiber_->frame_count = 1;
    fiber_->time_slice = 0;
    run_interpreter(false);
    EXPECT_EQ(log(), "C");
    EXPECT_FALSE(fiber_->flags & FIBER_RAISED);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), imm(5));
}

TEST_F(TryTest, HandlerLimitAndMisplacedInstructions) {
    Chunk* c = assemble("NOP\n");
    CallFrame* f = push_frame(c);
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(catch_begin(fiber_, f).step, TryStep::CHECK);
        EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
    }
    for (u32 i = 0; i < MAX_TRY_HANDLERS; i++) ASSERT_EQ(try_begin(fiber_, f, 1, 0, 2).step, TryStep::NEXT);
    EXPECT_EQ(fiber_->handler_top, i32(MAX_TRY_HANDLERS) - 1);
    TryOutcome o = try_begin(fiber_, f, 1, 0, 2);  // the 25th
    EXPECT_EQ(o.step, TryStep::CHECK);
    EXPECT_TRUE(fiber_->flags & FIBER_RAISED);
    EXPECT_EQ(exception_code_value(get_member_by_hash(fiber_->pending_exception, HASH_CODE)), ERR_RUNTIME);
    EXPECT_EQ(fiber_->handler_top, i32(MAX_TRY_HANDLERS) - 1);
    fiber_->handler_top = -1;
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(catch_end(fiber_).step, TryStep::CHECK);
        EXPECT_EQ(finally_begin(fiber_).step, TryStep::CHECK);
        EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
    }
    EXPECT_EQ(finally_end(fiber_, f).step, TryStep::NEXT);  // no handler: nothing to do
    EXPECT_EQ(try_leave(fiber_, TRY_LEAVE_BREAK, 1, 9).step, TryStep::NEXT);
    EXPECT_EQ(try_end(fiber_).step, TryStep::NEXT);
}

// A class named name deriving from base (0: none), resolved link.
Value derived_class(const char* name, Value base) {
    Value c = new_class();
    class_record(c)->name = new_string(name);
    if (base != 0) {
        class_record(c)->base = base;
        retain_value(base);
        class_record(c)->base_name_hash = hash_cstring(string_chars(class_record(base)->name));
    }
    return c;
}

TEST_F(TryTest, ThrowAcceptsExceptionsUpToSevenBasesDown) {
    std::vector<Value> chain{exception_class()};
    for (int i = 1; i <= 8; i++) chain.push_back(derived_class(("E" + std::to_string(i)).c_str(), chain.back()));
    for (int level = 0; level <= 8; level++) {
        SCOPED_TRACE(level);
        Value inst = new_instance(chain[level]);
        EXPECT_EQ(is_throwable(inst), level <= 7);
        release_value(inst);
    }
    // Throwing the eighth level down raises 22 with the throw message.
    Value inst = new_instance(chain[8]);
    push_value_raw(inst);
    fiber_->handler_top = 0;
    fiber_->handlers[0] = TryHandler{};
    EXPECT_EQ(throw_value(fiber_).step, TryStep::CHECK);
    Value e = fiber_->pending_exception;
    EXPECT_EQ(exception_code_value(get_member_by_hash(e, HASH_CODE)), ERR_TYPE_MISMATCH);
    EXPECT_STREQ(string_chars(get_member_by_hash(e, HASH_ERROR)), "throw requires an Exception (or subclass) instance");
    // A plain value is refused the same way; an exception instance becomes pending as it is.
    push_value_raw(imm(3));
    throw_value(fiber_);
    EXPECT_EQ(exception_code_value(get_member_by_hash(fiber_->pending_exception, HASH_CODE)), ERR_TYPE_MISMATCH);
    Value mine = new_instance(chain[3]);
    push_value_raw(mine);
    throw_value(fiber_);
    EXPECT_EQ(fiber_->pending_exception, mine);
    for (size_t i = chain.size(); i-- > 1;) release_value(chain[i]);
}

}  // namespace
}  // namespace tarvik::interp_test

// ---- Compiled programs ---------------------------------------------------------------------

namespace tarvik::interp_test {
namespace {

// Source compiled by the compiler, functions called with one integer argument: the try
// statements, element accesses and literals the compiler emits run as the instruction
// tests expect.
class CompiledTryTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        init_exception_class();
        saved_ = settings;
        settings.debug_info_enabled = 0;
    }
    void TearDown() override {
        if (program_) free_chunk(program_);
        settings = saved_;
        InterpTest::TearDown();
    }
    bool Compile(const char* source) {
        program_ = CompileSource(source, "t.tvs", 0 /* module */, nullptr);
        return program_ != nullptr;
    }
    // f(argument): the result as text ("<raised N>" when the call ended raised).
    std::string Call(const char* name, i64 argument) {
        while (depth()) release_value(pop());
        reset_fiber();
        fiber_->flags = 0;
        fiber_->state = 0;
        fiber_->handler_top = -1;
        Value fn = 0;
        for (u16 i = 0; i < program_->constant_count; i++) {
            Value v = program_->constants[i];
            if (is_function(v) && is_string(function_record(v)->name) &&
                std::string(string_chars(function_record(v)->name)) == name)
                fn = v;
        }
        if (fn == 0) return "<no function>";
        push_value_raw(make_immediate_int(argument));
        retain_value(fn);
        push_value_raw(fn);
        call_value(1);
        fiber_->time_slice = 0;
        if (fiber_->frame_count > 0) run_interpreter(true);
        if (fiber_->flags & FIBER_RAISED) {
            i64 code = exception_code_value(get_member_by_hash(fiber_->pending_exception, HASH_CODE));
            return "<raised " + std::to_string(code) + ">";
        }
        if (depth() != 1) return "<depth " + std::to_string(depth()) + ">";
        char buffer[64];
        Value r = top();
        return is_string(r) ? std::string(string_chars(r), string_length(r)) : value_to_cstring(r, buffer, sizeof buffer);
    }
    Chunk* program_ = nullptr;
    Settings saved_;
};

TEST_F(CompiledTryTest, TryStatementsAndElements) {
    ASSERT_TRUE(Compile(
        "fn read(n) {\n"
        "  let log = \"\";\n"
        "  let a = [10, 20, 30];\n"
        "  try { log = log + \"T\"; let z = a[n]; log = log + z; }\n"
        "  catch (e) { log = log + \"C\" + e.Code; }\n"
        "  finally { log = log + \"F\"; }\n"
        "  return log;\n"
        "}\n"
        "fn early(n) {\n"
        "  let log = [];\n"
        "  try { if (n == 1) { return \"returned\"; } }\n"
        "  catch (e) { }\n"
        "  finally { log[0] = \"F\"; }\n"
        "  return log[0];\n"
        "}\n"
        "fn loops(n) {\n"
        "  let log = \"\";\n"
        "  let i = 0;\n"
        "  while (i < n) {\n"
        "    i++;\n"
        "    try { if (i == 2) { continue; } if (i == 4) { break; } log = log + i; }\n"
        "    catch (e) { }\n"
        "    finally { log = log + \"f\"; }\n"
        "  }\n"
        "  return log;\n"
        "}\n"
        "fn write(n) {\n"
        "  let a = [];\n"
        "  a[n] = \"x\";\n"
        "  return len(a);\n"
        "}\n"));
    EXPECT_EQ(Call("read", 1), "T20F");
    EXPECT_EQ(Call("read", -1), "T30F");
    EXPECT_EQ(Call("read", 3), "TC4F");
    EXPECT_EQ(Call("early", 1), "returned");
    EXPECT_EQ(Call("early", 2), "F");
    EXPECT_EQ(Call("loops", 9), "1ff3ff");
    EXPECT_EQ(Call("write", 4), "5");
}

}  // namespace
}  // namespace tarvik::interp_test
