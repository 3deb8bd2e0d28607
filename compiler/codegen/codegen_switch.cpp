// switch statements: one JUMP_TABLE for a dense set of small integer cases (optimisations on),
// otherwise a chain of comparisons. Statement lists are laid out in source order with the
// default last, so a case without break runs into the next one and the last into the default.
#include <cstring>
#include <vector>

#include "compiler/codegen/codegen.h"
#include "compiler/diagnostics.h"
#include "compiler/front/literals.h"
#include "runtime/errors/diag.h"
#include "runtime/bytecode/opcodes.h"

namespace tarvik {

namespace {

struct ScopedLoop {
    LoopContext ctx;
    explicit ScopedLoop(LoopContext* enclosing) {
        OpenLoopContext(&ctx, enclosing ? enclosing->try_depth : 0);
        // `continue` is not the switch's own: it counts the try blocks from the loop's entry.
        if (enclosing) ctx.continue_try_depth = enclosing->continue_try_depth;
        // A `continue` is handed on to the enclosing loop, so it needs one.
        ctx.continuable = enclosing != nullptr && enclosing->continuable;
        if (enclosing) ctx.continue_locals = enclosing->continue_locals;
    }
    ~ScopedLoop() { FreeLoopContext(&ctx); }
};

// The integer case values when every value qualifies for a table, with min and max.
bool TableCandidate(const AstNode* node, i64* min, i64* max, u32* total) {
    auto& sw = node->switch_stmt;
    u32 count = 0;
    i64 lo = 0, hi = 0;
    for (u32 c = 0; c < sw.case_count; c++) {
        for (u32 v = 0; v < sw.cases[c].value_count; v++) {
            i64 value;
            if (!IntLiteralValue(sw.cases[c].values[v], &value)) return false;
            if (value < INT32_MIN || value > INT32_MAX) return false;
            if (count == 0 || value < lo) lo = value;
            if (count == 0 || value > hi) hi = value;
            count++;
        }
    }
    if (count == 0) return false;
    i64 span = hi - lo + 1;
    if (span > 255 || span > 2 * i64(count)) return false;
    *min = lo;
    *max = hi;
    *total = count;
    return true;
}

void CompileCaseStatements(CodegenState* cg, AstNode** statements, u32 count, Chunk* chunk, LocalTable* locals,
                           LoopContext* ctx, bool direct_breaks) {
    for (u32 i = 0; i < count; i++) {
        AstNode* s = statements[i];
        if (!s) continue;
        if (direct_breaks && s->kind == AST_BREAK && ctx->try_depth == ctx->entry_try_depth) {
            AppendJump(&ctx->break_jumps, EmitJump(chunk, OP_JUMP));
            continue;
        }
        CompileStatement(cg, s, chunk, locals, ctx);
    }
}

void CompileJumpTable(CodegenState* cg, AstNode* node, i64 min, i64 max, Chunk* chunk, LocalTable* locals, LoopContext* ctx) {
    auto& sw = node->switch_stmt;
    print_info("[Optimization] Switch at line %d case optimized to use jump-table\n", int(node->line));
    u32 span = u32(max - min + 1);
    EmitOp(chunk, OP_JUMP_TABLE);
    EmitU32(chunk, u32(i32(min)));
    EmitU32(chunk, u32(i32(max)));
    EmitOp(chunk, u8(span));
    u32 table = chunk->code_length;
    for (u32 i = 0; i <= span; i++) EmitU16(chunk, 0xFFFF);
    std::vector<i64> entries(span, -1);
    for (u32 c = 0; c < sw.case_count; c++) {
        for (u32 v = 0; v < sw.cases[c].value_count; v++) {
            i64 value;
            if (!IntLiteralValue(sw.cases[c].values[v], &value)) {
                ReportCompilerError("[Compiler] Invalid switch case literal on line %d.\n",
                                    int(sw.cases[c].values[v]->line));
                abort_compile();
            }
            // A value repeated in a later case keeps the first case, as the compare chain does.
            i64& entry = entries[size_t(value - min)];
            if (entry < 0) entry = chunk->code_length;
        }
        CompileCaseStatements(cg, sw.cases[c].statements, sw.cases[c].statement_count, chunk, locals, ctx,
                              false);
    }
    u32 default_address = chunk->code_length;
    CompileCaseStatements(cg, sw.default_statements, sw.default_count, chunk, locals, ctx, false);
    for (u32 i = 0; i < span; i++)
        PatchAddress(chunk, table + 2 * i, entries[i] < 0 ? default_address : u32(entries[i]));
    PatchAddress(chunk, table + 2 * span, default_address);
}

void CompileCompareChain(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* ctx, LoopContext* outer) {
    auto& sw = node->switch_stmt;
    std::vector<std::vector<u32>> case_jumps(sw.case_count);
    for (u32 c = 0; c < sw.case_count; c++) {
        for (u32 v = 0; v < sw.cases[c].value_count; v++) {
            AstNode* value = sw.cases[c].values[v];
            if (value->kind == AST_IDENTIFIER && value->inferred_type == INFERRED_UNDETERMINED)
                ReportCompilerWarning("[Compiler] switch case '%s' on line %d has unresolved type; matched by "
                                      "value, not "
                                      "type. If it names a class, ensure it is imported/visible here.\n",
                                      value->identifier.name, int(value->line));
            EmitOp(chunk, OP_DUP);
            CompileNode(cg, value, chunk, locals, outer);
            EmitOp(chunk, (value->inferred_type & TYPE_CLASS) ? OP_CMP_IS : OP_EQUAL);
            u32 next = EmitJump(chunk, OP_JUMP_IF_FALSE);
            EmitOp(chunk, OP_POP);
            case_jumps[c].push_back(EmitJump(chunk, OP_JUMP));
            PatchJump(chunk, next);
        }
    }
    EmitOp(chunk, OP_POP);
    u32 default_jump = EmitJump(chunk, OP_JUMP);
    for (u32 c = 0; c < sw.case_count; c++) {
        for (u32 p : case_jumps[c]) PatchJump(chunk, p);
        CompileCaseStatements(cg, sw.cases[c].statements, sw.cases[c].statement_count, chunk, locals, ctx,
                              true);
    }
    PatchJump(chunk, default_jump);
    CompileCaseStatements(cg, sw.default_statements, sw.default_count, chunk, locals, ctx, true);
}

}  // namespace

void CompileSwitch(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    ScopedLoop inner(loop);
    if (locals) inner.ctx.break_locals = locals->count;
    CompileNode(cg, node->switch_stmt.subject, chunk, locals, loop);
    i64 min, max;
    u32 total;
    if (OptimizeOn() && TableCandidate(node, &min, &max, &total)) {
        CompileJumpTable(cg, node, min, max, chunk, locals, &inner.ctx);
    } else {
        CompileCompareChain(cg, node, chunk, locals, &inner.ctx, loop);
    }
    CloseSwitchContext(chunk, &inner.ctx, loop);
}

}  // namespace tarvik
