// The bytecode compiler: opcode listings of compiled programs (every chunk also passes the
// validator), the choice of fused and specialised forms, and the error paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compiler/front/ast_print.h"
#include "compiler/codegen/codegen.h"
#include "compiler/driver.h"
#include "compiler/codegen/tailcall.h"
#include "compiler/front/lexer.h"
#include "compiler/front/literals.h"
#include "compiler/codegen/locals.h"
#include "runtime/kinds/array.h"
#include "runtime/natives/builtin_modules.h"
#include "runtime/exec/call.h"
#include "runtime/kinds/class.h"
#include "runtime/errors/diag.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/string.h"
#include "runtime/bytecode/validate.h"
#include "tests/unit/disasm_ops.h"
#include "tests/unit/interp_fixture.h"

using namespace tarvik;

namespace {

using TypeMap = std::map<std::string, u32>;

// A small stand-in for type inference: identifiers named in the map get their mask, literals
// their own type, and a + of two string-or-char operands is a string.
void ApplyTypes(AstNode* node, const TypeMap* types);

void ApplyVisit(AstNode* child, void* context) {
    if (child) ApplyTypes(child, static_cast<const TypeMap*>(context));
}

void ApplyTypes(AstNode* node, const TypeMap* types) {
    VisitAstChildren(node, ApplyVisit, const_cast<TypeMap*>(types));
    if (node->kind == AST_IDENTIFIER) {
        auto it = types->find(node->identifier.name);
        if (it != types->end()) node->inferred_type = it->second;
    } else if (node->kind == AST_LITERAL) {
        static const u32 masks[] = {TYPE_NIL, TYPE_STRING, TYPE_INT, TYPE_FLOAT, TYPE_CHAR, TYPE_BOOL};
        if (node->literal.type <= LIT_BOOL) node->inferred_type = masks[node->literal.type];
    } else if (node->kind == AST_BINARY && node->binary.op == TOKEN_PLUS) {
        u32 l = node->binary.left->inferred_type, r = node->binary.right->inferred_type;
        if (IsStringish(l) && IsStringish(r)) node->inferred_type = TYPE_STRING;
        else if (l == TYPE_INT && r == TYPE_INT) node->inferred_type = TYPE_INT;
    }
}

// What type inference leaves on calls: the top-level function a callee names.
struct ResolveContext {
    AstNode* root;
};
void ResolveCalls(AstNode* node, AstNode* root);
void ResolveVisit(AstNode* child, void* context) {
    if (child) ResolveCalls(child, static_cast<ResolveContext*>(context)->root);
}
void ResolveCalls(AstNode* node, AstNode* root) {
    ResolveContext ctx = {root};
    VisitAstChildren(node, ResolveVisit, &ctx);
    if (node->kind != AST_CALL || node->call.callee->kind != AST_IDENTIFIER) return;
    for (u32 i = 0; i < root->block.count; i++) {
        AstNode* s = root->block.statements[i];
        if (s->kind == AST_FUNCTION && s->function.name && strcmp(s->function.name, node->call.callee->identifier.name) == 0)
            node->call.resolved_decl = s;
    }
}

std::string NameOf(Value fn) {
    Value n = function_record(fn)->name;
    return n ? std::string(string_chars(n), string_length(n)) : std::string();
}

// The body of the function constant with that name, searched through nested bodies too.
Chunk* FindBody(Chunk* c, const std::string& name) {
    for (u16 i = 0; i < c->constant_count; i++) {
        Value v = c->constants[i];
        if (!is_function(v)) continue;
        if (NameOf(v) == name) return function_record(v)->chunk;
        if (Chunk* inner = FindBody(function_record(v)->chunk, name)) return inner;
    }
    return nullptr;
}

// A method body of the class constant with that name.
Chunk* FindMethodBody(Chunk* c, const char* method) {
    for (u16 i = 0; i < c->constant_count; i++) {
        Value v = c->constants[i];
        if (!is_class(v)) continue;
        ClassMember* m = class_find_member(v, hash_cstring(method));
        if (m && is_function(m->value)) return function_record(m->value)->chunk;
    }
    return nullptr;
}

class Codegen : public ::testing::Test {
public:
    void SetUp() override {
        saved_settings_ = settings;
        settings.debug_info_enabled = 0;
        settings.optimize_enabled = 1;
    }
    void TearDown() override {
        if (chunk_) free_chunk(chunk_);
        if (root_) FreeAst(root_);
        settings = saved_settings_;
    }

    // Parses and compiles; the chunk must pass the validator. Null after an abort, with the
    // error output in error_.
    Chunk* Compile(const std::string& source, const TypeMap& types = {}) {
        if (chunk_) free_chunk(chunk_);
        if (root_) FreeAst(root_);
        chunk_ = nullptr;
        root_ = CompileToAst(source.c_str(), "t.tvs", COMPILE_MODULE, nullptr);
        EXPECT_NE(root_, nullptr) << source;
        if (!root_) return nullptr;
        ApplyTypes(root_, &types);
        if (resolve_calls_) ResolveCalls(root_, root_);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        compile_recovery_armed = 1;
        try {
            chunk_ = CompileProgram(root_, "t.tvs");
        } catch (const CompileAbort&) {
            chunk_ = nullptr;
        }
        compile_recovery_armed = 0;
        out_ = testing::internal::GetCapturedStdout();
        error_ = testing::internal::GetCapturedStderr();
        if (chunk_) {
            testing::internal::CaptureStderr();
            i32 valid = validate_chunk(chunk_, 0);
            std::string why = testing::internal::GetCapturedStderr();
            EXPECT_EQ(valid, 1) << source << "\n" << why;
        }
        return chunk_;
    }

    // The opcode listing of function f's body.
    std::string FnOps(const std::string& source, const TypeMap& types = {}, const char* name = "f") {
        Chunk* c = Compile(source, types);
        if (!c) return "<aborted: " + error_ + ">";
        Chunk* body = FindBody(c, name);
        return body ? Ops(body) : "<no body>";
    }

    Chunk* chunk_ = nullptr;
    AstNode* root_ = nullptr;
    std::string error_, out_;
    bool resolve_calls_ = false;

private:
    Settings saved_settings_;
};

struct Case {
    const char* source;
    TypeMap types;
    const char* expected;
};

void RunTable(Codegen* fixture, const std::vector<Case>& cases, std::string (Codegen::*fn)(const std::string&, const TypeMap&, const char*)) {
    for (const Case& c : cases) EXPECT_EQ((fixture->*fn)(c.source, c.types, "f"), c.expected) << c.source;
}

}  // namespace

TEST_F(Codegen, HelloAndFibCompile) {
    Chunk* c = Compile("fn Main() { Console.WriteLine(\"Hello\"); return 0; }\n"
                       "fn fib(n) { if (n < 2) { return n; } return fib(n - 1) + fib(n - 2); }");
    ASSERT_NE(c, nullptr) << error_;
    EXPECT_EQ(Ops(c), "FN [const 0]; DEFINE_GLOBAL [const 1]; FN [const 2]; DEFINE_GLOBAL [const 3]; RETURN_NONE");
    EXPECT_EQ(Ops(FindBody(c, "Main")),
              "CONSTANT [const 0]; CALL1_BUILTIN mod:12 fn:1 -> Console.WriteLine; POP; IMM8 0; RETURN; RETURN_NIL");
    EXPECT_EQ(Ops(FindBody(c, "fib")),
              "GET_LOCAL0; IMM8 2; LESS; JUMP_IF_FALSE offset=2 target=[0009]; RETURN_L slot=0; "
              "GET_LOCAL0; ARITH_IMM8 op=SUB imm=1; CALL_SELF argc=1; GET_LOCAL0; ARITH_IMM8 op=SUB imm=2; "
              "CALL_SELF argc=1; ADD; RETURN; RETURN_NIL");
    Value main_fn = c->constants[0];
    EXPECT_EQ(function_record(main_fn)->arity, 0);
    Value fib = c->constants[2];
    EXPECT_EQ(function_record(fib)->arity, 1);
    EXPECT_EQ(function_record(fib)->register_count, 1);
    EXPECT_EQ(function_record(fib)->optional, 1);  // an untyped parameter may be left out
}

TEST_F(Codegen, Expressions) {
    TypeMap strings = {{"a", TYPE_STRING}, {"b", TYPE_STRING}, {"c", TYPE_CHAR}};
    std::vector<Case> cases = {
        {"fn f() { return 127; }", {}, "IMM8 127; RETURN; RETURN_NIL"},
        {"fn f() { return 128; }", {}, "IMM16 128; RETURN; RETURN_NIL"},
        {"fn f() { return 40000; }", {}, "IMM32 40000; RETURN; RETURN_NIL"},
        {"fn f() { return 2147483648; }", {}, "CONSTANT [const 0]; RETURN; RETURN_NIL"},
        {"fn f() { return 0.5; }", {}, "IMM_F32 0.5; RETURN; RETURN_NIL"},
        {"fn f() { return 0.1; }", {}, "CONSTANT [const 0]; RETURN; RETURN_NIL"},
        {"fn f() { return 'x'; }", {}, "IMM_CHAR x; RETURN; RETURN_NIL"},
        {"fn f() { return true; }", {}, "TRUE; RETURN; RETURN_NIL"},
        {"fn f() { return nil; }", {}, "CONSTANT [const 0]; RETURN; RETURN_NIL"},
        {"fn f(x) { return x + 1; }", {}, "GET_LOCAL0; ARITH_IMM8 op=ADD imm=1; RETURN; RETURN_NIL"},
        {"fn f(x) { return x & -1; }", {}, "GET_LOCAL0; IMM8 -1; AND; RETURN; RETURN_NIL"},
        {"fn f(x) { return x < 1; }", {}, "GET_LOCAL0; IMM8 1; LESS; RETURN; RETURN_NIL"},
        {"fn f(x) { return x == nil; }", {}, "GET_LOCAL0; IS_NIL; RETURN; RETURN_NIL"},
        {"fn f(x) { return nil != x; }", {}, "GET_LOCAL0; IS_NOT_NIL; RETURN; RETURN_NIL"},
        {"fn f(x) { return (bool) x; }", {}, "GET_LOCAL0; NOT; NOT; RETURN; RETURN_NIL"},
        {"fn f(x) { return -x; }", {}, "GET_LOCAL0; NEG; RETURN; RETURN_NIL"},
        {"fn f() { return [1, 2, 3]; }", {}, "IMM8 3; IMM8 2; IMM8 1; BUILD_ARRAY count=3; RETURN; RETURN_NIL"},
        {"fn f(a, b) { return a && b; }", {},
         "GET_LOCAL0; JUMP_IF_FALSE offset=4 target=[0008]; GET_LOCAL1; JUMP offset=1 target=[0009]; FALSE; RETURN; RETURN_NIL"},
        {"fn f(a, b) { return a ?" "? b; }", {},
         "GET_LOCAL0; DUP; IS_NIL; JUMP_IF_FALSE offset=2 target=[0008]; POP; GET_LOCAL1; RETURN; RETURN_NIL"},
        {"fn f(a, b, c) { return a ? b : c; }", {},
         "GET_LOCAL0; JUMP_IF_FALSE offset=4 target=[0008]; GET_LOCAL1; JUMP offset=1 target=[0009]; GET_LOCAL2; RETURN; RETURN_NIL"},
        {"fn f(a, b, c) { return a + b + c; }", strings, "GET_LOCAL0; GET_LOCAL1; GET_LOCAL2; CONCAT_N n=3; RETURN; RETURN_NIL"},
        {"fn f(a, b) { return a + b; }", strings, "GET_LOCAL0; GET_LOCAL1; CONCAT; RETURN; RETURN_NIL"},
        {"fn f(a, b) { return a + b; }", {}, "GET_LOCAL0; GET_LOCAL1; ADD; RETURN; RETURN_NIL"},
        {"fn f(a, b, c, d, e) { return a.x; }", {}, "GET_LOCAL_PROP obj=0 key=x; RETURN; RETURN_NIL"},
        {"fn f() { return Math.PI; }", {}, "PUSH_BUILTIN mod:6 fn:114 -> Math.PI; RETURN; RETURN_NIL"},
        {"fn f(a, b, c, d, e) { return -e; }", {}, "GET_LOCAL slot=4; NEG; RETURN; RETURN_NIL"},
        {"fn f(a, b, c, d, e) { return e; }", {}, "RETURN_L slot=4; RETURN_NIL"},
        {"fn f(a, b, c, d, e) { return d + 1; }", {}, "GET_LOCAL3; ARITH_IMM8 op=ADD imm=1; RETURN; RETURN_NIL"},
        {"fn f() { return g; }", {}, "GET_GLOBAL [const 0]; RETURN; RETURN_NIL"},
        {"fn f(a) { return a[3]; }", {{"a", TYPE_ARRAY}}, "GET_ARR_LC arr=0 idx=3; RETURN; RETURN_NIL"},
        {"fn f(a) { return a[3]; }", {}, "IMM8 3; GET_ARR_LI slot=0; RETURN; RETURN_NIL"},
        {"fn f(a) { return {x: 1}; }", {}, "CONSTANT [const 0]; IMM8 1; BUILD_OBJECT count=1; RETURN; RETURN_NIL"},
    };
    RunTable(this, cases, &Codegen::FnOps);
}

TEST_F(Codegen, CallsAndNatives) {
    TypeMap types = {{"p", TYPE_STRING}, {"q", TYPE_INSTANCE}};
    std::vector<Case> cases = {
        {"fn f(x) { return Math.Sqrt(x); }", {}, "GET_LOCAL0; CALL1_BUILTIN mod:6 fn:6 -> Math.Sqrt; RETURN; RETURN_NIL"},
        {"fn f(p) { return p.ToUpper(); }", types, "GET_LOCAL0; CALL1_BUILTIN mod:9 fn:2 -> String.ToUpper; RETURN; RETURN_NIL"},
        {"fn f(q) { return q.Area(); }", types, "GET_LOCAL0; INVOKE_INSTANCE [const 0] argc=0 slot=65535; RETURN; RETURN_NIL"},
        {"fn f(q) { return q.Area(); }", {}, "GET_LOCAL0; INVOKE [const 0] argc=0; RETURN; RETURN_NIL"},
        {"fn f() { return config.load(); }", {}, "INVOKE_GLOBAL config.load argc=0; RETURN; RETURN_NIL"},
        {"fn f(a, b) { return len(a, b); }", {}, "GET_LOCAL0; LEN; RETURN; RETURN_NIL"},
        {"fn f(a) { return str(a); }", {}, "GET_LOCAL0; TO_STRING; RETURN; RETURN_NIL"},
        {"fn f(a) { return g(a); }", {}, "GET_LOCAL0; GET_GLOBAL [const 0]; CALL argc=1; RETURN; RETURN_NIL"},
        {"fn f(n) { return f(n - 1); }", {}, "GET_LOCAL0; ARITH_IMM8 op=SUB imm=1; CALL_SELF argc=1; RETURN; RETURN_NIL"},
        {"fn f(n) { let f = 1; return f(n); }", {}, "IMM8 1; SET_LOCAL slot=1; GET_LOCAL0; GET_LOCAL1; CALL argc=1; RETURN; RETURN_NIL"},
        {"fn area(w: int, h: int) { return w * h; }\nfn f(x) { return area(3, 4); }", {},
         "IMM8 3; IMM8 4; GET_GLOBAL [const 0]; CALL_TYPED argc=2; RETURN; RETURN_NIL"},
        {"fn area(w: int, h: int) { return w * h; }\nfn f(x) { return area(3, x); }", {},
         "IMM8 3; GET_LOCAL0; GET_GLOBAL [const 0]; CALL argc=2; RETURN; RETURN_NIL"},
        {"fn g(a: int, b?: int) { return a; }\nfn f() { return g(1); }", {},
         "IMM8 1; NIL; GET_GLOBAL [const 0]; CALL argc=2; RETURN; RETURN_NIL"},
        {"fn f(a) { return new Point(a, 2); }", {}, "GET_LOCAL0; IMM8 2; GET_GLOBAL [const 0]; OP_NEW argc=2; RETURN; RETURN_NIL"},
    };
    RunTable(this, cases, &Codegen::FnOps);
}

TEST_F(Codegen, StatementsAndLoops) {
    std::vector<Case> cases = {
        {"fn f(i) { while (i < 10) { i += 1; } }", {{"i", TYPE_INT}},
         "CMP_JUMP_LC slot=0 < 10 offset=5 target=[0011]; INC_LOCAL slot=0; LOOP offset=11 target=[0000]; RETURN_NIL"},
        {"fn f(i) { while (i < 100000) { i += 1; } }", {{"i", TYPE_INT}},
         "CMP_JUMP_LC32 slot=0 < 100000 offset=5 target=[0014]; INC_LOCAL slot=0; LOOP offset=14 target=[0000]; RETURN_NIL"},
        {"fn f(i, n) { while (i < n) { i += 1; } }", {{"i", TYPE_INT}},
         "CMP_JUMP_LL slot_a=0 < slot_b=1 offset=5 target=[0011]; INC_LOCAL slot=0; LOOP offset=11 target=[0000]; RETURN_NIL"},
        {"fn f(i) { while (i < g()) { i += 1; } }", {{"i", TYPE_INT}},
         "GET_LOCAL0; GET_GLOBAL [const 0]; CALL argc=0; LESS; JUMP_IF_FALSE offset=5 target=[0015]; INC_LOCAL slot=0; LOOP offset=15 target=[0000]; RETURN_NIL"},
        {"fn f(a, b) { if (a && b) { g(); } else { h(); } }", {},
         "GET_LOCAL0; JUMP_IF_FALSE offset=13 target=[0017]; GET_LOCAL1; JUMP_IF_FALSE offset=9 target=[0017]; GET_GLOBAL [const 0]; CALL argc=0; POP; JUMP offset=6 target=[0023]; GET_GLOBAL [const 1]; CALL argc=0; POP; RETURN_NIL"},
        {"fn f(n) { for (let i = 0; i < n; i++) { if (i == 2) { continue; } g(); } }", {},
         "IMM8 0; SET_LOCAL slot=1; CMP_JUMP_LL slot_a=1 < slot_b=0 offset=21 target=[0031]; GET_LOCAL1; IMM8 2; EQUAL; JUMP_IF_FALSE offset=3 target=[0020]; JUMP offset=6 target=[0026]; GET_GLOBAL [const 0]; CALL argc=0; POP; INC_LOCAL slot=1; LOOP offset=27 target=[0004]; RETURN_NIL"},
        {"fn f() { for (;;) { continue; } }", {}, "JUMP offset=0 target=[0003]; LOOP offset=6 target=[0000]; RETURN_NIL"},
        {"fn f() { do { g(); } while (x); }", {},
         "GET_GLOBAL [const 0]; CALL argc=0; POP; GET_GLOBAL [const 1]; JUMP_IF_FALSE offset=3 target=[0015]; "
         "LOOP offset=15 target=[0000]; RETURN_NIL"},
        {"fn f() { iter (i from 1 to 10) { g(i); } }", {},
         "IMM8 1; SET_LOCAL slot=0; IMM8 10; SET_LOCAL slot=1; GET_LOCAL0; GET_GLOBAL [const 0]; CALL argc=1; POP; OP_ITER_NEXT slot=0 end-slot=1 body=8; RETURN_NIL"},
        {"fn f(n) { iter (i from 1 to n) { } }", {},
         "IMM8 1; SET_LOCAL slot=1; GET_LOCAL0; TO_INT; SET_LOCAL slot=2; OP_ITER_BEGIN slot=1 end-slot=2 exit=18; OP_ITER_NEXT slot=1 end-slot=2 body=13; RETURN_NIL"},
        {"fn f(a) { foreach (x in a) { if (x) { break; } } }", {},
         // The break leaves through the stores that let go of the walked value and the
         // position; the end of the loop's scope lets go of its variable.
         "GET_LOCAL0; SET_LOCAL slot=2; NEG_ONE; SET_LOCAL slot=3; OP_FOREACH slot1=1 slot2=255 iterable=2 index=3 end=23; GET_LOCAL1; JUMP_IF_FALSE offset=3 target=[0020]; JUMP offset=3 target=[0023]; LOOP offset=17 target=[0006]; NIL; SET_LOCAL slot=2; NIL; SET_LOCAL slot=3; NIL; SET_LOCAL1; RETURN_NIL"},
        {"fn f() { try { g(); } catch (e) { h(); } }", {},
         "OP_TRY_BEGIN catch=13 catch-slot=0 finally=23; GET_GLOBAL [const 0]; CALL argc=0; POP; TRY_END; CATCH_BEGIN; GET_GLOBAL [const 1]; CALL argc=0; POP; NIL; SET_LOCAL0; CATCH_END; FINALLY_BEGIN; FINALLY_END; RETURN_NIL"},
        {"fn f(x) { while (x) { try { try { return 1; } catch (e) { } } catch (e2) { } } }", {},
         "GET_LOCAL0; JUMP_IF_FALSE offset=36 target=[0040]; OP_TRY_BEGIN catch=31 catch-slot=1 finally=35; OP_TRY_BEGIN catch=24 catch-slot=1 finally=28; IMM8 1; OP_TRY_LEAVE kind=0 levels=2 target=0; TRY_END; CATCH_BEGIN; NIL; SET_LOCAL1; CATCH_END; FINALLY_BEGIN; FINALLY_END; TRY_END; CATCH_BEGIN; NIL; SET_LOCAL1; CATCH_END; FINALLY_BEGIN; FINALLY_END; LOOP offset=40 target=[0000]; RETURN_NIL"},
        {"fn f(x) { while (x) { try { break; } catch (e) { } } }", {},
         "GET_LOCAL0; JUMP_IF_FALSE offset=21 target=[0025]; OP_TRY_BEGIN catch=16 catch-slot=1 finally=20; OP_TRY_LEAVE kind=1 levels=1 target=25; TRY_END; CATCH_BEGIN; NIL; SET_LOCAL1; CATCH_END; FINALLY_BEGIN; FINALLY_END; LOOP offset=25 target=[0000]; RETURN_NIL"},
        {"fn f(a) { let x = a[3]; let x = 4; }", {{"a", TYPE_ARRAY}}, "LOCAL_ARR_LC dst=1 arr=0 idx=3; IMM8 4; SET_LOCAL1; RETURN_NIL"},
        {"fn f() { const k = 300; return k; }", {}, "CONSTANT [const 0]; SET_LOCAL slot=0; RETURN_L slot=0; RETURN_NIL"},
        {"fn f() { breakpoint 7; throw 1; }", {}, "BREAKPOINT code=7; IMM8 1; THROW; RETURN_NIL"},
        {"fn f(x) { x++; y--; }", {}, "INC_LOCAL slot=0; GET_GLOBAL [const 0]; ONE; SUB; SET_GLOBAL [const 0]; RETURN_NIL"},
        {"fn async f(x) { yield x; await x; }", {}, "GET_LOCAL0; YIELD; POP; GET_LOCAL0; AWAIT; POP; RETURN_NIL"},
    };
    RunTable(this, cases, &Codegen::FnOps);
    // With --no-opt the loop head is the plain comparison.
    settings.optimize_enabled = 0;
    EXPECT_EQ(FnOps("fn f(i) { while (i < 10) { i += 1; } }", {{"i", TYPE_INT}}),
              "GET_LOCAL0; IMM8 10; LESS; JUMP_IF_FALSE offset=5 target=[0012]; INC_LOCAL slot=0; LOOP offset=12 target=[0000]; RETURN_NIL");
}

TEST_F(Codegen, SwitchForms) {
    const char* dense = "fn f(x) { switch (x) { case 1: g(); break; case 2: h(); case 3: k(); default: d(); } }";
    i32 saved_verbose = verbose_enabled;
    verbose_enabled = 1;
    std::string table = FnOps(dense);
    verbose_enabled = saved_verbose;
    EXPECT_EQ(table.substr(0, table.find(';')), "GET_LOCAL0");
    EXPECT_NE(table.find("JUMP_TABLE"), std::string::npos) << table;
    EXPECT_NE((out_ + error_).find("[Optimization] Switch at line 1 case optimized to use jump-table"), std::string::npos) << out_ << error_;
    settings.optimize_enabled = 0;
    std::string chain = FnOps(dense);
    EXPECT_EQ(chain.find("JUMP_TABLE"), std::string::npos) << chain;
    EXPECT_EQ(chain.substr(0, 60), std::string("GET_LOCAL0; DUP; IMM8 1; EQUAL; JUMP_IF_FALSE offset=4 target").substr(0, 60));
    settings.optimize_enabled = 1;

    // Which form each set of case values gets.
    struct Row {
        const char* cases;
        bool table;
    } rows[] = {
        {"case 1: g(); case 100: g();", false},   // span 100 over 2 values
        {"case 5: g(); case 6: g();", true},
        {"case 2147483648: g();", false},          // outside i32
        {"case \"a\": g();", false},
        {"case 0: case 1: case 2: case 4: g();", true},
    };
    for (const Row& row : rows) {
        std::string src = std::string("fn f(x) { switch (x) { ") + row.cases + " } }";
        std::string ops = FnOps(src);
        EXPECT_EQ(ops.find("JUMP_TABLE") != std::string::npos, row.table) << src << "\n" << ops;
    }
    // Only a default: the subject is dropped and the default runs.
    EXPECT_EQ(FnOps("fn f(x) { switch (x) { default: g(); } }"),
              "GET_LOCAL0; POP; JUMP offset=0 target=[0005]; GET_GLOBAL [const 0]; CALL argc=0; POP; RETURN_NIL");
}

TEST_F(Codegen, JumpTableLayout) {
    // Cases 1 and 3 with a hole at 2 (span 3 over 3 values): the hole and the default go to the
    // default statements; a repeated value keeps the first case that names it, as the compare
    // chain matches the first.
    Chunk* c = Compile("fn f(x) { switch (x) { case 1: a(); case 3: b(); case 1: e(); default: d(); } }");
    ASSERT_NE(c, nullptr) << error_;
    Chunk* body = FindBody(c, "f");
    const u8* code = body->code;
    ASSERT_EQ(code[1], OP_JUMP_TABLE);
    EXPECT_EQ(read_i32_le(code + 2), 1);
    EXPECT_EQ(read_i32_le(code + 6), 3);
    ASSERT_EQ(code[10], 3);
    u32 first = 1 + 12 + 2 * 3;  // the first case's statements follow the table
    u16 e1 = read_u16_le(code + 11), e2 = read_u16_le(code + 13), e3 = read_u16_le(code + 15),
        def = read_u16_le(code + 17);
    EXPECT_EQ(e1, first);
    EXPECT_EQ(e2, def);
    EXPECT_GT(e3, e1);
    EXPECT_LT(e3, def);
    // The default statements are the call of d, after the three cases of 6 bytes each.
    EXPECT_EQ(def, first + 3 * 6);
}

TEST_F(Codegen, SwitchInLoopContinueAndBreak) {
    std::string ops = FnOps("fn f(x) { while (x) { switch (x) { case \"a\": continue; case \"b\": break; } g(); } }");
    // continue inside the switch reaches the loop head; break leaves only the switch.
    EXPECT_NE(ops.find("LOOP offset="), std::string::npos) << ops;
    EXPECT_EQ(ops,
              "GET_LOCAL0; JUMP_IF_FALSE offset=44 target=[0048]; GET_LOCAL0; DUP; CONSTANT [const 0]; EQUAL; "
              "JUMP_IF_FALSE offset=4 target=[0017]; POP; JUMP offset=16 target=[0033]; DUP; CONSTANT [const 1]; EQUAL; "
              "JUMP_IF_FALSE offset=4 target=[0029]; POP; JUMP offset=7 target=[0036]; POP; JUMP offset=6 target=[0039]; "
              "LOOP offset=36 target=[0000]; JUMP offset=0 target=[0039]; GET_GLOBAL [const 2]; CALL argc=0; POP; "
              "LOOP offset=48 target=[0000]; RETURN_NIL");
}

TEST_F(Codegen, Assignments) {
    TypeMap ints = {{"i", TYPE_INT}, {"j", TYPE_INT}, {"acc", TYPE_INT}, {"a", TYPE_INT}, {"b", TYPE_INT},
                    {"c", TYPE_INT}, {"x", TYPE_INT}};
    TypeMap strs = {{"s", TYPE_STRING}, {"a", TYPE_STRING}, {"b", TYPE_STRING}};
    std::vector<Case> cases = {
        {"fn f(i) { i += 1; i -= 1; i += -1; }", ints, "INC_LOCAL slot=0; DEC_LOCAL slot=0; DEC_LOCAL slot=0; RETURN_NIL"},
        {"fn f(i, j) { i += 5; i += j; i += g(); }", ints,
         "ARITH_LC dst=0 op=ADD imm=5; ARITH_LL dst=0 op=ADD src=1; GET_GLOBAL [const 0]; CALL argc=0; ARITH_L dst=0 op=ADD; RETURN_NIL"},
        {"fn f(acc, a, b) { acc += a * b; }", ints, "ARITH_FMA_LLL L0 = L1 * L2 + L0; RETURN_NIL"},
        {"fn f(x, a, b, c) { x = a * b + c; }", ints, "ARITH_FMA_LLL L0 = L1 * L2 + L3; RETURN_NIL"},
        {"fn f(s, a, b) { s += a + \", \" + b; }", strs,
         "GET_LOCAL1; ARITH_L dst=0 op=ADD; CONSTANT [const 0]; ARITH_L dst=0 op=ADD; GET_LOCAL2; ARITH_L dst=0 op=ADD; RETURN_NIL"},
        {"fn f(s) { s += s + \"x\"; }", strs, "GET_LOCAL0; CONSTANT [const 0]; CONCAT; ARITH_L dst=0 op=ADD; RETURN_NIL"},
        {"fn f(x) { x ?" "?= 5; }", {},
         "GET_LOCAL slot=0; IS_NIL; JUMP_IF_FALSE offset=4 target=[0010]; IMM8 5; SET_LOCAL slot=0; RETURN_NIL"},
        {"fn f(obj, v) { obj.field = v; obj.k = 2; }", {},
         "SET_OBJ_LL obj=0 key=field src=1; IMM8 2; SET_OBJ_L obj=0 key=k; RETURN_NIL"},
        {"fn f(a, i) { a[i] += 2; }", {{"a", TYPE_ARRAY}, {"i", TYPE_INT}}, "ARITH_ELC arr=0 idx=1 op=ADD imm=2; RETURN_NIL"},
        {"fn f(a, i, v) { a[i] -= v; }", {{"a", TYPE_ARRAY}, {"i", TYPE_INT}}, "ARITH_ELL arr=0 idx=1 op=SUB src=2; RETURN_NIL"},
        // Without an array and a numeric index (an object and a string key work too), the
        // element goes through the plain read, operator and store.
        {"fn f(a, i) { a[i] += 2; }", {},
         "GET_LOCAL1; SET_LOCAL slot=2; GET_LOCAL slot=2; GET_INDEX_LOCAL slot=0; IMM8 2; ADD; SET_LOCAL slot=3; "
         "GET_LOCAL slot=2; GET_LOCAL slot=3; SET_INDEX_LOCAL slot=0; RETURN_NIL"},
        {"fn f(a, i) { a[i + 1] += 2; }", {},
         "GET_LOCAL1; ARITH_IMM8 op=ADD imm=1; SET_LOCAL slot=2; GET_LOCAL slot=2; GET_INDEX_LOCAL slot=0; IMM8 2; ADD; "
         "SET_LOCAL slot=3; GET_LOCAL slot=2; GET_LOCAL slot=3; SET_INDEX_LOCAL slot=0; RETURN_NIL"},
        {"fn f() { g()[0] += 2; }", {},
         "GET_GLOBAL [const 0]; CALL argc=0; SET_LOCAL slot=0; IMM8 0; SET_LOCAL slot=1; GET_LOCAL slot=1; "
         "GET_INDEX_LOCAL slot=0; IMM8 2; ADD; SET_LOCAL slot=2; GET_LOCAL slot=1; GET_LOCAL slot=2; SET_INDEX_LOCAL slot=0; RETURN_NIL"},
        {"fn f(a, v) { a[0] = v; a[1] = 3; }", {}, "SET_ARR_LLC arr=0 idx=0 src=1; IMM8 3; SET_ARR_LC arr=0 idx=1; RETURN_NIL"},
        {"fn f() { g = 1; h += 2; }", {},
         "IMM8 1; SET_GLOBAL [const 0]; GET_GLOBAL [const 1]; IMM8 2; ADD; SET_GLOBAL [const 1]; RETURN_NIL"},
    };
    RunTable(this, cases, &Codegen::FnOps);
    // The temporaries of one compound element assignment are free again for the next.
    Compile("fn f(a, i) { a[i + 1] += 2; a[i + 2] += 3; let y = 1; }");
    ASSERT_NE(chunk_, nullptr);
    // y reuses a temporary's slot; the frame still has registers for both temporaries.
    EXPECT_EQ(function_record(chunk_->constants[0])->register_count, 4);
    Chunk* body = FindBody(chunk_, "f");
    EXPECT_NE(Ops(body).find("IMM8 1; SET_LOCAL slot=2; RETURN_NIL"), std::string::npos) << Ops(body);
    // With --no-opt the multiply-add stays two steps.
    settings.optimize_enabled = 0;
    EXPECT_EQ(FnOps("fn f(acc, a, b) { acc += a * b; }", ints), "GET_LOCAL1; GET_LOCAL2; MUL; ARITH_L dst=0 op=ADD; RETURN_NIL");
}

// An assignment used as a value leaves the assigned value, so the operand stack stays
// balanced on every path: chained stores, the right side of a coalescing operator, a branch
// of a conditional, call arguments.
TEST_F(Codegen, AssignmentAsValueKeepsTheStackBalanced) {
    std::vector<Case> cases = {
        {"fn f() { let x = 0; let y = 0; x = y = 3; return x; }", {},
         "IMM8 0; SET_LOCAL slot=0; IMM8 0; SET_LOCAL slot=1; IMM8 3; SET_LOCAL slot=1; GET_LOCAL1; SET_LOCAL slot=0; RETURN_L slot=0; RETURN_NIL"},
        {"fn f(a, x) { let r = a ?" "? (x = 1); return r; }", {},
         "GET_LOCAL0; DUP; IS_NIL; JUMP_IF_FALSE offset=6 target=[0012]; POP; IMM8 1; SET_LOCAL slot=1; GET_LOCAL1; SET_LOCAL slot=2; RETURN_L slot=2; RETURN_NIL"},
        {"fn f(c, x) { return c ? (x = 1) : 2; }", {},
         "GET_LOCAL0; JUMP_IF_FALSE offset=8 target=[0012]; IMM8 1; SET_LOCAL slot=1; GET_LOCAL1; JUMP offset=2 target=[0014]; IMM8 2; RETURN; RETURN_NIL"},
        {"fn f() { g(h = 2); }", {},
         "IMM8 2; SET_GLOBAL [const 0]; GET_GLOBAL [const 0]; GET_GLOBAL [const 1]; CALL argc=1; POP; RETURN_NIL"},
        {"fn f(o) { return o.v = 4; }", {}, "IMM8 4; SET_OBJ_L obj=0 key=v; GET_LOCAL_PROP obj=0 key=v; RETURN; RETURN_NIL"},
    };
    RunTable(this, cases, &Codegen::FnOps);
    // Element targets would be evaluated twice to read the value back: refused with a message.
    EXPECT_EQ(Compile("fn f(a) { return a[0] = 1; }"), nullptr);
    EXPECT_NE(error_.find("cannot be used as a value (line 1)"), std::string::npos) << error_;
}

// The fused local forms are chosen only where they give what the plain operators give: a
// string target of += 1 concatenates, a string accumulator never goes through the numeric
// multiply-add, and in-place appending needs a string target.
TEST_F(Codegen, FusedFormsNeedNumericOrStringEvidence) {
    TypeMap t = {{"s", TYPE_STRING}, {"n", TYPE_INT}, {"p", TYPE_STRING}, {"q", TYPE_STRING}, {"a", TYPE_INT}, {"b", TYPE_INT}, {"m", TYPE_INT}};
    std::vector<Case> cases = {
        {"fn f(s) { s += 1; }", t, "ARITH_LC dst=0 op=ADD imm=1; RETURN_NIL"},
        {"fn f(u) { u -= 1; }", t, "ARITH_LC dst=0 op=SUB imm=1; RETURN_NIL"},
        {"fn f(s, a, b) { s += a * b; }", t, "GET_LOCAL1; GET_LOCAL2; MUL; ARITH_L dst=0 op=ADD; RETURN_NIL"},
        {"fn f(x, a, b, c) { x = a * b + c; }", t, "GET_LOCAL1; GET_LOCAL2; MUL; GET_LOCAL3; ADD; SET_LOCAL slot=0; RETURN_NIL"},
        {"fn f(n, p, q) { n += p + q; }", t, "GET_LOCAL1; GET_LOCAL2; CONCAT; ARITH_L dst=0 op=ADD; RETURN_NIL"},
        {"fn f(n) { n += 1; }", t, "INC_LOCAL slot=0; RETURN_NIL"},
    };
    RunTable(this, cases, &Codegen::FnOps);
}

// u64 and i64 convert like int; they are no calls of an undefined global.
TEST_F(Codegen, SixtyFourBitConversions) {
    EXPECT_EQ(FnOps("fn f(x) { return u64(x) + i64(x); }"), "GET_LOCAL0; TO_INT; GET_LOCAL0; TO_INT; ADD; RETURN; RETURN_NIL");
}

TEST_F(Codegen, ClassesAndMethods) {
    const char* source =
        "class Shape {\n"
        "  let name = \"shape\";\n"
        "  let count = 0;\n"
        "  const Max = 5;\n"
        "  fn Constructor(name) { this.name = name; }\n"
        "  fn Bump(n) { this.count += 1; this.count += n; count = n; return name; }\n"
        "  fn move(dx: int, dy?: int) { return dx; }\n"
        "  fn Go() { this.move(1); return this.Area(); }\n"
        "  fn static Make() { return Make(); }\n"
        "}\n";
    Chunk* c = Compile(source);
    ASSERT_NE(c, nullptr) << error_;
    EXPECT_EQ(Ops(c), "CONSTANT [const 0]; DEFINE_GLOBAL [const 1]; RETURN_NONE");
    Value klass = c->constants[0];
    ASSERT_TRUE(is_class(klass));
    EXPECT_STREQ(string_chars(class_record(klass)->name), "Shape");
    EXPECT_EQ(Ops(FindMethodBody(c, "Constructor")), "GET_LOCAL1; SET_THIS_PROP this.name; RETURN_NIL");
    EXPECT_EQ(Ops(FindMethodBody(c, "Bump")),
              "THIS_ARITH_C this.count op=ADD imm=1; THIS_ARITH_L this.count op=ADD src=1; GET_LOCAL1; "
              "SET_THIS_PROP this.count; GET_THIS_PROP this.name; RETURN; RETURN_NIL");
    EXPECT_EQ(Ops(FindMethodBody(c, "Go")),
              "IMM8 1; NIL; THIS_INVOKE [const 0] argc=2; POP; THIS_INVOKE [const 1] argc=0; RETURN; RETURN_NIL");
    // A bare call of a class method inside a static method goes through the class.
    EXPECT_EQ(Ops(FindMethodBody(c, "Make")), "GET_GLOBAL [const 0]; INVOKE [const 1] argc=0; RETURN; RETURN_NIL");
    ClassMember* max = class_find_member(klass, hash_cstring("Max"));
    ASSERT_NE(max, nullptr);
    EXPECT_EQ(max->kind, MEMBER_CONSTANT);
    EXPECT_TRUE(is_int(max->value));
    EXPECT_TRUE(is_ptr(max->value) && (as_cell(max->value)->flags & CELL_STATIC));
    ClassMember* bump = class_find_member(klass, hash_cstring("Bump"));
    ASSERT_NE(bump, nullptr);
    EXPECT_TRUE(function_record(bump->value)->flags & FN_METHOD);
    EXPECT_EQ(function_record(bump->value)->defining_class, klass);
    ClassMember* make = class_find_member(klass, hash_cstring("Make"));
    EXPECT_TRUE(function_record(make->value)->flags & FN_STATIC);
    ClassMember* count = class_find_member(klass, hash_cstring("count"));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->kind, MEMBER_FIELD);
}

TEST_F(Codegen, ClassErrors) {
    struct Row {
        const char* source;
        const char* message;
    } rows[] = {
        {"class A { let x = 1; fn f() { this.y = 2; } }",
         "Instance field 'this.y' is not declared in class 'A'. Declare it with var/let in the class body."},
        {"class A { let x = 1; fn x() { } }", "Class field 'A.x' conflicts with an existing method."},
        {"class A { fn f() { } fn f() { } }", "Duplicate method 'A.f'."},
        {"class A { let x = g(); }", "Class field 'A.x' initializer must be a constant expression."},
        {"class A { const K = g(); }", "Class constant 'A.K' initializer must be a constant expression."},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Compile(row.source), nullptr) << row.source;
        EXPECT_NE(error_.find(row.message), std::string::npos) << row.source << "\n" << error_;
    }
    // A base class that this program does not declare: undeclared fields cannot be checked.
    Chunk* c = Compile("class W : Imported { fn f() { this.y = 2; } }");
    ASSERT_NE(c, nullptr) << error_;
    EXPECT_EQ(Ops(FindMethodBody(c, "f")), "IMM8 2; SET_THIS_PROP this.y; RETURN_NIL");
}

TEST_F(Codegen, FunctionLiteralsAndClosures) {
    Chunk* c = Compile("fn f(x) { let g = fn(a) { let y = a; return x + y; }; return g; }");
    ASSERT_NE(c, nullptr) << error_;
    EXPECT_EQ(Ops(FindBody(c, "f")),
              "FN_CAPTURE fn=0 captures=1; name_const=1 slot=0; SET_LOCAL slot=1; RETURN_L slot=1; RETURN_NIL");
    Value literal = FindBody(c, "f")->constants[0];
    ASSERT_TRUE(is_function(literal));
    EXPECT_EQ(function_record(literal)->name, Value(0));
    // Inside the literal the captured name reads the closure's own copy.
    EXPECT_EQ(Ops(function_record(literal)->chunk),
              "GET_LOCAL0; SET_LOCAL slot=1; GET_GLOBAL [const 0]; GET_LOCAL1; ADD; RETURN; RETURN_NIL");

    // A literal inside a method that mentions this takes it in slot 0 and is bound.
    c = Compile("class A { let v = 1; fn m() { return fn() => this.v; } }");
    ASSERT_NE(c, nullptr) << error_;
    EXPECT_EQ(Ops(FindMethodBody(c, "m")), "FN [const 0]; BIND_THIS; RETURN; RETURN_NIL");
    Value bound = FindMethodBody(c, "m")->constants[0];
    EXPECT_TRUE(function_record(bound)->flags & FN_METHOD);

    // Arrow bodies are one return.
    EXPECT_EQ(FnOps("fn f(a, b) => a + b;"), "GET_LOCAL0; GET_LOCAL1; ADD; RETURN; RETURN_NIL");

    // 65 captured names are too many for one closure.
    std::string src = "fn f() {";
    for (int i = 0; i < 65; i++) src += " let v" + std::to_string(i) + " = " + std::to_string(i) + ";";
    src += " return fn() { return 0";
    for (int i = 0; i < 65; i++) src += " + v" + std::to_string(i);
    src += "; }; }";
    EXPECT_EQ(Compile(src), nullptr);
    EXPECT_NE(error_.find("closure at line 1 references or declares too many variables in one scope (limit: 64 "
                          "captures, 128 locals)"),
              std::string::npos)
        << error_;
}

// The first function constant of a chunk: the body of its first function literal.
Chunk* FirstLiteral(Chunk* c) {
    if (!c) return nullptr;
    for (u16 i = 0; i < c->constant_count; i++)
        if (is_function(c->constants[i])) return function_record(c->constants[i])->chunk;
    return nullptr;
}

TEST_F(Codegen, NestedLiteralsHandDownCaptures) {
    // g captures y for inner, which alone reads it, but not z, which own binds itself. In g,
    // y is g's copy: it goes through a temporary register into inner's capture, and the
    // register is cleared again.
    Chunk* c = Compile("fn f() { let y = 1; let z = 2; let g = fn () { let inner = fn (x) => x + y; "
                       "let own = fn (z) => z; return inner(1) + own(2); }; return g; }");
    ASSERT_NE(c, nullptr) << error_;
    EXPECT_EQ(Ops(FindBody(c, "f")),
              "IMM8 1; SET_LOCAL slot=0; IMM8 2; SET_LOCAL slot=1; FN_CAPTURE fn=0 captures=1; name_const=1 slot=0; "
              "SET_LOCAL slot=2; RETURN_L slot=2; RETURN_NIL");
    Chunk* g = FirstLiteral(FindBody(c, "f"));
    EXPECT_EQ(Ops(g),
              "GET_GLOBAL [const 1]; SET_LOCAL0; FN_CAPTURE fn=0 captures=1; name_const=1 slot=0; NIL; SET_LOCAL0; "
              "SET_LOCAL slot=0; FN [const 2]; SET_LOCAL slot=1; IMM8 1; GET_LOCAL0; CALL argc=1; IMM8 2; "
              "GET_LOCAL1; CALL argc=1; ADD; RETURN; RETURN_NIL");
    EXPECT_STREQ(string_chars(g->constants[1]), "y");
    EXPECT_EQ(Ops(FirstLiteral(g)), "GET_LOCAL0; GET_GLOBAL [const 0]; ADD; RETURN; RETURN_NIL");

    // Three levels: the middle literal has no locals of its own, yet hands y down.
    c = Compile("fn f() { let y = 1; return fn () { return fn () { return fn () => y; }; }; }");
    ASSERT_NE(c, nullptr) << error_;
    Chunk* level1 = FirstLiteral(FindBody(c, "f"));
    Chunk* level2 = FirstLiteral(level1);
    const char* hand_down =
        "GET_GLOBAL [const 1]; SET_LOCAL0; FN_CAPTURE fn=0 captures=1; name_const=1 slot=0; NIL; SET_LOCAL0; "
        "RETURN; RETURN_NIL";
    EXPECT_EQ(Ops(level1), hand_down);
    EXPECT_EQ(Ops(level2), hand_down);
    EXPECT_EQ(Ops(FirstLiteral(level2)), "GET_GLOBAL [const 0]; RETURN; RETURN_NIL");

    // A name no enclosing body holds stays a global at every level; so does one that the
    // enclosing function declares only after the literal.
    c = Compile("fn f() { let a = 1; let g = fn () { return fn () => q + w; }; let w = 2; return g; }");
    ASSERT_NE(c, nullptr) << error_;
    EXPECT_EQ(Ops(FirstLiteral(FindBody(c, "f"))), "FN [const 0]; RETURN; RETURN_NIL");

    // A closure that holds a copy named z does not expand a callee that reads the global z.
    resolve_calls_ = true;
    c = Compile("fn inline readZ() { return z; }\n"
                "fn f() { let z = 1; return fn () { return [fn () => z, readZ()]; }; }");
    ASSERT_NE(c, nullptr) << error_;
    std::string closure = Ops(FirstLiteral(FindBody(c, "f")));
    EXPECT_NE(closure.find("CALL argc=0"), std::string::npos) << closure;
}

TEST_F(Codegen, CompileErrors) {
    std::string seventeen = "fn f() { g(";
    for (int i = 0; i < 17; i++) seventeen += (i ? ", " : "") + std::to_string(i);
    seventeen += "); }";
    struct Row {
        std::string source;
        const char* message;
    } rows[] = {
        {"fn f(x) { return x++; }", "[Compiler] ++/-- cannot be used as a value (line 1). Use a separate statement, or 'x += 1'."},
        {"fn f() { breakpoint 70000; }", "[Compiler] Line: 1 - breakpoint code must be in range [0, 65535]."},
        {"fn f(x) { breakpoint x; }", "[Compiler] Line: 1 - break <code> must be integer literal."},
        {"fn f() { return len(); }", "[Compiler] 'len' expects 1 argument (line 1)."},
        {seventeen, "[Compiler] Too many call arguments (17) on line 1. Maximum is 16."},
        {"fn f() { return 99999999999999999999; }", "[Compiler] Invalid integer literal '99999999999999999999' on line 1."},
        {"fn f() { return Math.PI.x; }", "Built-in property 'PI.x' not found in module 'Math'. "},
        {"fn f() { (1 + 2)++; }", "[Compiler] ++/-- target must be a variable (line 1)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Compile(row.source), nullptr) << row.source;
        EXPECT_NE(error_.find(row.message), std::string::npos) << row.source << "\n" << error_;
    }
    // The missing member's module lists what it has on standard output.
    Compile("fn f() { return Math.Nope; }");
    EXPECT_EQ(out_.rfind("Members exported: Abs, AbsF, Max", 0), 0u) << out_;
    // A compilation after a failed one starts clean.
    EXPECT_NE(Compile("fn f() { return 1; }"), nullptr);
}

// A break or continue with no loop or switch of its own inside the body it stands in would
// jump nowhere: it is refused, in functions, methods and function literals alike, and a
// continue in a switch needs a loop around the switch.
TEST_F(Codegen, StrayBreakAndContinueAreRefused) {
    const char* const BREAK = "[Compiler] error: 'break' not inside breakable context on line 2.";
    const char* const CONTINUE = "[Compiler]: `continue` not in loop on line 2.";
    struct Row {
        const char* source;
        const char* message;  // null: compiles (and validates)
    } rows[] = {
        {"fn f() {\n break; }", BREAK},
        {"fn f() {\n continue; }", CONTINUE},
        {"class K { fn M() {\n break; } }", BREAK},
        {"class K { fn M() {\n continue; } }", CONTINUE},
        {"class K { fn static S(x) { if (x) {\n break; } } }", BREAK},
        // Inside a try block it would have been a TRY_LEAVE with no target.
        {"fn f() { try {\n break; } catch (e) { } }", BREAK},
        {"class K { fn M() { try { g(); } catch (e) {\n continue; } } }", CONTINUE},
        {"fn f(x) { switch (x) { case 1:\n continue; } }", CONTINUE},
        {"class K { fn M(x) { switch (x) { case 1:\n continue; } } }", CONTINUE},
        // A function literal's body is its own: the loop around it is not.
        {"fn f(a) { while (a) { let g = fn() {\n break; }; } }", BREAK},
        {"fn f(a) { foreach (x in a) { let g = fn() {\n continue; }; } }", CONTINUE},
        // What stays allowed.
        {"fn f(x) { switch (x) { case 1: g(); break; default: h(); } }", nullptr},
        {"class K { fn M(x) { while (x) { switch (x) { case 1: continue; } break; } } }", nullptr},
        {"fn f(a) { foreach (x in a) { if (x) { continue; } break; } }", nullptr},
    };
    for (const Row& row : rows) {
        Chunk* c = Compile(row.source);
        if (row.message) {
            EXPECT_EQ(c, nullptr) << row.source;
            EXPECT_NE(error_.find(row.message), std::string::npos) << row.source << "\n" << error_;
        } else {
            EXPECT_NE(c, nullptr) << row.source << "\n" << error_;
        }
    }
}

TEST_F(Codegen, LineInstructions) {
    settings.debug_info_enabled = 1;
    Chunk* c = Compile("fn f(x) {\n  x = 1; x = 2;\n  return x;\n}");
    ASSERT_NE(c, nullptr) << error_;
    // FILENAME and FUNCNAME open the body; two statements on one line share one LINE.
    EXPECT_EQ(Ops(FindBody(c, "f")),
              "FILENAME \"t.tvs\"; FUNCNAME \"f\"; LINE line=1; LINE line=2; IMM8 1; SET_LOCAL slot=0; IMM8 2; "
              "SET_LOCAL slot=0; LINE line=3; RETURN_L slot=0; RETURN_NIL");
    Chunk* body = FindBody(c, "f");
    ASSERT_NE(body->debug_names, nullptr);
    EXPECT_EQ(body->debug_names->count, 1);
    EXPECT_STREQ(body->debug_names->names[0], "x");
    // The body's first LINE does not depend on what the enclosing chunk emitted last.
    c = Compile("fn f() { return 1; }");
    EXPECT_EQ(Ops(c).rfind("LINE line=1", 0), 0u) << Ops(c);
    EXPECT_NE(Ops(FindBody(c, "f")).find("LINE line=1"), std::string::npos);
}

TEST_F(Codegen, LocalsLimit) {
    auto body = [](int n) {
        std::string s = "fn f() {";
        for (int i = 0; i < n; i++) s += " let v" + std::to_string(i) + " = 0;";
        return s + " }";
    };
    ASSERT_NE(Compile(body(128)), nullptr) << error_;
    EXPECT_EQ(function_record(chunk_->constants[0])->register_count, 128);
    EXPECT_NE(error_.find("Function f has more than 115 locals of 128 maximum."), std::string::npos) << error_;
    EXPECT_EQ(Compile(body(129)), nullptr);
    EXPECT_NE(error_.find("Too many local variables. Max locals is 128. Re-use or re-strucure code."), std::string::npos);
}

// A block's registers go back when it ends, whatever their names: a body needs as many as its
// deepest nesting of live locals (a loop's temporaries with its variables), and 127 locals
// each shadowed in a block of their own take the 128 registers a frame has.
TEST_F(Codegen, BlocksGiveTheirRegistersBack) {
    struct Row {
        const char* source;
        u8 registers;
    };
    const Row rows[] = {
        {"fn f() { let a = 1; { let b = 2; } { let c = 3; let d = 4; } return a; }", 3},
        {"fn f(p) { { let x = p; { let y = x; } } { let z = p; } return p; }", 3},
        // p, then the loop's variable and end, then the body's local; the foreach's variable,
        // walked value and position, then its body's local.
        {"fn f(n) { iter (i from 1 to n) { let t = i; } foreach (v in [1]) { let w = v; } return n; }", 5},
        // A one-statement body's variable stays; its end goes with the loop.
        {"fn f(n) { iter (i from 1 to n) n = n; { let a = 1; let b = 2; } return i; }", 4},
        // An inline expansion in a loop's bound takes registers above the loop's.
        {"fn inline lim(a) { let t = a * 2; return t; }\nfn f() { let s = 0; iter (i from 1 to lim(3)) { s += i; } return s; }", 5},
    };
    resolve_calls_ = true;
    for (const Row& row : rows) {
        ASSERT_NE(Compile(row.source), nullptr) << error_ << row.source;
        u8 registers = 0;
        for (u16 i = 0; i < chunk_->constant_count; i++)
            if (is_function(chunk_->constants[i]) && NameOf(chunk_->constants[i]) == "f")
                registers = function_record(chunk_->constants[i])->register_count;
        EXPECT_EQ(registers, row.registers) << row.source;
    }
    auto shadowed = [](int n) {
        std::string s = "fn f() {";
        for (int i = 0; i < n; i++) s += " let v" + std::to_string(i) + " = 0;";
        for (int i = 0; i < n; i++) s += " { let v" + std::to_string(i) + " = 1; }";
        return s + " }";
    };
    ASSERT_NE(Compile(shadowed(127)), nullptr) << error_;
    EXPECT_EQ(function_record(chunk_->constants[0])->register_count, 128);
    EXPECT_EQ(Compile(shadowed(128)), nullptr);
    EXPECT_NE(error_.find("Too many local variables. Max locals is 128."), std::string::npos) << error_;
}

// The end of a block sets to nil the registers of its locals that may hold something whose
// release runs script code (a parameter's value here), not those of arithmetic or literals,
// unless the body assigns the name such a value somewhere; a break or continue does the same
// for the blocks it leaves.
TEST_F(Codegen, BlockEndsLetGoOfWhatTheirLocalsHold) {
    struct Row {
        const char* source;
        const char* ops;
    };
    const Row rows[] = {
        {"fn f(p) { { let a = p; let n = 1 - 2; } return 0; }",
         "GET_LOCAL0; SET_LOCAL slot=1; IMM8 -1; SET_LOCAL slot=2; NIL; SET_LOCAL1; IMM8 0; RETURN; RETURN_NIL"},
        {"fn f(p) { { let n = 1; n = p; } return 0; }",
         "IMM8 1; SET_LOCAL slot=1; GET_LOCAL0; SET_LOCAL slot=1; NIL; SET_LOCAL1; IMM8 0; RETURN; RETURN_NIL"},
        {"fn f(p) { while (p) { let a = p; if (a) { break; } } return 0; }",
         "GET_LOCAL0; JUMP_IF_FALSE offset=17 target=[0021]; GET_LOCAL0; SET_LOCAL slot=1; GET_LOCAL1; "
         "JUMP_IF_FALSE offset=5 target=[0016]; NIL; SET_LOCAL1; JUMP offset=5 target=[0021]; NIL; SET_LOCAL1; "
         "LOOP offset=21 target=[0000]; IMM8 0; RETURN; RETURN_NIL"},
    };
    for (const Row& row : rows) EXPECT_EQ(FnOps(row.source), row.ops) << row.source;
}

TEST_F(Codegen, JumpBeyondSixteenBits) {
    // An if whose body is more than 65535 bytes of code cannot be jumped over.
    std::string s = "fn f(c, x) { if (c) {";
    for (int i = 0; i < 10000; i++) s += " x = 100000;";
    s += " } }";
    EXPECT_EQ(Compile(s), nullptr);
    EXPECT_NE(error_.find("[Compiler] Bytecode offset 70000 exceeds 16-bit addressable limit. Too many instructions in "
                          "chunk. \n"),
              std::string::npos)
        << error_;
}

TEST_F(Codegen, ImportAndExport) {
    Chunk* c = Compile("import { A, B as C } from library(\"lib\", \"1.0\");\nfn f() { return 1; }\nexport { f };");
    ASSERT_NE(c, nullptr) << error_;
    // The alias is defined, not the imported name; the module value is dropped at the end.
    EXPECT_EQ(Ops(c),
              "CONSTANT [const 0]; CONSTANT [const 1]; CALL2_BUILTIN mod:1 fn:0 -> VM.Import; DUP; GET_PROPERTY [const 2]; "
              "DEFINE_GLOBAL [const 2]; DUP; GET_PROPERTY [const 3]; DEFINE_GLOBAL [const 4]; POP; FN [const 5]; "
              "DEFINE_GLOBAL [const 6]; EXPORT name=[6] f as alias=[6] type=0x0 f; RETURN_NONE");
    EXPECT_STREQ(string_chars(chunk_->constants[4]), "C");
}

TEST(CodegenLiterals, Parsers) {
    struct Row {
        const char* text;
        i32 ok;
        i64 value;
    } ints[] = {
        {"0x1F", 1, 31}, {"0b101", 1, 5}, {"0O17", 1, 15}, {"010", 1, 10}, {"-0x10", 1, -16},
        {"0x", 0, 0}, {"0b", 0, 0}, {"9223372036854775808", 0, 0}, {"-9223372036854775808", 1, INT64_MIN},
        {"12abc", 0, 0},
    };
    for (const Row& r : ints) {
        i64 v = 0;
        EXPECT_EQ(ParseIntLiteral(r.text, &v), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.text;
        }
    }
    // A char literal's text is one code point in strict UTF-8; a lone continuation byte or
    // F8..FF stands for itself, and any other broken sequence is no character.
    const struct {
        const char* text;
        u32 code_point;
    } chars[] = {
        {"\xC3\xA9", 0xE9},          {"\xE2\x82\xAC", 0x20AC}, {"\xF0\x9F\x98\x80", 0x1F600},
        {"", 0},                    {"A", 0x41},               {"\xC3\x41", 0},
        {"\xE2\x82", 0},             {"\x80", 0x80},             {"\xFF", 0xFF},
        {"\xC0\x80", 0},             {"\xED\xA0\x80", 0},        {"\xF4\x90\x80\x80", 0},
    };
    for (const auto& c : chars) EXPECT_EQ(DecodeCharLiteral(c.text), c.code_point) << testing::PrintToString(c.text);
    EXPECT_EQ(DecodeCharLiteral(nullptr), 0u);
    EXPECT_DOUBLE_EQ(ParseFloatLiteral("2.5e3xyz"), 2500.0);
    EXPECT_EQ(ParseFloatLiteral(nullptr), 0.0);

    AstNode lit = {};
    lit.kind = AST_LITERAL;
    lit.literal.type = LIT_INT;
    char big[] = "1152921504606846975";
    lit.literal.text = big;
    Value v = LiteralToValue(&lit);
    EXPECT_TRUE(is_immediate_int(v));
    char bigger[] = "1152921504606846976";
    lit.literal.text = bigger;
    v = LiteralToValue(&lit);
    EXPECT_TRUE(is_cell_of(v, TYPE_INT));
    EXPECT_EQ(int_of(v), i64(1) << 60);
    release_value(v);
}

TEST(CodegenLocals, TableAndJumps) {
    LocalTable t = {};
    EXPECT_EQ(AddLocal(&t, "a"), 0u);
    EXPECT_EQ(AddLocal(&t, "b"), 1u);
    EXPECT_EQ(AddLocal(&t, "a"), 2u);
    EXPECT_EQ(FindLocal(&t, "a"), 0);
    EXPECT_EQ(FindLocalInnermost(&t, "a"), 2);
    EXPECT_EQ(FindLocalInnermost(nullptr, "a"), -1);
    EXPECT_EQ(IsMethodContext(&t), 0);
    TruncateLocalTable(&t, 1);
    EXPECT_EQ(t.count, 1);
    EXPECT_EQ(LocalRegisterCount(&t), 3);
    FreeLocalTable(&t);

    // A continue whose target lies behind becomes LOOP; one whose target is the very next
    // instruction keeps JUMP with offset 0.
    Chunk* c = new_chunk();
    LoopContext ctx;
    OpenLoopContext(&ctx, 0);
    EmitOp(c, OP_NOP);
    AppendJump(&ctx.continue_jumps, EmitJump(c, OP_JUMP));
    PatchLoopContext(c, &ctx, 0);
    EXPECT_EQ(c->code[1], OP_LOOP);
    EXPECT_EQ(read_u16_le(c->code + 2), 4);
    OpenLoopContext(&ctx, 0);
    AppendJump(&ctx.continue_jumps, EmitJump(c, OP_JUMP));
    PatchLoopContext(c, &ctx, c->code_length);
    EXPECT_EQ(c->code[4], OP_JUMP);
    EXPECT_EQ(read_u16_le(c->code + 5), 0);
    free_chunk(c);
}

// Compiled bodies run on the interpreter: each body is pushed as the only frame with its
// arguments in the registers, and the value it returns is read from the operand stack.
namespace {

class CodegenRun : public tarvik::interp_test::InterpTest {
public:
    void SetUp() override {
        InterpTest::SetUp();
        saved_settings_ = settings;
        settings.debug_info_enabled = 0;
    }
    void TearDown() override {
        for (Chunk* c : programs_) free_chunk(c);
        for (AstNode* r : roots_) FreeAst(r);
        settings = saved_settings_;
        InterpTest::TearDown();
    }
    Chunk* Build(const char* source) {
        AstNode* root = CompileToAst(source, "t.tvs", COMPILE_MODULE, nullptr);
        EXPECT_NE(root, nullptr);
        roots_.push_back(root);
        compile_recovery_armed = 1;
        Chunk* c = CompileProgram(root, "t.tvs");
        compile_recovery_armed = 0;
        programs_.push_back(c);
        EXPECT_EQ(validate_chunk(c, 0), 1);
        return FindBody(c, "f");
    }
    // Runs body with register 0 = argument (taken over); the result, or 0 when none.
    Value Run(Chunk* body, Value argument) {
        while (depth()) release_value(pop());
        reset_fiber();
        fiber_->flags = 0;
        fiber_->state = 0;
        CallFrame* f = push_frame(body);
        set_reg(f, 0, argument);
        fiber_->time_slice = 0;
        run_interpreter(true);
        return depth() == 1 ? top() : Value(0);
    }
    // Calls the top-level function `name` of the last program built with integer arguments;
    // the result, or 0 when the call raised.
    Value Call(const char* name, std::vector<i64> args) {
        while (depth()) release_value(pop());
        reset_fiber();
        fiber_->flags = 0;
        fiber_->state = 0;
        Chunk* program = programs_.back();
        Value fn = 0;
        for (u16 i = 0; i < program->constant_count; i++)
            if (is_function(program->constants[i]) && NameOf(program->constants[i]) == name) fn = program->constants[i];
        EXPECT_NE(fn, Value(0)) << name;
        for (i64 a : args) operand_stack.base[operand_stack.depth++] = make_immediate_int(a);
        retain_value(fn);
        operand_stack.base[operand_stack.depth++] = fn;
        call_value(u32(args.size()));
        fiber_->time_slice = 0;
        if (fiber_->frame_count > 0) run_interpreter(true);
        return depth() == 1 && !(fiber_->flags & FIBER_RAISED) ? top() : Value(0);
    }
    std::vector<Chunk*> programs_;
    std::vector<AstNode*> roots_;
    Settings saved_settings_;
};

}  // namespace

// The jump table and the comparison chain run the same cases for every kind of subject; the
// first of two equal case values wins in both; the last case without break runs into the
// default.
TEST_F(CodegenRun, SwitchFormsAgree) {
    const char* source =
        "fn f(x) { let r = 0; switch (x) { case 1: r = 10; break; case 2: r = 20; case 3: r = 30; break; "
        "case 1: r = 99; break; case 4: r = 40; default: r = 5 + r; } return r; }";
    settings.optimize_enabled = 1;
    Chunk* table = Build(source);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(Ops(table).find("JUMP_TABLE"), std::string::npos);
    settings.optimize_enabled = 0;
    Chunk* chain = Build(source);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(Ops(chain).find("JUMP_TABLE"), std::string::npos);
    struct Row {
        const char* what;
        Value (*make)();
        i64 expected;
    } rows[] = {
        {"1", [] { return make_immediate_int(1); }, 10},
        {"2", [] { return make_immediate_int(2); }, 30},
        {"3", [] { return make_immediate_int(3); }, 30},
        {"4", [] { return make_immediate_int(4); }, 45},
        {"7", [] { return make_immediate_int(7); }, 5},
        {"nil", [] { return nil_value(); }, 5},
        {"string", [] { return new_string("1"); }, 5},
        {"float 2.0", [] { return new_float(2.0); }, 30},
        {"float 1.5", [] { return new_float(1.5); }, 5},
        {"2^32 + 1", [] { return new_int((i64(1) << 32) + 1); }, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Value v = row.make();
        retain_value(v);
        EXPECT_EQ(Run(table, v), make_immediate_int(row.expected));
        EXPECT_EQ(Run(chain, v), make_immediate_int(row.expected));
    }
}

// An assignment inside an expression leaves its value and the stack stays balanced.
TEST_F(CodegenRun, AssignmentValue) {
    settings.optimize_enabled = 0;
    Chunk* body = Build("fn f(x) { let y = 0; let z = 0; z = y = x + 2; return y + z; }");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(Run(body, make_immediate_int(3)), make_immediate_int(10));
}

// Loops: a fused compare-and-jump head, continue and break.
TEST_F(CodegenRun, Loops) {
    settings.optimize_enabled = 1;
    Chunk* body = Build("fn f(n) { let s = 0; let i = 0; while (i < n) { i++; if (i == 3) { continue; } "
                        "if (i == 8) { break; } s++; } return s; }");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(Run(body, make_immediate_int(5)), make_immediate_int(4));
    EXPECT_EQ(Run(body, make_immediate_int(100)), make_immediate_int(6));
}

TEST_F(Codegen, InlineFunctions) {
    resolve_calls_ = true;
    const char* add = "fn inline add(a, b) { return a + b; }\n";
    // Each argument is evaluated once into a fresh local, before the body; the end of the
    // expansion lets go of what a local of it may hold that a release could run code for.
    EXPECT_EQ(FnOps(std::string(add) + "fn f(x) { return add(g(), 2); }"),
              "GET_GLOBAL [const 0]; CALL argc=0; SET_LOCAL slot=1; IMM8 2; SET_LOCAL slot=2; GET_LOCAL1; GET_LOCAL2; "
              "ADD; NIL; SET_LOCAL1; RETURN; RETURN_NIL");
    // A missing argument is a fresh local holding nil: a store into the parameter never
    // reaches the caller's variable of that name (local or global).
    const char* store = "fn inline h(a, p) { p = 5; return a + p; }\n";
    EXPECT_EQ(FnOps(std::string(store) + "fn f(p) { return h(1); }"),
              "IMM8 1; SET_LOCAL slot=1; NIL; SET_LOCAL slot=2; IMM8 5; SET_LOCAL slot=2; GET_LOCAL1; GET_LOCAL2; ADD; "
              "RETURN; RETURN_NIL");
    std::string global_case = FnOps(std::string(store) + "fn f() { return h(1); }");
    EXPECT_EQ(global_case.find("SET_GLOBAL"), std::string::npos) << global_case;
    // No return: the call's value is nil.
    EXPECT_EQ(FnOps("fn inline n(a) { g(a); }\nfn f() { return n(3); }"),
              "IMM8 3; SET_LOCAL slot=0; GET_LOCAL0; GET_GLOBAL [const 0]; CALL argc=1; POP; NIL; RETURN; RETURN_NIL");
    // Returns anywhere but at the end stop the compilation.
    EXPECT_EQ(Compile("fn inline r(a) { return a; let z = g(); }\nfn f() { return r(1); }"), nullptr);
    EXPECT_NE(error_.find("[Compiler] inline function 'r' has 'return' that is not the last statement (line 1)."),
              std::string::npos) << error_;
    EXPECT_EQ(Compile("fn inline r(a) { if (a) { return 1; } return 2; }\nfn f() { return r(1); }"), nullptr);
    EXPECT_NE(error_.find("[Compiler] inline function 'r' has a 'return' inside a nested block (line 1) - only a single "
                          "tail 'return' is supported for inline functions."),
              std::string::npos) << error_;
    // A function that expands itself stops after eight levels and calls.
    std::string deep = FnOps("fn inline r(n) { return r(n); }\nfn f(x) { return r(x); }");
    size_t calls = 0, pos = 0;
    while ((pos = deep.find("CALL argc=1", pos)) != std::string::npos) calls++, pos++;
    EXPECT_EQ(calls, 1u) << deep;
    EXPECT_EQ(function_record(chunk_->constants[2])->register_count, 9);
}

TEST_F(Codegen, InlineCandidates) {
    resolve_calls_ = true;
    auto mark = [](AstNode* root) {
        AstNode* sq = root->block.statements[0];
        sq->function.inline_candidate = 1;
        sq->function.inline_expr = CloneAst(sq->function.body->kind == AST_BLOCK
                                                ? sq->function.body->block.statements[0]->return_stmt.value
                                                : sq->function.body);
    };
    const char* source = "fn sq(x) => x * x;\nfn f(a) { return sq(a) + sq(a + 1); }";
    root_ = nullptr;
    Compile(source);  // parses once to find the shape; the marked run follows
    AstNode* root = CompileToAst(source, "t.tvs", COMPILE_MODULE, nullptr);
    ASSERT_NE(root, nullptr);
    ResolveCalls(root, root);
    mark(root);
    compile_recovery_armed = 1;
    testing::internal::CaptureStdout();
    i32 saved_verbose = verbose_enabled;
    verbose_enabled = 1;
    testing::internal::CaptureStderr();
    Chunk* c = CompileProgram(root, "t.tvs");
    std::string info = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    verbose_enabled = saved_verbose;
    compile_recovery_armed = 0;
    // An identifier argument is put in place; an expression argument keeps the call.
    EXPECT_EQ(Ops(FindBody(c, "f")),
              "GET_LOCAL0; GET_LOCAL0; MUL; GET_LOCAL0; ARITH_IMM8 op=ADD imm=1; GET_GLOBAL [const 0]; CALL argc=1; "
              "ADD; RETURN; RETURN_NIL");
    EXPECT_NE(info.find("  - [Optimization] Inlining function 'sq'"), std::string::npos) << info;
    EXPECT_EQ(validate_chunk(c, 0), 1);
    free_chunk(c);
    FreeAst(root);
}

TEST(CodegenClassRegistry, FieldsLookupsAndChains) {
    const std::string src =
        "class Car : Vehicle { let doors = 4; fn Drive() { } }\n"
        "class Vehicle : Thing { let wheels = 4; fn static Make() { } fn Honk(a, b) { } }\n"
        "class Thing { let id = 0; let label = \"\"; }\n"
        "class Widget : Shape { let w = 1; }\n"
        "class Thing { let other = 1; }\n";
    AstNode* root = CompileToAst(src.c_str(), "t.tvs", COMPILE_MODULE, nullptr);
    ASSERT_NE(root, nullptr);
    {
    CodegenState cg;
    cg.root = root;
    BuildClassRegistry(&cg, root);
    ASSERT_EQ(cg.classes.count, 5);
    const ClassRegistryEntry& car = cg.classes.rows[0];
    std::string fields;
    for (i32 i = 0; i < car.field_count; i++) fields += std::string(car.field_names[i]) + " ";
    EXPECT_EQ(fields, "doors wheels id label ");
    EXPECT_EQ(car.base_missing, 0u);
    EXPECT_EQ(cg.classes.rows[1].base_missing, 0u);
    EXPECT_EQ(cg.classes.rows[3].base_missing, 1u);  // Shape is not declared here
    EXPECT_EQ(cg.classes.rows[3].field_count, 1);
    EXPECT_EQ(IsClassName(&cg, "Thing"), 1);
    EXPECT_EQ(IsClassName(&cg, nullptr), 0);

    EnterClassContext(&cg, root->block.statements[1]);
    EXPECT_EQ(IsClassField(&cg, "wheels"), 1);
    EXPECT_EQ(IsClassField(&cg, "doors"), 0);
    EXPECT_EQ(IsClassMethod(&cg, "Honk"), 1);
    u32 arity = 99;
    EXPECT_EQ(GetInstanceMethodArity(&cg, "Honk", &arity), 1);
    EXPECT_EQ(arity, 2u);
    EXPECT_EQ(GetInstanceMethodArity(&cg, "Make", &arity), 0);  // static
    ClearClassContext(&cg);
    EXPECT_EQ(IsClassField(&cg, "wheels"), 0);

    // Inherited lookups follow the chain; the first of two equal names wins.
    EXPECT_NE(FindInheritedMethod(&cg, "Car", "Honk"), nullptr);
    EXPECT_EQ(FindInheritedMethod(&cg, "Car", "Nope"), nullptr);
    EXPECT_NE(FindClassMethodDecl(&cg, "Vehicle", "Honk"), nullptr);
    EXPECT_EQ(FindClassMethodDecl(&cg, "Car", "Honk"), nullptr);  // no base walk
    }  // the state frees its registry
    FreeAst(root);

    // A chain of 70 classes: the 64 nearest are searched, nothing further up.
    std::string chain;
    for (int i = 0; i < 70; i++) {
        chain += "class C" + std::to_string(i);
        if (i < 69) chain += " : C" + std::to_string(i + 1);
        chain += " { fn m" + std::to_string(i) + "() { } }\n";
    }
    root = CompileToAst(chain.c_str(), "t.tvs", COMPILE_MODULE, nullptr);
    ASSERT_NE(root, nullptr);
    {
    CodegenState cg;
    BuildClassRegistry(&cg, root);
    EXPECT_NE(FindInheritedMethod(&cg, "C0", "m63"), nullptr);
    EXPECT_EQ(FindInheritedMethod(&cg, "C0", "m64"), nullptr);
    }
    FreeAst(root);
}

TEST_F(Codegen, MoreForms) {
    // Seventeen string operands: CONCAT_N of the first sixteen, then CONCAT with the last.
    std::string src = "fn f(s) { return s";
    for (int i = 0; i < 16; i++) src += " + s";
    src += "; }";
    std::string ops = FnOps(src, {{"s", TYPE_STRING}});
    EXPECT_NE(ops.find("CONCAT_N n=16; GET_LOCAL0; CONCAT; RETURN"), std::string::npos) << ops;
    // A receiver typed as a union never gets method sugar; five arguments are too many.
    EXPECT_EQ(FnOps("fn f(p) { return p.ToUpper(); }", {{"p", TYPE_STRING | TYPE_NIL}}),
              "GET_LOCAL0; INVOKE [const 0] argc=0; RETURN; RETURN_NIL");
    EXPECT_NE(FnOps("fn f(p) { return p.Replace(1, 2, 3, 4, 5); }", {{"p", TYPE_STRING}}).find("INVOKE"),
              std::string::npos);
    // Blocks: element reads and stores by literal and by local index.
    TypeMap blk = {{"b", TYPE_BLOCK}, {"i", TYPE_INT}};
    EXPECT_EQ(FnOps("fn f(b, i, v) { b[2] = v; b[i] = v; return b[i] + b[1]; }", blk),
              "SET_BLK_LLC blk=0 idx=2 src=2; SET_BLK_LLL blk=0 idx=1 src=2; GET_BLK_LL blk=0 idx=1; GET_BLK_LC blk=0 idx=1; "
              "ADD; RETURN; RETURN_NIL");
    // A for step that is a call leaves nothing on the stack.
    EXPECT_EQ(FnOps("fn f() { for (;; g()) { break; } }"),
              "JUMP offset=9 target=[0012]; GET_GLOBAL [const 0]; CALL argc=0; POP; LOOP offset=12 target=[0000]; RETURN_NIL");
    // A case value that names a class compares with CMP_IS; an unresolved name is warned about.
    EXPECT_NE(FnOps("fn f(x) { switch (x) { case Shape: g(); } }", {{"Shape", TYPE_CLASS}}).find("CMP_IS"),
              std::string::npos);
    FnOps("fn f(x) { switch (x) { case Thing: g(); } }", {{"Thing", INFERRED_UNDETERMINED}});
    EXPECT_NE(error_.find("[Compiler] switch case 'Thing' on line 1 has unresolved type; matched by value, not type."),
              std::string::npos) << error_;
    // 255 case values make a table of 255 entries; 256 values are compared one by one.
    for (int n : {255, 256}) {
        std::string sw = "fn f(x) { switch (x) {";
        for (int i = 0; i < n; i++) sw += " case " + std::to_string(i) + ":";
        sw += " g(); } }";
        std::string listing = FnOps(sw);
        EXPECT_EQ(listing.find("JUMP_TABLE") != std::string::npos, n == 255) << n;
    }
}

TEST_F(Codegen, ClassConstantsAndFieldDefaults) {
    root_ = nullptr;
    Chunk* c = Compile("class K { const T = true; const C = 'x'; const F = 2.5; let xs = [1.5, 2.5]; let o = {a: 1}; }");
    ASSERT_NE(c, nullptr) << error_;
    Value klass = c->constants[0];
    EXPECT_EQ(class_find_member(klass, hash_cstring("T"))->value, TRUE_VALUE);
    EXPECT_EQ(class_find_member(klass, hash_cstring("C"))->value, make_char('x'));
    Value f = class_find_member(klass, hash_cstring("F"))->value;
    EXPECT_TRUE(is_float(f) && (as_cell(f)->flags & CELL_STATIC));
    Value xs = class_find_member(klass, hash_cstring("xs"))->value;
    EXPECT_TRUE(is_array(xs));
    // The literal's inferred type decides a typed array of floats.
    AstNode* field = root_->block.statements[0]->class_decl.fields[0];
    field->var_decl.initializer->inferred_type = TYPE_ARRAY | TYPE_FLOAT;
    Value typed = ConstantInitializerToValue(field->var_decl.initializer);
    ASSERT_TRUE(is_typed_array(typed));
    EXPECT_EQ(array_count(typed), 2u);
    EXPECT_EQ(typed_array_items(typed)[1], 2.5);
    release_value(typed);
}

// Whole functions called through the call machinery: recursion through CALL_SELF, and a tail
// call that runs in one frame however deep it recurses.
TEST_F(CodegenRun, CallsAndTailCalls) {
    settings.optimize_enabled = 0;
    Build("fn fib(n) { if (n < 2) { return n; } return fib(n - 1) + fib(n - 2); }\nfn f() { }");
    EXPECT_EQ(Call("fib", {10}), make_immediate_int(55));
    // The fiber has 16 frames: a thousand levels only fit as tail calls.
    Build("fn sum(n, acc) { if (n == 0) { return acc; } return sum(n - 1, acc + n); }\nfn f() { }");
    OptimizeTailCalls(programs_.back());
    ASSERT_NE(Ops(FindBody(programs_.back(), "sum")).find("TAIL_SELF"), std::string::npos);
    EXPECT_EQ(Call("sum", {1000, 0}), make_immediate_int(500500));
}

// The whole compilation from source text to a validated main chunk.
TEST_F(Codegen, CompileSourceEndToEnd) {
    testing::internal::CaptureStderr();
    Chunk* c = CompileSource("fn Main() { Console.WriteLine(\"Hello\"); return 0; }\n"
                             "fn loop(n) { return loop(n); }",
                             "hello.tvs", COMPILE_MODULE, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(c, nullptr) << err;
    EXPECT_EQ(c->validated, 1);
    EXPECT_NE(Ops(FindBody(c, "loop")).find("TAIL_SELF"), std::string::npos);
    free_chunk(c);

    // A script: its statements are the body of Main.
    c = CompileSource("Console.WriteLine(\"Hi\");", "s.tvs", COMPILE_SCRIPT, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(FindBody(c, "Main"), nullptr);
    free_chunk(c);

    // An abort in the code generator: the message, no chunk, and the next compilation is clean.
    testing::internal::CaptureStderr();
    c = CompileSource("fn f() { return len(); }", "bad.tvs", COMPILE_MODULE, nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(err.find("'len' expects 1 argument (line 1)."), std::string::npos) << err;
    EXPECT_NE(err.find("Compilation aborted"), std::string::npos) << err;
    EXPECT_EQ(compile_recovery_armed, 0);
    c = CompileSource("fn f(n) { return f(n); }", "ok.tvs", COMPILE_MODULE, nullptr);
    ASSERT_NE(c, nullptr);
    free_chunk(c);

    // Without optimisations the tail-call pass does not run.
    settings.optimize_enabled = 0;
    c = CompileSource("fn f(n) { return f(n); }", "ok.tvs", COMPILE_MODULE, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Ops(FindBody(c, "f")), "GET_LOCAL0; CALL_SELF argc=1; RETURN; RETURN_NIL");
    free_chunk(c);
}

// The example programs of the language guide compile and validate with optimisations on and
// off and without debug information.
TEST_F(Codegen, ExamplePrograms) {
    const char* programs[] = {
        R"TVS(fn Main() {
    Console.WriteLine("Hello, world!");
    return 0;
}
)TVS",
        R"TVS(fn fib(n: int): int {
    if (n < 2) {
        return n;
    }
    return fib(n - 1) + fib(n - 2);
}

fn Main() {
    let start = Time.Millis();
    let r: int = fib(27);
    Console.WriteLine("fib(27) = ", r);
    Console.WriteLine("ms: ", Time.Millis() - start);
    return 0;
}
)TVS",
        R"TVS(fn Main() {
    let sum: float = 0.0;
    let i = 1;
    while (i <= 1000000) {
        sum += 1.0 / i;
        i += 1;
    }
    Console.WriteLine("H(1000000) = ", sum);
    return 0;
}
)TVS",
        R"TVS(class Shape {
    let name = "shape";
    fn Constructor(name: string) {
        this.name = name;
    }
    fn Area(): float {
        return 0.0;
    }
    fn Describe(): string {
        return this.name + " area " + str(this.Area());
    }
}

class Rect : Shape {
    let w = 0.0;
    let h = 0.0;
    fn Constructor(w: float, h: float) {
        super("rect");
        this.w = w;
        this.h = h;
    }
    fn Area(): float {
        return this.w * this.h;
    }
}

class Square : Rect {
    fn Constructor(side: float) {
        super(side, side);
        this.name = "square";
    }
}

fn Main() {
    let shapes = [new Rect(2.0, 3.5), new Square(3.0)];
    let total = 0.0;
    foreach (s in shapes) {
        Console.WriteLine(s.Describe());
        total += s.Area();
    }
    Console.WriteLine("total area: ", total);
    return 0;
}
)TVS",
        R"TVS(fn Main() {
    let s = "";
    iter (i from 1 to 5) {
        s += str(i * i);
        if (i < 5) {
            s += ",";
        }
    }
    Console.WriteLine(s);
    Console.WriteLine("length: ", len(s));
    let parts = ["a", "b", "c"];
    Console.WriteLine(String.Join(parts, "-"));
    return 0;
}
)TVS",
        R"TVS(fn async squares(limit: int) {
    let i = 1;
    while (i <= limit) {
        yield i * i;
        i += 1;
    }
    return -1;
}

fn Main() {
    let gen = squares(4);
    let total = 0;
    let v = Fiber.Resume(gen);
    while (v != -1) {
        Console.WriteLine("got ", v);
        total += v;
        v = Fiber.Resume(gen);
    }
    Console.WriteLine("total ", total);
    return 0;
}
)TVS",
        R"TVS(fn async worker(id: int, steps: int) {
    iter (k from 1 to steps) {
        Console.WriteLine("worker ", id, " step ", k);
        yield k;
    }
    return id * 100;
}

fn async both() {
    let a = worker(1, 2);
    let b = worker(2, 2);
    let ra = await a;
    let rb = await b;
    return ra + rb;
}

fn Main() {
    let total = Fiber.Resume(both());
    Console.WriteLine("sum ", total);   // sum 300
    return 0;
}
)TVS",
    };
    for (u32 opt = 0; opt < 2; opt++) {
        for (u32 debug = 0; debug < 2; debug++) {
            settings.optimize_enabled = opt;
            settings.debug_info_enabled = debug;
            for (const char* program : programs) {
                testing::internal::CaptureStderr();
                Chunk* c = CompileSource(program, "example.tvs", COMPILE_MODULE, nullptr);
                std::string err = testing::internal::GetCapturedStderr();
                EXPECT_NE(c, nullptr) << program << "\n" << err;
                if (c) {
                    EXPECT_NE(FindBody(c, "Main"), nullptr);
                    free_chunk(c);
                }
            }
        }
    }
}

// Substitution respects shadowing: a declaration of the name in a block, loop variables,
// catch variables and parameters of nested functions stop it; assignment targets and ++/--
// operands take only identifiers.
TEST(CodegenInline, SubstituteIdentifierShadowing) {
    struct Row {
        const char* body;
        bool identifier;  // the replacement is an identifier (else a literal)
        const char* expected;
    } rows[] = {
        {"fn t() { g(p); let p = 1; h(p); }", true, "(block (expr (call g q)) (let p 1) (expr (call h p)))"},
        {"fn t() { foreach (p in p) { g(p); } }", true, "(block (foreach p q (block (expr (call g p)))))"},
        {"fn t() { try { g(p); } catch (p) { h(p); } }", true, "(block (try (block (expr (call g q))) catch p (block (expr (call h p)))))"},
        {"fn t() { let f = fn(p) => p; return p; }", true, "(block (let f (fn (p) (block (return p)))) (return q))"},
        // 1 + p: an untyped p keeps the plain assignment at every optimisation level.
        {"fn t() { p = 1 + p; p++; }", true, "(block (expr (= q (+ 1 q))) (expr (post++ q)))"},
        {"fn t() { p = 1 + p; p++; }", false, "(block (expr (= p (+ 1 7))) (expr (post++ p)))"},
    };
    for (const Row& row : rows) {
        AstNode* root = CompileToAst(row.body, "t.tvs", COMPILE_MODULE, nullptr);
        ASSERT_NE(root, nullptr) << row.body;
        AstNode* body = root->block.statements[0]->function.body;
        AstNode* replacement = NewAstNode(row.identifier ? AST_IDENTIFIER : AST_LITERAL);
        if (row.identifier) {
            replacement->identifier.name = AstStrdup("q");
        } else {
            replacement->literal.type = LIT_INT;
            replacement->literal.text = AstStrdup("7");
        }
        AstNode* result = SubstituteIdentifier(body, "p", replacement, true);
        EXPECT_EQ(result, body);
        EXPECT_EQ(PrintAst(body), row.expected) << row.body;
        FreeAst(replacement);
        FreeAst(root);
    }
}

// A fused loop head compares exactly as the plain comparison does, whatever the local holds:
// a nil subject of x != 0 keeps the loop running in both forms.
TEST_F(CodegenRun, FusedLoopHeadsAgreeWithPlainComparisons) {
    const char* source = "fn f(x) { let n = 0; while (x != 0) { n++; if (n == 3) { break; } } return n; }";
    for (u32 opt = 0; opt < 2; opt++) {
        settings.optimize_enabled = opt;
        Chunk* body = Build(source);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(Ops(body).find("CMP_JUMP_LC") != std::string::npos, opt == 1);
        EXPECT_EQ(Run(body, nil_value()), make_immediate_int(3)) << opt;
        EXPECT_EQ(Run(body, new_string("a")), make_immediate_int(3)) << opt;
        EXPECT_EQ(Run(body, make_immediate_int(0)), make_immediate_int(0)) << opt;
    }
}
