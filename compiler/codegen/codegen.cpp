// The code generator's entry, its state, the node dispatch and the expression forms.
#include "compiler/codegen/codegen.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "compiler/codegen/class_registry.h"
#include "compiler/diagnostics.h"
#include "compiler/front/lexer.h"
#include "compiler/front/literals.h"
#include "compiler/codegen/opt_peephole.h"
#include "compiler/lower/lower.h"
#include "runtime/errors/diag.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/string.h"

namespace tarvik {

bool OptimizeOn() { return settings.optimize_enabled != 0; }
bool DebugInfoOn() { return settings.debug_info_enabled != 0; }

CodegenState::~CodegenState() {
    ClearClassContext(this);
    FreeClassRegistry(this);
}

Chunk* CompileProgram(AstNode* root, const char* file_name, CodegenLinks links) {
    // The state lives as long as this call: every path out, aborts included, frees it.
    JitLoweringQueue jit_queue;
    CodegenState cg;
    cg.file_name = file_name;
    cg.root = root;
    cg.links = links;
    cg.jit_queue = &jit_queue;
    BuildClassRegistry(&cg, root);
    ChunkOwner chunk(new_chunk());
    if (!chunk) abort_compile();
    if (root) CompileNode(&cg, root, chunk.get(), nullptr, nullptr);
    EmitOp(chunk.get(), OP_RETURN_NONE);
    // The lowering of the whole program needs the class registry: it runs before it goes.
    if (settings.jit_enabled) LowerQueuedFunctions(&cg);
    return chunk.release();
}

void EmitLineFor(CodegenState* cg, Chunk* chunk, const AstNode* node) {
    if (!DebugInfoOn() || node->line < 1 || i32(node->line) == cg->last_line) return;
    EmitOpU16(chunk, OP_LINE, u16(node->line & 0xFFFF));
    cg->last_line = i32(node->line);
}

u16 ValueConstant(Chunk* chunk, Value value) {
    i32 index = add_constant(chunk, value);
    if (index < 0) abort_compile();
    return u16(index);
}

u16 StringConstant(Chunk* chunk, const char* text) {
    Value s = new_string(text ? text : "");
    return ValueConstant(chunk, s);
}

void EmitGetLocal(Chunk* chunk, u32 slot) {
    if (slot < 4) {
        EmitOp(chunk, u8(OP_GET_LOCAL0 + slot));
    } else {
        EmitOpU8(chunk, OP_GET_LOCAL, u8(slot));
    }
}

void EmitSetLocalShort(Chunk* chunk, u32 slot) {
    if (slot < 4) {
        EmitOp(chunk, u8(OP_SET_LOCAL0 + slot));
    } else {
        EmitOpU8(chunk, OP_SET_LOCAL, u8(slot));
    }
}

void NextTempName(CodegenState* cg, char out[32]) {
    snprintf(out, 32, "%ctmp%d", COMPILER_TEMPORARY_MARK, int(cg->temp_counter++));
}

void CompileNode(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    if (node->kind >= AST_KIND_COUNT) {
        ReportCompilerError("[Compiler] Unhandled AST node type %d on line %d.\n", int(node->kind), int(node->line));
        abort_compile();
    }
    EmitLineFor(cg, chunk, node);
    // What a statement declares below its top gets its register, nil, before the statement runs.
    ReserveNestedDeclarations(locals, node, chunk);
    switch (node->kind) {
    case AST_FUNCTION: CompileFunction(cg, node, chunk, locals); return;
    case AST_CLASS: CompileClass(cg, node, chunk); return;
    case AST_VAR_DECL: case AST_CONST_DECL: case AST_BLOCK: case AST_RETURN: case AST_IF:
    case AST_WHILE: case AST_FOR: case AST_ITER: case AST_FOREACH: case AST_EXPR_STMT:
    case AST_EXPORT: case AST_THROW: case AST_TRY: case AST_BREAK: case AST_CONTINUE:
    case AST_BREAKPOINT:
        CompileStatementForm(cg, node, chunk, locals, loop);
        return;
    case AST_IMPORT: CompileImport(node, chunk); return;
    case AST_SWITCH: CompileSwitch(cg, node, chunk, locals, loop); return;
    case AST_CALL: CompileCall(cg, node, chunk, locals, loop); return;
    // An assignment reached here stands where a value is wanted (statements go through
    // CompileStatement): it leaves the assigned value, so the stack stays balanced.
    case AST_ASSIGN: CompileAssign(cg, node, chunk, locals, loop, true); return;
    case AST_ENUM: CompileEnumDecl(node, chunk, locals); return;
    default: CompileExpressionForm(cg, node, chunk, locals, loop); return;
    }
}

bool IsShortCircuit(const AstNode* c) {
    if (c->kind == AST_BINARY) return c->binary.op == TOKEN_AND || c->binary.op == TOKEN_OR;
    return c->kind == AST_UNARY && c->unary.op == TOKEN_BANG;
}

void CompileJumpIfFalse(CodegenState* cg, AstNode* c, Chunk* chunk, LocalTable* locals, LoopContext* loop, JumpList* false_jumps) {
    while (c->kind == AST_BINARY && c->binary.op == TOKEN_AND) {
        CompileJumpIfFalse(cg, c->binary.left, chunk, locals, loop, false_jumps);
        c = c->binary.right;
    }
    if (c->kind == AST_BINARY && c->binary.op == TOKEN_OR) {
        JumpList t = {};
        CompileJumpIfTrue(cg, c->binary.left, chunk, locals, loop, &t);
        CompileJumpIfFalse(cg, c->binary.right, chunk, locals, loop, false_jumps);
        PatchJumpList(chunk, &t);
        FreeJumpList(&t);
        return;
    }
    if (c->kind == AST_UNARY && c->unary.op == TOKEN_BANG) {
        CompileJumpIfTrue(cg, c->unary.operand, chunk, locals, loop, false_jumps);
        return;
    }
    CompileNode(cg, c, chunk, locals, loop);
    AppendJump(false_jumps, EmitJump(chunk, OP_JUMP_IF_FALSE));
}

void CompileJumpIfTrue(CodegenState* cg, AstNode* c, Chunk* chunk, LocalTable* locals, LoopContext* loop, JumpList* true_jumps) {
    while (c->kind == AST_BINARY && c->binary.op == TOKEN_OR) {
        CompileJumpIfTrue(cg, c->binary.left, chunk, locals, loop, true_jumps);
        c = c->binary.right;
    }
    if (c->kind == AST_BINARY && c->binary.op == TOKEN_AND) {
        JumpList f = {};
        CompileJumpIfFalse(cg, c->binary.left, chunk, locals, loop, &f);
        CompileJumpIfTrue(cg, c->binary.right, chunk, locals, loop, true_jumps);
        PatchJumpList(chunk, &f);
        FreeJumpList(&f);
        return;
    }
    if (c->kind == AST_UNARY && c->unary.op == TOKEN_BANG) {
        CompileJumpIfFalse(cg, c->unary.operand, chunk, locals, loop, true_jumps);
        return;
    }
    CompileNode(cg, c, chunk, locals, loop);
    AppendJump(true_jumps, EmitJump(chunk, OP_JUMP_IF_TRUE));
}

namespace {

// Releases a JumpList when the compilation aborts half-way.
struct JumpListGuard {
    JumpList list = {};
    ~JumpListGuard() { FreeJumpList(&list); }
};

void CompileLiteral(AstNode* node, Chunk* chunk) {
    if (!node->literal.text) {
        EmitOp(chunk, OP_NIL);
        return;
    }
    Value v = LiteralToValue(node);
    if (is_immediate_int(v)) {
        i64 n = immediate_int(v);
        if (n >= -128 && n <= 127) {
            EmitOpU8(chunk, OP_IMM8, u8(int8_t(n)));
        } else if (n >= -32768 && n <= 32767) {
            EmitOpU16(chunk, OP_IMM16, u16(int16_t(n)));
        } else if (n >= INT32_MIN && n <= INT32_MAX) {
            EmitOp(chunk, OP_IMM32);
            EmitU32(chunk, u32(i32(n)));
        } else {
            EmitOpU16(chunk, OP_CONSTANT, ValueConstant(chunk, v));
        }
        return;
    }
    if (is_immediate_bool(v)) {
        EmitOp(chunk, immediate_bool(v) ? OP_TRUE : OP_FALSE);
        return;
    }
    if (is_immediate_char(v)) {
        EmitOp(chunk, OP_IMM_CHAR);
        EmitU32(chunk, immediate_char(v));
        return;
    }
    if (is_float(v)) {
        f64 d = float_of(v);
        if (std::isfinite(d) && f64(float(d)) == d) {
            EmitOp(chunk, OP_IMM_F32);
            EmitU32(chunk, std::bit_cast<u32>(float(d)));
            release_value(v);
            return;
        }
    }
    EmitOpU16(chunk, OP_CONSTANT, ValueConstant(chunk, v));
}

void CompileIdentifier(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals) {
    const char* name = node->identifier.name;
    if (strcmp(name, "this") == 0) {
        EmitOp(chunk, OP_GET_LOCAL0);
        return;
    }
    if (strcmp(name, "super") == 0) {
        EmitOp(chunk, OP_SUPER);
        return;
    }
    i32 slot = FindLocalInnermost(locals, name);
    if (slot >= 0) {
        EmitGetLocal(chunk, u32(slot));
        return;
    }
    if (IsMethodContext(locals) && !(cg->class_context.class_name && strcmp(cg->class_context.class_name, name) == 0) &&
        (IsClassField(cg, name) || IsClassMethod(cg, name))) {
        EmitOpU16(chunk, OP_GET_THIS_PROP, StringConstant(chunk, name));
        return;
    }
    EmitOpU16(chunk, OP_GET_GLOBAL, StringConstant(chunk, name));
}

void CompileProperty(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    u32 module, function;
    if (!IsLocalRooted(cg, node, locals) && ResolveBuiltinPath(node, &module, &function)) {
        EmitOp(chunk, OP_PUSH_BUILTIN);
        EmitOp(chunk, u8(module));
        EmitOp(chunk, u8(function));
        return;
    }
    AstNode* object = node->property.object;
    AstNode* key = node->property.key;
    if (IsStringKey(key)) {
        if (IsThis(object) && IsMethodContext(locals)) {
            EmitOpU16(chunk, OP_GET_THIS_PROP, StringConstant(chunk, key->literal.text));
            return;
        }
        u32 s;
        if (LocalSlotOf(object, locals, &s)) {
            EmitOpU8(chunk, OP_GET_LOCAL_PROP, u8(s));
            EmitU16(chunk, StringConstant(chunk, key->literal.text));
            return;
        }
    }
    CompileNode(cg, object, chunk, locals, loop);
    if (!IsStringKey(key)) {
        ReportCompilerError("[Compiler] Line: %d - member access invalid type RHS.\n", int(node->line));
        abort_compile();
    }
    EmitOpU16(chunk, OP_GET_PROPERTY, StringConstant(chunk, key->literal.text));
}

void CompileIndex(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    AstNode* object = node->index.object;
    AstNode* index = node->index.index;
    u32 s;
    if (!LocalSlotOf(object, locals, &s)) {
        CompileNode(cg, object, chunk, locals, loop);
        CompileNode(cg, index, chunk, locals, loop);
        EmitOp(chunk, OP_GET_INDEX);
        return;
    }
    u8 small;
    u32 t;
    if (object->inferred_type == TYPE_ARRAY) {
        if (SmallIndexLiteral(index, &small)) {
            EmitOpU8(chunk, OP_GET_ARR_LC, u8(s));
            EmitOp(chunk, small);
            return;
        }
        if (LocalSlotOf(index, locals, &t)) {
            EmitOpU8(chunk, OP_GET_ARR_LL, u8(s));
            EmitOp(chunk, u8(t));
            return;
        }
    } else if (object->inferred_type == TYPE_BLOCK) {
        if (SmallIndexLiteral(index, &small)) {
            EmitOpU8(chunk, OP_GET_BLK_LC, u8(s));
            EmitOp(chunk, small);
            return;
        }
        if (LocalSlotOf(index, locals, &t) && index->inferred_type == TYPE_INT) {
            EmitOpU8(chunk, OP_GET_BLK_LL, u8(s));
            EmitOp(chunk, u8(t));
            return;
        }
        CompileNode(cg, index, chunk, locals, loop);
        EmitOpU8(chunk, OP_GET_INDEX_LOCAL, u8(s));
        return;
    }
    CompileNode(cg, index, chunk, locals, loop);
    EmitOpU8(chunk, index->inferred_type == TYPE_INT ? OP_GET_ARR_LI : OP_GET_INDEX_LOCAL, u8(s));
}

bool IsNilLiteral(const AstNode* n) {
    return n->kind == AST_LITERAL && n->literal.type == LIT_NIL;
}

// The opcode of a binary operator for the plain form, or -1.
i32 BinaryOpcode(u32 op) {
    switch (op) {
    case TOKEN_EQ: return OP_EQUAL;
    case TOKEN_NE: return OP_NOT_EQUAL;
    case TOKEN_LT: return OP_LESS;
    case TOKEN_GT: return OP_GREATER;
    case TOKEN_LE: return OP_LESS_EQUAL;
    case TOKEN_GE: return OP_GREATER_EQUAL;
    case TOKEN_APPROX: return OP_APPROX_EQ;
    case TOKEN_PLUS: return OP_ADD;
    case TOKEN_MINUS: return OP_SUB;
    case TOKEN_STAR: return OP_MUL;
    case TOKEN_SLASH: return OP_DIV;
    case TOKEN_PERCENT: return OP_MOD;
    case TOKEN_POWER: return OP_POW;
    case TOKEN_CARET: return OP_XOR;
    case TOKEN_PIPE: return OP_OR;
    case TOKEN_AMP: return OP_AND;
    case TOKEN_SHL: return OP_SHL;
    case TOKEN_SHR: return OP_SHR;
    default: return -1;
    }
}

// ArithOp of an arithmetic operator token for ARITH_IMM8, or -1; `any_sign` is false for the
// bitwise operators, which take only 0..127.
i32 ArithOfToken(u32 op, bool* any_sign) {
    *any_sign = true;
    switch (op) {
    case TOKEN_PLUS: return ARITH_ADD;
    case TOKEN_MINUS: return ARITH_SUB;
    case TOKEN_STAR: return ARITH_MUL;
    case TOKEN_SLASH: return ARITH_DIV;
    case TOKEN_PERCENT: return ARITH_MOD;
    case TOKEN_POWER: return ARITH_POW;
    case TOKEN_SHL: return ARITH_SHL;
    case TOKEN_SHR: return ARITH_SHR;
    case TOKEN_CARET: *any_sign = false; return ARITH_XOR;
    case TOKEN_PIPE: *any_sign = false; return ARITH_OR;
    case TOKEN_AMP: *any_sign = false; return ARITH_AND;
    default: return -1;
    }
}

bool ConcatQualifies(const AstNode* n) {
    return n->kind == AST_BINARY && n->binary.op == TOKEN_PLUS &&
           IsStringish(n->binary.left->inferred_type) && IsStringish(n->binary.right->inferred_type);
}

void CollectConcatOperands(AstNode* n, std::vector<AstNode*>* out) {
    if (!ConcatQualifies(n)) {
        out->push_back(n);
        return;
    }
    CollectConcatOperands(n->binary.left, out);
    CollectConcatOperands(n->binary.right, out);
}

void CompileBinary(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    u32 op = node->binary.op;
    AstNode* left = node->binary.left;
    AstNode* right = node->binary.right;
    if (op == TOKEN_AND || op == TOKEN_OR) {
        CompileNode(cg, left, chunk, locals, loop);
        u32 short_jump = EmitJump(chunk, op == TOKEN_AND ? OP_JUMP_IF_FALSE : OP_JUMP_IF_TRUE);
        CompileNode(cg, right, chunk, locals, loop);
        u32 end = EmitJump(chunk, OP_JUMP);
        PatchJump(chunk, short_jump);
        EmitOp(chunk, op == TOKEN_AND ? OP_FALSE : OP_TRUE);
        PatchJump(chunk, end);
        return;
    }
    if (op == TOKEN_COALESCE) {
        CompileNode(cg, left, chunk, locals, loop);
        EmitOp(chunk, OP_DUP);
        EmitOp(chunk, OP_IS_NIL);
        u32 end = EmitJump(chunk, OP_JUMP_IF_FALSE);
        EmitOp(chunk, OP_POP);
        CompileNode(cg, right, chunk, locals, loop);
        PatchJump(chunk, end);
        return;
    }
    if (op == TOKEN_IN || op == TOKEN_IS) {
        CompileNode(cg, right, chunk, locals, loop);
        CompileNode(cg, left, chunk, locals, loop);
        EmitOp(chunk, op == TOKEN_IN ? OP_HAS_KEY : OP_CMP_IS);
        return;
    }
    if (ConcatQualifies(node)) {
        std::vector<AstNode*> operands;
        CollectConcatOperands(node, &operands);
        if (operands.size() >= 3 && operands.size() <= CONCAT_N_MAX) {
            for (AstNode* o : operands) CompileNode(cg, o, chunk, locals, loop);
            EmitOpU8(chunk, OP_CONCAT_N, u8(operands.size()));
            return;
        }
    }
    if (op == TOKEN_EQ || op == TOKEN_NE) {
        AstNode* other = nullptr;
        if (IsNilLiteral(right)) other = left;
        else if (IsNilLiteral(left)) other = right;
        if (other) {
            CompileNode(cg, other, chunk, locals, loop);
            EmitOp(chunk, op == TOKEN_EQ ? OP_IS_NIL : OP_IS_NOT_NIL);
            return;
        }
    }
    i64 imm;
    bool any_sign;
    i32 arith = ArithOfToken(op, &any_sign);
    if (OptimizeOn() && arith >= 0 && IntLiteralValue(right, &imm) &&
        (any_sign ? (imm >= -128 && imm <= 127) : (imm >= 0 && imm <= 127))) {
        CompileNode(cg, left, chunk, locals, loop);
        EmitOp(chunk, OP_ARITH_IMM8);
        EmitOp(chunk, u8(arith));
        EmitOp(chunk, u8(int8_t(imm)));
        return;
    }
    i32 opcode = BinaryOpcode(op);
    if (opcode < 0) {
        ReportCompilerError("[Compiler] Unknown binary operator %d on line %d\n", int(op), int(node->line));
        abort_compile();
    }
    if (opcode == OP_ADD && ConcatQualifies(node)) opcode = OP_CONCAT;
    CompileNode(cg, left, chunk, locals, loop);
    CompileNode(cg, right, chunk, locals, loop);
    // A product of two numeric locals may join a fused multiply-add in the peephole pass.
    // Two ints multiply with wrapping; with a float factor the product is computed in doubles.
    u32 a, b;
    const u32 lt = left->inferred_type, rt = right->inferred_type;
    if (opcode == OP_MUL && IsNumericMask(lt) && IsNumericMask(rt) && LocalSlotOf(left, locals, &a) &&
        LocalSlotOf(right, locals, &b)) {
        if (lt == TYPE_INT && rt == TYPE_INT) NoteNumericOperands(cg->links.numeric_evidence, chunk, chunk->code_length, NUMERIC_INT);
        else if (lt == TYPE_FLOAT || rt == TYPE_FLOAT) NoteNumericOperands(cg->links.numeric_evidence, chunk, chunk->code_length, NUMERIC_ANY);
    }
    EmitOp(chunk, u8(opcode));
}

void CompileConditional(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    JumpListGuard f;
    AstNode* c = node->conditional.condition;
    if (IsShortCircuit(c)) {
        CompileJumpIfFalse(cg, c, chunk, locals, loop, &f.list);
    } else {
        CompileNode(cg, c, chunk, locals, loop);
        AppendJump(&f.list, EmitJump(chunk, OP_JUMP_IF_FALSE));
    }
    CompileNode(cg, node->conditional.then_expr, chunk, locals, loop);
    u32 end = EmitJump(chunk, OP_JUMP);
    PatchJumpList(chunk, &f.list);
    CompileNode(cg, node->conditional.else_expr, chunk, locals, loop);
    PatchJump(chunk, end);
}

void CompileCast(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    CompileNode(cg, node->cast.operand, chunk, locals, loop);
    switch (node->cast.target_type) {
    case TYPE_CHAR: EmitOp(chunk, OP_TO_CHAR); break;
    case TYPE_FLOAT: EmitOp(chunk, OP_TO_FLOAT); break;
    case TYPE_INT: EmitOp(chunk, OP_TO_INT); break;
    case TYPE_STRING: EmitOp(chunk, OP_TO_STRING); break;
    case TYPE_BOOL:
        EmitOp(chunk, OP_NOT);
        EmitOp(chunk, OP_NOT);
        break;
    default: break;
    }
}

}  // namespace

void CompileExpressionForm(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    switch (node->kind) {
    case AST_LITERAL: CompileLiteral(node, chunk); return;
    case AST_IDENTIFIER: CompileIdentifier(cg, node, chunk, locals); return;
    case AST_THIS: EmitOp(chunk, OP_GET_LOCAL0); return;
    case AST_PROPERTY: CompileProperty(cg, node, chunk, locals, loop); return;
    case AST_INDEX: CompileIndex(cg, node, chunk, locals, loop); return;
    case AST_UNARY: {
        u32 op = node->unary.op;
        if (op == TOKEN_INCREMENT || op == TOKEN_DECREMENT) {
            ReportCompilerError("[Compiler] ++/-- cannot be used as a value (line %d). Use a separate "
                                "statement, or 'x += 1'.\n",
                                int(node->line));
            abort_compile();
        }
        u8 opcode;
        if (op == TOKEN_MINUS) opcode = OP_NEG;
        else if (op == TOKEN_BANG) opcode = OP_NOT;
        else if (op == TOKEN_TILDE) opcode = OP_BITNOT;
        else {
            ReportCompilerError("[Compiler] Unknown unary: %d on line %d\n", int(op), int(node->line));
            abort_compile();
        }
        CompileNode(cg, node->unary.operand, chunk, locals, loop);
        EmitOp(chunk, opcode);
        return;
    }
    case AST_BINARY: CompileBinary(cg, node, chunk, locals, loop); return;
    case AST_CONDITIONAL: CompileConditional(cg, node, chunk, locals, loop); return;
    case AST_CAST: CompileCast(cg, node, chunk, locals, loop); return;
    case AST_OBJECT: {
        for (u32 i = 0; i < node->object.count; i++) {
            EmitOpU16(chunk, OP_CONSTANT, StringConstant(chunk, node->object.entries[i].key));
            CompileNode(cg, node->object.entries[i].value, chunk, locals, loop);
        }
        EmitOpU16(chunk, OP_BUILD_OBJECT, u16(node->object.count));
        return;
    }
    case AST_ARRAY: {
        for (u32 i = node->array.count; i-- > 0;)
            CompileNode(cg, node->array.elements[i], chunk, locals, loop);
        EmitOpU16(chunk, OP_BUILD_ARRAY, u16(node->array.count));
        EmitU16(chunk, u16(node->inferred_type & 0xFFFF & ~u32(TYPE_ARRAY)));
        return;
    }
    case AST_NEW: {
        if (node->new_expr.arg_count > MAX_CALL_ARGUMENTS) {
            ReportCompilerError("[Compiler] Too many constructor arguments (%d) on line %d. Maximum is %d.\n",
                                int(node->new_expr.arg_count), int(node->line), int(MAX_CALL_ARGUMENTS));
            abort_compile();
        }
        for (u32 i = 0; i < node->new_expr.arg_count; i++)
            CompileNode(cg, node->new_expr.args[i], chunk, locals, loop);
        CompileNode(cg, node->new_expr.class_expr, chunk, locals, loop);
        EmitOpU8(chunk, OP_NEW, u8(node->new_expr.arg_count));
        return;
    }
    case AST_GUARD:
        CompileNode(cg, node->guard.expression, chunk, locals, loop);
        EmitOp(chunk, OP_GUARD);
        return;
    case AST_YIELD:
        if (node->yield.value) {
            CompileNode(cg, node->yield.value, chunk, locals, loop);
        } else {
            EmitOp(chunk, OP_NIL);
        }
        EmitOp(chunk, OP_YIELD);
        return;
    case AST_AWAIT:
        CompileNode(cg, node->await_expr.operand, chunk, locals, loop);
        EmitOp(chunk, OP_AWAIT);
        if (node->await_expr.discard) EmitOp(chunk, OP_POP);
        return;
    default:
        ReportCompilerError("[Compiler] Unhandled AST node type %d on line %d.\n", int(node->kind), int(node->line));
        abort_compile();
    }
}

}  // namespace tarvik
