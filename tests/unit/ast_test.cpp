// AST store: node accounting and its limit, deep copies, freeing, visitors, depth.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "compiler/front/ast.h"
#include "compiler/front/ast_print.h"
#include "compiler/driver.h"
#include "compiler/front/lexer.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"

using namespace tarvik;

namespace {

// A program that uses every node kind the parser makes.
const char* const EVERY_KIND =
    "import { A: int as B, D } from library(\"m\", \"1.0\", \"sha256:00ff\");\n"
    "export { a as b, d };\n"
    "enum E { P, Q = 10 }\n"
    "const K: int = 1;\n"
    "global g = [1, 2.5, 'c', \"s\", true, nil];\n"
    "class C : Base { let f = {x: 1}; const N = 2; fn static m(p?: int, q: Point) { return this.f; } }\n"
    "fn async h(a, b) {\n"
    "  let v: int | nil = a ?? b;\n"
    "  if (v) { v += 1; } else if (!v) { v = -v; } else { v--; }\n"
    "  while (v < 10) { v++; continue; }\n"
    "  do { break; } while (false);\n"
    "  for (let i = 0; i < 3; i++) {}\n"
    "  iter (k from 1 to 2) {}\n"
    "  foreach (x, y in g) {}\n"
    "  switch (v) { case 1: case 2: v = 0; default: v = 1; }\n"
    "  try { throw (1, \"m\"); } catch (e) { yield e; } finally { await h(1, 2); }\n"
    "  breakpoint 3;\n"
    "  let w = (int) v + guard g[0] + new C(1).m(2) + fn (z) => z;\n"
    "  return v ? w : a.b;\n"
    "}\n";

AstNode* compile_tree(const char* source, u32 mode = COMPILE_MODULE) {
    testing::internal::CaptureStderr();
    AstNode* root = CompileToAst(source, "t.tvs", mode, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(root, nullptr) << err;
    return root;
}

void collect(AstNode* node, std::vector<AstNode*>* out) {
    if (!node) return;
    out->push_back(node);
    VisitAstChildSlots(
        node, [](AstNode** slot, void* ctx) { collect(*slot, static_cast<std::vector<AstNode*>*>(ctx)); },
        out);
}

}  // namespace

TEST(AstTest, NewNodesAreZeroFilledAndCounted) {
    ResetAstNodeCount();
    AstNode* n = NewAstNode(AST_FUNCTION);
    EXPECT_EQ(ast_node_count, 1u);
    EXPECT_EQ(n->kind, u32(AST_FUNCTION));
    EXPECT_EQ(n->line, 0u);
    EXPECT_EQ(n->inferred_type, 0u);
    EXPECT_EQ(n->function.name, nullptr);
    EXPECT_EQ(n->function.return_type, 0u);
    EXPECT_EQ(n->function.param_class_names, nullptr);
    FreeAst(n);
    EXPECT_EQ(ast_node_count, 1u);  // freeing does not give the count back
}

TEST(AstTest, CloneIsADeepEqualCopy) {
    u64 live = AstLiveAllocations();
    AstNode* root = compile_tree(EVERY_KIND);
    ASSERT_NE(root, nullptr);
    std::string printed = PrintAst(root, AST_PRINT_POSITIONS);

    u32 before = ast_node_count;
    AstNode* copy = CloneAst(root);
    std::vector<AstNode*> a, b;
    collect(root, &a);
    collect(copy, &b);
    EXPECT_EQ(ast_node_count - before, u32(b.size()));  // one count per copied node
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(PrintAst(copy, AST_PRINT_POSITIONS), printed);

    // No node is shared between the trees, and no string either.
    std::set<const void*> original(a.begin(), a.end());
    for (AstNode* n : b) EXPECT_EQ(original.count(n), 0u);
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i]->kind == AST_IDENTIFIER) {
            EXPECT_NE(a[i]->identifier.name, b[i]->identifier.name);
        }
        if (a[i]->kind == AST_LITERAL) {
            EXPECT_NE(a[i]->literal.text, b[i]->literal.text);
        }
    }
    // The export's shared name stays shared within the copy.
    const auto& exp = copy->block.statements[1]->export_decl;
    ASSERT_EQ(exp.count, 2u);
    EXPECT_EQ(exp.exported_names[1], exp.local_names[1]);
    EXPECT_NE(exp.exported_names[0], exp.local_names[0]);

    FreeAst(root);
    EXPECT_EQ(PrintAst(copy, AST_PRINT_POSITIONS), printed);  // the copy stands alone
    FreeAst(copy);
    EXPECT_EQ(AstLiveAllocations(), live);
    EXPECT_EQ(CloneAst(nullptr), nullptr);
}

TEST(AstTest, ClonePerKindRules) {
    // A call keeps borrowing its resolved declaration.
    AstNode* decl = NewAstNode(AST_FUNCTION);
    decl->function.name = AstStrdup("f");
    AstNode* call = NewAstNode(AST_CALL);
    call->call.callee = NewAstNode(AST_IDENTIFIER);
    call->call.callee->identifier.name = AstStrdup("f");
    call->call.callee->identifier.hash = 0x1234;
    call->call.resolved_decl = decl;
    call->call.is_pure_call = 1;
    call->inferred_type = TYPE_INT;
    AstNode* copy = CloneAst(call);
    EXPECT_EQ(copy->call.resolved_decl, decl);
    EXPECT_EQ(copy->call.is_pure_call, 1u);
    EXPECT_EQ(copy->inferred_type, u32(TYPE_INT));
    EXPECT_EQ(copy->call.callee->identifier.hash, 0u);  // the cached hash is not copied
    FreeAst(copy);
    EXPECT_STREQ(decl->function.name, "f");  // still alive
    FreeAst(call);
    FreeAst(decl);

    // An export without masks gets count zeroed masks.
    AstNode* exp = NewAstNode(AST_EXPORT);
    exp->export_decl.count = 2;
    exp->export_decl.local_names = static_cast<char**>(AstAlloc(2 * sizeof(char*)));
    exp->export_decl.exported_names = static_cast<char**>(AstAlloc(2 * sizeof(char*)));
    exp->export_decl.local_names[0] = AstStrdup("a");
    exp->export_decl.exported_names[0] = exp->export_decl.local_names[0];
    exp->export_decl.local_names[1] = AstStrdup("b");
    exp->export_decl.exported_names[1] = AstStrdup("c");
    AstNode* exp_copy = CloneAst(exp);
    ASSERT_NE(exp_copy->export_decl.types, nullptr);
    EXPECT_EQ(exp_copy->export_decl.types[0], 0u);
    EXPECT_EQ(exp_copy->export_decl.types[1], 0u);
    EXPECT_EQ(exp_copy->export_decl.exported_names[0], exp_copy->export_decl.local_names[0]);
    EXPECT_STREQ(exp_copy->export_decl.exported_names[1], "c");
    FreeAst(exp_copy);
    FreeAst(exp);

    // The unary's second word and the function flags travel with the copy.
    AstNode* fn = NewAstNode(AST_FUNCTION);
    fn->function.is_pure = 1;
    fn->function.jit_eligible = 1;
    fn->function.inline_candidate = 1;
    fn->function.return_type = TYPE_FLOAT;
    fn->function.inline_expr = NewAstNode(AST_UNARY);
    fn->function.inline_expr->unary.op = TOKEN_MINUS;
    fn->function.inline_expr->unary.extra = 7;
    AstNode* fn_copy = CloneAst(fn);
    EXPECT_EQ(fn_copy->function.is_pure, 1u);
    EXPECT_EQ(fn_copy->function.jit_eligible, 1u);
    EXPECT_EQ(fn_copy->function.inline_candidate, 1u);
    EXPECT_EQ(fn_copy->function.return_type, u32(TYPE_FLOAT));
    EXPECT_EQ(fn_copy->function.inline_expr->unary.extra, 7u);
    EXPECT_EQ(fn_copy->function.params, nullptr);
    EXPECT_EQ(fn_copy->function.param_types, nullptr);
    FreeAst(fn_copy);
    FreeAst(fn);
}

TEST(AstTest, Visitors) {
    struct Log {
        std::vector<u32> kinds;
    };
    auto by_value = [](AstNode* child, void* ctx) { static_cast<Log*>(ctx)->kinds.push_back(child->kind); };
    auto by_slot = [](AstNode** slot, void* ctx) { static_cast<Log*>(ctx)->kinds.push_back((*slot)->kind); };

    AstNode* root = compile_tree("x = a.b; switch (s) { case 1: case 2: f(); default: g(); }", COMPILE_SCRIPT);
    AstNode* body = root->block.statements[0]->function.body;
    AstNode* property = body->block.statements[0]->expr_stmt.expression->assign.value;
    ASSERT_EQ(property->kind, u32(AST_PROPERTY));
    Log values, slots;
    VisitAstChildren(property, by_value, &values);
    VisitAstChildSlots(property, by_slot, &slots);
    EXPECT_EQ(values.kinds, std::vector<u32>({AST_IDENTIFIER}));
    EXPECT_EQ(slots.kinds, std::vector<u32>({AST_IDENTIFIER, AST_LITERAL}));

    // Switch: subject, each case's values then statements, then the default statements.
    Log sw;
    VisitAstChildren(body->block.statements[1], by_value, &sw);
    EXPECT_EQ(sw.kinds, std::vector<u32>({AST_IDENTIFIER, AST_LITERAL, AST_LITERAL, AST_EXPR_STMT, AST_EXPR_STMT}));

    // No children: enum, import, export, literal, identifier, continue, break, this.
    for (u32 kind : {AST_ENUM, AST_IMPORT, AST_EXPORT, AST_LITERAL, AST_IDENTIFIER, AST_CONTINUE, AST_BREAK, AST_THIS}) {
        AstNode* n = NewAstNode(kind);
        Log none;
        VisitAstChildren(n, by_value, &none);
        VisitAstChildSlots(n, by_slot, &none);
        EXPECT_TRUE(none.kinds.empty()) << AstKindName(kind);
        FreeAst(n);
    }
    // Null node or callback: nothing.
    VisitAstChildren(nullptr, by_value, &values);
    VisitAstChildren(property, nullptr, nullptr);

    // A slot visitor can replace a child in place.
    VisitAstChildSlots(
        property,
        [](AstNode** slot, void*) {
            if ((*slot)->kind != AST_IDENTIFIER) return;
            FreeAst(*slot);
            *slot = NewAstNode(AST_THIS);
        },
        nullptr);
    EXPECT_EQ(PrintAst(property), "(. this b)");
    FreeAst(root);
}

TEST(AstTest, FreeOfAnUnknownKindWarnsOnStdout) {
    AstNode* n = NewAstNode(AST_BLOCK);
    n->kind = 40;
    testing::internal::CaptureStdout();
    FreeAst(n);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: Unknown AST node type in FreeAst: 40\n");
    FreeAst(nullptr);
}

// Runs step under the compile recovery point; expects it to end the compilation there and
// gives what it wrote to standard error.
template <typename Step>
std::string StderrOfAbortedCompile(Step step) {
    bool aborted = false;
    testing::internal::CaptureStderr();
    compile_recovery_armed = 1;
    try {
        step();
    } catch (const CompileAbort&) {
        aborted = true;
    }
    compile_recovery_armed = 0;
    EXPECT_TRUE(aborted);
    return testing::internal::GetCapturedStderr();
}

TEST(AstTest, CloneOfAnUnknownKindEndsTheCompilationWithStatusOne) {
    // A node of no known kind ends the compilation through the recovery point after its
    // message, copying nothing, and asks the command line for status 1; the next compilation
    // starts clear.
    color_enabled = 0;
    emoji_enabled = 0;
    ResetAstNodeCount();
    AstNode* n = NewAstNode(AST_BLOCK);
    n->kind = 40;
    const u32 made = ast_node_count;
    EXPECT_EQ(StderrOfAbortedCompile([&] { CloneAst(n); }), "Error: Unhandled AST node type 40\n");
    EXPECT_EQ(ast_node_count, made);
    EXPECT_EQ(AstAbortStatus(), u32(EXIT_STATUS_FAILURE));
    n->kind = AST_BLOCK;
    FreeAst(n);
    ResetAstNodeCount();
    EXPECT_EQ(AstAbortStatus(), 0u);
}

TEST(AstTest, NodeLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The 100000th node is made.
    ResetAstNodeCount();
    std::vector<AstNode*> nodes;
    for (u32 i = 0; i < MAX_AST_NODES; ++i) nodes.push_back(NewAstNode(AST_BREAK));
    EXPECT_EQ(ast_node_count, MAX_AST_NODES);
    for (AstNode* n : nodes) FreeAst(n);
    // The 100001st ends the compilation through the recovery point after its message, the
    // count left past the limit for the compile driver to see.
    color_enabled = 0;
    emoji_enabled = 0;
    EXPECT_EQ(StderrOfAbortedCompile([] { NewAstNode(AST_BREAK); }), "Error: Too many AST nodes (limit 100000).\n");
    EXPECT_GT(ast_node_count, MAX_AST_NODES);
    ResetAstNodeCount();
}

TEST(AstTest, DeepTreesNeedNoDeepStack) {
    // A chain as deep as the node limit allows: copying, freeing, printing and measuring it
    // must not recurse per level.
    u64 live = AstLiveAllocations();
    ResetAstNodeCount();
    const u32 depth = MAX_AST_NODES / 2 - 1;
    AstNode* top = NewAstNode(AST_IDENTIFIER);
    top->identifier.name = AstStrdup("x");
    for (u32 i = 1; i < depth; ++i) {
        AstNode* u = NewAstNode(AST_UNARY);
        u->unary.op = TOKEN_MINUS;
        u->unary.operand = top;
        top = u;
    }
    const AstNode* deepest = nullptr;
    EXPECT_EQ(MeasureAstDepth(top, &deepest), depth);
    EXPECT_EQ(deepest->kind, u32(AST_IDENTIFIER));
    AstNode* copy = CloneAst(top);
    std::string printed = PrintAst(copy);
    EXPECT_EQ(printed.size(), size_t(depth - 1) * 4 + 1);  // "(- " ... "x" ... ")"
    FreeAst(copy);
    FreeAst(top);
    ResetAstNodeCount();
    EXPECT_EQ(AstLiveAllocations(), live);
    EXPECT_EQ(MeasureAstDepth(nullptr, nullptr), 0u);
}

TEST(AstTest, GenerationsReleaseOnlyTheirOwnAllocations) {
    u64 live = AstLiveAllocations();
    u64 first = AstBeginGeneration();
    char* kept = AstStrdup("kept");
    (void)first;
    u64 second = AstBeginGeneration();
    AstNode* lost = NewAstNode(AST_IDENTIFIER);
    lost->identifier.name = AstStrdup("lost");
    void* grown = AstRealloc(nullptr, 8);
    grown = AstRealloc(grown, 4096);
    EXPECT_EQ(AstLiveAllocations(), live + 4);
    AstFreeGeneration(second);
    EXPECT_EQ(AstLiveAllocations(), live + 1);
    EXPECT_STREQ(kept, "kept");
    AstFree(kept);
    EXPECT_EQ(AstLiveAllocations(), live);
    EXPECT_EQ(AstStrdup(nullptr), nullptr);
    AstFree(nullptr);
}

TEST(AstTest, KindNames) {
    EXPECT_STREQ(AstKindName(AST_FUNCTION), "AST_FUNCTION");
    EXPECT_STREQ(AstKindName(AST_NEW), "AST_NEW");
    EXPECT_STREQ(AstKindName(AST_ENUM), "AST_ENUM");
    EXPECT_STREQ(AstKindName(38), "AST_?");
}
