#include "compiler/analysis/jit_eligibility.h"

#include <cstdio>
#include <vector>

#include "compiler/diagnostics.h"
#include "runtime/errors/diag.h"
#include "runtime/values/settings.h"

namespace tarvik {

namespace {

const char* const REASON_ASYNC = "async function";
const char* const REASON_NO_BODY = "no body";
const char* const REASON_RETURN_TYPE =
    "return type not annotated, or not a JIT type (int/float/bool/char/string/block, or a typed array)";
const char* const REASON_FALLS_OFF =
    "a code path can fall off the end (implicit nil return) - end every path with return/throw";
const char* const REASON_UNTYPED_PARAMS = "parameters have no declared types";
const char* const REASON_PARAM_TYPE =
    "a parameter is untyped, or not a JIT type (int/float/bool/char/string/block, or a typed array)";
const char* const REASON_NO_LOWERING = "no JIT lowering for the body";

void FindValueReturn(AstNode* node, void* found) {
    bool* hit = static_cast<bool*>(found);
    if (*hit || !node || node->kind == AST_FUNCTION) return;
    if (node->kind == AST_RETURN && node->return_stmt.value) {
        *hit = true;
        return;
    }
    VisitAstChildren(node, FindValueReturn, found);
}

// A break that leaves the switch whose case holds this statement: not inside a nested loop,
// switch or function.
bool BreaksOutOfSwitch(const AstNode* s) {
    if (!s) return false;
    switch (s->kind) {
    case AST_BREAK: return true;
    case AST_WHILE: case AST_FOR: case AST_FOREACH: case AST_ITER: case AST_SWITCH: case AST_FUNCTION:
    case AST_CLASS:
        return false;
    default: break;
    }
    bool found = false;
    VisitAstChildren(const_cast<AstNode*>(s),
                     [](AstNode* ch, void* c) {
                         bool* f = static_cast<bool*>(c);
                         if (!*f && BreaksOutOfSwitch(ch)) *f = true;
                     },
                     &found);
    return found;
}

// A case's statements end every path in return or throw before any break leaves the switch.
bool CaseReturns(AstNode* const* statements, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        if (AlwaysReturns(statements[i])) return true;
        if (BreaksOutOfSwitch(statements[i])) return false;
    }
    return false;
}

void AddRow(JitEligibilityTable* table, AstNode* fn, const char* reason) {
    if (!table) return;
    table->rows.push_back({fn, fn->function.name ? fn->function.name : "<anon>", fn->line, reason});
}

void Judge(JitEligibilityTable* table, AstNode* fn) {
    auto& f = fn->function;
    const char* reason = nullptr;
    if (f.is_async) {
        reason = REASON_ASYNC;
    } else if (!f.body) {
        reason = REASON_NO_BODY;
    } else if (f.return_type != 0xFFFFFFFFu) {
        if (!IsJitType(f.return_type))
            reason = REASON_RETURN_TYPE;
        else if (!AlwaysReturns(f.body))
            reason = REASON_FALLS_OFF;
    } else {
        bool found = false;
        if (f.body->kind == AST_RETURN) {
            found = f.body->return_stmt.value != nullptr;
        } else if (f.body->kind != AST_FUNCTION) {
            VisitAstChildren(f.body, FindValueReturn, &found);
        }
        if (found) reason = REASON_RETURN_TYPE;
    }
    if (!reason && f.param_count > 0) {
        if (!f.param_types) {
            reason = REASON_UNTYPED_PARAMS;
        } else {
            for (u32 i = 0; i < f.param_count; ++i)
                if (!IsJitType(f.param_types[i])) {
                    reason = REASON_PARAM_TYPE;
                    break;
                }
        }
    }
    fn->function.jit_eligible = reason ? 0 : 1;
    if (!reason) print_info("[JIT] signature-eligible: %s (line %d)\n", f.name ? f.name : "<anon>", int(fn->line));
    AddRow(table, fn, reason);
}

}  // namespace

i32 IsJitType(u32 m) {
    if ((m & 0xE7FFFFFFu) == 0) return 0;
    u32 plain = m & ~0x10000000u;
    if (plain == 0x2000000u) return 1;
    if (m & 0x40u) {
        u32 e = m & 0xFFBFu;
        return e == 0x2 || e == 0x4 || e == 0x8 || e == 0x80;
    }
    return (m & 0x19Eu) != 0 && (m & 0xEFFFFE21u) == 0;
}

i32 AlwaysReturns(const AstNode* s) {
    if (!s) return 0;
    switch (s->kind) {
    case AST_RETURN:
    case AST_THROW: return 1;
    case AST_BLOCK:
        for (u32 i = 0; i < s->block.count; ++i)
            if (AlwaysReturns(s->block.statements[i])) return 1;
        return 0;
    case AST_IF:
        if (!s->if_stmt.else_branch) return 0;
        return AlwaysReturns(s->if_stmt.then_branch) && AlwaysReturns(s->if_stmt.else_branch);
    case AST_SWITCH: {
        auto& sw = s->switch_stmt;
        if (!sw.default_statements || sw.default_count == 0) return 0;
        if (!CaseReturns(sw.default_statements, sw.default_count)) return 0;
        for (u32 i = 0; i < sw.case_count; ++i) {
            const SwitchCase& c = sw.cases[i];
            if (c.statement_count == 0 || !CaseReturns(c.statements, c.statement_count)) return 0;
        }
        return 1;
    }
    case AST_TRY:
        if (!AlwaysReturns(s->try_stmt.try_body)) return 0;
        if (s->try_stmt.catch_body && !AlwaysReturns(s->try_stmt.catch_body)) return 0;
        return 1;
    default: return 0;
    }
}

namespace {

void MarkJitEligibleNode(JitEligibilityTable* table, AstNode* node) {
    if (!node) return;
    switch (node->kind) {
    case AST_BLOCK:
        for (u32 i = 0; i < node->block.count; ++i) MarkJitEligibleNode(table, node->block.statements[i]);
        return;
    case AST_CLASS:
        for (u32 i = 0; i < node->class_decl.method_count; ++i)
            MarkJitEligibleNode(table, node->class_decl.methods[i]);
        return;
    case AST_FUNCTION: Judge(table, node); return;
    default: return;
    }
}

}  // namespace

void MarkJitEligible(AstNode* root, JitEligibilityTable* table) {
    print_info("Marking JIT signature-eligible functions (post-optimization)...\n");
    if (table) table->rows.clear();
    MarkJitEligibleNode(table, root);
}

void PrintJitEligibility(const JitEligibilityTable& table) {
    const std::vector<JitEligibilityRow>& rows = table.rows;
    flush_stdout();
    constexpr u32 TABLE = LINE_REPORT | LINE_TO_STDOUT;
    EmitCompilerLine(TABLE, 0, 0,
                     "\nJIT eligibility  (\x1b[32m\xE2\x9C\x93\x1b[0m native with --jit   \x1b[90m\xC2\xB7\x1b[0m "
                     "interpreted):\n\n");
    int eligible = 0;
    for (const JitEligibilityRow& r : rows) {
        if (r.function && r.function->function.jit_eligible) {
            EmitCompilerLine(TABLE, r.line, 0, "  \x1b[32m\xE2\x9C\x93\x1b[0m %-28s (line %d)\n", r.name, int(r.line));
            eligible++;
        } else {
            EmitCompilerLine(TABLE, r.line, 0, "  \x1b[90m\xC2\xB7\x1b[0m %-28s (line %d) - %s\n", r.name,
                             int(r.line), r.reason ? r.reason : REASON_NO_LOWERING);
        }
    }
    EmitCompilerLine(TABLE, 0, 0, "\n  %d of %d functions are JIT-eligible.\n\n", eligible, int(rows.size()));
    fflush(stdout);
}

void RecordJitDiscardReason(JitEligibilityTable* table, const AstNode* function, const char* reason) {
    if (!table) return;
    for (JitEligibilityRow& r : table->rows)
        if (r.function == function) r.reason = reason;
}

}  // namespace tarvik
