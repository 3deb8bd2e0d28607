// The IR emitters of the lowering, its register numbering and discard rule, and the tests on
// syntax nodes that the statement, expression and call lowerings share.
#include <cstdlib>
#include <cstring>

#include "compiler/codegen/codegen.h"
#include "compiler/front/lexer.h"
#include "compiler/front/literal.h"
#include "compiler/lower/lower_internal.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/string.h"
#include "runtime/text/hash.h"
#include "runtime/values/memory.h"

namespace tarvik {

namespace {

// The reason of IR that outgrows what the format can hold (the .tvx limit, or a jump longer
// than a 16-bit displacement).
const char* const REASON_TOO_LARGE = "function too large for the JIT";
const char* const REASON_TOO_MANY_REGISTERS = "statement needs more registers than the JIT has";
const char* const REASON_CONSTANT_POOL = "constant pool too large for a JIT constant";

}  // namespace

void JitDiscard(JitLoweringState& L, const char* reason) {
    if (L.discarded) return;
    L.discarded = 1;
    L.reason = reason;
}

u8 JitFresh(JitLoweringState& L, u32* tmp) {
    if (*tmp >= JIT_IR_MAX_REGISTERS) {
        JitDiscard(L, REASON_TOO_MANY_REGISTERS);
        return u8(JIT_IR_MAX_REGISTERS - 1);
    }
    return u8((*tmp)++);
}

bool JitIsNewestTemp(JitLoweringState& L, u8 reg, u32 tmp) {
    return reg >= L.register_base && u32(reg) + 1 == tmp;
}

// ---- Emitters ----------------------------------------------------------------------------

u32 JitIrLength(JitLoweringState& L) { return L.chunk->jit_ir_length; }

void JitIrEmitByte(JitLoweringState& L, u8 byte) {
    Chunk* c = L.chunk;
    if (c->jit_ir_length >= JIT_LOWERED_IR_MAX_LENGTH) {
        // Nothing more is kept; the function is discarded.
        JitDiscard(L, REASON_TOO_LARGE);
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

void JitIrEmitU16(JitLoweringState& L, u16 value) {
    JitIrEmitByte(L, u8(value));
    JitIrEmitByte(L, u8(value >> 8));
}

void JitIrEmitU64(JitLoweringState& L, u64 value) {
    for (int i = 0; i < 8; i++) JitIrEmitByte(L, u8(value >> (8 * i)));
}

void JitEmit(JitLoweringState& L, u8 op, std::initializer_list<u8> operands) {
    if (op == IR_LOAD_THIS_OBJ || op == IR_LOAD_OBJ_OBJ) L.reads_reference_fields = 1;
    JitIrEmitByte(L, op);
    for (u8 b : operands) JitIrEmitByte(L, b);
}

void JitEmitInt(JitLoweringState& L, u8 dst, i64 value) {
    if (value >= -128 && value <= 127) {
        JitEmit(L, IR_IMM8, {dst, u8(i8(value))});
    } else {
        JitEmit(L, IR_IMM, {dst});
        JitIrEmitU64(L, u64(value));
    }
}

u32 JitIrEmitJump(JitLoweringState& L) {
    JitIrEmitByte(L, IR_JUMP);
    u32 at = JitIrLength(L);
    JitIrEmitU16(L, JIT_JUMP_PLACEHOLDER);
    return at;
}

u32 JitIrEmitCmpJump(JitLoweringState& L, u8 op, u8 a, u8 b, u8 cc) {
    JitEmit(L, op, {a, b, cc});
    u32 at = JitIrLength(L);
    JitIrEmitU16(L, JIT_JUMP_PLACEHOLDER);
    return at;
}

namespace {

void EmitBackward(JitLoweringState& L, u32 distance) {
    if (distance > 0xFFFF) {
        JitDiscard(L, REASON_TOO_LARGE);
        distance = 0;
    }
    JitIrEmitU16(L, u16(distance));
}

}  // namespace

void JitIrEmitLoop(JitLoweringState& L, u32 head) {
    u32 q = JitIrLength(L);
    JitIrEmitByte(L, IR_LOOP);
    EmitBackward(L, q - head + 3);
}

void JitIrEmitCmpLoop(JitLoweringState& L, u8 a, u8 b, u8 cc, u32 head) {
    u32 q = JitIrLength(L);
    JitEmit(L, IR_CMP_LOOP, {a, b, cc});
    EmitBackward(L, q - head + 6);
}

void JitPatchToHere(JitLoweringState& L, u32 at) {
    Chunk* c = L.chunk;
    if (at + 2 > c->jit_ir_length) return;  // the IR stopped growing; it is discarded
    u32 distance = c->jit_ir_length - at - 2;
    if (distance > 0xFFFF) {
        JitDiscard(L, REASON_TOO_LARGE);
        distance = 0;
    }
    c->jit_ir[at] = u8(distance);
    c->jit_ir[at + 1] = u8(distance >> 8);
}

void JitPatchListToHere(JitLoweringState& L, const std::vector<u32>& list) {
    for (u32 at : list) JitPatchToHere(L, at);
}

void JitIrEmitRelease(JitLoweringState& L, u8 reg, u32* tmp) {
    u8 t = JitFresh(L, tmp);
    JitEmit(L, IR_HELPER2, {t, reg, reg, JIT_HELPER_RELEASE});
}

u8 JitIrEmitI2f(JitLoweringState& L, u8 reg, bool is_float, u32* tmp) {
    if (is_float) return reg;
    u8 t = JitFresh(L, tmp);
    JitEmit(L, IR_I2F, {t, reg});
    return t;
}

void JitIrReleaseOwnedLocals(JitLoweringState& L, u32* tmp, i32 except_slot) {
    for (u32 s = 0; s < L.register_base && s < JIT_MAX_LOWERED_LOCALS; s++)
        if (L.slots[s].owns_reference && i32(s) != except_slot) JitIrEmitRelease(L, u8(s), tmp);
}

u8 JitEmitStringConstant(JitLoweringState& L, const char* text, u32* tmp) {
    Chunk* c = L.chunk;
    u8 t = JitFresh(L, tmp);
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
        JitDiscard(L, REASON_CONSTANT_POOL);
        index = 0;
    }
    JitEmit(L, IR_CONST, {t, u8(index), u8(index >> 8)});
    return t;
}

// ---- Locals and classes ------------------------------------------------------------------

i32 JitFindLocal(JitLoweringState& L, const char* name) {
    if (!name) return -1;
    for (size_t i = L.bindings.size(); i-- > 0;) {
        const JitBinding& b = L.bindings[i];
        if (strcmp(b.name, name) != 0) continue;
        if (b.nil_after_loop) JitDiscard(L, "foreach variable read after its loop (the interpreter leaves nil in it)");
        if (name != L.storing_name && b.slot < 64 && (L.unset >> b.slot & 1))
            JitDiscard(L, "local read where it may hold no value yet (the interpreter reads nil)");
        return b.slot;
    }
    return -1;
}

bool JitNamesSomeLocal(JitLoweringState& L, const char* name) {
    if (!name) return false;
    for (u32 i = 0; i < L.declared_count; i++)
        if (L.declared[i] && strcmp(L.declared[i], name) == 0) return true;
    return false;
}

i32 JitRecordedSlot(JitLoweringState& L, u32 recorded) {
    if (recorded <= L.first_slot) return -1;
    const u32 slot = recorded - 1 - L.first_slot;
    return slot < L.local_count ? i32(slot) : -1;
}

i32 JitDeclarationSlot(JitLoweringState& L, const AstNode* declaration, u32 recorded) {
    for (const auto& owned : L.owned_registers)
        if (owned.first == declaration) return owned.second;
    return JitRecordedSlot(L, recorded);
}

void JitBind(JitLoweringState& L, const char* name, i32 slot) {
    if (name && slot >= 0) L.bindings.push_back({name, u8(slot), 0});
}

size_t JitOpenScope(JitLoweringState& L) { return L.bindings.size(); }

void JitReleaseBoundSince(JitLoweringState& L, size_t mark, u32 base) {
    u32 tmp = base;
    for (size_t i = L.bindings.size(); i-- > mark;) {
        const u8 slot = L.bindings[i].slot;
        if (slot < JIT_MAX_LOWERED_LOCALS && L.slots[slot].owns_reference) JitIrEmitRelease(L, slot, &tmp);
    }
}

void JitCloseScope(JitLoweringState& L, size_t mark, u32 base) {
    if (mark >= L.bindings.size()) return;
    JitReleaseBoundSince(L, mark, base);
    // Their registers serve later declarations, which have no value until they are given one.
    for (size_t i = mark; i < L.bindings.size(); i++) JitMarkUnset(L, L.bindings[i].slot);
    L.bindings.resize(mark);
}

i32 JitLocalOf(JitLoweringState& L, const AstNode* node) {
    if (!node || node->kind != AST_IDENTIFIER) return -1;
    return JitFindLocal(L, node->identifier.name);
}

const char* JitLocalClass(JitLoweringState& L, i32 slot) {
    if (slot < 0 || u32(slot) >= L.register_base) return nullptr;
    if (L.slots[slot].class_name) return L.slots[slot].class_name;
    const auto& f = L.function->function;
    if (u32(slot) < f.param_count && f.param_class_names) return f.param_class_names[slot];
    return nullptr;
}

bool JitInInstanceMethod(JitLoweringState& L) {
    return L.cg->class_context.class_name && L.function && !L.function->function.is_static;
}

bool JitIsThisField(JitLoweringState& L, const char* name) {
    return JitInInstanceMethod(L) && IsClassField(L.cg, name);
}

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
bool JitLowerElementBase(JitLoweringState& L, AstNode* object, u32* tmp, u8* reg, u32* mask, i32* slot) {
    *slot = JitLocalOf(L, object);
    if (*slot >= 0) {
        *reg = u8(*slot);
        *mask = object->inferred_type;
        return true;
    }
    const char* field = nullptr;
    if (object->kind == AST_IDENTIFIER && JitIsThisField(L, object->identifier.name)) {
        field = object->identifier.name;
    } else if (object->kind == AST_PROPERTY && JitIsThis(object->property.object) &&
               JitIsStringKey(object->property.key) && JitInInstanceMethod(L)) {
        field = object->property.key->literal.text;
    }
    if (!field) return false;
    u32 m = FindFieldType(L.cg, field);
    if (!m) m = object->inferred_type;
    u8 e = JitElementClassOf(m);
    if (e != JIT_ELEM_STRING && e != JIT_ELEM_INT && e != JIT_ELEM_CHAR && e != JIT_ELEM_BOOL && e != JIT_ELEM_FLOAT) return false;
    u8 t = JitFresh(L, tmp);
    JitEmit(L, IR_LOAD_THIS_OBJ, {t});
    JitIrEmitU64(L, hash_cstring(field));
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
bool IsStringField(JitLoweringState& L, const AstNode* node) {
    if (node->kind == AST_IDENTIFIER && JitFindLocal(L, node->identifier.name) < 0)
        return JitIsThisField(L, node->identifier.name) && IsStringMask(FindFieldType(L.cg, node->identifier.name));
    if (node->kind == AST_PROPERTY && JitIsThis(node->property.object) && JitIsStringKey(node->property.key))
        return JitInInstanceMethod(L) && IsStringMask(FindFieldType(L.cg, node->property.key->literal.text));
    return false;
}

}  // namespace

bool JitIsStringOperand(JitLoweringState& L, const AstNode* node) {
    if (!node) return false;
    if (JitIsLiteral(node, LIT_STRING)) return true;
    if (node->kind == AST_LITERAL) return false;
    return IsStringMask(node->inferred_type) || IsStringField(L, node) || JitIsConcatChain(L, node);
}

bool JitIsConcatChain(JitLoweringState& L, const AstNode* node) {
    return node && node->kind == AST_BINARY && node->binary.op == TOKEN_PLUS &&
           JitIsStringOperand(L, node->binary.left) && JitIsStringOperand(L, node->binary.right);
}

bool JitMaskNonScalar(u32 mask) { return (mask & 0xE7FFFFFFu) != 0 && (mask & 0xEFFFFF71u) != 0; }

u32 JitExprMask(JitLoweringState& L, AstNode* node) {
    if (!node) return 0;
    if (node->kind == AST_CALL) {
        const AstNode* decl = JitScriptCallee(L, node);
        if (decl && decl->function.return_type != 0xFFFFFFFFu && decl->function.return_type != 0)
            return decl->function.return_type;
    } else if (node->kind == AST_PROPERTY && JitIsStringKey(node->property.key) && !JitIsThis(node->property.object)) {
        if (const char* class_name = JitLocalClass(L, JitLocalOf(L, node->property.object))) {
            const u32 m = FindInheritedFieldType(L.cg, class_name, node->property.key->literal.text);
            if (m) return m;
        }
    }
    return node->inferred_type;
}

bool JitIsReferenceCall(JitLoweringState& L, AstNode* node) {
    if (!node || node->kind != AST_CALL) return false;
    AstNode* decl = JitScriptCallee(L, node);
    if (!decl) return false;
    u32 r = decl->function.return_type;
    return r != 0xFFFFFFFFu && (r & JIT_REFERENCE_BITS) != 0;
}

bool JitIsConstructorlessNew(JitLoweringState& L, const AstNode* node) {
    if (!node || node->kind != AST_NEW || node->new_expr.arg_count != 0) return false;
    const AstNode* c = node->new_expr.class_expr;
    if (!c || c->kind != AST_IDENTIFIER || !IsClassName(L.cg, c->identifier.name)) return false;
    return FindInheritedMethod(L.cg, c->identifier.name, "Constructor") == nullptr;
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

bool JitIsAllocatingInitializer(JitLoweringState& L, AstNode* init) {
    return JitIsAllocatingBuiltinCall(L, init) || JitIsConcatChain(L, init) || JitIsReferenceCall(L, init) ||
           JitIsConstructorlessNew(L, init) || JitIsAllocatingArrayLiteral(init);
}

bool JitIsFreshReference(JitLoweringState& L, AstNode* node) {
    return JitIsConcatChain(L, node) || JitIsAllocatingBuiltinCall(L, node) || JitIsReferenceCall(L, node);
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
