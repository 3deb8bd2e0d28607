// The tail-call pass: a call followed by RETURN becomes TAIL_CALL or TAIL_SELF, and the RETURN
// becomes NOP unless a jump lands on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "compiler/codegen/codegen.h"
#include "compiler/driver.h"
#include "compiler/codegen/tailcall.h"
#include "runtime/natives/builtin_modules.h"
#include "runtime/kinds/class.h"
#include "runtime/errors/diag.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/values/memory.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/string.h"
#include "runtime/bytecode/validate.h"
#include "tests/unit/disasm_ops.h"

using namespace tarvik;

namespace {

Chunk* Body(Chunk* c, const char* name) {
    for (u16 i = 0; i < c->constant_count; i++) {
        Value v = c->constants[i];
        if (!is_function(v)) continue;
        Value n = function_record(v)->name;
        if (n && std::string(string_chars(n), string_length(n)) == name) return function_record(v)->chunk;
        if (Chunk* inner = Body(function_record(v)->chunk, name)) return inner;
    }
    return nullptr;
}

class TailCalls : public ::testing::Test {
public:
    void SetUp() override {
        saved_ = settings;
        settings.debug_info_enabled = 0;
        settings.optimize_enabled = 1;
    }
    void TearDown() override {
        free_chunk(chunk_);
        FreeAst(root_);
        settings = saved_;
    }
    // Compiles, runs the pass, and validates the rewritten chunk.
    Chunk* Build(const char* source) {
        root_ = CompileToAst(source, "t.tvs", COMPILE_MODULE, nullptr);
        EXPECT_NE(root_, nullptr);
        compile_recovery_armed = 1;
        chunk_ = CompileProgram(root_, "t.tvs");
        compile_recovery_armed = 0;
        OptimizeTailCalls(chunk_);
        EXPECT_EQ(validate_chunk(chunk_, 0), 1) << source;
        return chunk_;
    }
    Chunk* chunk_ = nullptr;
    AstNode* root_ = nullptr;
    Settings saved_;
};

}  // namespace

TEST_F(TailCalls, CallBeforeReturnBecomesTailCall) {
    Chunk* c = Build("fn f(n) { return g(n); }\nfn h(n) { return h(n - 1); }\nfn p(n) { g(n); return n; }");
    EXPECT_EQ(Ops(Body(c, "f")), "GET_LOCAL0; GET_GLOBAL [const 0]; TAIL_CALL argc=1; NOP; RETURN_NIL");
    EXPECT_EQ(Ops(Body(c, "h")), "GET_LOCAL0; ARITH_IMM8 op=SUB imm=1; TAIL_SELF argc=1; NOP; RETURN_NIL");
    // A call followed by POP stays.
    EXPECT_EQ(Ops(Body(c, "p")), "GET_LOCAL0; GET_GLOBAL [const 0]; CALL argc=1; POP; RETURN_L slot=0; RETURN_NIL");
}

TEST_F(TailCalls, ReturnThatAJumpReachesStays) {
    Chunk* c = Build("fn f(c) { return c ? g() : k(); }");
    // The call of g is followed by the jump to the shared RETURN and stays CALL; the call of k
    // becomes a tail call, but the RETURN after it is the jump's target and stays.
    EXPECT_EQ(Ops(Body(c, "f")),
              "GET_LOCAL0; JUMP_IF_FALSE offset=8 target=[0012]; GET_GLOBAL [const 0]; CALL argc=0; "
              "JUMP offset=5 target=[0017]; GET_GLOBAL [const 1]; TAIL_CALL argc=0; RETURN; RETURN_NIL");
}

TEST_F(TailCalls, NestedLiteralsRewrittenMethodsNot) {
    Chunk* c = Build("fn f() { return fn() { return fn() { return g(); }; }; }\n"
                     "class A { fn m() { return g(); } }");
    Chunk* outer = Body(c, "f");
    ASSERT_NE(outer, nullptr);
    Chunk* level1 = function_record(outer->constants[0])->chunk;
    Chunk* level2 = function_record(level1->constants[0])->chunk;
    EXPECT_EQ(Ops(level2), "GET_GLOBAL [const 0]; TAIL_CALL argc=0; NOP; RETURN_NIL");
    Value klass = 0;
    for (u16 i = 0; i < c->constant_count; i++)
        if (is_class(c->constants[i])) klass = c->constants[i];
    ASSERT_TRUE(is_class(klass));
    ClassMember* m = class_find_member(klass, hash_cstring("m"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Ops(function_record(m->value)->chunk), "GET_GLOBAL [const 0]; CALL argc=0; RETURN; RETURN_NIL");
}

TEST_F(TailCalls, JumpTargetMap) {
    Chunk* c = Build("fn f(x) { while (x) { g(); } return 1; }");
    Chunk* body = Body(c, "f");
    u8* map = BuildJumpTargetMap(body);
    ASSERT_NE(map, nullptr);
    // The loop head (0) and the exit after the LOOP are targets; nothing else is.
    std::string marks;
    for (u32 i = 0; i < body->code_length; i++)
        if (map[i]) marks += std::to_string(i) + " ";
    EXPECT_EQ(marks, "0 13 ");
    counted_free(map);
}
