// Statement forms: declarations, blocks, expression statements, if, the five loops, break,
// continue, return, throw, try/catch/finally, export and breakpoint.
#include <cstring>

#include "compiler/codegen/class_registry.h"
#include "compiler/codegen/codegen.h"
#include "compiler/diagnostics.h"
#include "compiler/front/lexer.h"
#include "compiler/front/literals.h"
#include "runtime/errors/diag.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/values/settings.h"

namespace tarvik {

namespace {

// A loop context that is freed however its construct ends (patching frees the lists too).
struct ScopedLoop {
    LoopContext ctx;
    explicit ScopedLoop(LoopContext* enclosing) { OpenLoopContext(&ctx, enclosing ? enclosing->try_depth : 0); }
    ~ScopedLoop() { FreeLoopContext(&ctx); }
};

// The table of a loop at the top level, whose own names are globals: the loop's variables and
// what its body declares are registers of the top-level code while the loop runs.
struct ScopedTable {
    LocalTable table;
    ~ScopedTable() { FreeLocalTable(&table); }
};

struct JumpListGuard {
    JumpList list = {};
    ~JumpListGuard() { FreeJumpList(&list); }
};

bool IsIncDec(const AstNode* n) {
    return n->kind == AST_UNARY && (n->unary.op == TOKEN_INCREMENT || n->unary.op == TOKEN_DECREMENT);
}

// A value that holds nothing whose release runs script code: a literal, arithmetic, a
// comparison, a negation, a `+` of two such values, or one of a type that holds none.
bool PlainValue(const AstNode* e) {
    if (!e) return false;
    switch (e->kind) {
    case AST_LITERAL: return true;
    case AST_UNARY: return true;  // -, !, ~, ++ and -- give numbers and bools
    case AST_BINARY: {
        const u32 op = e->binary.op;
        // + joins texts and arrays; && || ?? give an operand.
        if (op == TOKEN_PLUS || op == TOKEN_AND || op == TOKEN_OR || op == TOKEN_COALESCE)
            return PlainValue(e->binary.left) && PlainValue(e->binary.right);
        return true;
    }
    default: return !MayHoldDestructible(e->inferred_type);
    }
}

// Whether the end of a declaration's scope sets its register to nil: when its declared type,
// or (with none) its initial value or a value the body assigns to its name, may hold something
// whose release runs script code.
bool ClearsAtEnd(const LocalTable* locals, const char* name, u32 declared, const AstNode* init) {
    if (declared != 0 && declared != 0xFFFFFFFFu) return MayHoldDestructible(declared);
    if (locals && name)
        for (const std::string& n : locals->reference_assigned)
            if (n == name) return true;
    return !PlainValue(init);
}

void NoteAssignmentVisit(AstNode* node, void* context) {
    if (!node || node->kind == AST_FUNCTION || node->kind == AST_CLASS) return;
    auto* table = static_cast<LocalTable*>(context);
    if (node->kind == AST_ASSIGN && node->assign.target && node->assign.target->kind == AST_IDENTIFIER) {
        const u32 op = node->assign.op;
        const char* name = node->assign.target->identifier.name;
        if ((op == TOKEN_ASSIGN || op == TOKEN_COALESCE_ASSIGN || op == TOKEN_PLUS_ASSIGN) && name &&
            !PlainValue(node->assign.value)) {
            bool known = false;
            for (const std::string& n : table->reference_assigned) known = known || n == name;
            if (!known) table->reference_assigned.emplace_back(name);
        }
    }
    VisitAstChildren(node, NoteAssignmentVisit, context);
}

// The line of a loop body's closing brace, marked where each turn ends (with the block's
// locals still in scope) when a debugger compiles the program, so that a breakpoint there stops
// in every turn. 0 for none.
u32 ClosingLine(const AstNode* body) {
    if (!settings.debugger_enabled || !DebugInfoOn() || !body || body->kind != AST_BLOCK) return 0;
    return body->end_line;
}

// Compiles a loop's body; gives where a turn ends for `continue`: the closing brace's mark
// when the body has one, else the end of the body's code.
u32 CompileLoopBody(CodegenState* cg, AstNode* body, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    const bool marked = ClosingLine(body) != 0;
    if (marked) cg->turn_block = body;
    CompileStatement(cg, body, chunk, locals, loop);
    return marked ? cg->turn_end : chunk->code_length;
}

// Records the register of a declaration's variable in its node, for the JIT lowering.
u32 RecordSlot(u32* field, u32 slot) {
    *field = slot + 1;
    return slot;
}

bool ArrayLocalWithoutHighBits(u32 t) { return (t & TYPE_ARRAY) != 0 && (t >> 16) == 0; }

void CompileVarDecl(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    auto& v = node->var_decl;
    AstNode* init = v.initializer;
    if (init && init->kind == AST_ARRAY && (v.declared_type & TYPE_ARRAY) &&
        (v.declared_type & 0xFFFF & ~u32(TYPE_ARRAY)) != 0 && (init->inferred_type & 0xFFFF & ~u32(TYPE_ARRAY)) == 0)
        init->inferred_type = v.declared_type;
    if (locals && !v.is_global && init && init->kind == AST_INDEX) {
        u32 arr, idx;
        u8 small;
        AstNode* object = init->index.object;
        AstNode* index = init->index.index;
        if (LocalSlotOf(object, locals, &arr) && ArrayLocalWithoutHighBits(object->inferred_type)) {
            bool literal = SmallIndexLiteral(index, &small);
            bool local_index = !literal && LocalSlotOf(index, locals, &idx) && index->inferred_type == TYPE_INT;
            if (literal || local_index) {
                const u32 d = RecordSlot(&v.slot, DeclareLocal(locals, v.name, node,
                                                               ClearsAtEnd(locals, v.name, v.declared_type, init)));
                EmitOpU8(chunk, literal ? OP_LOCAL_ARR_LC : OP_LOCAL_ARR_LL, u8(d));
                EmitOp(chunk, u8(arr));
                EmitOp(chunk, literal ? small : u8(idx));
                OpenLocalScope(locals, d, chunk->code_length);
                return;
            }
        }
    }
    if (init) {
        CompileNode(cg, init, chunk, locals, loop);
    } else {
        EmitOp(chunk, OP_NIL);
    }
    if (!locals || v.is_global) {
        EmitOpU16(chunk, OP_DEFINE_GLOBAL, StringConstant(chunk, v.name));
        return;
    }
    const i32 known = locals->count;
    const u32 s = RecordSlot(&v.slot, DeclareLocal(locals, v.name, node, ClearsAtEnd(locals, v.name, v.declared_type, init)));
    if (i32(s) < known) {
        EmitSetLocalShort(chunk, s);
    } else {
        EmitOpU8(chunk, OP_SET_LOCAL, u8(s));
    }
    OpenLocalScope(locals, s, chunk->code_length);
}

void CompileConstDecl(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    auto& c = node->const_decl;
    if (!c.initializer) return;
    if (c.initializer->kind == AST_LITERAL) {
        EmitOpU16(chunk, OP_CONSTANT, ValueConstant(chunk, LiteralToValue(c.initializer)));
    } else {
        CompileNode(cg, c.initializer, chunk, locals, loop);
        EmitOp(chunk, OP_MAKE_CONST);
    }
    if (!locals) {
        EmitOpU16(chunk, OP_DEFINE_GLOBAL, StringConstant(chunk, c.name));
        return;
    }
    const u32 slot =
        RecordSlot(&c.slot, DeclareLocal(locals, c.name, node, ClearsAtEnd(locals, c.name, c.declared_type, c.initializer)));
    EmitOpU8(chunk, OP_SET_LOCAL, u8(slot));
    OpenLocalScope(locals, slot, chunk->code_length);
}

void CompileCondition(CodegenState* cg, AstNode* c, Chunk* chunk, LocalTable* locals, LoopContext* loop, JumpList* false_jumps) {
    if (IsShortCircuit(c)) {
        CompileJumpIfFalse(cg, c, chunk, locals, loop, false_jumps);
    } else {
        CompileNode(cg, c, chunk, locals, loop);
        AppendJump(false_jumps, EmitJump(chunk, OP_JUMP_IF_FALSE));
    }
}

i32 CompareKindOf(u32 op) {
    switch (op) {
    case TOKEN_EQ: return CMP_EQ;
    case TOKEN_NE: return CMP_NE;
    case TOKEN_LT: return CMP_LT;
    case TOKEN_GT: return CMP_GT;
    case TOKEN_LE: return CMP_LE;
    case TOKEN_GE: return CMP_GE;
    default: return -1;
    }
}

// A fused compare-and-jump for a loop condition; the u16 operand position, or 0 when it
// declines (nothing emitted). The fused forms compare a non-integer register exactly as the
// unfused comparison does, so they need no type evidence.
i32 TryFusedCompareJump(Chunk* chunk, LocalTable* locals, AstNode* condition, u32* exit_position) {
    if (!OptimizeOn() || condition->kind != AST_BINARY) return 0;
    i32 kind = CompareKindOf(condition->binary.op);
    AstNode* left = condition->binary.left;
    AstNode* right = condition->binary.right;
    if (kind < 0 || left->kind != AST_IDENTIFIER) return 0;
    u32 a, b;
    i64 value;
    if (IntLiteralValue(right, &value)) {
        if (!LocalSlotOf(left, locals, &a)) return 0;
        if (value >= -128 && value <= 127) {
            EmitOpU8(chunk, OP_CMP_JUMP_LC, u8(a));
            EmitOp(chunk, u8(kind));
            EmitOp(chunk, u8(int8_t(value)));
        } else if (value >= INT32_MIN && value <= INT32_MAX) {
            EmitOpU8(chunk, OP_CMP_JUMP_LC32, u8(a));
            EmitOp(chunk, u8(kind));
            EmitU32(chunk, u32(i32(value)));
        } else {
            return 0;
        }
        EmitU16(chunk, 0xFFFF);
        *exit_position = chunk->code_length - 2;
        return 1;
    }
    if (right->kind == AST_IDENTIFIER && LocalSlotOf(left, locals, &a) && LocalSlotOf(right, locals, &b)) {
        EmitOpU8(chunk, OP_CMP_JUMP_LL, u8(a));
        EmitOp(chunk, u8(b));
        EmitOp(chunk, u8(kind));
        EmitU16(chunk, 0xFFFF);
        *exit_position = chunk->code_length - 2;
        return 1;
    }
    return 0;
}

void CompileWhile(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    ScopedLoop inner(loop);
    JumpListGuard exits;
    auto& w = node->while_stmt;
    if (locals) inner.ctx.break_locals = inner.ctx.continue_locals = locals->count;
    const u32 closing = ClosingLine(w.body);
    if (!w.is_do_while) {
        u32 start = chunk->code_length;
        u32 fused;
        if (TryFusedCompareJump(chunk, locals, w.condition, &fused)) {
            AppendJump(&exits.list, fused);
        } else {
            CompileCondition(cg, w.condition, chunk, locals, loop, &exits.list);
        }
        const u32 turn_end = CompileLoopBody(cg, w.body, chunk, locals, &inner.ctx);
        const u32 cont = closing ? turn_end : start;
        inner.ctx.continue_target = i32(cont);
        EmitLoop(chunk, start);
        PatchJumpList(chunk, &exits.list);
        PatchLoopContext(chunk, &inner.ctx, cont);
        return;
    }
    u32 start = chunk->code_length;
    const u32 turn_end = CompileLoopBody(cg, w.body, chunk, locals, &inner.ctx);
    u32 cont = closing ? turn_end : chunk->code_length;
    inner.ctx.continue_target = i32(cont);
    CompileCondition(cg, w.condition, chunk, locals, loop, &exits.list);
    EmitLoop(chunk, start);
    PatchJumpList(chunk, &exits.list);
    PatchLoopContext(chunk, &inner.ctx, cont);
}

void CompileFor(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    ScopedLoop inner(loop);
    auto& f = node->for_stmt;
    const u32 scope = OpenNameScope(locals);  // what its header declares ends with the loop
    if (f.init) CompileStatement(cg, f.init, chunk, locals, &inner.ctx);
    if (locals) inner.ctx.break_locals = inner.ctx.continue_locals = locals->count;
    u32 start = chunk->code_length;
    bool has_exit = false;
    u32 exit_position = 0;
    if (f.condition) {
        if (!TryFusedCompareJump(chunk, locals, f.condition, &exit_position)) {
            CompileNode(cg, f.condition, chunk, locals, &inner.ctx);
            exit_position = EmitJump(chunk, OP_JUMP_IF_FALSE);
        }
        has_exit = true;
    }
    u32 cont = CompileLoopBody(cg, f.body, chunk, locals, &inner.ctx);
    inner.ctx.continue_target = i32(cont);
    if (f.step) CompileStatement(cg, f.step, chunk, locals, &inner.ctx);
    EmitLoop(chunk, start);
    if (has_exit) PatchJump(chunk, exit_position);
    PatchLoopContext(chunk, &inner.ctx, cont);
    if (locals) {
        CloseNameScope(locals, scope, chunk);
    }
}

bool IsIntLiteralOrInt(const AstNode* n) {
    i64 v;
    return (n->inferred_type & ~u32(TYPE_OPTIONAL)) == TYPE_INT || IntLiteralValue(n, &v);
}

// The loop's variable is the body's own when the body has a scope (it ends with the loop),
// else a variable of the enclosing scope (the one of that name the scope declares already,
// or the register reserved for it). Its register is taken before the bounds compile but its
// name is seen only from the body on: the bounds read the enclosing names, and what they
// take for themselves (an inline expansion) lies above the loop's registers. The end's
// temporary goes when the loop ends.
void CompileIterLoop(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    auto& it = node->iter;
    ScopedLoop inner(loop);
    ScopedTable top_level;
    LocalTable* table = locals ? locals : &top_level.table;
    const bool scoped = LoopBodyOwnsScope(it.body);
    const u32 scope = scoped ? OpenNameScope(table) : 0;
    const u32 v = RecordSlot(&it.slot, PrepareLocal(table, it.var_name, node));
    const u32 e = AddTemporary(table, &cg->temp_counter);
    CompileNode(cg, it.from, chunk, table, loop);
    if (!IsIntLiteralOrInt(it.from)) EmitOp(chunk, OP_TO_INT);
    EmitOpU8(chunk, OP_SET_LOCAL, u8(v));
    CompileNode(cg, it.to, chunk, table, loop);
    if (!IsIntLiteralOrInt(it.to)) EmitOp(chunk, OP_TO_INT);
    EmitOpU8(chunk, OP_SET_LOCAL, u8(e));
    CompleteLocal(table, v);
    i64 a, b;
    bool no_test = IntLiteralValue(it.from, &a) && IntLiteralValue(it.to, &b) && a >= IMMEDIATE_INT_MIN &&
                   b <= IMMEDIATE_INT_MAX && a <= b;
    u32 exit_operand = 0;
    if (!no_test) {
        EmitOpU8(chunk, OP_ITER_BEGIN, u8(v));
        EmitOp(chunk, u8(e));
        EmitU16(chunk, 0xFFFF);
        exit_operand = chunk->code_length - 2;
    }
    u32 body = chunk->code_length;
    CheckAbsoluteAddress(body);
    OpenLocalScope(table, v, body);
    inner.ctx.break_locals = inner.ctx.continue_locals = table->count;
    u32 cont = CompileLoopBody(cg, it.body, chunk, table, &inner.ctx);
    inner.ctx.continue_target = i32(cont);
    EmitOpU8(chunk, OP_ITER_NEXT, u8(v));
    EmitOp(chunk, u8(e));
    EmitU16(chunk, u16(body));
    if (!no_test) {
        CheckAbsoluteAddress(chunk->code_length);
        WriteU16At(chunk, exit_operand, u16(chunk->code_length));
    }
    PatchLoopContext(chunk, &inner.ctx, cont);
    if (scoped) {
        CloseNameScope(table, scope, chunk);
    } else if (table->count == i32(e) + 1) {
        TruncateLocalTable(table, i32(e));
    }
}

// As an iter loop's: the variables are the body's own or the enclosing scope's; the walked
// value and the position are temporaries that go when the loop ends (set to nil first).
void CompileForeach(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    auto& fe = node->foreach_stmt;
    ScopedLoop inner(loop);
    ScopedTable top_level;
    LocalTable* table = locals ? locals : &top_level.table;
    const bool scoped = LoopBodyOwnsScope(fe.body);
    const u32 scope = scoped ? OpenNameScope(table) : 0;
    const u32 k = RecordSlot(&fe.first_slot, PrepareLocal(table, fe.first_name, node));
    const u32 w = fe.second_name ? RecordSlot(&fe.second_slot, PrepareLocal(table, fe.second_name, node))
                                 : u32(FOREACH_NO_KEY);
    const u32 t = AddTemporary(table, &cg->temp_counter);
    const u32 i = AddTemporary(table, &cg->temp_counter);
    CompileNode(cg, fe.iterable, chunk, table, loop);
    EmitOpU8(chunk, OP_SET_LOCAL, u8(t));
    EmitOp(chunk, OP_NEG_ONE);
    EmitOpU8(chunk, OP_SET_LOCAL, u8(i));
    CompleteLocal(table, k, true);
    if (fe.second_name) CompleteLocal(table, w, true);
    u32 head = chunk->code_length;
    EmitOpU8(chunk, OP_FOREACH, u8(k));
    EmitOp(chunk, u8(w));
    EmitOp(chunk, u8(t));
    EmitOp(chunk, u8(i));
    EmitU16(chunk, 0xFFFF);
    u32 end_operand = chunk->code_length - 2;
    OpenLocalScope(table, k, chunk->code_length);
    if (fe.second_name) OpenLocalScope(table, w, chunk->code_length);
    inner.ctx.break_locals = inner.ctx.continue_locals = table->count;
    u32 cont = CompileLoopBody(cg, fe.body, chunk, table, &inner.ctx);
    inner.ctx.continue_target = i32(cont);
    EmitLoop(chunk, head);
    CheckAbsoluteAddress(chunk->code_length);
    WriteU16At(chunk, end_operand, u16(chunk->code_length));
    // The loop's end and its breaks let go of the walked value and the position here.
    PatchLoopContext(chunk, &inner.ctx, cont);
    EmitOp(chunk, OP_NIL);
    EmitOpU8(chunk, OP_SET_LOCAL, u8(t));
    EmitOp(chunk, OP_NIL);
    EmitOpU8(chunk, OP_SET_LOCAL, u8(i));
    if (scoped) {
        CloseNameScope(table, scope, chunk);
    } else if (table->count == i32(i) + 1) {
        TruncateLocalTable(table, i32(t));
    }
}

void CompileTry(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    auto& t = node->try_stmt;
    if (loop) loop->try_depth++;
    EmitOp(chunk, OP_TRY_BEGIN);
    u32 catch_operand = chunk->code_length;
    EmitU16(chunk, 0xFFFF);
    EmitOp(chunk, 0);
    EmitU16(chunk, 0xFFFF);
    u32 finally_operand = catch_operand + 3;
    if (t.try_body) CompileStatement(cg, t.try_body, chunk, locals, loop);
    EmitOp(chunk, OP_TRY_END);
    PatchAddress(chunk, catch_operand, chunk->code_length);
    EmitOp(chunk, OP_CATCH_BEGIN);
    // The catch variable always gets a register of its own; its name ends with the catch
    // clause, so a local or parameter it hid is found again after it.
    const u32 scope = OpenNameScope(locals);
    u32 slot = 0;
    if (locals) {
        slot = AddLocal(locals, t.catch_var ? t.catch_var : "");
        locals->clear_at_end[slot] = true;
    }
    chunk->code[catch_operand + 2] = u8(slot);
    OpenLocalScope(locals, slot, chunk->code_length);
    if (t.catch_body) CompileStatement(cg, t.catch_body, chunk, locals, loop);
    if (locals) CloseNameScope(locals, scope, chunk);
    EmitOp(chunk, OP_CATCH_END);
    if (loop) loop->try_depth--;
    PatchAddress(chunk, finally_operand, chunk->code_length);
    EmitOp(chunk, OP_FINALLY_BEGIN);
    if (t.finally_body) CompileStatement(cg, t.finally_body, chunk, locals, loop);
    EmitOp(chunk, OP_FINALLY_END);
}

void CompileReturn(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    AstNode* value = node->return_stmt.value;
    if (loop && loop->try_depth > 0) {
        if (value) {
            CompileNode(cg, value, chunk, locals, loop);
        } else {
            EmitOp(chunk, OP_NIL);
        }
        EmitOpU8(chunk, OP_TRY_LEAVE, 0);
        EmitOp(chunk, u8(loop->try_depth));
        EmitU16(chunk, 0);
        return;
    }
    if (!value) {
        EmitOp(chunk, OP_RETURN_NIL);
        return;
    }
    u32 s;
    if (LocalSlotOf(value, locals, &s)) {
        EmitOpU8(chunk, OP_RETURN_L, u8(s));
        return;
    }
    CompileNode(cg, value, chunk, locals, loop);
    EmitOp(chunk, OP_RETURN);
}

void CompileBreakContinue(AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    bool is_break = node->kind == AST_BREAK;
    // Outside any loop or switch the only context is a function or method body's, which
    // nothing patches: the jump would be left with no target.
    if (!loop || !(is_break ? loop->breakable : loop->continuable)) {
        if (is_break) {
            ReportCompilerError("[Compiler] error: 'break' not inside breakable context on line %d.\n",
                                int(node->line));
        } else {
            ReportCompilerError("[Compiler]: `continue` not in loop on line %d.\n", int(node->line));
        }
        abort_compile();
    }
    // The scoped locals it leaves go as at the end of their blocks.
    ClearScopedLocals(locals, is_break ? loop->break_locals : loop->continue_locals, chunk);
    i32 levels = loop->try_depth - (is_break ? loop->entry_try_depth : loop->continue_try_depth);
    if (levels >= 1) {
        EmitOpU8(chunk, OP_TRY_LEAVE, is_break ? 1 : 2);
        EmitOp(chunk, u8(levels));
        EmitU16(chunk, 0xFFFF);
        AppendJump(is_break ? &loop->break_leaves : &loop->continue_leaves, chunk->code_length - 2);
        return;
    }
    AppendJump(is_break ? &loop->break_jumps : &loop->continue_jumps, EmitJump(chunk, OP_JUMP));
}

void CompileBreakpoint(AstNode* node, Chunk* chunk) {
    AstNode* code = node->breakpoint.code;
    if (!code || code->kind != AST_LITERAL || code->literal.type != LIT_INT) {
        ReportCompilerError("[Compiler] Line: %d - break <code> must be integer literal.\n", int(node->line));
        abort_compile();
    }
    i64 v;
    if (!ParseIntLiteral(code->literal.text, &v) || v < 0 || v > 65535) {
        ReportCompilerError("[Compiler] Line: %d - breakpoint code must be in range [0, 65535].\n", int(node->line));
        abort_compile();
    }
    EmitOpU16(chunk, OP_BREAKPOINT, u16(v));
}

void CompileExport(AstNode* node, Chunk* chunk) {
    auto& e = node->export_decl;
    for (u32 i = 0; i < e.count; i++) {
        // The local name, then the name the value is exported under.
        EmitOpU16(chunk, OP_EXPORT, StringConstant(chunk, e.local_names[i]));
        EmitU16(chunk, StringConstant(chunk, e.exported_names[i]));
        EmitU32(chunk, e.types ? e.types[i] : 0);
    }
}

}  // namespace

void NoteReferenceAssignments(AstNode* body, LocalTable* table) {
    if (body && table) NoteAssignmentVisit(body, table);
}

// An enum is a constant object from member names to their integers, as a const declaration
// with an object initializer would make it (folding may already have turned the enum into
// that declaration; then none reaches here).
void CompileEnumDecl(AstNode* node, Chunk* chunk, LocalTable* locals) {
    auto& e = node->enum_decl;
    if (!e.name) return;
    for (u32 i = 0; i < e.count; i++) {
        EmitOpU16(chunk, OP_CONSTANT, StringConstant(chunk, e.member_names[i]));
        EmitOpU16(chunk, OP_CONSTANT, ValueConstant(chunk, make_immediate_int(e.member_values[i])));
    }
    EmitOpU16(chunk, OP_BUILD_OBJECT, u16(e.count));
    EmitOp(chunk, OP_MAKE_CONST);
    if (!locals) {
        EmitOpU16(chunk, OP_DEFINE_GLOBAL, StringConstant(chunk, e.name));
        return;
    }
    const u32 slot = DeclareLocal(locals, e.name, node);
    EmitOpU8(chunk, OP_SET_LOCAL, u8(slot));
    OpenLocalScope(locals, slot, chunk->code_length);
}

void CompileIncDec(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals) {
    AstNode* target = node->unary.operand;
    bool inc = node->unary.op == TOKEN_INCREMENT;
    if (!target || target->kind != AST_IDENTIFIER) {
        ReportCompilerError("[Compiler] ++/-- target must be a variable (line %d)\n", int(node->line));
        abort_compile();
    }
    const char* name = target->identifier.name;
    u32 s;
    if (LocalSlotOf(target, locals, &s)) {
        EmitOpU8(chunk, inc ? OP_INC_LOCAL : OP_DEC_LOCAL, u8(s));
        return;
    }
    if (IsMethodContext(locals) && IsClassField(cg, name)) {
        EmitOpU16(chunk, OP_THIS_ARITH_C, StringConstant(chunk, name));
        EmitOp(chunk, inc ? ARITH_ADD : ARITH_SUB);
        EmitOp(chunk, 1);
        return;
    }
    u16 k = StringConstant(chunk, name);
    EmitOpU16(chunk, OP_GET_GLOBAL, k);
    EmitOp(chunk, OP_ONE);
    EmitOp(chunk, inc ? OP_ADD : OP_SUB);
    EmitOpU16(chunk, OP_SET_GLOBAL, k);
}

void CompileStatement(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    switch (node->kind) {
    case AST_ASSIGN:
        EmitLineFor(cg, chunk, node);
        CompileAssign(cg, node, chunk, locals, loop, false);
        return;
    case AST_UNARY:
        if (IsIncDec(node)) {
            EmitLineFor(cg, chunk, node);
            CompileIncDec(cg, node, chunk, locals);
            return;
        }
        break;
    case AST_AWAIT:
        if (node->await_expr.discard) {
            CompileNode(cg, node, chunk, locals, loop);
            return;
        }
        break;
    case AST_FUNCTION: case AST_CLASS: case AST_VAR_DECL: case AST_CONST_DECL: case AST_BLOCK:
    case AST_RETURN: case AST_IF: case AST_WHILE: case AST_FOR: case AST_ITER: case AST_FOREACH:
    case AST_EXPR_STMT: case AST_EXPORT: case AST_THROW: case AST_TRY: case AST_BREAK:
    case AST_CONTINUE: case AST_BREAKPOINT: case AST_IMPORT: case AST_SWITCH: case AST_ENUM:
        CompileNode(cg, node, chunk, locals, loop);
        return;
    default: break;
    }
    // An expression standing as a statement (a yield, a call): its value is dropped.
    CompileNode(cg, node, chunk, locals, loop);
    EmitOp(chunk, OP_POP);
}

void CompileBlock(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop,
                  bool own_scope) {
    // What the block declares is seen until its end.
    const u32 scope = own_scope ? OpenNameScope(locals) : LocalScopeMark(locals);
    const bool ends_turn = node == cg->turn_block;  // a loop's body, marked at its closing brace
    if (ends_turn) cg->turn_block = nullptr;
    for (u32 i = 0; i < node->block.count; i++)
        if (node->block.statements[i]) CompileStatement(cg, node->block.statements[i], chunk, locals, loop);
    if (ends_turn) {
        // The mark and an instruction after it, where a stop on the line stands: still inside
        // the block, so its variables are in scope there.
        cg->turn_end = chunk->code_length;
        EmitOpU16(chunk, OP_LINE, u16(node->end_line & 0xFFFF));
        EmitOp(chunk, OP_NOP);
        cg->last_line = i32(node->end_line);
    }
    if (own_scope && locals) {
        CloseNameScope(locals, scope, chunk);
    } else {
        CloseLocalScopes(locals, scope, chunk->code_length);
    }
}

void CompileStatementForm(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    switch (node->kind) {
    case AST_VAR_DECL: CompileVarDecl(cg, node, chunk, locals, loop); return;
    case AST_CONST_DECL: CompileConstDecl(cg, node, chunk, locals, loop); return;
    case AST_BLOCK: CompileBlock(cg, node, chunk, locals, loop, true); return;
    case AST_EXPR_STMT: {
        AstNode* e = node->expr_stmt.expression;
        if (!e) return;
        switch (e->kind) {
        case AST_VAR_DECL: case AST_RETURN: case AST_CONST_DECL:
            CompileNode(cg, e, chunk, locals, loop);
            return;
        default:
            CompileStatement(cg, e, chunk, locals, loop);
            return;
        }
    }
    case AST_RETURN: CompileReturn(cg, node, chunk, locals, loop); return;
    case AST_IF: {
        JumpListGuard f;
        CompileCondition(cg, node->if_stmt.condition, chunk, locals, loop, &f.list);
        if (node->if_stmt.then_branch) CompileStatement(cg, node->if_stmt.then_branch, chunk, locals, loop);
        if (!node->if_stmt.else_branch) {
            PatchJumpList(chunk, &f.list);
            return;
        }
        u32 end = EmitJump(chunk, OP_JUMP);
        PatchJumpList(chunk, &f.list);
        CompileStatement(cg, node->if_stmt.else_branch, chunk, locals, loop);
        PatchJump(chunk, end);
        return;
    }
    case AST_WHILE: CompileWhile(cg, node, chunk, locals, loop); return;
    case AST_FOR: CompileFor(cg, node, chunk, locals, loop); return;
    case AST_ITER: CompileIterLoop(cg, node, chunk, locals, loop); return;
    case AST_FOREACH: CompileForeach(cg, node, chunk, locals, loop); return;
    case AST_EXPORT: CompileExport(node, chunk); return;
    case AST_THROW:
        CompileNode(cg, node->throw_stmt.value, chunk, locals, loop);
        EmitOp(chunk, OP_THROW);
        return;
    case AST_TRY: CompileTry(cg, node, chunk, locals, loop); return;
    case AST_BREAK: case AST_CONTINUE: CompileBreakContinue(node, chunk, locals, loop); return;
    case AST_BREAKPOINT: CompileBreakpoint(node, chunk); return;
    default: return;
    }
}

}  // namespace tarvik
