// The static analyzer: one small wrong program per diagnostic code with its golden text and
// JSON, the diagnostics sink (names, suppression, pragmas, order, escaping, caps), name
// suggestions, the JIT eligibility walk, and the command line's statuses around analysis.
#include <gtest/gtest.h>

#include "tests/unit/test_helpers.h"
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compiler/analysis/analyzer.h"
#include "compiler/front/ast.h"
#include "compiler/diagnostics.h"
#include "compiler/driver.h"
#include "compiler/analysis/jit_eligibility.h"
#include "runtime/errors/diag.h"
#include "runtime/values/settings.h"

using namespace tarvik;

namespace {

// The front end with analysis on; the job keeps the analyzer's diagnostics (the tree is freed).
// True when the compilation went on.
bool AnalyzeJob(CompileJob* job, const std::string& source, const DiagnosticSettings* diag = nullptr,
                u32 mode = COMPILE_MODULE) {
    default_diagnostic_settings.analysis_enabled = 1;
    const bool accepted = RunCompile(job, source.c_str(), "t.tvs", mode, diag);
    default_diagnostic_settings.analysis_enabled = 0;
    FreeAst(job->root);
    job->root = nullptr;
    return accepted;
}

// The diagnostics of the last analysis as printed (text, no colour, file "t.tvs").
std::string PrintedText(const Diagnostics& diagnostics) {
    const std::vector<Diagnostic>& d = diagnostics.LastPrinted();
    return RenderDiagnosticsText(d.data(), u32(d.size()), "t.tvs", false);
}

// Compiles the source with analysis on and gives the diagnostics as printed; *accepted tells
// whether analysis let the compilation go on; *last (when given) receives the job's diagnostics.
std::string AnalyzeText(const std::string& source, const DiagnosticSettings* diag = nullptr,
                        bool* accepted = nullptr, u32 mode = COMPILE_MODULE, Diagnostics* last = nullptr) {
    default_diagnostic_settings.analysis_enabled = 0;
    AstNode* parsed = CompileToAst(source.c_str(), "t.tvs", mode, nullptr);
    EXPECT_NE(parsed, nullptr) << "does not parse:\n" << source;
    FreeAst(parsed);
    CompileJob job;
    const bool went_on = AnalyzeJob(&job, source, diag, mode);
    if (accepted) *accepted = went_on;
    if (last) *last = job.diagnostics;
    return PrintedText(job.diagnostics);
}

struct CorpusRow {
    const char* name;
    const char* source;
    const char* expected;
};

const CorpusRow CORPUS[] = {
        {"arg_count",
         "class P {\n    fn Constructor(_a: int) { Console.WriteLine(_a); }\n}\nfn Main() {\n    let _p = new P();\n    return 0;\n}\n",
         "❌ Error: t.tvs:5:19: 1001: Constructor of 'P' expects 1 arguments, got 0.\n"},
        {"async_await_misuse",
         "fn Main() {\n    let f = 1;\n    await f;\n    return 0;\n}\n",
         "❌ Error: t.tvs:3:5: 1011: `await` expects a fiber value.\n❌ Error: t.tvs:3:5: 1011: `await` used outside async function.\n"},
        {"circular_inheritance",
         "class A : B { }\nclass B : A { }\nfn Main() {\n    return 0;\n}\n",
         "❌ Error: t.tvs:1:1: 1015: Class 'A' is part of a circular inheritance chain.\n❌ Error: t.tvs:2:1: 1015: Class 'B' is part of a circular inheritance chain.\n"},
        {"class_reserved_name",
         "class C {\n    fn Length() { return 1; }\n}\nfn Main() {\n    return new C().Length();\n}\n",
         "⚠️ Warning: t.tvs:2:5: 2012: 'Length' shadows a built-in property and will never be callable on instances.\n"},
        {"class_shadows_module",
         "class C {\n    fn Math() { return Math.Abs(-1); }\n}\nfn Main() {\n    return new C().Math();\n}\n",
         "⚠️ Warning: t.tvs:2:5: 2016: method 'Math' hides the built-in namespace 'Math', which this class also calls - 'Math.<fn>(...)' here resolves to the method, not the namespace, and yields nil. Make it static, rename it, or reach the namespace from a module-level function.\n"},
        {"class_this_usage",
         "class C {\n    let v = 1;\n    fn static S() { return this.v; }\n}\nfn Main() {\n    return C.S();\n}\n",
         "❌ Error: t.tvs:3:28: 1010: `this` is not available here.\n"},
        {"const_assign",
         "const K = 1;\nfn Main() {\n    K = 2;\n    return K;\n}\n",
         "❌ Error: t.tvs:3:7: 1005: Cannot modify const 'K' or its properties.\n"},
        {"duplicate_case",
         "fn Main() {\n    let v = 1;\n    switch (v) {\n        case 1: return 1;\n        case 1: return 2;\n    }\n    return 0;\n}\n",
         "⚠️ Warning: t.tvs:5:14: 2014: Duplicate case value '1'; only the first matching case runs.\n"},
        {"duplicate_key",
         "fn Main() {\n    let o = { a: 1, a: 2 };\n    return o.a;\n}\n",
         "⚠️ Warning: t.tvs:2:26: 2013: Duplicate key 'a' in object literal; the first value is kept.\n"},
        {"empty_block",
         "fn Main() {\n    let a = 1;\n    if (a > 0) { }\n    return a;\n}\n",
         "⚠️ Warning: t.tvs:3:14: 2009: Empty 'if' body.\n"},
        {"float_eq",
         "fn Main() {\n    if (0.1 == 0.2) { return 1; }\n    return 0;\n}\n",
         "⚠️ Warning: t.tvs:2:13: 2002: Exact float == comparison; use the approximate operator (≈) instead.\n"},
        {"infinite_loop",
         "fn Main() {\n    while (1) { Console.WriteLine(\"x\"); }\n}\n",
         "⚠️ Warning: t.tvs:2:13: 2004: Loop never terminates (no break, return or throw).\n"},
        {"invalid_assign",
         "fn Main() {\n    let x = 0;\n    if (x = 1) { return x; }\n    return 0;\n}\n",
         "❌ Error: t.tvs:3:14: 1013: Invalid assignment (produces no output) in if-statement\n"},
        {"invalid_control_flow",
         "fn Main() {\n    try {\n        Console.WriteLine(\"a\");\n    } catch (e) {\n        Console.WriteLine(e);\n    } finally {\n        return 1;\n    }\n    return 0;\n}\n",
         "❌ Error: t.tvs:7:9: 1006: Control cannot leave the body of a 'finally' clause ('return').\n⚠️ Warning: t.tvs:9:5: 2006: Unreachable code.\n"},
        {"invalid_return",
         "fn f(a): int {\n    if (a) return 1;\n}\nfn Main() {\n    return f(1);\n}\n",
         "❌ Error: t.tvs:1:1: 1002: Function 'f' has a declared return type but can finish without returning a value.\n"},
        {"invalid_throw",
         "fn Main() {\n    throw 42;\n}\n",
         "❌ Error: t.tvs:2:5: 1007: throw requires an Exception (or subclass) instance.\n"},
        {"missing_entry",
         "fn helper() { return 1; }\n",
         "❌ Error: t.tvs:0:0: 1012: The program has no Main-function (fn Main) and no export-statements ( export {...} ) - no entry-point defined or library structure\n⚠️ Warning: t.tvs:1:1: 2000: Global 'helper' is never read.\n"},
        {"no_effect",
         "fn Main() {\n    42;\n    return 0;\n}\n",
         "⚠️ Warning: t.tvs:2:5: 2011: Expression has no effect.\n"},
        {"oob_index",
         "fn Main() {\n    return [1, 2, 3][3];\n}\n",
         "⚠️ Warning: t.tvs:2:23: 2003: Index 3 is out of bounds for an array of length 3.\n"},
        {"override_mismatch",
         "class A {\n    fn Area(a) { return a; }\n}\nclass B : A {\n    fn Area(a, b) { return a + b; }\n}\nfn Main() {\n    return new B().Area(1, 2);\n}\n",
         "⚠️ Warning: t.tvs:5:5: 2015: 'B.Area' takes 2 parameter(s) but overrides 'A.Area' which takes 1.\n"},
        {"possible_nil_flow",
         "fn find(k) { return k; }\nfn Main() {\n    let x = guard find(nil);\n    return x;\n}\n",
         "⚠️ Warning: t.tvs:3:13: 2001: guard expression might be nil.\n"},
        {"redeclaration",
         "fn Main() {\n    let x = 1;\n    let x = 2;\n    return x;\n}\n",
         "❌ Error: t.tvs:3:5: 1004: Redeclaration of 'x'.\n"},
        {"shadowed_variable",
         "global x = 1;\nfn Main() {\n    let x = 2;\n    return x;\n}\n",
         "⚠️ Warning: t.tvs:1:1: 2000: Global 'x' is never read.\n⚠️ Warning: t.tvs:3:5: 2008: 'x' shadows declaration at line 1.\n"},
        {"type_change",
         "fn Main() {\n    let n: int = 1;\n    n = \"s\";\n    return 0;\n}\n",
         "⚠️ Warning: t.tvs:3:7: 2010: Changing type for 'n' to string from int.\n"},
        {"type_error",
         "fn Main() {\n    let n: int = \"x\";\n    return n;\n}\n",
         "❌ Error: t.tvs:2:5: 1000: Type mismatch for 'n' (expected compatible with declared type).\n"},
        {"undeclared_field",
         "class C {\n    let a = 0;\n    fn Set() { this.count = 1; }\n}\nfn Main() {\n    new C().Set();\n    return 0;\n}\n",
         "❌ Error: t.tvs:3:21: 1014: Class 'C' has no member 'count'.\n❌ Error: t.tvs:3:27: 1014: Instance field 'this.count' is not declared in class 'C'. Declare it with var/let in the class body.\n"},
        {"undefined_symbol",
         "fn total(a) { return a; }\nfn Main() {\n    return totl(1);\n}\n",
         "⚠️ Warning: t.tvs:1:1: 2000: Global 'total' is never read.\n❌ Error: t.tvs:3:18: 1003: Call to undefined function 'totl'. Did you mean 'total'?\n"},
        {"unreachable_code",
         "fn Main() {\n    return 1;\n    Console.WriteLine(\"x\");\n}\n",
         "⚠️ Warning: t.tvs:3:26: 2006: Unreachable code.\n"},
        {"unused_symbol",
         "fn Main() {\n    let unused = 1;\n    return 0;\n}\n",
         "⚠️ Warning: t.tvs:2:5: 2000: Local 'unused' is never read (prefix with '_' to suppress).\n"},
};

// python3 -m json.tool accepts the text; skipped silently when python3 is missing.
int JsonToolStatus(const std::string& json) {
    if (system("python3 -c '' >/dev/null 2>&1") != 0) return 0;
    std::string path = std::string(testing::TempDir()) + "/diag_" + std::to_string(getpid()) + ".json";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return -1;
    fputs(json.c_str(), f);
    fclose(f);
    int st = system(("python3 -m json.tool '" + path + "' >/dev/null 2>&1").c_str());
    unlink(path.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(Analyzer, CorpusOfWrongProgramsOnePerCode) {
    std::vector<Diagnostic> all;
    std::vector<u32> codes_seen;
    for (const CorpusRow& row : CORPUS) {
        Diagnostics last;
        EXPECT_EQ(AnalyzeText(row.source, nullptr, nullptr, COMPILE_MODULE, &last), row.expected) << row.name;
        for (const Diagnostic& d : last.LastPrinted()) {
            all.push_back(d);
            codes_seen.push_back(d.code);
        }
    }
    // Every code of the table is drawn by some program of the corpus.
    for (i32 code = 1000; code < 2100; ++code) {
        if (!DiagnosticName(code)) continue;
        bool seen = false;
        for (u32 c : codes_seen) seen |= c == u32(code);
        EXPECT_TRUE(seen) << "no corpus program draws " << code;
    }
    // The JSON form of the whole corpus is valid JSON, one object per record, fields in order.
    std::string json = RenderDiagnosticsJson(all.data(), u32(all.size()), "t.tvs");
    EXPECT_EQ(JsonToolStatus(json), 0) << json;
    EXPECT_EQ(json.rfind("[\n  {\"severity\":\"error\",\"code\":1001,\"name\":\"arg-count\",\"file\":\"t.tvs\","
                         "\"line\":5,\"column\":19,\"message\":\"Constructor of 'P' expects 1 arguments, got 0.\"},\n",
                         0),
              0u)
        << json.substr(0, 200);
    EXPECT_EQ(json.substr(json.size() - 4), "}\n]\n");
}

TEST(Analyzer, CorrectProgramsDrawNothing) {
    const char* programs[] = {
        "fn add(a: int, b: int): int { return a + b; }\nfn Main() { return add(1, 2); }\n",
        "class P {\n    let x = 0;\n    fn Constructor(v) { this.x = v; }\n    fn Get() => this.x;\n}\n"
        "fn Main() { let p = new P(3); return p.Get(); }\n",
        "fn Main() {\n    let s = 0;\n    foreach (v in [1, 2, 3]) { s += v; }\n    iter (i from 0 to 3) { s += i; }\n"
        "    while (true) { if (s > 10) break; s += 1; }\n    return s;\n}\n",
        "fn Main() {\n    let table = [fn (x) => x + 1];\n    foreach (f in table) { Console.WriteLine(f(1)); }\n"
        "    return 0;\n}\n",
        "fn Main() {\n    switch (3) { case 1: return 1; default: return 2; }\n}\n",
        "fn lib() { return 1; }\nexport { lib };\n",
        // A local read only by a literal nested in a literal is read.
        "fn Main() {\n    let y = [5];\n    let g = fn () {\n        let inner = fn (x) { Console.WriteLine(y); return x; };\n"
        "        return inner(1);\n    };\n    return g();\n}\n",
    };
    for (const char* p : programs) {
        bool accepted = false;
        EXPECT_EQ(AnalyzeText(p, nullptr, &accepted), "") << p;
        EXPECT_TRUE(accepted) << p;
    }
}

TEST(Analyzer, ConformanceFindings) {
    struct Row {
        const char* source;
        const char* expected;
    };
    const Row rows[] = {
        // break and continue out of a finally body, and stray ones in functions and methods.
        {"fn Main() {\n    while (true) {\n        try { return 1; } catch (e) { return 2; } finally { break; }\n    }\n}\n",
         "❌ Error: t.tvs:3:61: 1006: Control cannot leave the body of a 'finally' clause ('break').\n"},
        {"fn Main() {\n    for (let i = 0; i < 3; i++) {\n        try { Console.WriteLine(i); } catch (e) { return 2; } "
         "finally { continue; }\n    }\n    return 0;\n}\n",
         "❌ Error: t.tvs:3:73: 1006: Control cannot leave the body of a 'finally' clause ('continue').\n"},
        {"class K {\n    fn M() { continue; }\n}\nfn Main() { new K().M(); return 0; }\n",
         "❌ Error: t.tvs:2:14: 1006: continue used outside loop.\n"},
        {"fn f() { break; }\nfn Main() { f(); return 0; }\n",
         "❌ Error: t.tvs:1:10: 1006: break used outside loop/switch.\n"},
        // A loop written inside the finally body may break.
        {"fn Main() {\n    try { return 1; } catch (e) { return 2; } finally { while (true) { break; } }\n}\n", ""},
        // An undefined name draws the undefined-name error instead of giving nil at run time
        // (ConsoleColor is too far from Console for a suggestion; Consol is near enough).
        {"fn Main() {\n    let c = ConsoleColor.Red;\n    return c;\n}\n",
         "❌ Error: t.tvs:2:13: 1003: 'ConsoleColor' is not defined.\n"},
        {"fn Main() {\n    Consol.WriteLine(1);\n    return 0;\n}\n",
         "❌ Error: t.tvs:2:5: 1003: 'Consol' is not defined. Did you mean 'Console'?\n"},
        // A misspelt global.
        {"global counter = 0;\nfn Main() {\n    countr = 1;\n    return counter;\n}\n",
         "❌ Error: t.tvs:3:5: 1003: 'countr' is not defined. Did you mean 'counter'?\n"},
        // Unknown members and misspelt methods of program classes.
        {"class P {\n    let Name = \"n\";\n    fn Show() { return 1; }\n}\n"
         "fn Main() {\n    let p = new P();\n    p.Shw();\n    return p.Nam;\n}\n",
         "❌ Error: t.tvs:7:11: 1014: Class 'P' has no method 'Shw'. Did you mean 'Show'?\n"
         "❌ Error: t.tvs:8:14: 1014: Class 'P' has no member 'Nam'. Did you mean 'Name'?\n"},
        // Built-in functions: counts and argument types of the required parameters.
        {"fn Main() {\n    Console.WriteLine(Math.Sqrt());\n    return Math.Nope(1);\n}\n",
         "❌ Error: t.tvs:2:33: 1000: Math.Sqrt expects at least 1 arguments, got 0.\n"
         "❌ Error: t.tvs:3:17: 1003: Undefined function Nope in module Math! Symbol not exported.\n"},
        // A local named like a module turns the module checks off.
        {"fn Main() {\n    let Math = { Nope: fn () => 1 };\n    return Math.Nope();\n}\n", ""},
        // Function arity, ranges from optional typed parameters, untyped ones optional.
        {"fn f(a: int, b?: int) { return a; }\nfn g(a, b) { return a; }\n"
         "fn Main() { return f(1, 2, 3) + g() + len(1, 2); }\n",
         "⚠️ Warning: t.tvs:1:1: 2000: Parameter 'b' is never used (prefix with '_' to suppress).\n"
         "⚠️ Warning: t.tvs:2:1: 2000: Parameter 'b' is never used (prefix with '_' to suppress).\n"
         "❌ Error: t.tvs:3:29: 1000: Function 'f' expects 1-2 arguments, got 3.\n"
         "❌ Error: t.tvs:3:47: 1000: Function 'len' expects 0-1 arguments, got 2.\n"},
        // A nested literal whose parameter hides the local reads no local of Main.
        {"fn Main() {\n    let y = 1;\n    let g = fn () {\n        let inner = fn (y) => y;\n        return inner(2);\n"
         "    };\n    return g();\n}\n",
         "⚠️ Warning: t.tvs:2:5: 2000: Local 'y' is never read (prefix with '_' to suppress).\n"},
        // u64 and i64 convert like the other integer conversions, and char(x) is known too.
        {"fn Main() { return u64(1) + i64(2) + int(char(65)); }\n", ""},
        // A name stands for its declaration from there to the end of its block: before a
        // declaration of it in the same block it is the enclosing variable (an int here, and
        // read), and a literal cannot reach a local declared after it.
        {"fn Main() {\n    let x: int = 3;\n    {\n        let y: int = x;\n        let x: string = \"s\";\n"
         "        Console.WriteLine(y, x);\n    }\n    return x;\n}\n",
         "⚠️ Warning: t.tvs:5:9: 2008: 'x' shadows declaration at line 2.\n"},
        {"fn Main() {\n    let count = 5;\n    {\n        Console.WriteLine(count);\n        let count = 0;\n"
         "        Console.WriteLine(count);\n    }\n    return 0;\n}\n",
         "⚠️ Warning: t.tvs:5:9: 2008: 'count' shadows declaration at line 2.\n"},
        {"fn Main() {\n    let g = fn () => later;\n    let later = 1;\n    return g() + later;\n}\n",
         "❌ Error: t.tvs:2:22: 1003: 'later' is not defined.\n"},
    };
    for (const Row& r : rows) EXPECT_EQ(AnalyzeText(r.source), r.expected) << r.source;
}

TEST(Analyzer, SettingsPragmasAndWerror) {
    const char* src = "fn Main() {\n    let a = 1;\n    let b = 2; // tarvik-ignore[unused-symbol, 2010]\n"
                      "    // tarvik-ignore\n    let c = 3;\n    let d = 4; // tarvik-ignore[type-error]\n    return 0;\n}\n";
    EXPECT_EQ(AnalyzeText(src),
              "⚠️ Warning: t.tvs:2:5: 2000: Local 'a' is never read (prefix with '_' to suppress).\n"
              "⚠️ Warning: t.tvs:6:5: 2000: Local 'd' is never read (prefix with '_' to suppress).\n");
    DiagnosticSettings quiet;
    quiet.warnings_enabled = 0;
    bool accepted = false;
    EXPECT_EQ(AnalyzeText(src, &quiet, &accepted), "");
    EXPECT_TRUE(accepted);
    DiagnosticSettings no_unused;
    ASSERT_EQ(SuppressWarning(&no_unused, "2000"), 1);
    EXPECT_EQ(AnalyzeText(src, &no_unused), "");
    DiagnosticSettings werror;
    werror.warnings_as_errors = 1;
    Diagnostics last;
    AnalyzeText(src, &werror, &accepted, COMPILE_MODULE, &last);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(last.WarningCount(), 2u);
    // -w also drops the missing-entry error, which the usage pass would report.
    AnalyzeText("fn f() { return 1; }\n", &quiet, &accepted);
    EXPECT_TRUE(accepted);
    DiagnosticSettings library;
    library.require_entry_point = 0;
    EXPECT_EQ(AnalyzeText("fn f() { return 1; }\n", &library, &accepted),
              "⚠️ Warning: t.tvs:1:1: 2000: Global 'f' is never read.\n");
    EXPECT_TRUE(accepted);
}

TEST(Diagnostics, NamesCodesAndSuppression) {
    EXPECT_STREQ(DiagnosticName(2000), "unused-symbol");
    EXPECT_STREQ(DiagnosticName(1015), "circular-inheritance");
    EXPECT_EQ(DiagnosticName(2005), nullptr);
    EXPECT_EQ(DiagnosticName(2007), nullptr);
    EXPECT_EQ(DiagnosticName(1008), nullptr);
    struct Row {
        const char* text;
        i32 code;
    };
    const Row rows[] = {{"unused-symbol", 2000}, {"2000", 2000}, {"1000", 1000}, {"type-error", 1000},
                        {"2005", -1},            {"foo", -1},    {"", -1},       {"2000x", -1},
                        {" 2000", 2000},         {"0", -1},      {"-2000", -1}};
    for (const Row& r : rows) EXPECT_EQ(ParseDiagnosticCode(r.text), r.code) << r.text;
    EXPECT_EQ(ParseDiagnosticCode(nullptr), -1);
    DiagnosticSettings s;
    EXPECT_EQ(SuppressWarning(&s, "type-error"), 0);
    EXPECT_EQ(SuppressWarning(&s, "1000"), 0);
    EXPECT_EQ(SuppressWarning(&s, "2005"), 0);
    EXPECT_EQ(SuppressWarning(&s, "unused-symbol"), 1);
    EXPECT_EQ(SuppressWarning(&s, "2000"), 1);  // the same code takes no second slot
    EXPECT_EQ(s.suppressed_count, 1u);
    // 32 slots: fill them with 31 more codes (only 15 distinct warning codes exist, so fake the
    // count), then one more distinct code is refused.
    s.suppressed_count = MAX_SUPPRESSED_WARNINGS;
    EXPECT_EQ(SuppressWarning(&s, "float-eq"), 0);
}

TEST(Diagnostics, OrderEscapingAndCaps) {
    AstNode a{};
    a.line = 3;
    a.column = 4;
    AstNode b{};
    b.line = 3;
    b.column = 2;
    Diagnostics diagnostics;
    diagnostics.Begin(nullptr, "f.tvs", nullptr);
    diagnostics.Warning(&a, 2011, "zeta\n");
    diagnostics.Warning(&a, 2011, "alpha\n");
    diagnostics.Warning(&a, 2002, "w\n");
    diagnostics.Error(&a, 1000, "e\ttab\n");
    diagnostics.Warning(&b, 2000, "first\n");
    diagnostics.Error(nullptr, 1012, "none\n");
    std::vector<Diagnostic> sorted = diagnostics.Collected();
    std::sort(sorted.begin(), sorted.end(), DiagnosticBefore);
    EXPECT_EQ(RenderDiagnosticsText(sorted.data(), u32(sorted.size()), "f.tvs", false),
              "❌ Error: f.tvs:0:0: 1012: none\n"
              "⚠️ Warning: f.tvs:3:2: 2000: first\n"
              "❌ Error: f.tvs:3:4: 1000: e\\x09tab\n"
              "⚠️ Warning: f.tvs:3:4: 2002: w\n"
              "⚠️ Warning: f.tvs:3:4: 2011: alpha\n"
              "⚠️ Warning: f.tvs:3:4: 2011: zeta\n");
    EXPECT_EQ(RenderDiagnosticsText(sorted.data(), 1, "f.tvs", true),
              "\x1b[31m❌ Error: \x1b[0mf.tvs:0:0: 1012: none\n");
    std::string json = RenderDiagnosticsJson(sorted.data() + 2, 1, "a\nb\"c\\");
    EXPECT_EQ(json, "[\n  {\"severity\":\"error\",\"code\":1000,\"name\":\"type-error\",\"file\":\"a\\u000Ab\\\"c\\\\\","
                    "\"line\":3,\"column\":4,\"message\":\"e\\\\x09tab\"}\n]\n");
    EXPECT_EQ(JsonToolStatus(json), 0);
    EXPECT_EQ(RenderDiagnosticsJson(nullptr, 0, "f"), "[]\n");
    diagnostics.Print();
    diagnostics.End();

    // 150 errors record 100; the count stays 150.
    diagnostics.Begin(nullptr, "f.tvs", nullptr);
    for (int i = 0; i < 150; ++i) diagnostics.Error(&a, 1000, "e%d\n", i);
    for (int i = 0; i < 250; ++i) diagnostics.Warning(&a, 2000, "w%d\n", i);
    EXPECT_EQ(diagnostics.Collected().size(), 300u);
    EXPECT_EQ(diagnostics.ErrorCount(), 150u);
    EXPECT_EQ(diagnostics.WarningCount(), 250u);
    testing::internal::CaptureStderr();
    diagnostics.Print();
    std::string err = testing::internal::GetCapturedStderr();
    diagnostics.End();
    size_t lines = 0;
    for (char c : err) lines += c == '\n';
    EXPECT_EQ(lines, 302u);
    EXPECT_NE(err.find("Too many errors; 50 further diagnostic(s) suppressed.\n"), std::string::npos);
    EXPECT_NE(err.find("Too many warnings; 50 further warning(s) suppressed.\n"), std::string::npos);
}

TEST(Diagnostics, HundredFiftyTypeErrorsPrintAHundredLines) {
    std::string src = "fn Main() {\n";
    for (int i = 0; i < 150; ++i) src += "    let v" + std::to_string(i) + ": int = \"s\";\n";
    src += "    return 0;\n}\n";
    DiagnosticSettings quiet;
    quiet.warnings_enabled = 0;
    testing::internal::CaptureStderr();
    CompileJob job;
    const bool accepted = AnalyzeJob(&job, src, &quiet);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(accepted);
    EXPECT_EQ(job.diagnostics.ErrorCount(), 150u);
    size_t lines = 0;
    for (size_t p = 0; (p = err.find(": 1000: Type mismatch", p)) != std::string::npos; ++p) lines++;
    EXPECT_EQ(lines, 100u);
    EXPECT_NE(err.find("Too many errors; 50 further diagnostic(s) suppressed.\n"), std::string::npos);
}

TEST(Analyzer, Suggestions) {
    EXPECT_EQ(SuggestionThreshold(3), 1u);
    EXPECT_EQ(SuggestionThreshold(4), 1u);
    EXPECT_EQ(SuggestionThreshold(8), 2u);
    EXPECT_EQ(SuggestionThreshold(9), 3u);
    EXPECT_EQ(BoundedEditDistance("totl", "total", 1), 1u);
    EXPECT_EQ(BoundedEditDistance("kitten", "sitting", 3), 3u);
    EXPECT_EQ(BoundedEditDistance("abcdef", "uvwxyz", 2), 3u);  // stopped early: limit + 1
    // A three-letter query only meets distance 1; nine letters reach distance 3; a tie goes to
    // the name that sorts first.
    const char* src = "fn abc() { return 1; }\nfn helperOne() { return 2; }\nfn bba() { return 3; }\n"
                      "fn aba() { return 4; }\n"
                      "fn Main() { return xyz() + abd() + helprOn3() + bbb(); }\n";
    std::string text = AnalyzeText(src);
    EXPECT_NE(text.find("Call to undefined function 'xyz'.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Call to undefined function 'abd'. Did you mean 'aba'?"), std::string::npos) << text;
    EXPECT_NE(text.find("Call to undefined function 'helprOn3'. Did you mean 'helperOne'?"), std::string::npos) << text;
    EXPECT_NE(text.find("Call to undefined function 'bbb'. Did you mean 'bba'?"), std::string::npos) << text;
}

TEST(Analyzer, InferredTypesReturnTypesAndPurity) {
    const char* src = "global counter = 0;\n"
                      "fn add(a, b) { return a + b; }\n"
                      "fn g(a) { return add(a, 1); }\n"
                      "fn h(a) { return a + counter; }\n"
                      "fn one() { return 1; }\n"
                      "fn maybe(a) { if (a) return 1; }\n"
                      "fn two() { return 1; return \"x\"; }\n"
                      "fn Main() { counter = 2; return g(1) + h(1) + one() + maybe(1) + len(two()); }\n";
    default_diagnostic_settings.analysis_enabled = 1;
    const int saved = verbose_enabled;
    verbose_enabled = 1;
    testing::internal::CaptureStderr();
    AstNode* root = CompileToAst(src, "t.tvs", COMPILE_MODULE, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    verbose_enabled = saved;
    default_diagnostic_settings.analysis_enabled = 0;
    ASSERT_NE(root, nullptr) << err;
    EXPECT_NE(err.find("[INFER_RETURNS] 'one' returns 0x8 (line 5)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("[INFER_RETURNS] 'maybe'"), std::string::npos);
    EXPECT_EQ(err.find("[INFER_RETURNS] 'two'"), std::string::npos);
    EXPECT_NE(err.find("   - pure: add\n"), std::string::npos) << err;
    EXPECT_NE(err.find("   - pure: g\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("   - pure: h\n"), std::string::npos) << err;
    auto fn = [&](const char* name) -> AstNode* {
        for (u32 i = 0; i < root->block.count; ++i) {
            AstNode* n = root->block.statements[i];
            if (n->kind == AST_FUNCTION && strcmp(n->function.name, name) == 0) return n;
        }
        return nullptr;
    };
    EXPECT_EQ(fn("one")->function.return_type, u32(TYPE_INT));
    EXPECT_EQ(fn("maybe")->function.return_type, 0xFFFFFFFFu);
    EXPECT_TRUE(fn("add")->function.is_pure);
    EXPECT_FALSE(fn("h")->function.is_pure);
    FreeAst(root);
}

TEST(JitEligibility, RowsAndReasons) {
    const char* src =
        "fn a(x: int): int { if (x > 0) { return 1; } }\n"
        "fn b(x: int): int { while (true) { return 1; } }\n"
        "fn c(x: int) { return x; }\n"
        "fn d(x: int) { Console.WriteLine(x); }\n"
        "fn e(x: int|float): int|float { return x; }\n"
        "fn f(x: object): int { return 1; }\n"
        "fn async g(x) { return x; }\n"
        "fn h(x: [int], y: [string]): int { return 1; }\n"
        "fn k(x: int): int { switch (x) { case 1: if (x > 0) { break; } return 1; default: return 2; } }\n"
        "class P {\n    fn M(x: float): float { let q = fn (z) => z; return x; }\n}\n"
        "fn Main() { return 0; }\n";
    const u32 saved = settings.check_mode_enabled;
    settings.check_mode_enabled = 1;
    AstNode* root = CompileToAst(src, "t.tvs", COMPILE_MODULE, nullptr);
    ASSERT_NE(root, nullptr);
    JitEligibilityTable table;
    MarkJitEligible(root, &table);
    testing::internal::CaptureStdout();
    PrintJitEligibility(table);
    std::string out = testing::internal::GetCapturedStdout();
    settings.check_mode_enabled = saved;
    FreeAst(root);
    const std::string dot = "  \x1b[90m\xC2\xB7\x1b[0m ", tick = "  \x1b[32m\xE2\x9C\x93\x1b[0m ";
    const std::string falls =
        "a code path can fall off the end (implicit nil return) - end every path with return/throw";
    const std::string ret =
        "return type not annotated, or not a JIT type (int/float/bool/char/string/block, or a typed array)";
    const std::string param =
        "a parameter is untyped, or not a JIT type (int/float/bool/char/string/block, or a typed array)";
    const std::string expected =
        "\nJIT eligibility  (\x1b[32m\xE2\x9C\x93\x1b[0m native with --jit   \x1b[90m\xC2\xB7\x1b[0m interpreted):\n\n" +
        dot + "a                            (line 1) - " + falls + "\n" +
        dot + "b                            (line 2) - " + falls + "\n" +
        dot + "c                            (line 3) - " + ret + "\n" +
        tick + "d                            (line 4)\n" +
        tick + "e                            (line 5)\n" +
        dot + "f                            (line 6) - " + param + "\n" +
        dot + "g                            (line 7) - async function\n" +
        dot + "h                            (line 8) - " + param + "\n" +
        dot + "k                            (line 9) - " + falls + "\n" +
        tick + "M                            (line 11)\n" +
        dot + "Main                         (line 13) - " + ret + "\n" +
        "\n  3 of 11 functions are JIT-eligible.\n\n";
    EXPECT_EQ(out, expected);
}

TEST(JitEligibility, AlwaysReturns) {
    struct Row {
        const char* body;
        i32 expected;
    };
    const Row rows[] = {
        {"{ return 1; x = 2; }", 1},
        {"{ }", 0},
        {"{ if (a) { return 1; } }", 0},
        {"{ if (a) { return 1; } else { throw new Exception(1, \"m\"); } }", 1},
        {"{ while (true) { return 1; } }", 0},
        {"{ switch (a) { default: return 1; } }", 1},
        {"{ switch (a) { case 1: return 2; } }", 0},
        {"{ switch (a) { case 1: break; return 2; default: return 1; } }", 0},
        {"{ switch (a) { case 1: while (true) { break; } return 2; default: return 1; } }", 1},
        {"{ try { return 1; } catch (e) { return 2; } }", 1},
        {"{ try { return 1; } catch (e) { } }", 0},
    };
    for (const Row& r : rows) {
        std::string src = std::string("fn f(a) ") + r.body + "\n";
        AstNode* root = CompileToAst(src.c_str(), "t.tvs", COMPILE_MODULE, nullptr);
        ASSERT_NE(root, nullptr) << src;
        EXPECT_EQ(AlwaysReturns(root->block.statements[0]->function.body), r.expected) << r.body;
        FreeAst(root);
    }
}

// ---- The executable: statuses of checks and runs ----------------------------------------

namespace {

std::string WriteTemp(const std::string& tag, const std::string& text) {
    std::string path = std::string(testing::TempDir()) + "/an_" + tag + "_" + std::to_string(getpid()) + ".tvs";
    FILE* f = fopen(path.c_str(), "wb");
    if (f) {
        fputs(text.c_str(), f);
        fclose(f);
    }
    return path;
}

}  // namespace

TEST(AnalyzerProcess, StatusesOfChecksAndRuns) {
    const std::string exe = test::tarvikvm_path();
    if (exe.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    const std::string q = "NO_COLOR=1 '" + exe + "'";
    const std::string wrong = WriteTemp("wrong", "fn total(a) { return a; }\nfn Main() {\n    return totl(1);\n}\n");
    const std::string warn = WriteTemp("warn", "fn Main() {\n    let unused = 1;\n    Console.WriteLine(\"ran\");\n"
                                               "    return 3;\n}\n");
    struct Row {
        std::string args;
        int status;
        std::string out;  // standard output
    };
    const std::vector<Row> rows = {
        // An undefined function stops the run with status 2.
        {"'" + wrong + "'", 2, "Errors detected: 1\n"},
        {"--check '" + wrong + "'", 1, "Errors detected: 1\n"},
        // Warnings: the program runs; the count goes to standard error beside the warnings.
        {"'" + warn + "'", 3, "ran\n"},
        {"-Werror '" + warn + "'", 2, ""},
        {"-w -Werror '" + warn + "'", 3, "ran\n"},
        {"-Wno-unused-symbol -Werror '" + warn + "'", 3, "ran\n"},
        {"-Wno-2000 -Werror '" + warn + "'", 3, "ran\n"},
        // Errors cannot be silenced; unknown names are refused.
        {"-Wno-type-error '" + warn + "'", 1, ""},
        {"-Wno-foo '" + warn + "'", 1, ""},
        {"-Wno-2005 '" + warn + "'", 1, ""},
        // JSON goes to standard output, without the summary lines.
        {"--diagnostics json -w '" + wrong + "'", 2,
         "[\n  {\"severity\":\"error\",\"code\":1003,\"name\":\"undefined-symbol\",\"file\":\"" + wrong +
             "\",\"line\":3,\"column\":18,\"message\":\"Call to undefined function 'totl'. Did you mean 'total'?\"}\n]\n"},
    };
    for (const Row& r : rows) {
        test::ChildRun c = test::run_child(q + " " + r.args + " 2>/dev/null");
        EXPECT_EQ(c.status, r.status) << r.args;
        if (r.args.rfind("--check", 0) == 0)
            EXPECT_EQ(c.out.substr(0, r.out.size()), r.out) << r.args;
        else
            EXPECT_EQ(c.out, r.out) << r.args;
    }
    test::ChildRun refused = test::run_child(q + " -Wno-foo '" + warn + "' 2>&1");
    EXPECT_EQ(refused.out, "Unknown or non-suppressible warning 'foo' (errors cannot be suppressed).\n");
    test::ChildRun werror = test::run_child(q + " -Werror '" + warn + "' 2>&1 >/dev/null");
    EXPECT_NE(werror.out.find("1 warning(s) treated as errors (-Werror).\n"), std::string::npos) << werror.out;
    test::ChildRun text = test::run_child(q + " '" + wrong + "' 2>&1 >/dev/null");
    EXPECT_NE(text.out.find("\xE2\x9D\x8C Error: " + wrong + ":3:18: 1003: Call to undefined function 'totl'. Did you "
                            "mean 'total'?\n"),
              std::string::npos)
        << text.out;
    unlink(wrong.c_str());
    unlink(warn.c_str());
}
