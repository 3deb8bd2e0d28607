// Parser: source to printed trees, exact error lines, recovery, nesting and depth limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "compiler/front/ast_print.h"
#include "compiler/driver.h"
#include "compiler/front/parser.h"
#include "runtime/errors/diag.h"

using namespace tarvik;

namespace {

struct ParseOutcome {
    std::string tree;  // "<null>" when the entry point gave no tree
    std::string err;
    bool had_error = false;
    bool aborted = false;
};

// Parses with the recovery point armed, as the driver does, and checks that every tree
// allocation is released afterwards.
ParseOutcome parse(const std::string& source, u32 mode = COMPILE_MODULE, u32 flags = 0) {
    ParseOutcome r;
    u64 live = AstLiveAllocations();
    u64 generation = AstBeginGeneration();
    ResetAstNodeCount();
    color_enabled = 0;
    testing::internal::CaptureStderr();
    compile_recovery_armed = 1;
    ParserState p;
    try {
        InitParser(&p, source.c_str(), u32(source.size()), "t.tvs");
        AstNode* root = mode == COMPILE_SCRIPT ? ParseScript(&p) : ParseModule(&p);
        r.tree = root ? PrintAst(root, flags) : "<null>";
        r.had_error = p.had_error != 0;
        FreeAst(root);
        FreeParser(&p);
    } catch (const CompileAbort&) {
        r.aborted = true;
        AstFreeGeneration(generation);
    }
    compile_recovery_armed = 0;
    r.err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(AstLiveAllocations(), live) << "tree allocations leaked for: " << source.substr(0, 60);
    return r;
}

const char* const MAIN_HEAD = "(block (fn Main () (block ";
const char* const MAIN_TAIL = " (return 0))))";

// The statements of a script's Main, without the return the parser adds.
std::string main_body(const std::string& tree) {
    std::string head = MAIN_HEAD, tail = MAIN_TAIL;
    if (tree.compare(0, head.size(), head) != 0 || tree.size() < head.size() + tail.size() ||
        tree.compare(tree.size() - tail.size(), tail.size(), tail) != 0)
        return "not a script with Main: " + tree;
    return tree.substr(head.size(), tree.size() - head.size() - tail.size());
}

// One expression, parsed as the second statement of a script (so that a leading `fn` is a
// function literal, not a declaration).
std::string expr_tree(const std::string& expression) {
    ParseOutcome r = parse("0; " + expression + ";", COMPILE_SCRIPT);
    EXPECT_FALSE(r.had_error) << expression << "\n" << r.err;
    std::string body = main_body(r.tree);
    const std::string first = "(expr 0) ";
    if (body.compare(0, first.size(), first) != 0) return body;
    body = body.substr(first.size());
    const std::string wrap = "(expr ";
    if (body.compare(0, wrap.size(), wrap) == 0) body = body.substr(wrap.size(), body.size() - wrap.size() - 1);
    return body;
}

struct TreeCase {
    const char* source;
    const char* tree;
};

}  // namespace

// ---- Trees -------------------------------------------------------------------------------

TEST(ParserTest, DeclarationTrees) {
    const TreeCase cases[] = {
        {"fn static inline add(a: int, b: int): int => a + b;",
         "(block (fn add static inline (a:0x8 b:0x8) :0x8 (block (return (+ a b)))))"},
        {"fn async f(p?: int, q: [fiber], r: Point, s: any, t, u?) { }",
         "(block (fn f async (p:0x10000008 q:0x40 r<Point> s t u) (block)))"},
        {"fn f(p: Point | nil, q: nil | Point, r: [Point], s: fn | string): [string] {}",
         "(block (fn f (p<Point> q r:0xFFFF s:0x10010) :0x50 (block)))"},
        {"fn Main() { return 0; }", "(block (fn Main () (block (return 0))))"},
        {"class B : A { let x = 0; fn m() {} const K = 1; }",
         "(block (class B : A (fields (let x 0)) (methods (fn m () (block)) (const K 1))))"},
        {"class P { var x: float = 0.0; fn static Make(): P { return new P(); } }",
         "(block (class P (fields (let x:0x4 0.0)) (methods (fn Make static () (block (return (new P)))))))"},
        {"enum E { P, Q = 10, R, }", "(block (enum E (P 0) (Q 10) (R 11)))"},
        {"enum E { A = 0x10, B = 0b11, C = 2147483647 }", "(block (enum E (A 16) (B 3) (C 2147483647)))"},
        {"enum E { }", "(block (enum E))"},
        {"const K: float = 1.5;", "(block (const K:0x4 1.5))"},
        {"const N = 10;;;", "(block (const N 10))"},
        {"global g: int | string = 2;", "(block (global g:0x18 2))"},
        {"global h: number = 1;", "(block (global h:0xC 1))"},
        {"import { A: int as B, D } from library(\"m\", \"1.0\", \"sha256:00ff\");",
         "(block (import \"m\" \"1.0\" \"sha256:00ff\" A:0x8 as B D))"},
        {"import X from library(\"m\", \">=2.0\");", "(block (import \"m\" \">=2.0\" X))"},
        {"import { H: string, I: Point } from library(\"m\", \"1\");", "(block (import \"m\" \"1\" H:0x10 I))"},
        {"export { a as b, d };", "(block (export a as b d))"},
        {"export single;", "(block (export single))"},
        {";; fn f() {} ;", "(block (fn f () (block)))"},
    };
    for (const TreeCase& c : cases) {
        ParseOutcome r = parse(c.source);
        EXPECT_FALSE(r.had_error) << c.source << "\n" << r.err;
        EXPECT_EQ(r.tree, c.tree) << c.source;
    }
}

TEST(ParserTest, StatementTrees) {
    const TreeCase cases[] = {
        {"{ let x = 1; var y: int = 2; }", "(block (let x 1) (let y:0x8 2))"},
        {"if (a) x(); else if (b) y(); else z();",
         "(if a (expr (call x)) (if b (expr (call y)) (expr (call z))))"},
        {"if (a) { } else { b(); }", "(if a (block) (block (expr (call b))))"},
        {"if (c) let x = 1;", "(if c (let x 1))"},
        {"while (i < 10) i++;", "(while (< i 10) (expr (post++ i)))"},
        {"do { i--; } while (i > 0);", "(do (block (expr (post-- i))) (> i 0))"},
        {"for (;;) {}", "(for _ _ _ (block))"},
        {"for (let i = 0; i < n; i++) { s += i; }",
         "(for (let i 0) (< i n) (post++ i) (block (expr (+= s i))))"},
        {"for (global i: int = 0; ; ) {}", "(for (global i:0x8 0) _ _ (block))"},
        {"for (i = 0; i < n; i += 2) s();", "(for (expr (= i 0)) (< i n) (+= i 2) (expr (call s)))"},
        {"iter (i from 1 to 10) { total += i; }", "(iter i 1 10 (block (expr (+= total i))))"},
        {"foreach (v in arr) f(v);", "(foreach v arr (expr (call f v)))"},
        {"foreach (a, b in m) {}", "(foreach a b m (block))"},
        {"switch (x) { case 1: case 2: a(); default: b(); case 3: c(); break; }",
         "(switch x (case (1 2) (expr (call a))) (case (3) (expr (call c)) (break)) (default (expr (call b))))"},
        {"switch (x) { }", "(switch x)"},
        {"try { f(); } catch (e) { g(e); } finally { h(); }",
         "(try (block (expr (call f))) catch e (block (expr (call g e))) finally (block (expr (call h))))"},
        {"try { } catch (e) { }", "(try (block) catch e (block))"},
        {"throw (1, msg);", "(throw (new Exception 1 msg))"},
        {"throw (e);", "(throw e)"},
        {"throw new Exception(1, \"m\");", "(throw (new Exception 1 \"m\"))"},
        {"return;", "(return)"},
        {"return a ? b : c;", "(return (? a b c))"},
        {"yield;", "(yield)"},
        {"yield v;", "(yield v)"},
        {"await f;", "(await-stmt f)"},
        {"breakpoint 1;", "(breakpoint 1)"},
        {"while (1) { break; continue; }", "(while 1 (block (break) (continue)))"},
        {"x = 1;;;", "(expr (= x 1))"},
        // After the first statement these are statements of Main.
        {"x(); const K = 2; enum E { A } export k; global g = 1;",
         "(expr (call x)) (const K 2) (enum E (A 0)) (export k) (global g 1)"},
        {"let a = fn (x) => x * 2;", "(let a (fn (x) (block (return (* x 2)))))"},
    };
    for (const TreeCase& c : cases) {
        ParseOutcome r = parse(c.source, COMPILE_SCRIPT);
        EXPECT_FALSE(r.had_error) << c.source << "\n" << r.err;
        EXPECT_EQ(main_body(r.tree), c.tree) << c.source;
    }
}

TEST(ParserTest, ExpressionTreesAndPrecedence) {
    const TreeCase cases[] = {
        {"a - b - c", "(- (- a b) c)"},
        {"2 ^^ 3 ^^ 2", "(^^ (^^ 2 3) 2)"},
        {"a | b == c", "(== (| a b) c)"},
        {"a & b + c", "(+ (& a b) c)"},
        {"1 << 2 + 3", "(+ (<< 1 2) 3)"},
        {"a + b * c - d / e % f", "(- (+ a (* b c)) (% (/ d e) f))"},
        {"a ^ b ^^ c << d >> e", "(>> (<< (^^ (^ a b) c) d) e)"},
        {"a ?? b || c", "(?? a (|| b c))"},
        {"a or b and c", "(|| a (&& b c))"},
        {"a || b && c == d < e + f * g",
         "(|| a (&& b (== c (< d (+ e (* f g))))))"},
        {"a in b is C", "(is (in a b) C)"},
        {"a \xE2\x89\x88 b != c", "(!= (\xE2\x89\x88 a b) c)"},
        {"a < b == c > d", "(== (< a b) (> c d))"},
        {"x = y = 3", "(= x (= y 3))"},
        {"c ? a : b ? d : e", "(? c a (? b d e))"},
        {"c ? x : y = 1", "(? c x (= y 1))"},
        {"a = b ? c : d", "(= a (? b c d))"},
        {"+x", "x"},
        {"-x ^^ 2", "(^^ (- x) 2)"},
        {"!a && ~b", "(&& (! a) (~ b))"},
        {"a - -b", "(- a (- b))"},
        {"x++++", "(post++ (post++ x))"},
        {"f()()[0].m", "(. (index (call (call f)) 0) m)"},
        {"new a.b.C(1, 2).d", "(. (new (. (. a b) C) 1 2) d)"},
        {"new C().m()", "(call (. (new C) m))"},
        {"(int) \"5\"", "(cast 0x8 \"5\")"},
        {"(int) a + b", "(+ (cast 0x8 a) b)"},
        {"(class) v", "(cast 0x1000000 v)"},
        {"(u8)(x)", "(cast 0x8 x)"},
        {"(stream) s", "(cast 0x4000000 s)"},
        {"[1, 2, ]", "(array 1 2)"},
        {"[]", "(array)"},
        {"x = { \"a\": 1, b: 2, }", "(= x (object (\"a\" 1) (\"b\" 2)))"},
        {"x = {a: 1, a: 2}", "(= x (object (\"a\" 1) (\"a\" 2)))"},
        {"x = {}", "(= x (object))"},
        {"a.b.c", "(. (. a b) c)"},
        {"a[i][j]", "(index (index a i) j)"},
        {"x ?\?= 2", "(?\?= x 2)"},
        {"x += 1", "(+= x 1)"},
        {"x ^^= 2", "(^^= x 2)"},
        {"x <<= 1", "(<<= x 1)"},
        {"x >>= 1", "(>>= x 1)"},
        {"x %= 3", "(%= x 3)"},
        {"x |= 3", "(|= x 3)"},
        {"x &= 3", "(&= x 3)"},
        {"x ^= 3", "(^= x 3)"},
        {"x *= 3", "(*= x 3)"},
        {"x /= 3", "(/= x 3)"},
        {"x -= 3", "(-= x 3)"},
        {"guard a && b", "(guard (&& a b))"},
        {"a + guard b && c", "(+ a (guard (&& b c)))"},
        {"x = await f(x) + 1", "(= x (await (+ (call f x) 1)))"},
        {"fn (x?: int, y) => x", "(fn (x:0x10000008 y) (block (return x)))"},
        {"fn (a: string, b: Point): int { return 1; }", "(fn (a:0x10 b) :0x8 (block (return 1)))"},
        {"this.x", "(. this x)"},
        {"super.m()", "(call (. super m))"},
        {"nil ?? true", "(?? nil true)"},
        {"'c' + \"s\\n\"", "(+ 'c' \"s\\n\")"},
        {"1.5e3 + 0x1F + 1_000", "(+ (+ 1.5e3 0x1F) 1000)"},
        {"x = static y", "(= x y)"},
        {"x = default [1]", "(= x (array 1))"},
    };
    for (const TreeCase& c : cases) EXPECT_EQ(expr_tree(c.source), c.tree) << c.source;
}

TEST(ParserTest, NodePositions) {
    const char* source =
        "x = 1;\n"
        "while (a) { b--; }\n"
        "for (let i = 0; i < 2; i++) f(i);\n"
        "if (c) return 1;\n"
        "do { } while (d);\n"
        "iter (k from 1 to 3) {}\n"
        "foreach (v in w) {}\n"
        "try {} catch (e) {}\n"
        "throw (1, \"m\");\n"
        "switch (s) { case 1: break; }\n"
        "y = -z;\n"
        "q = c ? a[1] : o.p;\n"
        "r = (int) t;\n"
        "n = new C(1);\n"
        "u = [1] + {a: 2};\n"
        "guard g + 1;\n"
        "aw = await h;\n"
        "yield;\n";
    ParseOutcome r = parse(source, COMPILE_SCRIPT, AST_PRINT_POSITIONS);
    EXPECT_FALSE(r.had_error) << r.err;
    EXPECT_EQ(r.tree,
              "(block@0:0 (fn@0:0 Main () (block@0:0 "
              "(expr@1:3 (=@1:3 x@1:1 1@1:5)) "
              "(while@2:9 a@2:8 (block@2:11-2:19 (expr@2:14 (post--@2:14 b@2:13)))) "
              "(for@3:27 (let@3:6-3:15 i 0@3:14) (<@3:19 i@3:17 2@3:21) (post++@3:25 i@3:24) "
              "(expr@3:32 (call@3:32 f@3:29 i@3:31))) "
              "(if@4:6 c@4:5 (return@4:8-4:17 1@4:15)) "
              "(do@5:1-5:18 (block@5:4-5:7) d@5:15) "
              "(iter@6:20 k 1@6:14 3@6:19 (block@6:22-6:24)) "
              "(foreach@7:16 v w@7:15 (block@7:18-7:20)) "
              "(try@8:19 (block@8:5-8:7) catch e (block@8:18-8:20)) "
              "(throw@9:1 (new@9:1 Exception@9:1 1@9:8 \"m\"@9:11)) "
              "(switch@10:1-10:30 s@10:9 (case (1@10:19) (break@10:22-10:28))) "
              "(expr@11:3 (=@11:3 y@11:1 (-@11:6 z@11:6))) "
              "(expr@12:3 (=@12:3 q@12:1 (?@12:18 c@12:5 (index@12:12 a@12:9 1@12:11) (.@12:18 o@12:16 p@12:18)))) "
              "(expr@13:3 (=@13:3 r@13:1 (cast@13:5 0x8 t@13:11))) "
              "(expr@14:3 (=@14:3 n@14:1 (new@14:10 C@14:9 1@14:11))) "
              "(expr@15:3 (=@15:3 u@15:1 (+@15:9 (array@15:7 1@15:6) (object@15:16 (\"a\" 2@15:15))))) "
              "(expr@16:1 (guard@16:1-16:12 (+@16:9 g@16:7 1@16:11))) "
              "(expr@17:4 (=@17:4 aw@17:1 (await@17:6 h@17:12))) "
              "(yield@18:1-18:7) (return@0:0 0@0:0))))");

    ParseOutcome decls = parse(
        "fn f() {\n}\nfn g() => 1;\nclass C {\n}\nenum E { A }\nconst K = 1;\nimport X from library(\"m\", \"1\");\nexport X;\n",
        COMPILE_MODULE, AST_PRINT_POSITIONS);
    EXPECT_FALSE(decls.had_error) << decls.err;
    EXPECT_EQ(decls.tree,
              "(block@0:0 (fn@1:1-2:2 f () (block@1:8-2:2)) (fn@3:1-3:13 g () (block@0:0 (return@0:0 1@3:11))) "
              "(class@4:1-5:2 C (fields) (methods)) (enum@6:1-6:13 E (A 0)) (const@7:1-7:13 K 1@7:11) "
              "(import@8:1-8:33 \"m\" \"1\" X) (export@9:1-9:10 X))");
}

// ---- Script and module structure -----------------------------------------------------

TEST(ParserTest, ScriptAndModuleShapes) {
    EXPECT_EQ(parse("", COMPILE_SCRIPT).tree, "(block)");
    EXPECT_EQ(parse("fn f() {} class C {}", COMPILE_SCRIPT).tree,
              "(block (fn f () (block)) (class C (fields) (methods)))");
    EXPECT_EQ(parse("fn f() {} f();", COMPILE_SCRIPT).tree,
              "(block (fn f () (block)) (fn Main () (block (expr (call f)) (return 0))))");
    // let at the top of a script declares a local of Main.
    EXPECT_EQ(parse("let x = 1;", COMPILE_SCRIPT).tree,
              "(block (fn Main () (block (let x 1) (return 0))))");

    ParseOutcome module = parse("fn Main() {}");
    EXPECT_EQ(module.tree, "(block (fn Main () (block)))");
    EXPECT_FALSE(module.had_error);

    // The synthesized Main: return mask "any", no parameters, position 0.
    CompileJob job;
    ASSERT_TRUE(RunCompile(&job, "x();", "s.tvs", COMPILE_SCRIPT, nullptr));
    AstNode* main_fn = job.root->block.statements[0];
    EXPECT_EQ(main_fn->function.return_type, 0xFFFFFFFFu);
    EXPECT_EQ(main_fn->function.param_count, 0u);
    EXPECT_EQ(main_fn->function.params, nullptr);
    EXPECT_EQ(main_fn->line, 0u);
    AstNode* ret = main_fn->function.body->block.statements[1];
    EXPECT_EQ(ret->return_stmt.value->literal.type, u32(LIT_INT));
    FreeAst(job.root);
}

// ---- Error messages ------------------------------------------------------------------

struct ErrorCase {
    const char* source;
    u32 mode;
    const char* err;
};

#define E(line_col, msg) "\xE2\x9D\x8C Error: t.tvs:" line_col ": " msg "\n"
#define TOP "Error: Line 1: Unexpected top-level statement - only fn, class, enum, const, global, import and export are allowed at top level.\n"

TEST(ParserTest, DeclarationErrors) {
    const ErrorCase cases[] = {
        {"let x = 1; fn f() {}", 0, TOP},
        {"async fn f() {}", 0, TOP},
        {";;", 0, E("1:3", "Code contains no valid statements\n")},
        {"", 0, E("1:1", "Code contains no valid statements\n")},
        {"fn async async f() {} fn g() {}", 0,
         E("1:10", "Duplicate 'async' modifier on function.") E("1:16", "Code contains no valid statements\n")},
        {"fn f() {} fn static static g() {}", 0, E("1:21", "Duplicate 'static' modifier on function.")},
        {"fn f() {} fn inline async inline g() {}", 0, E("1:27", "Duplicate 'inline' modifier on function.")},
        {"fn () {}", 0, E("1:4", "Expected function name.")},
        {"fn f {}", 0,
         E("1:6", "Expected '(' after function name.") E("1:6", "Expected parameter name.")
             E("1:6", "Expected ')' after parameters.")},
        {"fn f(a b) {}", 0,
         E("1:8", "Expected ')' after parameters.") E("1:8", "Expected '{'.")
             E("1:9", "Expected ';' after expression.") E("1:9", "Unexpected token in expression.")
                 E("1:9", "Expected ';' after expression.")},
        {"fn f() => 1", 0, E("1:12", "")},
        {"fn f(x: 5) {}", 0,
         E("1:9", "Expected type name") E("1:9", "Expected ')' after parameters.") E("1:9", "Expected '{'.")
             E("1:10", "Expected ';' after expression.") E("1:10", "Unexpected token in expression.")
                 E("1:10", "Expected ';' after expression.")},
        {"class {}", 0, E("1:7", "Expected class name.")},
        {"class C : {}", 0, E("1:11", "Expected base class name")},
        {"class C let x = 1; }", 0, E("1:9", "Expected '{' after class name.")},
        {"class C { let x = 1;", 0, E("1:21", "Expected '}' after class body.")},
        {"class C { static fn f() {} }", 0, E("1:11", "Only 'let' fields and 'fn' methods allowed inside classes.")},
        {"class C { fn async async m() {} fn n() {} }", 0,
         E("1:20", "Duplicate 'async' modifier on function.")
             E("1:26", "Only 'let' fields and 'fn' methods allowed inside classes.")
                 E("1:27", "Only 'let' fields and 'fn' methods allowed inside classes.")
                     E("1:28", "Only 'let' fields and 'fn' methods allowed inside classes.")
                         E("1:30", "Only 'let' fields and 'fn' methods allowed inside classes.") TOP},
        {"class C { let x; }", 0, E("1:16", "Expected initial value assignment after variable declaration.\n")},
        {"enum { A }", 0, E("1:6", "Expected enum name.")},
        {"enum E A }", 0, E("1:8", "Expected '{' after enum name.")},
        {"enum E { 1 }", 0, E("1:10", "Expected enum member name.") E("1:10", "Expected '}' after enum body.") TOP TOP},
        {"enum E { A = , B }", 0,
         E("1:14", "Unexpected token in expression.") E("1:14", "Expected integer literal for enum value.")
             E("1:14", "Expected '}' after enum body.") TOP TOP},
        {"enum E { P = 4294967296 }", 0, E("1:25", "Enum value out of range.")},
        {"enum E { P = 99999999999999999999 }", 0, E("1:35", "Enum value out of range.")},
        {"enum E { P = 0b102 }", 0, E("1:20", "Enum value out of range.")},
        {"enum E { P = -1 }", 0, E("1:17", "Enum values must be integer literals.")},
        {"enum E { P = 1.0 }", 0, E("1:18", "Enum values must be integer literals.")},
        // The implicit value after 2147483647 does not fit a member either.
        {"enum E { P = 2147483647, Q }", 0, E("1:28", "Enum value out of range.")},
        {"enum E { A B }", 0, E("1:12", "Expected '}' after enum body.") TOP TOP},
        {"const ;", 0,
         E("1:7", "Expected constant name.") E("1:7", "Expected '=' after constant name.")
             E("1:7", "Unexpected token in expression.")},
        {"const K;", 0, E("1:8", "Expected '=' after constant name.") E("1:8", "Unexpected token in expression.")},
        {"const K = 1", 0, E("1:12", "Expected ';' after declaration.")},
        {"global = 1;", 0, E("1:8", "Expected variable name.")},
        {"import \"m\" from library(\"m\", \"1\");", 0,
         E("1:12", "Expected named import") E("1:12", "Expected name to import")},
        {"import { A as } from library(\"m\", \"1\");", 0, E("1:15", "Expected alias after 'as'")},
        {"import { A, B from library(\"m\", \"1\");", 0, E("1:15", "Expected '}' after import list")},
        {"import * from library(\"m\", \"1\"); fn f() {}", 0,
         E("1:10", "Wildcard import '*' is not supported; use a named import: import { Name } from library(\"mod\", \"1.0\");")
             E("1:10", "Code contains no valid statements\n")},
        {"fn f() {} import * from library(\"m\", \"1\"); fn g() {}", 0,
         E("1:20", "Wildcard import '*' is not supported; use a named import: import { Name } from library(\"mod\", \"1.0\");")},
        {"import X to library(\"m\", \"1\");", 0, E("1:13", "Expected 'from'")},
        {"import X from library \"m\", \"1\");", 0, E("1:23", "Expected '(' after 'library'")},
        {"import A from library(\"m\");", 0,
         E("1:26", "Expected , after module name") E("1:26", "Expected version string")},
        {"import X from library(\"m\", \"1\", 2);", 0,
         E("1:33", "Expected fingerprint string") E("1:33", "Expected ) after library arguments")
             E("1:33", "Expected ';' after import statement.") TOP},
        {"import X from library(\"m\", \"1\")", 0, E("1:32", "Expected ';' after import statement.")},
        {"import X fro library(\"m\", \"1\");", 0,
         E("1:10", "Expected 'from'") E("1:10", "Expected 'from'") E("1:10", "Expected 'library'")
             E("1:10", "Expected 'library'") E("1:10", "Expected '(' after 'library'")
                 E("1:10", "Expected module name") E("1:10", "Expected , after module name")
                     E("1:10", "Expected version string") E("1:10", "Expected ) after library arguments")
                         E("1:10", "Expected ';' after import statement.") TOP},
        {"import { A: [int] } from library(\"m\", \"1\");", 0,
         E("1:13", "Expected import type after ':'") E("1:13", "Expected '}' after import list")
             E("1:13", "Expected 'from'") E("1:13", "Expected 'from'") E("1:13", "Expected 'library'")
                 E("1:13", "Expected 'library'") E("1:13", "Expected '(' after 'library'")
                     E("1:13", "Expected module name") E("1:13", "Expected , after module name")
                         E("1:13", "Expected version string") E("1:13", "Expected ) after library arguments")
                             E("1:13", "Expected ';' after import statement.") TOP TOP},
        {"export { 1 };", 0,
         E("1:10", "Expected identifier in export list.") E("1:10", "Expected '}' after export list.")
             E("1:10", "Expected ';' after export.") TOP TOP},
        {"export { a as };", 0, E("1:15", "Expected alias after 'as'.")},
        {"export { a ;", 0, E("1:12", "Expected '}' after export list.")},
        {"export ;", 0, E("1:8", "Expected identifier after 'export'.")},
        {"export a", 0, E("1:9", "Expected ';' after export.")},
    };
    for (const ErrorCase& c : cases) {
        ParseOutcome r = parse(c.source, c.mode);
        EXPECT_FALSE(r.aborted) << c.source;
        EXPECT_TRUE(r.had_error) << c.source;
        EXPECT_EQ(r.err, c.err) << c.source;
    }
}

TEST(ParserTest, StatementErrors) {
    const ErrorCase cases[] = {
        {"fn f() x = 1; }", 0, E("1:8", "Expected '{'.")},
        {"let = 1;", 1, E("1:5", "Expected variable name.")},
        {"let x;", 1, E("1:6", "Expected initial value assignment after variable declaration.\n")},
        {"let x = 1", 1, E("1:10", "Expected ';' after variable declaration.")},
        {"if a) {}", 1, E("1:4", "Expected '(' after 'if'.")},
        {"if (a {}", 1, E("1:7", "Expected ')' after condition.")},
        {"while a) {}", 1, E("1:7", "Expected '(' after 'while'.")},
        {"while (a {}", 1, E("1:10", "Expected ')' after condition.")},
        {"do {} (a);", 1, E("1:7", "Expected 'while' after 'do' block.")},
        {"do {} while (a)", 1, E("1:16", "Expected ';' after do-while.")},
        {"for i = 0; i < 1; i++) {}", 1, E("1:5", "Expected '(' after 'for'.")},
        {"for (i = 0 i < 1; i++) {}", 1, E("1:12", "Expected ';' after loop initializer.")},
        {"for (i = 0; i < 1 i++) {}", 1, E("1:19", "Expected ';' after loop condition.")},
        {"for (i = 0; i < 1; i++ {}", 1, E("1:24", "Expected ')' after increment.")},
        {"for (let i; ; ) {}", 1, E("1:11", "Expected '=' in for-loop initializer.")},
        {"for (let = 1; ; ) {}", 1, E("1:10", "Expected variable name.")},
        {"iter i from 1 to 2) {}", 1, E("1:6", "Expected (")},
        {"iter (i 1 to 2) {}", 1, E("1:9", "Expected 'from' after iterator variable.")},
        {"iter (i from 1 2) {}", 1, E("1:16", "Expected 'to' after start expression.")},
        {"iter (i from 1 to 2 {}", 1, E("1:21", "Expected )")},
        {"iter (from 1 to 2) {}", 1, E("1:7", "Expected variable name after ().")},
        {"foreach v in a) {}", 1, E("1:9", "Expected (")},
        {"foreach (1 in a) {}", 1,
         E("1:10", "Expected iteration variable name.") E("1:12", "Expected 'in' after foreach variable.")
             E("1:12", "Unexpected token in expression.")},
        {"foreach (a, 1 in b) {}", 1,
         E("1:13", "Expected second variable name.") E("1:15", "Expected 'in' after foreach variable.")
             E("1:15", "Unexpected token in expression.")},
        {"foreach (k of m) {}", 1, E("1:15", "Expected 'in' after foreach variable.")},
        {"foreach (k in m {}", 1, E("1:17", "Expected )")},
        {"switch x) {}", 1, E("1:8", "Expected '(' after 'switch'.")},
        {"switch (x {}", 1, E("1:11", "Expected ')' after switch expression.")},
        {"switch (x) case 1: a(); }", 1, E("1:12", "Expected '{' to start switch block.")},
        {"switch (x) { case 1: a();", 1, E("1:26", "Expected '}' after switch block.")},
        {"switch (x) { default: a(); default: b(); }", 1, E("1:35", "Duplicate 'default' clause in switch.")},
        {"switch (x) { default a(); }", 1, E("1:22", "Expected ':' after 'default'.")},
        {"switch (x) { case 1 a(); }", 1, E("1:21", "Expected ':' after case value.")},
        {"switch (x) { x; case 1: a(); }", 1,
         E("1:14", "Expected 'case' or 'default' in switch.") E("1:15", "Expected 'case' or 'default' in switch.")},
        {"try { } finally { }", 1,
         E("1:17", "Expected 'catch' keyword.") E("1:17", "Expected '(' after 'catch'.")
             E("1:17", "Expected error variable name in catch(<varname>). A variable for exception information must be proivded.")
                 E("1:17", "Expected ')' after error variable.")},
        {"try { } x", 1,
         E("1:9", "Expected 'catch' after try block.") E("1:9", "Expected 'catch' keyword.")
             E("1:9", "Expected '(' after 'catch'.") E("1:10", "Expected ')' after error variable.")
                 E("1:10", "Expected '{'.")},
        {"try {} catch e) {}", 1, E("1:14", "Expected '(' after 'catch'.")},
        {"try {} catch () {}", 1,
         E("1:15", "Expected error variable name in catch(<varname>). A variable for exception information must be proivded.")},
        {"try {} catch (e {}", 1, E("1:17", "Expected ')' after error variable.")},
        {"throw (1, 2;", 1, E("1:12", "Expected ')' after throw arguments.")},
        {"throw (e;", 1, E("1:9", "Expected ')' after throw expression.")},
        {"throw (a) + b;", 1, E("1:11", "Expected ';' after throw statement.")},
        {"return 1", 1, E("1:9", "Expected ';' after return value.")},
        {"yield 1", 1, E("1:8", "Expected ';' after 'yield'.")},
        {"await x", 1, E("1:8", "Expected ';' after await expression.")},
        {"breakpoint 1", 1, E("1:13", "Expected ';' after breakpoint.")},
        {"while (1) { break }", 1, E("1:19", "Expected ';' after 'break'.")},
        {"while (1) { continue }", 1, E("1:22", "Expected ';' after 'continue'.")},
        {"x = 1", 1, E("1:6", "Expected ';' after expression.")},
        // A lone ; is an error; the ; itself ends the statement and recovery skips the next.
        {"{ ; a = 1; b = 2; }", 1, E("1:3", "Unexpected token in expression.")},
        // An unterminated block at the end draws no message.
        {"fn f() { return 1;", 0, ""},
        // In a script fn after the first statement is a function literal.
        {"x(); fn f() {}", 1,
         E("1:9", "Expected '(' after 'fn'.") E("1:10", "Expected ')' after parameters.") E("1:10", "Expected '{'.")
             E("1:11", "Unexpected token in expression.") E("1:13", "Expected ';' after expression.")
                 E("1:15", "Expected ';' after expression.")},
        // Any other keyword in an expression is dropped: this reads as the statement C.
        {"x(); class C {}", 1, E("1:14", "Expected ';' after expression.")},
        {"a = 1; b = ; c = 2; d = 3;", 1, E("1:12", "Unexpected token in expression.")},
    };
    for (const ErrorCase& c : cases) {
        ParseOutcome r = parse(c.source, c.mode);
        EXPECT_FALSE(r.aborted) << c.source;
        EXPECT_EQ(r.had_error, c.err[0] != '\0') << c.source;
        EXPECT_EQ(r.err, c.err) << c.source;
    }
}

TEST(ParserTest, ExpressionAndTypeErrors) {
    const ErrorCase cases[] = {
        {"x = a ? b c;", 1, E("1:11", "Expected ':' after true branch of ternary expression.")},
        {"x = new a.1();", 1,
         E("1:11", "Expected class name after '.' in 'new'.") E("1:11", "Expect '(' after class name.")
             E("1:14", "Expect ')' after arguments.")},
        {"x = new C;", 1,
         E("1:10", "Expect '(' after class name.") E("1:10", "Unexpected token in expression.")
             E("1:10", "Expect ')' after arguments.")},
        {"x = new C(1;", 1, E("1:12", "Expect ')' after arguments.")},
        {"f(1;", 1, E("1:4", "Expected ')' after function arguments.")},
        {"f(1, );", 1, E("1:6", "Unexpected token in expression.")},
        {"a[1;", 1, E("1:4", "Expected ']' after array index.")},
        {"a.class;", 1,
         E("1:3", "Expected property name after '.'") E("1:3", "Expected ';' after expression.")
             E("1:8", "Unexpected token in expression.")},
        {"x = if;", 1, E("1:7", "Unexpected token in expression.")},
        {"x = --y;", 1, E("1:5", "Unexpected token in expression.") E("1:7", "Expected ';' after expression.")},
        {"x = ++y;", 1, E("1:5", "Unexpected token in expression.") E("1:7", "Expected ';' after expression.")},
        // The assignment stands (with no value) and ends at the bad token; the next statement
        // starts there again.
        {"x = #;", 1,
         E("1:5", "Unexpected token in expression.") E("1:5", "Expected ';' after expression.")
             E("1:5", "Unexpected token in expression.") E("1:5", "Expected ';' after expression.")},
        {"x = 'ab';", 1,
         E("1:5", "Unexpected token in expression.") E("1:5", "Expected ';' after expression.")
             E("1:5", "Unexpected token in expression.") E("1:5", "Expected ';' after expression.")},
        {"x = fn x) {};", 1, E("1:8", "Expected '(' after 'fn'.")},
        {"x = fn (1) {};", 1,
         E("1:9", "Expected parameter name.") E("1:9", "Expected ')' after parameters.")
             E("1:9", "Expected '{'.") E("1:10", "Expected ';' after expression.")
                 E("1:10", "Unexpected token in expression.") E("1:10", "Expected ';' after expression.")},
        {"x = (a;", 1, E("1:7", "Expected ')' after expression.")},
        {"x = [1, 2;", 1, E("1:10", "Expected ']' after array literal.")},
        {"x = { a 1 };", 1, E("1:9", "Expected ':' after key in object literal.")},
        {"x = { a: 1;", 1, E("1:11", "Expected '}' after object literal.")},
        {"x = { 1: 2 };", 1,
         E("1:7", "Expected identifier or string as object key.") E("1:7", "Expected ':' after key in object literal.")
             E("1:8", "Expected '}' after object literal.") E("1:8", "Expected ';' after expression.")
                 E("1:8", "Unexpected token in expression.") E("1:8", "Expected ';' after expression.")
                     E("1:12", "Unexpected token in expression.") E("1:12", "Expected ';' after expression.")},
        {"x = (Point) p;", 1, E("1:13", "Expected ';' after expression.")},
        {"let x: 5 = 1;", 1,
         E("1:8", "Expected type name") E("1:8", "Expected initial value assignment after variable declaration.\n")
             E("1:8", "Expected ';' after variable declaration.")},
        {"let x: class = 1;", 1,
         E("1:8", "Expected type name") E("1:8", "Expected initial value assignment after variable declaration.\n")
             E("1:8", "Expected ';' after variable declaration.") E("1:14", "Unexpected token in expression.")},
        {"let x: [int = 1;", 1, E("1:13", "Expected ']' after array element type")},
        {"let x: int | = 1;", 1, E("1:14", "Expected type name")},
    };
    for (const ErrorCase& c : cases) {
        ParseOutcome r = parse(c.source, c.mode);
        EXPECT_FALSE(r.aborted) << c.source;
        EXPECT_TRUE(r.had_error) << c.source;
        EXPECT_EQ(r.err, c.err) << c.source;
    }
}

TEST(ParserTest, ReportFormatColourAndQuiet) {
    color_enabled = 1;
    testing::internal::CaptureStderr();
    ParserState p;
    InitParser(&p, "x", 1, nullptr);
    ReportParseError(&p, "msg");
    std::string coloured = testing::internal::GetCapturedStderr();
    color_enabled = 0;
    EXPECT_EQ(coloured, "\x1b[31m\xE2\x9D\x8C Error:\x1b[0m unknown:1:1: msg\n");
    EXPECT_EQ(p.had_error, 1u);
    FreeParser(&p);

    // Quiet: nothing printed, the failure still recorded; the nesting message still prints.
    quiet_diagnostics = 1;
    ParseOutcome quiet = parse("fn f( {}");
    EXPECT_TRUE(quiet.had_error);
    EXPECT_EQ(quiet.err, "");
    ParseOutcome nested = parse("x = " + std::string(60, '(') + "y" + std::string(60, ')') + ";", COMPILE_SCRIPT);
    quiet_diagnostics = 0;
    EXPECT_TRUE(nested.aborted);
    EXPECT_EQ(nested.err, "Error: Too much nesting (depth=257, limit=256)\n");
}

TEST(ParserTest, TwoStepFnExpectation) {
    // ParseFunction is only entered at `fn`; on another token both steps report.
    testing::internal::CaptureStderr();
    u64 live = AstLiveAllocations();
    ParserState p;
    InitParser(&p, "x y", 3, "t.tvs");
    EXPECT_EQ(ParseFunction(&p, 1), nullptr);
    FreeParser(&p);
    InitParser(&p, "let y", 5, "t.tvs");
    EXPECT_EQ(ParseFunction(&p, 1), nullptr);
    FreeParser(&p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              E("1:1", "Expected 'fn' keyword.") E("1:1", "Expected 'fn'.") E("1:5", "Expected 'fn'."));
    EXPECT_EQ(AstLiveAllocations(), live);
}

TEST(ParserTest, TokenRoutines) {
    ParserState p;
    InitParser(&p, "a;;; , b", 8, "t.tvs");
    EXPECT_EQ(p.current.kind, u32(TOKEN_IDENTIFIER));
    EXPECT_STREQ(p.previous.text, "a");  // the first token is copied into previous
    ParserAdvance(&p);
    testing::internal::CaptureStderr();
    ExpectSemicolon(&p, "m");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(p.current.kind, u32(TOKEN_COMMA));
    EXPECT_EQ(MatchComma(&p), 1);
    EXPECT_EQ(MatchComma(&p), 0);
    EXPECT_STREQ(p.current.text, "b");
    FreeParser(&p);
    EXPECT_EQ(p.current.text, nullptr);
    EXPECT_EQ(p.previous.text, nullptr);

    AstNode* block = NewAstNode(AST_BLOCK);
    AstPushChild(block, NewAstNode(AST_BREAK));
    AstPushChild(block, NewAstNode(AST_CONTINUE));
    EXPECT_EQ(block->block.count, 2u);
    EXPECT_EQ(block->block.statements[1]->kind, u32(AST_CONTINUE));
    FreeAst(block);
}

// ---- Node fields -----------------------------------------------------------------------

TEST(ParserTest, TypeMasksAndFields) {
    CompileJob job;
    ASSERT_TRUE(RunCompile(&job,
                           "fn f(p: Point | nil, q?: int, r?, s: [[int]], t: unknown, u: Point, v: any) {}\n"
                           "import { A: int as B, D } from library(\"m\", \"1.0\", \"sha256:00ff\");\n"
                           "export { a as b, d };\n"
                           "enum E { P, Q = 10, R }\n"
                           "fn async static g() => 1;\n",
                           "t.tvs", COMPILE_MODULE, nullptr));
    AstNode** decl = job.root->block.statements;
    const auto& f = decl[0]->function;
    ASSERT_EQ(f.param_count, 7u);
    const u32 masks[] = {0xFFFFFFFFu, 0x10000008u, 0xFFFFFFFFu, 0x48u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu};
    const char* classes[] = {"Point", nullptr, nullptr, nullptr, nullptr, "Point", nullptr};
    for (u32 i = 0; i < 7; ++i) {
        EXPECT_EQ(f.param_types[i], masks[i]) << i;
        if (classes[i]) {
            EXPECT_STREQ(f.param_class_names[i], classes[i]) << i;
        } else {
            EXPECT_EQ(f.param_class_names[i], nullptr) << i;
        }
    }
    EXPECT_EQ(f.return_type, 0xFFFFFFFFu);
    EXPECT_EQ(f.is_async, 0u);

    const auto& imp = decl[1]->import_decl;
    ASSERT_EQ(imp.count, 2u);
    EXPECT_STREQ(imp.names[0], "A");
    EXPECT_STREQ(imp.names[1], "D");
    EXPECT_STREQ(imp.aliases[0], "B");
    EXPECT_EQ(imp.aliases[1], nullptr);
    EXPECT_EQ(imp.types[0], 0x8u);
    EXPECT_EQ(imp.types[1], 0xFFFFFFFFu);
    EXPECT_STREQ(imp.version, "1.0");
    EXPECT_STREQ(imp.fingerprint, "sha256:00ff");

    const auto& exp = decl[2]->export_decl;
    ASSERT_EQ(exp.count, 2u);
    EXPECT_STREQ(exp.local_names[0], "a");
    EXPECT_STREQ(exp.exported_names[0], "b");
    EXPECT_EQ(exp.exported_names[1], exp.local_names[1]);  // shared, not copied
    EXPECT_EQ(exp.types[0], 0u);
    EXPECT_EQ(exp.types[1], 0u);

    const auto& en = decl[3]->enum_decl;
    ASSERT_EQ(en.count, 3u);
    EXPECT_EQ(en.member_values[0], 0);
    EXPECT_EQ(en.member_values[1], 10);
    EXPECT_EQ(en.member_values[2], 11);

    const auto& g = decl[4]->function;
    EXPECT_EQ(g.is_async, 1u);
    EXPECT_EQ(g.is_static, 1u);
    EXPECT_EQ(g.params, nullptr);
    EXPECT_EQ(g.param_types, nullptr);
    EXPECT_EQ(g.param_class_names, nullptr);
    FreeAst(job.root);
}

TEST(ParserTest, TypeNameTables) {
    EXPECT_EQ(TypeMaskFromName(nullptr), 0u);
    EXPECT_EQ(TypeMaskFromName("any"), 0xFFFFFFFFu);
    EXPECT_EQ(TypeMaskFromName("unknown"), 0u);
    EXPECT_EQ(TypeMaskFromName("number"), 12u);
    EXPECT_EQ(TypeMaskFromName("u64"), u32(TYPE_INT));
    EXPECT_EQ(TypeMaskFromName("i8"), u32(TYPE_INT));
    EXPECT_EQ(TypeMaskFromName("exception"), u32(TYPE_EXCEPTION));
    EXPECT_EQ(TypeMaskFromName("fn"), u32(TYPE_FUNCTION));
    EXPECT_EQ(TypeMaskFromName("pointer"), u32(TYPE_POINTER));
    EXPECT_EQ(TypeMaskFromName("Int"), 0xFFFFFFFFu);  // case-sensitive; unknown names mean any
    EXPECT_EQ(PrimitiveTypeCode("int"), u32(TYPE_INT));
    EXPECT_EQ(PrimitiveTypeCode("i64"), u32(TYPE_INT));
    EXPECT_EQ(PrimitiveTypeCode("bool"), u32(TYPE_BOOL));
    EXPECT_EQ(PrimitiveTypeCode("instance"), u32(TYPE_INSTANCE));
    for (const char* none : {"any", "number", "nil", "fn", "fiber", "module", "exception", "ptr", "pointer", "unknown", "Point"})
        EXPECT_EQ(PrimitiveTypeCode(none), 0u) << none;
    EXPECT_EQ(PrimitiveTypeCode(nullptr), 0u);

    const TreeCase masks[] = {
        {"let x: unknown = 1;", "(let x 1)"},
        {"let x: number = 1;", "(let x:0xC 1)"},
        {"let x: int | string = 1;", "(let x:0x18 1)"},
        {"let x: [int] = 1;", "(let x:0x48 1)"},
        {"let x: [string] = 1;", "(let x:0x50 1)"},
        {"let x: [fiber] = 1;", "(let x:0x40 1)"},
        {"let x: [fn] = 1;", "(let x:0x40 1)"},
        {"let x: [any] = 1;", "(let x:0xFFFF 1)"},
        {"let x: [[int]] = 1;", "(let x:0x48 1)"},
        {"let x: nil | any = 1;", "(let x:0xFFFFFFFF 1)"},
        {"let x: fn = 1;", "(let x:0x10000 1)"},
        {"let x: ptr = 1;", "(let x:0x200000 1)"},
    };
    for (const TreeCase& c : masks) {
        ParseOutcome r = parse(c.source, COMPILE_SCRIPT);
        EXPECT_FALSE(r.had_error) << c.source << r.err;
        EXPECT_EQ(main_body(r.tree), c.tree) << c.source;
    }
}

// ---- Nesting and depth -----------------------------------------------------------------

TEST(ParserTest, NestingLimit) {
    auto blocks = [](int n, const std::string& inner) {
        return std::string(size_t(n), '{') + inner + std::string(size_t(n), '}');
    };
    EXPECT_FALSE(parse(blocks(128, ""), COMPILE_SCRIPT).aborted);
    ParseOutcome deeper = parse(blocks(129, ""), COMPILE_SCRIPT);
    EXPECT_TRUE(deeper.aborted);
    EXPECT_EQ(deeper.err, "Error: Too much nesting (depth=257, limit=256)\n");
    ParseOutcome inner = parse(blocks(128, "x;"), COMPILE_SCRIPT);
    EXPECT_TRUE(inner.aborted);
    EXPECT_EQ(inner.err, "Error: Too much nesting (depth=257, limit=256)\n");

    auto parens = [](int n) {
        return "x = " + std::string(size_t(n), '(') + "y" + std::string(size_t(n), ')') + ";";
    };
    ParseOutcome ok = parse(parens(41), COMPILE_SCRIPT);
    EXPECT_FALSE(ok.aborted);
    EXPECT_FALSE(ok.had_error);
    ParseOutcome over = parse(parens(42), COMPILE_SCRIPT);
    EXPECT_TRUE(over.aborted);
    EXPECT_EQ(over.err, "Error: Too much nesting (depth=257, limit=256)\n");

    // A statement at depth 256: 126 blocks put statements at 253, and a try block adds
    // three more. Which depth the message names depends on where the check was made.
    auto at_256 = [&](const std::string& statement) {
        return blocks(126, "try { " + statement + " } catch (e) {}");
    };
    EXPECT_EQ(parse(at_256("x;"), COMPILE_SCRIPT).err, "Error: Too much nesting (depth=258, limit=256)\n");
    EXPECT_EQ(parse(at_256("return x;"), COMPILE_SCRIPT).err, "Error: Too much nesting (depth=257, limit=256)\n");
    EXPECT_EQ(parse(at_256("while (x) {}"), COMPILE_SCRIPT).err, "Error: Too much nesting (depth=258, limit=256)\n");
    EXPECT_EQ(parse(at_256("break;"), COMPILE_SCRIPT).err, "");

    // Postfix chains count one level per operator.
    std::string dots = "x = a";
    for (int i = 0; i < 260; ++i) dots += ".b";
    ParseOutcome postfix = parse(dots + ";", COMPILE_SCRIPT);
    EXPECT_TRUE(postfix.aborted);
    EXPECT_EQ(postfix.err, "Error: Too much nesting (depth=257, limit=256)\n");

    // A long run of [ in a type annotation is counted, not recursed.
    ParseOutcome brackets = parse("let x: " + std::string(200000, '[') + "int" + std::string(200000, ']') + " = 1;",
                                  COMPILE_SCRIPT);
    EXPECT_FALSE(brackets.had_error) << brackets.err.substr(0, 200);
    EXPECT_EQ(main_body(brackets.tree), "(let x:0x48 1)");
}

TEST(ParserTest, LongChainsStayWithinTheTreeDepthLimit) {
    // x = 1 + 1 + ... : root, Main, body, statement, assignment, n operators and a leaf.
    auto chain = [](int operators) {
        std::string s = "x = 1";
        for (int i = 0; i < operators; ++i) s += " + 1";
        return s + ";";
    };
    ParseOutcome fits = parse(chain(int(MAX_AST_TREE_DEPTH) - 6), COMPILE_SCRIPT);
    EXPECT_FALSE(fits.had_error) << fits.err;
    ParseOutcome too_deep = parse(chain(int(MAX_AST_TREE_DEPTH) - 5), COMPILE_SCRIPT);
    EXPECT_TRUE(too_deep.had_error);
    EXPECT_EQ(too_deep.err,
              E("1:5", "Expression too deeply nested (tree depth 1025 exceeds the limit of 1024); split long "
                       "operator chains into smaller expressions."));

    // A chain near the node limit parses, is refused, and frees without deep recursion.
    ParseOutcome huge = parse(chain(45000), COMPILE_SCRIPT);
    EXPECT_TRUE(huge.had_error);
    EXPECT_FALSE(huge.aborted);

    // Else-if chains are held by the nesting limit.
    std::string elifs = "if (a) {}";
    for (int i = 0; i < 300; ++i) elifs += " else if (a) {}";
    EXPECT_TRUE(parse(elifs, COMPILE_SCRIPT).aborted);
    std::string fine = "if (a) {}";
    for (int i = 0; i < 200; ++i) fine += " else if (a) {}";
    EXPECT_FALSE(parse(fine, COMPILE_SCRIPT).had_error);
}

// ---- Fuzz regressions ------------------------------------------------------------------

// Every input the parser fuzzer ever crashed on is kept and must now compile or fail cleanly.
TEST(ParserTest, FuzzRegressionsReplay) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(TARVIK_SOURCE_DIR "/tests") / "fuzz" / "regressions" / "parser";
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    int replayed = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string bytes = ss.str();
        u64 live = AstLiveAllocations();
        for (u32 mode : {u32(COMPILE_MODULE), u32(COMPILE_SCRIPT)}) {
            quiet_diagnostics = 1;
            testing::internal::CaptureStderr();
            AstNode* root = CompileToAst(bytes.c_str(), "fuzz", mode, nullptr);
            testing::internal::GetCapturedStderr();
            quiet_diagnostics = 0;
            if (root) {
                EXPECT_LE(MeasureAstDepth(root, nullptr), MAX_AST_TREE_DEPTH);
            }
            FreeAst(root);
        }
        EXPECT_EQ(AstLiveAllocations(), live) << entry.path();
        replayed++;
    }
    EXPECT_GT(replayed, 0);
}
