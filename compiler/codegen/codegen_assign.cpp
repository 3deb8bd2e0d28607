// Assignments: stores into locals, fields of this, globals, properties and elements, with the
// fused local forms where the inferred types make them equivalent to the plain ones.
#include <cstring>

#include "compiler/codegen/class_registry.h"
#include "compiler/codegen/codegen.h"
#include "compiler/diagnostics.h"
#include "compiler/front/lexer.h"
#include "compiler/front/literals.h"
#include "compiler/codegen/opt_peephole.h"
#include "runtime/errors/diag.h"
#include "runtime/bytecode/opcodes.h"

namespace tarvik {

namespace {

struct CompoundOp {
    i32 arith;   // ArithOp, -1 for ??=
    u8 opcode;   // stack form
};

bool CompoundOf(u32 op, CompoundOp* out) {
    switch (op) {
    case TOKEN_PLUS_ASSIGN: *out = {ARITH_ADD, OP_ADD}; return true;
    case TOKEN_MINUS_ASSIGN: *out = {ARITH_SUB, OP_SUB}; return true;
    case TOKEN_STAR_ASSIGN: *out = {ARITH_MUL, OP_MUL}; return true;
    case TOKEN_SLASH_ASSIGN: *out = {ARITH_DIV, OP_DIV}; return true;
    case TOKEN_PERCENT_ASSIGN: *out = {ARITH_MOD, OP_MOD}; return true;
    case TOKEN_POWER_ASSIGN: *out = {ARITH_POW, OP_POW}; return true;
    case TOKEN_SHL_ASSIGN: *out = {ARITH_SHL, OP_SHL}; return true;
    case TOKEN_SHR_ASSIGN: *out = {ARITH_SHR, OP_SHR}; return true;
    case TOKEN_CARET_ASSIGN: *out = {ARITH_XOR, OP_XOR}; return true;
    case TOKEN_AMP_ASSIGN: *out = {ARITH_AND, OP_AND}; return true;
    case TOKEN_PIPE_ASSIGN: *out = {ARITH_OR, OP_OR}; return true;
    case TOKEN_COALESCE_ASSIGN: *out = {-1, OP_NULL_COALESCING}; return true;
    default: return false;
    }
}

// The stack-form opcode of a compound operator (aborts on an unknown one).
u8 StackOpcode(u32 op) {
    CompoundOp c;
    if (!CompoundOf(op, &c)) {
        ReportCompilerError("Unknown compound assign operator %d\n", int(op));
        abort_compile();
    }
    return c.opcode;
}

bool FitsI8(i64 v) { return v >= -128 && v <= 127; }

// a * b with both operands locals.
i32 MatchLocalProduct(const AstNode* node, const LocalTable* locals, u32* a, u32* b) {
    if (!node || node->kind != AST_BINARY || node->binary.op != TOKEN_STAR) return 0;
    return LocalSlotOf(node->binary.left, locals, a) && LocalSlotOf(node->binary.right, locals, b);
}

// The fused multiply-add raises for non-numbers where the plain operators would concatenate
// or compare, so it is only chosen when every operand is known to be a number. It also
// computes in one domain: three ints wrap like MUL and ADD; otherwise it multiplies in
// doubles, which MUL does only when a factor is a float (two ints multiply with wrapping, so
// an int product added to a float differs from the fused form).
bool FmaEquivalent(u32 a, u32 b, u32 c) {
    if (a == TYPE_INT && b == TYPE_INT) return c == TYPE_INT;
    return (a == TYPE_FLOAT || b == TYPE_FLOAT) && IsNumericMask(a) && IsNumericMask(b) && IsNumericMask(c);
}

bool ProductFusesWith(const AstNode* product, u32 addend_type) {
    return FmaEquivalent(product->binary.left->inferred_type, product->binary.right->inferred_type, addend_type);
}

bool ReferencesName(const AstNode* node, const char* name);

struct RefSearch {
    const char* name;
    bool found;
};

void RefVisit(AstNode* child, void* context) {
    RefSearch* s = static_cast<RefSearch*>(context);
    if (!s->found && child && ReferencesName(child, s->name)) s->found = true;
}

bool ReferencesName(const AstNode* node, const char* name) {
    if (!node) return false;
    if (node->kind == AST_IDENTIFIER) return strcmp(node->identifier.name, name) == 0;
    RefSearch s = {name, false};
    VisitAstChildren(const_cast<AstNode*>(node), RefVisit, &s);
    return s.found;
}

// Operands of a string + chain for in-place appending; false when one is neither exactly a
// string nor exactly an int, or there are more than 32.
bool CollectAppendOperands(AstNode* node, AstNode** list, i32* count) {
    while (node->kind == AST_BINARY && node->binary.op == TOKEN_PLUS && node->inferred_type == TYPE_STRING) {
        if (!CollectAppendOperands(node->binary.left, list, count)) return false;
        node = node->binary.right;
    }
    if (node->inferred_type != TYPE_STRING && node->inferred_type != TYPE_INT) return false;
    if (*count >= 32) return false;
    list[(*count)++] = node;
    return true;
}

[[noreturn]] void AbortValueAssign(const AstNode* node) {
    ReportCompilerError("[Compiler] An assignment to this target cannot be used as a value (line %d). "
                        "Use a separate statement.\n",
                        int(node->line));
    abort_compile();
}

void CompileLocalAssign(CodegenState* cg, AstNode* node, u32 s, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    AstNode* target = node->assign.target;
    AstNode* value = node->assign.value;
    u32 op = node->assign.op;
    u32 t, u;
    u8 small;
    if (op == TOKEN_ASSIGN) {
        if (value->kind == AST_INDEX && LocalSlotOf(value->index.object, locals, &t)) {
            u32 ty = value->index.object->inferred_type;
            AstNode* index = value->index.index;
            bool block = ty == TYPE_BLOCK;
            bool array = (ty & TYPE_ARRAY) && (ty >> 16) == 0;
            if (block || array) {
                if (SmallIndexLiteral(index, &small)) {
                    EmitOpU8(chunk, block ? OP_LOCAL_BLK_LC : OP_LOCAL_ARR_LC, u8(s));
                    EmitOp(chunk, u8(t));
                    EmitOp(chunk, small);
                    return;
                }
                if (LocalSlotOf(index, locals, &u) && index->inferred_type == TYPE_INT) {
                    EmitOpU8(chunk, block ? OP_LOCAL_BLK_LL : OP_LOCAL_ARR_LL, u8(s));
                    EmitOp(chunk, u8(t));
                    EmitOp(chunk, u8(u));
                    return;
                }
            }
        }
        if (OptimizeOn() && value->kind == AST_BINARY && value->binary.op == TOKEN_PLUS) {
            u32 a, b, c;
            AstNode* l = value->binary.left;
            AstNode* r = value->binary.right;
            AstNode* product = nullptr;
            AstNode* addend = nullptr;
            // `a * b + c` fuses for ints only: the fused sum keeps the addend's NaN when both
            // are NaN, where this order keeps the product's.
            if (MatchLocalProduct(l, locals, &a, &b) && LocalSlotOf(r, locals, &c) &&
                l->binary.left->inferred_type == TYPE_INT && l->binary.right->inferred_type == TYPE_INT) {
                product = l;
                addend = r;
            } else if (MatchLocalProduct(r, locals, &a, &b) && LocalSlotOf(l, locals, &c)) {
                product = r;
                addend = l;
            }
            if (product && ProductFusesWith(product, addend->inferred_type)) {
                EmitOpU8(chunk, OP_ARITH_FMA_LLL, u8(s));
                EmitOp(chunk, u8(a));
                EmitOp(chunk, u8(b));
                EmitOp(chunk, u8(c));
                return;
            }
        }
        CompileNode(cg, value, chunk, locals, loop);
        EmitOpU8(chunk, OP_SET_LOCAL, u8(s));
        return;
    }
    CompoundOp c;
    if (!CompoundOf(op, &c)) {
        ReportCompilerError("Unknown local assign op\n");
        abort_compile();
    }
    if (c.arith < 0) {  // ??=
        EmitOpU8(chunk, OP_GET_LOCAL, u8(s));
        EmitOp(chunk, OP_IS_NIL);
        u32 skip = EmitJump(chunk, OP_JUMP_IF_FALSE);
        CompileNode(cg, value, chunk, locals, loop);
        EmitOpU8(chunk, OP_SET_LOCAL, u8(s));
        PatchJump(chunk, skip);
        return;
    }
    bool target_numeric = IsNumericMask(target->inferred_type);
    i64 imm;
    bool literal = IntLiteralValue(value, &imm);
    // INC_LOCAL and DEC_LOCAL raise on strings, characters and booleans where += 1 would
    // concatenate or convert, so they need a target known to be a number.
    if (target_numeric && literal && (op == TOKEN_PLUS_ASSIGN || op == TOKEN_MINUS_ASSIGN) &&
        (imm == 1 || imm == -1)) {
        bool inc = (op == TOKEN_PLUS_ASSIGN) == (imm == 1);
        EmitOpU8(chunk, inc ? OP_INC_LOCAL : OP_DEC_LOCAL, u8(s));
        return;
    }
    u32 a, b;
    if (op == TOKEN_PLUS_ASSIGN && OptimizeOn() && MatchLocalProduct(value, locals, &a, &b) &&
        ProductFusesWith(value, target->inferred_type)) {
        EmitOpU8(chunk, OP_ARITH_FMA_LLL, u8(s));
        EmitOp(chunk, u8(a));
        EmitOp(chunk, u8(b));
        EmitOp(chunk, u8(s));
        return;
    }
    if (literal && FitsI8(imm)) {
        EmitOpU8(chunk, OP_ARITH_LC, u8(s));
        EmitOp(chunk, u8(c.arith));
        EmitOp(chunk, u8(int8_t(imm)));
        return;
    }
    if (LocalSlotOf(value, locals, &t)) {
        EmitOpU8(chunk, OP_ARITH_LL, u8(s));
        EmitOp(chunk, u8(c.arith));
        EmitOp(chunk, u8(t));
        return;
    }
    // Appending piece by piece equals one concatenation only when the target is a string.
    if (op == TOKEN_PLUS_ASSIGN && OptimizeOn() && target->inferred_type == TYPE_STRING &&
        value->kind == AST_BINARY && value->binary.op == TOKEN_PLUS && value->inferred_type == TYPE_STRING) {
        AstNode* operands[32];
        i32 count = 0;
        if (CollectAppendOperands(value, operands, &count) && count >= 2) {
            bool clean = true;
            for (i32 i = 0; i < count && clean; i++)
                if (ReferencesName(operands[i], target->identifier.name)) clean = false;
            if (clean) {
                for (i32 i = 0; i < count; i++) {
                    CompileNode(cg, operands[i], chunk, locals, loop);
                    EmitOpU8(chunk, OP_ARITH_L, u8(s));
                    EmitOp(chunk, ARITH_ADD);
                }
                return;
            }
        }
    }
    CompileNode(cg, value, chunk, locals, loop);
    if (op == TOKEN_PLUS_ASSIGN && target_numeric)
        NoteNumericOperands(cg->links.numeric_evidence, chunk, chunk->code_length, target->inferred_type == TYPE_INT ? NUMERIC_INT : NUMERIC_ANY);
    EmitOpU8(chunk, OP_ARITH_L, u8(s));
    EmitOp(chunk, u8(c.arith));
}

void CompileThisFieldAssign(CodegenState* cg, AstNode* value, u32 op, u16 name, Chunk* chunk, LocalTable* locals,
                            LoopContext* loop) {
    if (op == TOKEN_ASSIGN) {
        CompileNode(cg, value, chunk, locals, loop);
        EmitOpU16(chunk, OP_SET_THIS_PROP, name);
        return;
    }
    CompoundOp c;
    if (!CompoundOf(op, &c)) StackOpcode(op);
    i64 imm;
    u32 t;
    if (c.arith >= 0 && IntLiteralValue(value, &imm) && FitsI8(imm)) {
        EmitOpU16(chunk, OP_THIS_ARITH_C, name);
        EmitOp(chunk, u8(c.arith));
        EmitOp(chunk, u8(int8_t(imm)));
        return;
    }
    if (c.arith >= 0 && LocalSlotOf(value, locals, &t)) {
        EmitOpU16(chunk, OP_THIS_ARITH_L, name);
        EmitOp(chunk, u8(c.arith));
        EmitOp(chunk, u8(t));
        return;
    }
    EmitOpU16(chunk, OP_GET_THIS_PROP, name);
    CompileNode(cg, value, chunk, locals, loop);
    EmitOp(chunk, c.opcode);
    EmitOpU16(chunk, OP_SET_THIS_PROP, name);
}

u32 AddTemp(CodegenState* cg, LocalTable* locals, const AstNode* node) {
    if (!locals) {
        ReportCompilerError("[Compiler] Invalid assignment target on line %d\n", int(node->line));
        abort_compile();
    }
    char name[32];
    NextTempName(cg, name);
    return AddLocal(locals, name);
}

void CompileElementAssign(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    AstNode* target = node->assign.target;
    AstNode* object = target->index.object;
    AstNode* index = target->index.index;
    AstNode* value = node->assign.value;
    u32 op = node->assign.op;
    u32 s, t, u;
    u8 small;
    bool object_local = LocalSlotOf(object, locals, &s);
    if (op == TOKEN_ASSIGN) {
        if (!object_local) {
            CompileNode(cg, object, chunk, locals, loop);
            CompileNode(cg, index, chunk, locals, loop);
            CompileNode(cg, value, chunk, locals, loop);
            EmitOp(chunk, OP_SET_INDEX);
            return;
        }
        bool block = object->inferred_type == TYPE_BLOCK;
        bool value_local = LocalSlotOf(value, locals, &t);
        if (SmallIndexLiteral(index, &small)) {
            if (value_local) {
                EmitOpU8(chunk, block ? OP_SET_BLK_LLC : OP_SET_ARR_LLC, u8(s));
                EmitOp(chunk, small);
                EmitOp(chunk, u8(t));
            } else {
                CompileNode(cg, value, chunk, locals, loop);
                EmitOpU8(chunk, block ? OP_SET_BLK_LC : OP_SET_ARR_LC, u8(s));
                EmitOp(chunk, small);
            }
            return;
        }
        if (LocalSlotOf(index, locals, &u) && (!block || index->inferred_type == TYPE_INT)) {
            if (value_local) {
                EmitOpU8(chunk, block ? OP_SET_BLK_LLL : OP_SET_ARR_LLL, u8(s));
                EmitOp(chunk, u8(u));
                EmitOp(chunk, u8(t));
            } else {
                CompileNode(cg, value, chunk, locals, loop);
                EmitOpU8(chunk, block ? OP_SET_BLK_LL : OP_SET_ARR_LL, u8(s));
                EmitOp(chunk, u8(u));
            }
            return;
        }
        CompileNode(cg, index, chunk, locals, loop);
        CompileNode(cg, value, chunk, locals, loop);
        EmitOpU8(chunk, OP_SET_INDEX_LOCAL, u8(s));
        return;
    }
    u8 opcode = StackOpcode(op);
    CompoundOp c;
    CompoundOf(op, &c);
    // ARITH_ELC / ARITH_ELL take only an array and a number as index; an object's entry or a
    // string key goes through the plain read, operator and store below.
    const u32 ot = object->inferred_type;
    const bool array_evidence = (ot & TYPE_ARRAY) && (ot & ~u32(TYPE_ARRAY | 0xFF)) == 0 && (ot & TYPE_OBJECT) == 0;
    if (object_local && c.arith >= 0 && array_evidence && IsNumericMask(index->inferred_type) &&
        LocalSlotOf(index, locals, &u)) {
        i64 imm;
        if (IntLiteralValue(value, &imm) && FitsI8(imm)) {
            EmitOpU8(chunk, OP_ARITH_ELC, u8(s));
            EmitOp(chunk, u8(u));
            EmitOp(chunk, u8(c.arith));
            EmitOp(chunk, u8(int8_t(imm)));
            return;
        }
        if (LocalSlotOf(value, locals, &t)) {
            EmitOpU8(chunk, OP_ARITH_ELL, u8(s));
            EmitOp(chunk, u8(u));
            EmitOp(chunk, u8(c.arith));
            EmitOp(chunk, u8(t));
            return;
        }
    }
    i32 saved = locals ? locals->count : 0;
    u32 base;
    if (object_local) {
        base = s;
    } else {
        base = AddTemp(cg, locals, node);
        CompileNode(cg, object, chunk, locals, loop);
        EmitOpU8(chunk, OP_SET_LOCAL, u8(base));
    }
    u32 t1 = AddTemp(cg, locals, node);
    u32 t2 = AddTemp(cg, locals, node);
    // The value may declare nothing, but it is compiled while the temporaries exist so that it
    // cannot take their slots.
    CompileNode(cg, index, chunk, locals, loop);
    EmitOpU8(chunk, OP_SET_LOCAL, u8(t1));
    EmitOpU8(chunk, OP_GET_LOCAL, u8(t1));
    EmitOpU8(chunk, OP_GET_INDEX_LOCAL, u8(base));
    CompileNode(cg, value, chunk, locals, loop);
    EmitOp(chunk, opcode);
    EmitOpU8(chunk, OP_SET_LOCAL, u8(t2));
    EmitOpU8(chunk, OP_GET_LOCAL, u8(t1));
    EmitOpU8(chunk, OP_GET_LOCAL, u8(t2));
    EmitOpU8(chunk, OP_SET_INDEX_LOCAL, u8(base));
    TruncateLocalTable(locals, saved);
}

}  // namespace

void CompileAssign(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop, bool want_value) {
    AstNode* target = node->assign.target;
    AstNode* value = node->assign.value;
    u32 op = node->assign.op;
    if (target->kind == AST_IDENTIFIER) {
        const char* name = target->identifier.name;
        u32 s;
        if (LocalSlotOf(target, locals, &s)) {
            CompileLocalAssign(cg, node, s, chunk, locals, loop);
            if (want_value) EmitGetLocal(chunk, s);
            return;
        }
        if (IsMethodContext(locals) && IsClassField(cg, name)) {
            u16 k = StringConstant(chunk, name);
            CompileThisFieldAssign(cg, value, op, k, chunk, locals, loop);
            if (want_value) EmitOpU16(chunk, OP_GET_THIS_PROP, k);
            return;
        }
        u16 k = StringConstant(chunk, name);
        if (op == TOKEN_ASSIGN) {
            CompileNode(cg, value, chunk, locals, loop);
        } else {
            u8 opcode = StackOpcode(op);
            EmitOpU16(chunk, OP_GET_GLOBAL, k);
            CompileNode(cg, value, chunk, locals, loop);
            EmitOp(chunk, opcode);
        }
        EmitOpU16(chunk, OP_SET_GLOBAL, k);
        if (want_value) EmitOpU16(chunk, OP_GET_GLOBAL, k);
        return;
    }
    if (target->kind == AST_PROPERTY) {
        AstNode* object = target->property.object;
        AstNode* key = target->property.key;
        if (!IsStringKey(key)) {
            ReportCompilerError("[Compiler] Invalid member access target in assignment\n");
            abort_compile();
        }
        const char* key_text = key->literal.text;
        if (IsThis(object) && IsMethodContext(locals)) {
            ClassRegistryEntry* row = cg->class_context.row;
            if (row && !row->base_missing) {
                bool declared = false;
                for (i32 i = 0; i < row->field_count && !declared; i++)
                    if (row->field_names[i] && strcmp(row->field_names[i], key_text) == 0) declared = true;
                if (!declared) {
                    ReportCompilerError("Instance field 'this.%s' is not declared in class '%s'. Declare it with "
                                        "var/let in the class body.\n",
                                        key_text, cg->class_context.class_name ? cg->class_context.class_name : "?");
                    abort_compile();
                }
            }
            u16 k = StringConstant(chunk, key_text);
            CompileThisFieldAssign(cg, value, op, k, chunk, locals, loop);
            if (want_value) EmitOpU16(chunk, OP_GET_THIS_PROP, k);
            return;
        }
        u32 s, t;
        bool object_local = LocalSlotOf(object, locals, &s);
        if (want_value && !object_local) AbortValueAssign(node);
        u16 k = StringConstant(chunk, key_text);
        if (op == TOKEN_ASSIGN && object_local) {
            if (LocalSlotOf(value, locals, &t)) {
                EmitOpU8(chunk, OP_SET_OBJ_LL, u8(s));
                EmitU16(chunk, k);
                EmitOp(chunk, u8(t));
            } else {
                CompileNode(cg, value, chunk, locals, loop);
                EmitOpU8(chunk, OP_SET_OBJ_L, u8(s));
                EmitU16(chunk, k);
            }
        } else if (op == TOKEN_ASSIGN) {
            CompileNode(cg, object, chunk, locals, loop);
            CompileNode(cg, value, chunk, locals, loop);
            EmitOpU16(chunk, OP_SET_PROPERTY, k);
        } else {
            u8 opcode = StackOpcode(op);
            CompileNode(cg, object, chunk, locals, loop);
            EmitOp(chunk, OP_DUP);
            EmitOpU16(chunk, OP_GET_PROPERTY, k);
            CompileNode(cg, value, chunk, locals, loop);
            EmitOp(chunk, opcode);
            EmitOpU16(chunk, OP_SET_PROPERTY, k);
        }
        if (want_value) {
            EmitOpU8(chunk, OP_GET_LOCAL_PROP, u8(s));
            EmitU16(chunk, k);
        }
        return;
    }
    if (target->kind == AST_INDEX) {
        // Reading the element back would evaluate the object and the index a second time.
        if (want_value) AbortValueAssign(node);
        CompileElementAssign(cg, node, chunk, locals, loop);
        return;
    }
    ReportCompilerError("[Compiler] Invalid assignment target on line %d\n", int(node->line));
    abort_compile();
}

}  // namespace tarvik
