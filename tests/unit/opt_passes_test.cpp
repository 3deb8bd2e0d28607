// The tree optimizer passes seen through the real compile driver: a table of programs and the
// disassembly of their function f, at the default level and with optimisations off.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compiler/driver.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/string.h"
#include "runtime/values/settings.h"
#include "tests/unit/disasm_ops.h"
#include "tests/unit/test_helpers.h"

using namespace tarvik;

namespace {

Chunk* FindFn(Chunk* c, const std::string& name) {
    for (u16 i = 0; i < c->constant_count; i++) {
        Value v = c->constants[i];
        if (!is_function(v)) continue;
        Value n = function_record(v)->name;
        if (n && std::string(string_chars(n), string_length(n)) == name) return function_record(v)->chunk;
        if (Chunk* inner = FindFn(function_record(v)->chunk, name)) return inner;
    }
    return nullptr;
}

// Disassembly of f in the compiled module text, or "<no compile>". With `info`, the compiler
// runs verbose and *info receives what it printed.
std::string OpsOfF(const char* source, bool optimize, std::string* info = nullptr) {
    u32 saved = settings.optimize_enabled;
    settings.optimize_enabled = optimize;
    const i32 saved_verbose = verbose_enabled;
    if (info) verbose_enabled = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Analysis runs (its inferred types steer some rewrites); Main makes the module complete.
    u32 saved_analysis = default_diagnostic_settings.analysis_enabled;
    default_diagnostic_settings.analysis_enabled = 1;
    std::string text = std::string(source) + "\nfn Main() { return 0; }\n";
    Chunk* c = CompileSource(text.c_str(), "t.tvs", COMPILE_MODULE, nullptr);
    default_diagnostic_settings.analysis_enabled = saved_analysis;
    std::string out_text = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    if (info) *info = out_text + err;
    verbose_enabled = saved_verbose;
    settings.optimize_enabled = saved;
    if (!c) return "<no compile> " + err;
    Chunk* f = FindFn(c, "f");
    std::string all = f ? Ops(f) : "<no f>";
    free_chunk(c);
    // Debug entries (file, function name, line markers) are left out of the comparison.
    std::string out;
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t end = all.find("; ", pos);
        if (end == std::string::npos) end = all.size();
        std::string op = all.substr(pos, end - pos);
        if (op.rfind("FILENAME", 0) != 0 && op.rfind("FUNCNAME", 0) != 0 && op.rfind("LINE", 0) != 0) {
            if (!out.empty()) out += "; ";
            out += op;
        }
        pos = end + 2;
    }
    return out;
}

struct Case {
    const char* source;
    const char* expected;  // the same at both levels: folding always runs
};

}  // namespace

TEST(OptFold, LiteralsFoldAtBothLevels) {
    const std::vector<Case> cases = {
        {"fn f() { return 1 + 2 * 3; }", "IMM8 7; RETURN; RETURN_NIL"},
        {"fn f() { return -7 / 2; }", "IMM8 -3; RETURN; RETURN_NIL"},
        {"fn f() { return -7 % 3; }", "IMM8 -1; RETURN; RETURN_NIL"},
        {"fn f() { return 1 + 2.5; }", "IMM_F32 3.5; RETURN; RETURN_NIL"},
        {"fn f() { return 1 == 1.0; }", "TRUE; RETURN; RETURN_NIL"},
        {"fn f() { return 5 ≈ 5.06; }", "FALSE; RETURN; RETURN_NIL"},
        {"fn f() { return \"ab\" + \"cd\"; }", "CONSTANT [const 2]; RETURN; RETURN_NIL"},
        {"fn f() { return !0; }", "TRUE; RETURN; RETURN_NIL"},
        {"fn f() { return 1 ? 2 : 3; }", "IMM8 2; RETURN; RETURN_NIL"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OpsOfF(c.source, true), c.expected) << c.source;
        EXPECT_EQ(OpsOfF(c.source, false), c.expected) << c.source << " (--no-opt)";
    }
}

TEST(OptDeadCode, OnlyAtTheDefaultLevel) {
    struct Row {
        const char* source;
        const char* optimized;
        const char* unoptimized;
    };
    const std::vector<Row> rows = {
        {"fn f(x) { if (false) { x = 1; } return x; }", "RETURN_L slot=0; RETURN_NIL", "FALSE"},
        {"fn f(x) { return x; x = 2; }", "RETURN_L slot=0; RETURN_NIL", "RETURN_L slot=0; IMM8 2"},
        {"fn f(x) { x; 1; return x; }", "RETURN_L slot=0; RETURN_NIL", "GET_LOCAL0; POP"},
        // A division may raise and stays.
        {"fn f(x) { x / 0; return x; }", "GET_LOCAL0; ARITH_IMM8 op=DIV imm=0; POP",
         "GET_LOCAL0; IMM8 0; DIV; POP"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(OpsOfF(r.source, true).rfind(r.optimized, 0), 0u) << r.source << ": " << OpsOfF(r.source, true);
        EXPECT_EQ(OpsOfF(r.source, false).rfind(r.unoptimized, 0), 0u) << r.source << ": " << OpsOfF(r.source, false);
    }
}

TEST(OptPeephole, CallsOfGlobalFunctionsFuse) {
    struct Row {
        const char* source;
        const char* optimized;
        const char* unoptimized;
    };
    const std::vector<Row> rows = {
        {"fn g(a, b) { let q = a / b; return q; }\nfn f(x) { g(x, 2); return 1; }",
         "GET_LOCAL0; IMM8 2; NOP; CALL_GLOBAL g(argc=2); POP",
         "GET_LOCAL0; IMM8 2; GET_GLOBAL [const 2]; CALL argc=2; POP"},
        // The multiply-add stays unfused: the instruction would refuse strings that ADD joins.
        {"fn f(a, b, s) { s = a * b + s; return s; }", "GET_LOCAL0; GET_LOCAL1; MUL", "GET_LOCAL0; GET_LOCAL1; MUL"},
        {"fn f(a, b, s) { s += a * b; return s; }", "GET_LOCAL0; GET_LOCAL1; MUL; ARITH_L dst=2 op=ADD",
         "GET_LOCAL0; GET_LOCAL1; MUL; ARITH_L dst=2 op=ADD"},
        // With int operands the code generator fuses it itself, and with a float factor; two
        // int factors added to a float stay apart (MUL wraps, the fused form would not).
        {"fn f(a: int, b: int, s: int) { s += a * b; return s; }", "ARITH_FMA_LLL L2 = L0 * L1 + L2",
         "GET_LOCAL0; GET_LOCAL1; MUL; ARITH_L dst=2 op=ADD"},
        {"fn f(a: float, b: int, s: int) { s += a * b; return s; }", "ARITH_FMA_LLL L2 = L0 * L1 + L2",
         "GET_LOCAL0; GET_LOCAL1; MUL; ARITH_L dst=2 op=ADD"},
        {"fn f(a: int, b: int, s: float) { s += a * b; return s; }", "GET_LOCAL0; GET_LOCAL1; MUL; ARITH_L dst=2 op=ADD",
         "GET_LOCAL0; GET_LOCAL1; MUL; ARITH_L dst=2 op=ADD"},
        {"fn f(a: int, b: int, c: float) { let x = a * b + c; x = a * b + c; return x; }",
         "GET_LOCAL0; GET_LOCAL1; MUL; GET_LOCAL2; ADD; SET_LOCAL slot=3; GET_LOCAL0; GET_LOCAL1; MUL; GET_LOCAL2; ADD; SET_LOCAL slot=3",
         "GET_LOCAL0; GET_LOCAL1; MUL; GET_LOCAL2; ADD"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(OpsOfF(r.source, true).rfind(r.optimized, 0), 0u) << r.source << ": " << OpsOfF(r.source, true);
        EXPECT_EQ(OpsOfF(r.source, false).rfind(r.unoptimized, 0), 0u) << r.source << ": " << OpsOfF(r.source, false);
    }
}

TEST(OptSelfAssign, NumericSelfAssignmentsBecomeCompound) {
    struct Row {
        const char* source;
        const char* optimized;
    };
    const std::vector<Row> rows = {
        // x = x + 1 on an int local becomes the increment; a string local keeps the plain add.
        {"fn f(x: int) { x = x + 1; return x; }", "INC_LOCAL slot=0; RETURN_L slot=0"},
        {"fn f(x: int) { x = 3 + x; return x; }", "ARITH_LC dst=0 op=ADD imm=3; RETURN_L slot=0"},
        {"fn f(x: int, y: int) { x = y - x; return x; }", "GET_LOCAL1; GET_LOCAL0; SUB; SET_LOCAL slot=0"},
        // Other types become the compound form too, which applies the same operator; only a
        // number is incremented in place.
        {"fn f() { let x = \"a\"; x = x + 1; return x; }", "ARITH_LC dst=0 op=ADD imm=1; RETURN_L slot=0"},
        {"fn f() { let c = 'x'; c = c + 1; return c; }", "ARITH_LC dst=0 op=ADD imm=1; RETURN_L slot=0"},
        {"fn f(y) { let x = \"a\"; x = x + y; return x; }", "ARITH_LL dst=1 op=ADD src=0; RETURN_L slot=1"},
        // The swapped form needs numbers: a string keeps its operand order.
        {"fn f() { let x = \"a\"; x = \"b\" + x; return x; }", "SET_LOCAL slot=0; RETURN_L slot=0"},
    };
    for (const Row& r : rows)
        EXPECT_NE(OpsOfF(r.source, true).find(r.optimized), std::string::npos) << r.source << ": " << OpsOfF(r.source, true);
}

TEST(OptSelfAssign, IncrementOnlyForNamesThatStayNumbers) {
    // A char or bool target gives an int, but the variable read first is no number; a name
    // that takes a string later in the loop is no number on the next pass either.
    const char* sources[] = {
        "fn f() { let c = 'x'; c += 1; return c; }",
        "fn f() { let b = true; b += 1; return b; }",
        "fn f() { let c = 'x'; c = c + 1; return c; }",
        "fn f(n: int) { let e = 1; let i = 0; while (i < n) { e = e + 1; e = \"s\"; i++; } return e; }",
    };
    for (const char* source : sources)
        for (bool opt : {true, false}) {
            std::string ops = OpsOfF(source, opt);
            EXPECT_EQ(ops.find("INC_LOCAL slot=0"), std::string::npos) << source << ": " << ops;
            EXPECT_EQ(ops.find("INC_LOCAL slot=1"), std::string::npos) << source << ": " << ops;
        }
    EXPECT_NE(OpsOfF("fn f(n: int) { let e = 1; e = e + 1; return e; }", true).find("INC_LOCAL slot=1"),
              std::string::npos);
}

TEST(OptDeadCode, EmptyIterRangesDisappear) {
    struct Row {
        const char* source;
        bool removed;
    };
    const std::vector<Row> rows = {
        {"fn f(x) { iter (i from 5 to 1) { x += i; } return x; }", true},
        {"fn f(x) { iter (i from -1 to -5) { x += i; } return x; }", true},
        {"fn f(x) { iter (i from 1 to 1) { x += i; } return x; }", false},
        {"fn f(x) { iter (i from 1 to x) { x += i; } return x; }", false},
        // Bounds that are no immediate integers raise at run time, so the loop stays.
        {"fn f(x) { iter (i from 5.5 to 1) { x += i; } return x; }", false},
        {"fn f(x) { iter (i from 1152921504606846976 to 1) { x += i; } return x; }", false},
    };
    for (const Row& r : rows) {
        std::string opt = OpsOfF(r.source, true);
        EXPECT_EQ(opt.find("ITER_NEXT") == std::string::npos, r.removed) << r.source << ": " << opt;
        EXPECT_NE(OpsOfF(r.source, false).find("ITER_NEXT"), std::string::npos) << r.source;
    }
}

TEST(OptLoopInvariants, SafeArithmeticMovesBeforeTheLoop) {
    const char* hoisted = "fn f(a: int, b: int, n: int) { let s = 0; for (let i = 0; i < n; i++) { s += (a * b + a) * i; } return s; }";
    const char* divides = "fn f(a: int, b: int, n: int) { let s = 0; for (let i = 0; i < n; i++) { if (b != 0) { s += (a / b + a) * i; } } return s; }";
    const char* written = "fn f(a: int, b: int, n: int) { let s = 0; for (let i = 0; i < n; i++) { s += (a * b + a) * i; a++; } return s; }";
    std::string opt = OpsOfF(hoisted, true);
    std::string plain = OpsOfF(hoisted, false);
    // With optimisations the product is computed once, right after s, before the loop's test.
    EXPECT_EQ(opt.rfind("IMM8 0; SET_LOCAL slot=3; GET_LOCAL0; GET_LOCAL1; MUL; GET_LOCAL0; ADD; SET_LOCAL", 0), 0u) << opt;
    EXPECT_NE(plain.rfind("IMM8 0; SET_LOCAL slot=3; GET_LOCAL0; GET_LOCAL1; MUL", 0), 0u) << plain;
    for (const char* source : {divides, written}) {
        std::string ops = OpsOfF(source, true);
        EXPECT_NE(ops.rfind("IMM8 0; SET_LOCAL slot=3; GET_LOCAL0; GET_LOCAL1", 0), 0u) << source << ": " << ops;
    }
}

TEST(OptFold, ConstantsComeFromTheRightScope) {
    // A class constant or field never replaces a bare name elsewhere, and a top-level constant
    // does not replace a name a function declares.
    const char* source =
        "const size = 10;\n"
        "fn f(size) { return size; }\n"
        "fn g() { return size; }\n";
    EXPECT_EQ(OpsOfF(source, true), "RETURN_L slot=0; RETURN_NIL");
}

TEST(OptLoopInvariants, InvariantLetsMoveBeforeTheLoop) {
    // The declaration of k runs once before the loop's test; its value is then no temporary.
    const char* moved =
        "fn f(a: int, b: int, n: int) { let s = 0; let i = 0; while (i < n) { let k = a * b + 1; s += k * i; i++; } "
        "return s; }";
    EXPECT_EQ(OpsOfF(moved, true),
              "IMM8 0; SET_LOCAL slot=3; IMM8 0; SET_LOCAL slot=4; GET_LOCAL0; GET_LOCAL1; MUL; ARITH_IMM8 op=ADD imm=1; "
              "SET_LOCAL slot=5; CMP_JUMP_LL slot_a=4 < slot_b=2 offset=10 target=[0041]; ARITH_FMA_LLL L3 = L5 * L4 + L3; "
              "INC_LOCAL slot=4; LOOP offset=16 target=[0025]; RETURN_L slot=3; RETURN_NIL");
    EXPECT_NE(OpsOfF(moved, false).rfind("IMM8 0; SET_LOCAL slot=3; IMM8 0; SET_LOCAL slot=4; GET_LOCAL0", 0), 0u);
    // These stay in the loop: a value that changes (k++; its value a * b + 1 becomes a
    // temporary instead), one that may raise (a / b), one of the loop's own variable, a name
    // read before its declaration, a name declared twice. k's slot is stored after the test.
    struct Row {
        const char* source;
        const char* store_of_k;
    };
    const Row stays[] = {
        {"fn f(a: int, b: int, n: int) { let s = 0; let i = 0; while (i < n) { let k = a * b + 1; k++; s += k * i; i++; } return s; }",
         "SET_LOCAL slot=6"},
        {"fn f(a: int, b: int, n: int) { let s = 0; let i = 0; while (i < n) { let k = a / b; s += k * i; i++; } return s; }",
         "SET_LOCAL slot=5"},
        {"fn f(a: int, b: int, n: int) { let s = 0; for (let i = 0; i < n; i++) { let k = a + i; s += k; } return s; }",
         "SET_LOCAL slot=5"},
        // The first k is the global (the local is declared after it): the use stays before it.
        {"global k = 1;\nfn f(a: int, b: int, n: int) { let s = 0; for (let i = 0; i < n; i++) { s += k; let k = a + b; s += k; } return s; }",
         "SET_LOCAL slot=5"},
        {"fn f(a: int, b: int, n: int) { let s = 0; for (let i = 0; i < n; i++) { let k = a + b; s += k; } let k = 2; return s + k; }",
         "SET_LOCAL slot=5"},
    };
    for (const Row& r : stays) {
        std::string ops = OpsOfF(r.source, true);
        size_t test = ops.find("CMP_JUMP_LL");
        ASSERT_NE(test, std::string::npos) << r.source << ": " << ops;
        EXPECT_GT(ops.find(r.store_of_k), test) << r.source << ": " << ops;
    }
}

TEST(OptTypes, VariablesThatChangeKindLoseNumberOnlyInstructions) {
    struct Row {
        const char* source;
        const char* number_only;  // present only when the variables keep their kind
    };
    const Row rows[] = {
        {"fn f(n: int) { let a = 2; let b = 3; let c = 1; let x = 0; let i = 0; "
         "while (i < n) { x = a * b + c; if (i == 0) { c = %s; } i++; } return x; }",
         "ARITH_FMA_LLL"},
        {"fn f(n: int) { let x = 0; let i = 0; while (i < n) { x += 1; if (i == 0) { x = %s; } i++; } return x; }",
         "INC_LOCAL slot=1"},
    };
    for (const Row& r : rows) {
        char stable[512], changing[512];
        std::snprintf(stable, sizeof stable, r.source, "5");
        std::snprintf(changing, sizeof changing, r.source, "\"s\"");
        EXPECT_NE(OpsOfF(stable, true).find(r.number_only), std::string::npos) << stable << ": " << OpsOfF(stable, true);
        for (bool opt : {true, false})
            EXPECT_EQ(OpsOfF(changing, opt).find(r.number_only), std::string::npos)
                << changing << ": " << OpsOfF(changing, opt);
    }
}

// A function whose whole body returns one operator, literal, name, object or array literal,
// property or element read is an inline candidate, and its calls with identifier or literal
// arguments become that expression in the caller's code. Calls, conditionals, async
// functions and longer bodies are never marked; a marked function's call stays a call when
// the expansion would not give what the call gives.
TEST(OptInline, OneExpressionFunctionsExpandAtCalls) {
    struct Row {
        const char* source;  // f calls the candidate c
        bool marked;         // "  - Marked function 'c'"
        bool expanded;       // "  - [Optimization] Inlining function 'c'", and no call of c
    };
    const char* helpers = "fn h(v) { let w = v; return w; }\nglobal gv = 1;\n";
    const std::vector<Row> rows = {
        {"fn c(a) { return a * a; }\nfn f() { return c(3); }", true, true},
        {"fn c(a) { return a * a; }\nfn f(x) { return c(x); }", true, true},
        {"fn c(a) { return -a; }\nfn f(x) { return c(x); }", true, true},
        {"fn c() { return 42; }\nfn f() { return c(); }", true, true},
        {"fn c(a) { return {v: a}; }\nfn f(x) { return c(x); }", true, true},
        {"fn c(a) { return a; }\nfn f(x) { return c(x); }", true, true},
        {"fn c(a, b) { return [a, b]; }\nfn f(x) { return c(x, 2); }", true, true},
        {"fn c(o) { return o.name; }\nfn f(x) { return c(x); }", true, true},
        {"fn c(a) { return a[0]; }\nfn f(x) { return c(x); }", true, true},
        // A call inside the expression is compiled in the caller like any other.
        {"fn c(a) { return h(a) + 1; }\nfn f(x) { return c(x); }", true, true},
        {"fn c(a: int) { return a + 1; }\nfn f(x: int) { return c(x); }", true, true},
        // Not candidates.
        {"fn c(a) { return h(a); }\nfn f(x) { return c(x); }", false, false},
        {"fn c(a) { return a ? 1 : 2; }\nfn f(x) { return c(x); }", false, false},
        {"fn async c(a) { return a * a; }\nfn f(x) { return c(x); }", false, false},
        {"fn c(a) { let b = a; return b * b; }\nfn f(x) { return c(x); }", false, false},
        // Candidates whose call stays: an argument that is no name or literal, a missing
        // argument, a caller's local of a name the expression reads, a typed parameter given
        // a value of unknown type, an assignment in the expression, a global argument read
        // after a call in the expression.
        {"fn c(a) { return a * a; }\nfn f(x) { return c(x + 1); }", true, false},
        {"fn c(a, b) { return a * b; }\nfn f(x) { return c(x); }", true, false},
        {"fn c(a) { return a + gv; }\nfn f(x) { let gv = 2; return c(x) + gv; }", true, false},
        {"fn c(a: int) { return a + 1; }\nfn f(x) { return c(x); }", true, false},
        {"fn c(a) { return (a = 2) + a; }\nfn f(x) { return c(x); }", true, false},
        {"fn c(a) { return h(0) + a; }\nfn f() { return c(gv); }", true, false},
        {"fn c(a) { return h(0) + a; }\nfn f(x) { return c(x); }", true, true},
        // A top-level enum runs no code (its members are constants): it does not stop the
        // expansion of a function declared after it.
        {"enum Color { Red, Green, Blue }\nfn c(a) { return a * a; }\nfn f(x) { return c(x); }", true, true},
        {"enum Size { Small = 1, Large = 8 }\nfn c(a) { return a * a; }\nfn f(x) { return c(x); }", true, true},
        // Arguments that name the parameters the other way round are put in all at once.
        {"fn c(a, b) { return a - b; }\nfn f(a, b) { return c(b, a); }", true, true},
        // A function literal in the expression: a caller's local argument is copied into it as
        // the parameter would be; a global is not (the literal would read it when it runs),
        // nor a name the literal declares itself.
        {"fn c(a) { return [fn () => a]; }\nfn f(x) { return c(x); }", true, true},
        {"fn c(a) { return [fn () => a]; }\nfn f() { return c(gv); }", true, false},
        {"fn c(a) { return [fn (x) => a]; }\nfn f(x) { return c(x); }", true, false},
        {"fn c(a) { return [fn () { let x = 1; return a; }]; }\nfn f(x) { return c(x); }", true, false},
    };
    for (const Row& r : rows) {
        const std::string source = std::string(helpers) + r.source;
        std::string info;
        const std::string ops = OpsOfF(source.c_str(), true, &info);
        EXPECT_EQ(info.find("  - Marked function 'c'\n") != std::string::npos, r.marked) << r.source << "\n" << info;
        EXPECT_EQ(info.find("  - [Optimization] Inlining function 'c'\n") != std::string::npos, r.expanded)
            << r.source << "\n" << info;
        // The expanded call leaves no CALL of c (only h may still be called).
        const bool calls_c = ops.find("CALL_GLOBAL c(") != std::string::npos || ops.find("CALL argc") != std::string::npos;
        if (r.expanded && source.find("return h(") == std::string::npos && source.find("h(0)") == std::string::npos) {
            EXPECT_FALSE(calls_c) << r.source << ": " << ops;
        }
        if (!r.expanded) {
            EXPECT_TRUE(calls_c) << r.source << ": " << ops;
        }
        // With optimisations off nothing is marked and every call stays.
        std::string plain_info;
        const std::string plain = OpsOfF(source.c_str(), false, &plain_info);
        EXPECT_EQ(plain_info.find("Marked function"), std::string::npos) << r.source;
        EXPECT_EQ(plain_info.find("Inlining function"), std::string::npos) << r.source;
    }
}

// An expanded body has no frame of its own: an error raised inside it names the caller in the
// stack trace, where the call names the callee.
TEST(OptInline, ErrorsInsideAnExpandedBodyNameTheCaller) {
    const std::string exe = test::tarvikvm_path();
    if (exe.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    const std::string src = std::string(testing::TempDir()) + "/inline_trace_" + std::to_string(getpid()) + ".tvs";
    {
        FILE* f = fopen(src.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("fn ratio(a, b) { return a / b; }\nfn Main() {\n    let n = 1;\n    let d = 0;\n"
              "    Console.WriteLine(ratio(n, d));\n    return 0;\n}\n",
              f);
        fclose(f);
    }
    // --strip: no file names or lines, which depend on where the test runs.
    const std::string run = "'" + exe + "' --strip ";
    test::ChildRun expanded = test::run_child(run + "'" + src + "' 2>&1");
    EXPECT_EQ(expanded.status, 1);
    EXPECT_NE(expanded.out.find("Code: 1, Message: 'Division by zero'\nStack trace (depth: 1):\n  at Main ["),
              std::string::npos)
        << expanded.out;
    EXPECT_EQ(expanded.out.find("at ratio"), std::string::npos) << expanded.out;
    test::ChildRun called = test::run_child(run + "--no-opt '" + src + "' 2>&1");
    EXPECT_EQ(called.status, 1);
    EXPECT_NE(called.out.find("Stack trace (depth: 2):\n  at Main [ip="), std::string::npos) << called.out;
    EXPECT_NE(called.out.find("\n  at ratio [ip="), std::string::npos) << called.out;
    unlink(src.c_str());
}
