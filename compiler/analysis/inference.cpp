// Pass 5: type inference. Every expression gets the type mask of the values it can produce (the
// node's inferred_type), variables collect the types assigned to them, calls are resolved to
// their declarations and natives are flagged pure.
#include "compiler/analysis/analyzer_internal.h"

#include <cstring>

#include "compiler/front/lexer.h"
#include "runtime/natives/registry.h"

namespace tarvik::analysis {

namespace {

u32 NumericResultType(u32 a, u32 b) {
    if (a == T_UNKNOWN || a == T_ANY || b == T_UNKNOWN || b == T_ANY) return T_UNKNOWN;
    if ((a & T_FLOAT) || (b & T_FLOAT)) return T_FLOAT;
    if ((a & 0xA) && (b & 0xA)) return T_INT;
    return T_INT | T_FLOAT;
}

// Only char, float, int and bool bits (and at least one of them).
bool IsNumericOnly(u32 t) { return t != 0 && (t & ~u32(0x8E)) == 0; }

}  // namespace

u32 CombineAssignType(u32 op, u32 current, u32 value) {
    switch (op) {
    case TOKEN_ASSIGN: return value;
    case TOKEN_COALESCE_ASSIGN: return value | current;
    case TOKEN_PLUS_ASSIGN:
        if (current == T_ANY || value == T_ANY) return T_UNKNOWN;
        // An array grows by += whatever it is given and stays an array: a variable holding an
        // array (of strings, or beside strings, which += keeps strings) keeps its type; beside
        // other kinds, which may turn into text or numbers, it is unknown.
        if (current & T_ARRAY) {
            const u32 rest = current & ~u32(T_ARRAY);
            return rest == 0 || rest == T_STRING ? current : T_UNKNOWN;
        }
        if ((current & T_STRING) || (value & T_STRING)) return T_STRING;
        if (current == T_UNKNOWN || value == T_UNKNOWN) return T_UNKNOWN;
        // An array grows by +=, a block or an instance does what its operator does: only
        // numbers give a numeric result (the code generator takes it as evidence).
        if (!IsNumericOnly(current) || !IsNumericOnly(value)) return T_UNKNOWN;
        return NumericResultType(current, value);
    default:
        if (current == T_UNKNOWN || value == T_UNKNOWN || current == T_ANY || value == T_ANY) return T_UNKNOWN;
        if (!IsNumericOnly(current) || !IsNumericOnly(value)) return T_UNKNOWN;
        return NumericResultType(current, value);
    }
}

bool InNonStaticMethod(Context* cx) { return cx->in_class && !cx->in_static && cx->current_class && cx->in_function; }

namespace {

u32 ClassFieldType(const AstNode* cls, const char* name) {
    if (!cls || !name) return 0;
    auto& c = cls->class_decl;
    for (u32 i = 0; i < c.field_count; ++i) {
        AstNode* f = c.fields[i];
        if (f && f->kind == AST_VAR_DECL && f->var_decl.name && strcmp(f->var_decl.name, name) == 0) {
            if (f->var_decl.declared_type) return f->var_decl.declared_type;
            u32 t = f->inferred_type;
            return t == T_NIL ? T_UNKNOWN : t;
        }
    }
    return 0;
}

u32 ClassMethodReturnType(const AstNode* cls, const char* name) {
    if (!cls || !name) return 0;
    auto& c = cls->class_decl;
    for (u32 i = 0; i < c.method_count; ++i) {
        AstNode* m = c.methods[i];
        if (m && m->kind == AST_FUNCTION && m->function.name && strcmp(m->function.name, name) == 0)
            return m->function.return_type;
    }
    return 0;
}

}  // namespace

bool IsUserSymbol(Context* cx, const char* name) {
    Symbol* s = LookupName(cx, name);
    return s && !s->is_builtin;
}

bool LookupBuiltinFunction(const char* module, const char* function, BuiltinInfo* out) {
    i32 m = find_builtin_module(module);
    if (m < 0) return false;
    i32 f = find_builtin_function(m, function);
    if (f < 0) return false;
    const NativeEntry* e = builtin_entry(u32(m), u32(f));
    if (!e || !native_entry_is_function(e)) return false;
    out->flags = e->flags;
    const NativeSignature* sig = native_signature(e);
    out->result = sig ? sig->masks[0] : 0;
    out->required = native_required_args(e);
    out->maximum = out->required + native_optional_args(e);
    out->param_count = 0;
    for (u32 i = 0; i < 7; ++i) out->params[i] = sig ? sig->masks[i + 1] : 0;
    out->param_count = sig ? 7 : 0;
    return true;
}

AstNode* InferNewClass(Context* cx, AstNode* e) {
    if (!e || e->kind != AST_NEW) return nullptr;
    AstNode* x = e->new_expr.class_expr;
    if (!x || x->kind != AST_IDENTIFIER) return nullptr;
    ClassInfo* ci = ClassByName(cx, x->identifier.name);
    if (!ci) return nullptr;
    Symbol* s = LookupIdent(cx, x);
    if (s && s->node != ci->node) return nullptr;
    return ci->node;
}

namespace {

u32 InferExpr(Context* cx, AstNode* node);

u32 SymbolType(const Symbol* s) {
    if (s->declared_type & ~T_UNKNOWN) return s->declared_type;
    if (s->inferred_type) return s->inferred_type;
    return T_UNKNOWN;
}

// A name has its symbol's type (and counts as a read); inside an instance method an
// undeclared name may be a field of the class.
u32 InferIdentifier(Context* cx, AstNode* n) {
    if (IsIdent(n, "this")) return InNonStaticMethod(cx) ? T_INSTANCE : T_UNKNOWN;
    if (IsIdent(n, "super")) return InNonStaticMethod(cx) ? T_FUNCTION : T_UNKNOWN;
    if (Symbol* s = LookupIdent(cx, n)) {
        s->reads++;
        return SymbolType(s);
    }
    if (InNonStaticMethod(cx)) {
        u32 t = ClassFieldType(cx->current_class, n->identifier.name);
        return t ? t : T_UNKNOWN;
    }
    return T_UNKNOWN;
}

// Comparisons and logic give bool; + joins texts or adds numbers; arithmetic gives int or
// float by its operands; bitwise operators give int; ?? either side.
u32 InferBinary(Context* cx, AstNode* n) {
    u32 l = InferExpr(cx, n->binary.left);
    u32 r = InferExpr(cx, n->binary.right);
    switch (n->binary.op) {
    case TOKEN_EQ: case TOKEN_NE: case TOKEN_LT: case TOKEN_GT: case TOKEN_LE: case TOKEN_GE:
    case TOKEN_AND: case TOKEN_OR: case TOKEN_IS:
        return T_BOOL;
    case TOKEN_PLUS:
        // An untyped operand (any) says nothing: it is not evidence of a string.
        if (l == T_UNKNOWN || r == T_UNKNOWN || l == T_ANY || r == T_ANY) return T_UNKNOWN;
        if ((l & T_STRING) || (r & T_STRING) || (l == T_CHAR && r == T_CHAR)) return T_STRING;
        return NumericResultType(l, r);
    case TOKEN_MINUS: case TOKEN_STAR: case TOKEN_SLASH: case TOKEN_PERCENT: case TOKEN_POWER:
        return NumericResultType(l, r);
    case TOKEN_CARET: case TOKEN_PIPE: case TOKEN_AMP: case TOKEN_SHL: case TOKEN_SHR: return T_INT;
    case TOKEN_COALESCE: return l | r;
    default: return T_UNKNOWN;
    }
}

u32 InferUnary(Context* cx, AstNode* n) {
    u32 t = InferExpr(cx, n->unary.operand);
    switch (n->unary.op) {
    case TOKEN_MINUS:
        if (t == T_INT) return T_INT;
        if (t == T_FLOAT) return T_FLOAT;
        if (t == T_UNKNOWN || t == T_ANY) return T_UNKNOWN;
        return T_INT | T_FLOAT;
    case TOKEN_BANG: return T_BOOL;
    case TOKEN_TILDE: return T_INT;
    case TOKEN_INCREMENT: case TOKEN_DECREMENT:
        if (t == T_CHAR || t == T_INT) return T_INT;
        if (t == T_FLOAT) return T_FLOAT;
        if (t == T_UNKNOWN || t == T_ANY) return T_UNKNOWN;
        return T_INT | T_FLOAT;
    default: return T_UNKNOWN;
    }
}

// this.field in an instance method has the field's type.
u32 InferProperty(Context* cx, AstNode* n) {
    InferExpr(cx, n->property.object);
    if (InNonStaticMethod(cx) && IsThis(n->property.object) && IsStringKey(n->property.key)) {
        u32 t = ClassFieldType(cx->current_class, n->property.key->literal.text);
        return t ? t : T_UNKNOWN;
    }
    return T_UNKNOWN;
}

// An element of a text is a char, of a typed array its element type, of a block an int.
u32 InferIndex(Context* cx, AstNode* n) {
    u32 t = InferExpr(cx, n->index.object);
    InferExpr(cx, n->index.index);
    if ((t & T_UNKNOWN) || t == 0 || t == T_ANY) return T_UNKNOWN;
    if (t == T_STRING) return T_CHAR;
    if (t & T_ARRAY) {
        u32 e = t & 0xFFBF;
        return e ? e : T_UNKNOWN;
    }
    if ((t & ~T_OPTIONAL) == T_BLOCK) return T_INT;
    return T_UNKNOWN;
}

// A call has the return type of what it calls: a method of the class, a native (which also
// says whether the call is pure) or a named function (async ones give a fiber).
u32 InferCall(Context* cx, AstNode* n) {
    AstNode* callee = n->call.callee;
    for (u32 i = 0; i < n->call.arg_count; ++i) InferExpr(cx, n->call.args[i]);
    if (callee && callee->kind == AST_PROPERTY) {
        AstNode* obj = callee->property.object;
        AstNode* key = callee->property.key;
        InferExpr(cx, obj);
        if (InNonStaticMethod(cx) && IsIdent(obj, "this") && IsStringKey(key)) {
            u32 t = ClassMethodReturnType(cx->current_class, key->literal.text);
            if (t != 0 && t != T_ANY) return t;
        }
        if (obj && obj->kind == AST_IDENTIFIER && key && key->kind == AST_LITERAL && key->literal.text &&
            !IsUserSymbol(cx, obj->identifier.name)) {
            BuiltinInfo bi;
            if (LookupBuiltinFunction(obj->identifier.name, key->literal.text, &bi)) {
                n->call.is_pure_call = (bi.flags & NATIVE_PURE) ? 1 : 0;
                return bi.result ? bi.result : T_UNKNOWN;
            }
        }
        return T_UNKNOWN;
    }
    if (callee && callee->kind == AST_IDENTIFIER) {
        Symbol* s = LookupIdent(cx, callee);
        if (!s) return T_UNKNOWN;
        s->reads++;
        n->call.resolved_decl = s->node;
        if (s->is_async) return T_FIBER;
        if (s->return_type == 0) return T_UNKNOWN;
        if (s->return_type != T_ANY) return s->return_type;
        if (s->node && s->node->kind == AST_FUNCTION) return s->node->function.return_type;
        return T_ANY;
    }
    InferExpr(cx, callee);
    return T_UNKNOWN;
}

u32 InferExprUncached(Context* cx, AstNode* n) {
    switch (n->kind) {
    case AST_FUNCTION: return T_FUNCTION;
    case AST_LITERAL:
        switch (n->literal.type) {
        case LIT_NIL: return T_NIL;
        case LIT_STRING: return T_STRING;
        case LIT_INT: return T_INT;
        case LIT_FLOAT: return T_FLOAT;
        case LIT_CHAR: return T_CHAR;
        case LIT_BOOL: return T_BOOL;
        default: return T_UNKNOWN;
        }
    case AST_OBJECT: return T_OBJECT;
    case AST_ARRAY:
        for (u32 i = 0; i < n->array.count; ++i) InferExpr(cx, n->array.elements[i]);
        return T_ARRAY;
    case AST_NEW: return T_INSTANCE;
    case AST_CAST:
        InferExpr(cx, n->cast.operand);
        return n->cast.target_type;
    case AST_CONDITIONAL:
        InferExpr(cx, n->conditional.condition);
        return InferExpr(cx, n->conditional.then_expr) | InferExpr(cx, n->conditional.else_expr);
    case AST_THIS: return InNonStaticMethod(cx) ? T_INSTANCE : T_UNKNOWN;
    case AST_IDENTIFIER: return InferIdentifier(cx, n);
    case AST_BINARY: return InferBinary(cx, n);
    case AST_UNARY: return InferUnary(cx, n);
    case AST_PROPERTY: return InferProperty(cx, n);
    case AST_INDEX: return InferIndex(cx, n);
    case AST_CALL: return InferCall(cx, n);
    case AST_AWAIT: InferExpr(cx, n->await_expr.operand); return T_UNKNOWN;
    case AST_GUARD: InferExpr(cx, n->guard.expression); return T_UNKNOWN;
    default: return T_UNKNOWN;
    }
}

u32 InferExpr(Context* cx, AstNode* node) {
    if (!node) return T_UNKNOWN;
    if (node->inferred_type) return node->inferred_type;
    u32 t = InferExprUncached(cx, node);
    if (t == 0) t = T_UNKNOWN;
    node->inferred_type = t;
    return t;
}

}  // namespace

bool IsExpressionKind(u32 k) {
    switch (k) {
    case AST_BINARY: case AST_UNARY: case AST_LITERAL: case AST_THIS: case AST_OBJECT: case AST_IDENTIFIER:
    case AST_CALL: case AST_ARRAY: case AST_PROPERTY: case AST_INDEX: case AST_CAST: case AST_CONDITIONAL:
    case AST_AWAIT: case AST_NEW:
        return true;
    default: return false;
    }
}

namespace {

void InferChildren(Context* cx, AstNode* node) {
    ForEachAstChild(node, [&](AstNode* ch) { InferTypes(cx, ch); });
}

// Child walk of an expression whose own type is already inferred. Identifier reads were counted
// by InferExpr; the walk visits sub-nodes for statements nested in function literals.
void InferExpressionChildren(Context* cx, AstNode* node) {
    switch (node->kind) {
    case AST_IDENTIFIER: case AST_LITERAL: case AST_THIS: return;
    default: InferChildren(cx, node); return;
    }
}

void InferFunction(Context* cx, AstNode* node) {
    if (!node->inferred_type) node->inferred_type = T_FUNCTION;
    ScopeGuard g(cx, node);
    u32 sf = cx->in_function;
    cx->in_function = 1;
    InferChildren(cx, node);
    cx->in_function = sf;
}

// Fields first, then the methods, each knowing whether it is static.
void InferClass(Context* cx, AstNode* node) {
    u32 sc = cx->in_class, ss = cx->in_static;
    AstNode* scls = cx->current_class;
    ScopeGuard g(cx, node);
    cx->in_class = 1;
    cx->current_class = node;
    auto& c = node->class_decl;
    for (u32 i = 0; i < c.field_count; ++i) InferTypes(cx, c.fields[i]);
    for (u32 i = 0; i < c.method_count; ++i) {
        AstNode* m = c.methods[i];
        cx->in_static = (m && m->kind == AST_FUNCTION && m->function.is_static) ? 1 : 0;
        InferTypes(cx, m);
    }
    cx->in_class = sc;
    cx->in_static = ss;
    cx->current_class = scls;
}

// A declaration gives its variable the initializer's type (joined with earlier ones, except
// while inference runs again after the return types changed).
void InferDeclaration(Context* cx, AstNode* node) {
    bool var = node->kind == AST_VAR_DECL;
    AstNode* init = var ? node->var_decl.initializer : node->const_decl.initializer;
    if (!init) return;
    InferTypes(cx, init);
    u32 t = InferExpr(cx, init);
    Symbol* s = LookupName(cx, var ? node->var_decl.name : node->const_decl.name);
    if (!s) return;
    if (var && init->kind == AST_CAST) s->declared_type = init->cast.target_type;
    s->class_node = InferNewClass(cx, init);
    if (cx->reinfer) {
        s->inferred_type = t;
        node->inferred_type = t;
    } else {
        s->inferred_type |= t;
        node->inferred_type = s->inferred_type;
    }
}

// An assignment to a variable joins the value's type into the variable's (a cast sets it).
void InferAssignment(Context* cx, AstNode* node) {
    auto& a = node->assign;
    InferTypes(cx, a.target);
    InferTypes(cx, a.value);
    u32 t = InferExpr(cx, a.value);
    if (!a.target || a.target->kind != AST_IDENTIFIER) return;
    Symbol* s = LookupIdent(cx, a.target);
    if (!s) return;
    if (a.op == TOKEN_ASSIGN && a.value && a.value->kind == AST_CAST) {
        s->declared_type = s->inferred_type = a.value->cast.target_type;
        s->writes++;
        a.target->inferred_type = a.value->cast.target_type;
    } else if (!s->declared_type) {
        const u32 before = s->inferred_type;
        s->inferred_type = CombineAssignType(a.op, s->inferred_type, t);
        s->writes++;
        // A compound assignment's target keeps the type the variable held before it: the
        // code generator picks the compound instruction by the value it reads and updates.
        const u32 shown = a.op == TOKEN_ASSIGN ? s->inferred_type : before;
        a.target->inferred_type = shown ? shown : T_UNKNOWN;
    } else {
        s->inferred_type = CombineAssignType(a.op, s->declared_type, t);
        s->writes++;
    }
}

}  // namespace

void InferTypes(Context* cx, AstNode* node) {
    if (!node) return;
    cx->nodes_analyzed++;
    switch (node->kind) {
    case AST_FUNCTION: InferFunction(cx, node); return;
    case AST_BLOCK:
    case AST_FOR: {
        ScopeGuard g(cx, node);
        InferChildren(cx, node);
        return;
    }
    case AST_CLASS: InferClass(cx, node); return;
    case AST_VAR_DECL:
    case AST_CONST_DECL: InferDeclaration(cx, node); return;
    case AST_ASSIGN: InferAssignment(cx, node); return;
    default:
        if (IsExpressionKind(node->kind)) {
            InferExpr(cx, node);
            InferExpressionChildren(cx, node);
            return;
        }
        InferChildren(cx, node);
        return;
    }
}

}  // namespace tarvik::analysis
