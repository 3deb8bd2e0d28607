// The IR emitters of the lowering, its register numbering and discard rule, and the tests on
// syntax nodes that the statement, expression and call lowerings share.
#include <cstdlib>
#include <cstring>

#include "compiler/codegen/class_registry.h"
#include "compiler/front/lexer.h"
#include "compiler/front/literal.h"
#include "compiler/lower/lower_internal.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/string.h"
#include "runtime/text/hash.h"
#include "runtime/values/memory.h"

namespace tarvik {

JitLoweringState jit_lowering = {};

namespace {

// The reason of IR that outgrows what the format can hold (the .tvx limit, or a jump longer
// than a 16-bit displacement).
const char* const REASON_TOO_LARGE = "function too large for the JIT";
const char* const REASON_TOO_MANY_REGISTERS = "statement needs more registers than the JIT has";
const char* const REASON_CONSTANT_POOL = "constant pool too large for a JIT constant";

}  // namespace

void JitDiscard(const char* reason) {
    if (jit_lowering.discarded) return;
    jit_lowering.discarded = 1;
    jit_lowering.reason = reason;
}

u8 JitFresh(u32* tmp) {
    if (*tmp >= JIT_IR_MAX_REGISTERS) {
        JitDiscard(REASON_TOO_MANY_REGISTERS);
        return u8(JIT_IR_MAX_REGISTERS - 1);
    }
    return u8((*tmp)++);
}

bool JitIsNewestTemp(u8 reg, u32 tmp) {
    return reg >= jit_lowering.local_count && u32(reg) + 1 == tmp;
}

// ---- Emitters ----------------------------------------------------------------------------

u32 JitIrLength() { return jit_lowering.chunk->jit_ir_length; }

void JitIrEmitByte(u8 byte) {
    Chunk* c = jit_lowering.chunk;
    if (c->jit_ir_length >= JIT_LOWERED_IR_MAX_LENGTH) {
        // Nothing more is kept; the function is discarded.
        JitDiscard(REASON_TOO_LARGE);
        return;
    }
    if (c->jit_ir_length >= c->jit_ir_capacity) {
        u32 capacity = c->jit_ir_capacity ? c->jit_ir_capacity * 2 : 16;
        void* grown = realloc(c->jit_ir, capacity);
        if (!grown) abort_compile();
        heap_allocated_total += capacity;
        c->jit_ir = static_cast<u8*>(grown);
        c->jit_ir_capacity = capacity;
    }
    c->jit_ir[c->jit_ir_length++] = byte;
}

void JitIrEmitU16(u16 value) {
    JitIrEmitByte(u8(value));
    JitIrEmitByte(u8(value >> 8));
}

void JitIrEmitU64(u64 value) {
    for (int i = 0; i < 8; i++) JitIrEmitByte(u8(value >> (8 * i)));
}

void JitEmit(u8 op, std::initializer_list<u8> operands) {
    JitIrEmitByte(op);
    for (u8 b : operands) JitIrEmitByte(b);
}

void JitEmitInt(u8 dst, i64 value) {
    if (value >= -128 && value <= 127) {
        JitEmit(IR_IMM8, {dst, u8(i8(value))});
    } else {
        JitEmit(IR_IMM, {dst});
        JitIrEmitU64(u64(value));
    }
}

u32 JitIrEmitJump() {
    JitIrEmitByte(IR_JUMP);
    u32 at = JitIrLength();
    JitIrEmitU16(JIT_JUMP_PLACEHOLDER);
    return at;
}

u32 JitIrEmitCmpJump(u8 op, u8 a, u8 b, u8 cc) {
    JitEmit(op, {a, b, cc});
    u32 at = JitIrLength();
    JitIrEmitU16(JIT_JUMP_PLACEHOLDER);
    return at;
}

namespace {

void EmitBackward(u32 distance) {
    if (distance > 0xFFFF) {
        JitDiscard(REASON_TOO_LARGE);
        distance = 0;
    }
    JitIrEmitU16(u16(distance));
}

}  // namespace

void JitIrEmitLoop(u32 head) {
    u32 q = JitIrLength();
    JitIrEmitByte(IR_LOOP);
    EmitBackward(q - head + 3);
}

void JitIrEmitCmpLoop(u8 a, u8 b, u8 cc, u32 head) {
    u32 q = JitIrLength();
    JitEmit(IR_CMP_LOOP, {a, b, cc});
    EmitBackward(q - head + 6);
}

void JitPatchToHere(u32 at) {
    Chunk* c = jit_lowering.chunk;
    if (at + 2 > c->jit_ir_length) return;  // the IR stopped growing; it is discarded
    u32 distance = c->jit_ir_length - at - 2;
    if (distance > 0xFFFF) {
        JitDiscard(REASON_TOO_LARGE);
        distance = 0;
    }
    c->jit_ir[at] = u8(distance);
    c->jit_ir[at + 1] = u8(distance >> 8);
}

void JitPatchListToHere(const std::vector<u32>& list) {
    for (u32 at : list) JitPatchToHere(at);
}

void JitIrEmitRelease(u8 reg, u32* tmp) {
    u8 t = JitFresh(tmp);
    JitEmit(IR_HELPER2, {t, reg, reg, JIT_HELPER_RELEASE});
}

u8 JitIrEmitI2f(u8 reg, bool is_float, u32* tmp) {
    if (is_float) return reg;
    u8 t = JitFresh(tmp);
    JitEmit(IR_I2F, {t, reg});
    return t;
}

void JitIrReleaseOwnedLocals(u32* tmp, i32 except_slot) {
    for (u32 s = 0; s < jit_lowering.local_count; s++)
        if (jit_lowering.slots[s].owns_reference && i32(s) != except_slot) JitIrEmitRelease(u8(s), tmp);
}

u8 JitEmitStringConstant(const char* text, u32* tmp) {
    Chunk* c = jit_lowering.chunk;
    u8 t = JitFresh(tmp);
    // The pool keeps one copy of equal strings; a new one is added only while the pool can
    // take it, so that lowering never ends a compilation the bytecode compiler accepted.
    u64 length = strlen(text);
    i32 index = -1;
    for (u32 i = 0; i < c->constant_count; i++) {
        Value v = c->constants[i];
        if (is_string(v) && string_length(v) == length && memcmp(string_chars(as_cell(v)), text, length) == 0) {
            index = i32(i);
            break;
        }
    }
    if (index < 0 && c->constant_count < CHUNK_MAX_CONSTANTS) index = add_constant(c, new_string(text));
    if (index < 0 || index > 0xFFFF) {
        JitDiscard(REASON_CONSTANT_POOL);
        index = 0;
    }
    JitEmit(IR_CONST, {t, u8(index), u8(index >> 8)});
    return t;
}

// ---- Locals and classes ------------------------------------------------------------------

i32 JitFindLocal(const char* name) {
    if (!name) return -1;
    for (u32 i = jit_lowering.local_count; i-- > 0;) {
        const char* n = jit_lowering.names[i];
        if (n && strcmp(n, name) == 0) return i32(i);
    }
    return -1;
}

i32 JitLocalOf(const AstNode* node) {
    if (!node || node->kind != AST_IDENTIFIER) return -1;
    return JitFindLocal(node->identifier.name);
}

const char* JitLocalClass(i32 slot) {
    if (slot < 0 || u32(slot) >= jit_lowering.local_count) return nullptr;
    if (jit_lowering.slots[slot].class_name) return jit_lowering.slots[slot].class_name;
    const auto& f = jit_lowering.function->function;
    if (u32(slot) < f.param_count && f.param_class_names) return f.param_class_names[slot];
    return nullptr;
}

bool JitInInstanceMethod() {
    return class_context.class_name && jit_lowering.function && !jit_lowering.function->function.is_static;
}

bool JitIsThisField(const char* name) { return JitInInstanceMethod() && IsClassField(name); }

JitFieldClass JitFieldClassOf(u32 mask) {
    u32 m = mask & ~u32(TYPE_OPTIONAL);
    if (mask == 0 || m == 0) return JIT_FIELD_NONE;
    if (m & TYPE_FLOAT) return m == TYPE_FLOAT ? JIT_FIELD_FLOAT : JIT_FIELD_NONE;
    if (m == TYPE_CHAR || m == TYPE_INT || m == TYPE_BOOL) return JIT_FIELD_SCALAR;
    if (m == TYPE_STRING || m == TYPE_OBJECT || m == TYPE_INSTANCE || (m & (TYPE_ARRAY | TYPE_BLOCK)))
        return JIT_FIELD_REFERENCE;
    return JIT_FIELD_NONE;
}

u8 JitScalarTag(u32 mask) {
    switch (mask & ~u32(TYPE_OPTIONAL)) {
    case TYPE_INT: return 1;
    case TYPE_BOOL: return 2;
    case TYPE_CHAR: return 3;
    default: return 0;
    }
}


JitElementClass JitElementClassOf(u32 mask) {
    u32 m = mask & ~u32(TYPE_OPTIONAL);
    if (mask == 0) return JIT_ELEM_NONE;
    if (m == TYPE_STRING) return JIT_ELEM_STRING;
    if (m == TYPE_BLOCK) return JIT_ELEM_BLOCK;
    if (!(m & TYPE_ARRAY)) return JIT_ELEM_NONE;
    switch (m & 0xFFBFu) {
    case TYPE_INT: return JIT_ELEM_INT;
    case TYPE_CHAR: return JIT_ELEM_CHAR;
    case TYPE_BOOL: return JIT_ELEM_BOOL;
    case TYPE_FLOAT: return JIT_ELEM_FLOAT;
    default: return JIT_ELEM_NONE;
    }
}

// The base of an element access: a local, or a string or typed-array field of this (loaded
// into a temporary). False when it is neither.
bool JitLowerElementBase(AstNode* object, u32* tmp, u8* reg, u32* mask, i32* slot) {
    *slot = JitLocalOf(object);
    if (*slot >= 0) {
        *reg = u8(*slot);
        *mask = object->inferred_type;
        return true;
    }
    const char* field = nullptr;
    if (object->kind == AST_IDENTIFIER && JitIsThisField(object->identifier.name)) {
        field = object->identifier.name;
    } else if (object->kind == AST_PROPERTY && JitIsThis(object->property.object) &&
               JitIsStringKey(object->property.key) && JitInInstanceMethod()) {
        field = object->property.key->literal.text;
    }
    if (!field) return false;
    u32 m = FindFieldType(field);
    if (!m) m = object->inferred_type;
    u8 e = JitElementClassOf(m);
    if (e != JIT_ELEM_STRING && e != JIT_ELEM_INT && e != JIT_ELEM_CHAR && e != JIT_ELEM_BOOL && e != JIT_ELEM_FLOAT) return false;
    u8 t = JitFresh(tmp);
    JitEmit(IR_LOAD_THIS_OBJ, {t});
    JitIrEmitU64(hash_cstring(field));
    *reg = t;
    *mask = m;
    return true;
}

bool JitSmallIndex(const AstNode* index, u8* k) {
    i64 v;
    if (!JitIntLiteral(index, &v) || v < 0 || v > 255) return false;
    *k = u8(v);
    return true;
}

// ---- Tests on nodes ----------------------------------------------------------------------

bool JitIsIdentifier(const AstNode* node, const char* name) {
    return node && node->kind == AST_IDENTIFIER && node->identifier.name && strcmp(node->identifier.name, name) == 0;
}

bool JitIsThis(const AstNode* node) { return node && (node->kind == AST_THIS || JitIsIdentifier(node, "this")); }

bool JitIsStringKey(const AstNode* key) {
    return key && key->kind == AST_LITERAL && key->literal.type == LIT_STRING && key->literal.text;
}

bool JitIsLiteral(const AstNode* node, u32 literal_type) {
    return node && node->kind == AST_LITERAL && node->literal.type == literal_type;
}

bool JitIntLiteral(const AstNode* node, i64* value) {
    return JitIsLiteral(node, LIT_INT) && ParseIntLiteral(node->literal.text, value);
}

namespace {

bool IsStringMask(u32 mask) { return mask != 0 && (mask & ~u32(TYPE_OPTIONAL)) == TYPE_STRING; }

// A string field of the current class, named bare or as this.f.
bool IsStringField(const AstNode* node) {
    if (node->kind == AST_IDENTIFIER && JitFindLocal(node->identifier.name) < 0)
        return JitIsThisField(node->identifier.name) && IsStringMask(FindFieldType(node->identifier.name));
    if (node->kind == AST_PROPERTY && JitIsThis(node->property.object) && JitIsStringKey(node->property.key))
        return JitInInstanceMethod() && IsStringMask(FindFieldType(node->property.key->literal.text));
    return false;
}

}  // namespace

bool JitIsStringOperand(const AstNode* node) {
    if (!node) return false;
    if (JitIsLiteral(node, LIT_STRING)) return true;
    if (node->kind == AST_LITERAL) return false;
    return IsStringMask(node->inferred_type) || IsStringField(node) || JitIsConcatChain(node);
}

bool JitIsConcatChain(const AstNode* node) {
    return node && node->kind == AST_BINARY && node->binary.op == TOKEN_PLUS &&
           JitIsStringOperand(node->binary.left) && JitIsStringOperand(node->binary.right);
}

bool JitMaskNonScalar(u32 mask) { return (mask & 0xE7FFFFFFu) != 0 && (mask & 0xEFFFFF71u) != 0; }

u32 JitExprMask(AstNode* node) {
    if (!node) return 0;
    if (node->kind == AST_CALL) {
        const AstNode* decl = JitScriptCallee(node);
        if (decl && decl->function.return_type != 0xFFFFFFFFu && decl->function.return_type != 0)
            return decl->function.return_type;
    } else if (node->kind == AST_PROPERTY && JitIsStringKey(node->property.key) && !JitIsThis(node->property.object)) {
        if (const char* class_name = JitLocalClass(JitLocalOf(node->property.object))) {
            const u32 m = FindInheritedFieldType(class_name, node->property.key->literal.text);
            if (m) return m;
        }
    }
    return node->inferred_type;
}

bool JitIsReferenceCall(AstNode* node) {
    if (!node || node->kind != AST_CALL) return false;
    AstNode* decl = JitScriptCallee(node);
    if (!decl) return false;
    u32 r = decl->function.return_type;
    return r != 0xFFFFFFFFu && (r & JIT_REFERENCE_BITS) != 0;
}

bool JitIsConstructorlessNew(const AstNode* node) {
    if (!node || node->kind != AST_NEW || node->new_expr.arg_count != 0) return false;
    const AstNode* c = node->new_expr.class_expr;
    if (!c || c->kind != AST_IDENTIFIER || !IsClassName(c->identifier.name)) return false;
    return FindInheritedMethod(c->identifier.name, "Constructor") == nullptr;
}

bool JitIsAllocatingArrayLiteral(const AstNode* node) {
    if (!node || node->kind != AST_ARRAY || node->array.count < 1 || node->array.count > 256) return false;
    u32 element = node->inferred_type & 0xFFBFu;
    return element == TYPE_INT || element == TYPE_FLOAT;
}

namespace {

struct AssignSearch {
    const char* name;
    bool found;
};

void FindAssignment(AstNode* node, void* context) {
    auto* s = static_cast<AssignSearch*>(context);
    if (s->found || !node) return;
    if (node->kind == AST_ASSIGN && JitIsIdentifier(node->assign.target, s->name)) {
        s->found = true;
        return;
    }
    VisitAstChildren(node, FindAssignment, context);
}

}  // namespace

bool JitBodyAssigns(AstNode* body, const char* name) {
    AssignSearch s{name, false};
    FindAssignment(body, &s);
    return s.found;
}

bool JitIsAllocatingInitializer(AstNode* init) {
    return JitIsAllocatingBuiltinCall(init) || JitIsConcatChain(init) || JitIsReferenceCall(init) ||
           JitIsConstructorlessNew(init) || JitIsAllocatingArrayLiteral(init);
}

bool JitIsFreshReference(AstNode* node) {
    return JitIsConcatChain(node) || JitIsAllocatingBuiltinCall(node) || JitIsReferenceCall(node);
}

i32 BinaryOpToJitArith(u32 token) {
    switch (token) {
    case TOKEN_PLUS: return JIT_ADD;
    case TOKEN_MINUS: return JIT_SUB;
    case TOKEN_STAR: return JIT_MUL;
    case TOKEN_SLASH: return JIT_DIV;
    case TOKEN_PERCENT: return JIT_MOD;
    case TOKEN_CARET: return JIT_XOR;
    case TOKEN_PIPE: return JIT_OR;
    case TOKEN_AMP: return JIT_AND;
    case TOKEN_SHL: return JIT_SHL;
    case TOKEN_SHR: return JIT_SHR;
    default: return -1;
    }
}

i32 CompoundOpToJitArith(u32 token) {
    switch (token) {
    case TOKEN_PLUS_ASSIGN: return JIT_ADD;
    case TOKEN_MINUS_ASSIGN: return JIT_SUB;
    case TOKEN_STAR_ASSIGN: return JIT_MUL;
    case TOKEN_SLASH_ASSIGN: return JIT_DIV;
    case TOKEN_PERCENT_ASSIGN: return JIT_MOD;
    case TOKEN_SHL_ASSIGN: return JIT_SHL;
    case TOKEN_SHR_ASSIGN: return JIT_SHR;
    case TOKEN_CARET_ASSIGN: return JIT_XOR;
    case TOKEN_AMP_ASSIGN: return JIT_AND;
    case TOKEN_PIPE_ASSIGN: return JIT_OR;
    default: return -1;
    }
}

}  // namespace tarvik
