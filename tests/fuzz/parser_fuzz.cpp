// libFuzzer target for the compiler front end: arbitrary bytes through the driver's checks,
// the lexer and the parser in module and in script mode. Every outcome must be a tree or a
// clean refusal: no crash, no sanitizer report, no leaked tree allocation, no tree deeper
// than the limit the later passes rely on. Accepted trees are also copied and printed.
//
// Run: tests/fuzz/regressions/parser/ holds every input that ever crashed it; the unit
// test ParserTest.FuzzRegressionsReplay replays them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "compiler/front/ast.h"
#include "compiler/front/ast_print.h"
#include "compiler/driver.h"
#include "runtime/errors/diag.h"

using namespace tarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // About one node per byte is possible (a + a + ...); stay clear of the node limit, which
    // ends the process by design.
    if (size > 60000) return 0;
    quiet_diagnostics = 1;
    // The driver measures the text up to its NUL, as it does for every caller.
    std::string text(reinterpret_cast<const char*>(data), size);
    const u64 live = AstLiveAllocations();
    for (u32 mode : {u32(COMPILE_MODULE), u32(COMPILE_SCRIPT)}) {
        AstNode* root = CompileToAst(text.c_str(), "fuzz", mode, nullptr);
        if (compile_recovery_armed) __builtin_trap();
        if (root) {
            if (MeasureAstDepth(root, nullptr) > MAX_AST_TREE_DEPTH) __builtin_trap();
            if (ast_node_count <= MAX_AST_NODES / 2) {
                AstNode* copy = CloneAst(root);
                if (PrintAst(copy) != PrintAst(root)) __builtin_trap();
                FreeAst(copy);
            }
            FreeAst(root);
        }
        if (AstLiveAllocations() != live) __builtin_trap();
    }
    return 0;
}
