// Pass 7: type checks. Operators against their operand types, calls against the parameters and
// argument counts of functions, methods, constructors and natives, assignments against declared
// types, returns against the function's type, and the misuse of this, super, await and throw.
#include "compiler/analysis/analyzer_internal.h"

#include <cstring>

#include "compiler/front/lexer.h"
#include "compiler/front/literal.h"
#include "runtime/natives/registry.h"

namespace tarvik::analysis {

namespace {

ClassInfo* ClassOfExpression(Context* cx, AstNode* e) {
    if (!e) return nullptr;
    if (IsThis(e)) {
        if (InNonStaticMethod(cx)) return ClassByNode(cx, cx->current_class);
        return nullptr;
    }
    if (e->kind == AST_IDENTIFIER) {
        Symbol* s = LookupIdent(cx, e);
        if (s && s->class_node && s->class_node->kind == AST_CLASS) return ClassByNode(cx, s->class_node);
    }
    return nullptr;
}

bool ClassHasMember(ClassInfo* ci, const char* name) {
    for (const char* f : ci->field_names)
        if (strcmp(f, name) == 0) return true;
    for (AstNode* m : ci->methods)
        if (strcmp(m->function.name, name) == 0) return true;
    return false;
}

AstNode* ClassMethod(ClassInfo* ci, const char* name) {
    for (AstNode* m : ci->methods)
        if (strcmp(m->function.name, name) == 0) return m;
    return nullptr;
}

u32 RequiredParams(const AstNode* fn, u32 total) {
    if (!fn->function.param_types) return total;
    u32 req = 0;
    for (u32 i = 0; i < total && i < fn->function.param_count; ++i)
        if (!(fn->function.param_types[i] & T_OPTIONAL)) req++;
    return req;
}

bool ArgTypeCompatible(u32 a, u32 p) {
    if (a & T_UNKNOWN) return true;
    auto typed_array = [](u32 m) { return (m & T_ARRAY) && (m & 0xFFBF); };
    if (!typed_array(a) && !typed_array(p)) return (a & p) != 0;
    if ((a & T_ARRAY) && (p & T_ARRAY)) {
        u32 ea = a & 0xFFBF, ep = p & 0xFFBF;
        return !ea || !ep || (ea & ep);
    }
    return false;
}

bool AssignCompatible(u32 v, u32 d) {
    if ((v & T_UNKNOWN) || d == T_ANY) return true;
    bool va = v & T_ARRAY, da = d & T_ARRAY;
    if (!va && !da) {
        if ((d & T_FLOAT) && (v & T_INT)) v &= ~T_INT;
        if ((v & T_CHAR) && (d & T_INT)) v &= ~T_CHAR;
        return (v & ~d) == 0;
    }
    if (va != da) return false;
    u32 ev = v & 0xFFBF, ed = d & 0xFFBF;
    return !ev || !ed || (ev & ed);
}

void CheckExpression(Context* cx, AstNode* node);

// A call of a method of a known class: the method must exist, and take the argument count.
void CheckMethodCall(Context* cx, AstNode* call, ClassInfo* ci, const char* k) {
    const u32 argc = call->call.arg_count;
    if (AstNode* m = ClassMethod(ci, k)) {
        u32 total = m->function.param_count;
        u32 req = RequiredParams(m, total);
        if (argc < req || argc > total) {
            if (req == total)
                cx->diagnostics->Error(call, DIAG_ARG_COUNT, "Method '%s.%s' expects %d arguments, got %d.\n", ci->name,
                                       k, int(total), int(argc));
            else
                cx->diagnostics->Error(call, DIAG_ARG_COUNT, "Method '%s.%s' expects %d-%d arguments, got %d.\n",
                                       ci->name, k, int(req), int(total), int(argc));
        }
        return;
    }
    bool field = false;
    for (const char* f : ci->field_names)
        if (strcmp(f, k) == 0) field = true;
    if (!field)
        cx->diagnostics->Error(call, DIAG_UNDECLARED_FIELD, "Class '%s' has no method '%s'.%s\n", ci->name, k,
                               SuggestMember(cx, ci, k).c_str());
}

// A call of a native of a built-in module (Module.Function): the native must exist, take the
// argument count, and the required arguments must have types its signature accepts.
void CheckNativeCall(Context* cx, AstNode* call, const char* mod, AstNode* key) {
    const u32 argc = call->call.arg_count;
    const char* fn = key->literal.text;
    BuiltinInfo bi;
    if (!LookupBuiltinFunction(mod, fn, &bi)) {
        if (find_builtin_module(mod) >= 0)
            cx->diagnostics->Error(key, DIAG_UNDEFINED_SYMBOL,
                                   "Undefined function %s in module %s! Symbol not exported.\n", fn, mod);
        return;
    }
    if (argc < bi.required) {
        cx->diagnostics->Error(call, DIAG_TYPE_ERROR, "%s.%s expects at least %d arguments, got %d.\n", mod, fn,
                               int(bi.required), int(argc));
        return;
    }
    if (argc > bi.maximum) {
        if (bi.maximum == 0)
            cx->diagnostics->Error(call, DIAG_TYPE_ERROR, "%s.%s takes no arguments, got %d.\n", mod, fn, int(argc));
        else
            cx->diagnostics->Error(call, DIAG_TYPE_ERROR, "%s.%s expects at most %d arguments, got %d.\n", mod, fn,
                                   int(bi.maximum), int(argc));
        return;
    }
    for (u32 i = 0; i < bi.required && i < 7 && i < argc; ++i) {
        u32 p = bi.params[i];
        AstNode* arg = call->call.args[i];
        u32 a = arg ? arg->inferred_type : T_UNKNOWN;
        if (p == 0 || p == T_ANY) continue;
        p &= ~T_OPTIONAL;
        if (a == 0 || a == T_ANY || (a & T_UNKNOWN) || (a & T_NIL)) continue;
        if (!ArgTypeCompatible(a, p))
            cx->diagnostics->Error(arg, DIAG_TYPE_ERROR, "Argument %d to %s.%s: expected %s, got %s.\n", int(i + 1),
                                   mod, fn, TypeText(p).c_str(), TypeText(a).c_str());
    }
}

// A call of a name: the name must be declared and callable; a declared function takes the
// argument count and the parameter types it declares.
void CheckNamedCall(Context* cx, AstNode* call, AstNode* callee) {
    const u32 argc = call->call.arg_count;
    const char* name = callee->identifier.name;
    Symbol* s = LookupIdent(cx, callee);
    if (!s) {
        cx->diagnostics->Error(call, DIAG_UNDEFINED_SYMBOL, "Call to undefined function '%s'.%s\n", name,
                               SuggestName(cx, name).c_str());
        return;
    }
    u32 t = s->declared_type ? s->declared_type : s->inferred_type;
    // A type of 0 means nothing was inferred (a loop variable, a declaration without a
    // value): nothing is known against a call.
    if (!s->is_function && t != 0 && t != T_NIL && t != T_BUILTIN && t != T_FFI && t != T_UNKNOWN &&
        !(t & T_CALLABLE)) {
        cx->diagnostics->Error(call, DIAG_TYPE_ERROR, "'%s' is not a function.\n", name);
    }
    if (s->declared_type == T_UNKNOWN) return;
    u32 total = s->param_count;
    bool declared_fn = s->is_function && !s->is_parameter && s->node && s->node->kind == AST_FUNCTION;
    if (total == 0 || total == 0xFFFFFFFF) {
        if (!(declared_fn && total == 0)) return;
    }
    u32 req = 0;
    for (u32 i = 0; i < total && i < MAX_PARAMS; ++i)
        if (!(s->param_types[i] & T_OPTIONAL)) req++;
    if (argc < req || argc > total) {
        if (req == total)
            cx->diagnostics->Error(call, DIAG_TYPE_ERROR, "Function '%s' expects %d arguments, got %d.\n", name,
                                   int(total), int(argc));
        else
            cx->diagnostics->Error(call, DIAG_TYPE_ERROR, "Function '%s' expects %d-%d arguments, got %d.\n", name,
                                   int(req), int(total), int(argc));
        return;
    }
    for (u32 i = 0; i < argc && i < total && i < MAX_PARAMS; ++i) {
        u32 p = s->param_types[i];
        if (p == T_ANY) continue;
        AstNode* arg = call->call.args[i];
        u32 a = arg ? arg->inferred_type : T_UNKNOWN;
        if (a == 0 || a == T_ANY || (a & T_UNKNOWN) || (a & T_NIL)) continue;
        if (!ArgTypeCompatible(a, p & ~T_OPTIONAL))
            cx->diagnostics->Error(call, DIAG_TYPE_ERROR, "Argument %d to '%s': expected %s, got %s.\n", int(i + 1),
                                   name, TypeText(p & ~T_OPTIONAL).c_str(), TypeText(a).c_str());
    }
}

// A call against what it calls: a method of a known class, a native of a module, or a name.
void CheckCallTypes(Context* cx, AstNode* call) {
    AstNode* callee = call->call.callee;
    if (!callee) return;
    if (callee->kind == AST_PROPERTY) {
        AstNode* obj = callee->property.object;
        AstNode* key = callee->property.key;
        ClassInfo* ci = ClassOfExpression(cx, obj);
        if (ci && !ci->broken && IsStringKey(key)) {
            CheckMethodCall(cx, call, ci, key->literal.text);
            return;
        }
        if (obj && obj->kind == AST_IDENTIFIER && key && key->kind == AST_LITERAL && key->literal.text &&
            !IsUserSymbol(cx, obj->identifier.name))
            CheckNativeCall(cx, call, obj->identifier.name, key);
        return;
    }
    if (callee->kind == AST_IDENTIFIER) CheckNamedCall(cx, call, callee);
}

u32 ShownType(u32 t) {
    if (t & T_ARRAY) return T_ARRAY;
    return t & ~(T_UNKNOWN | T_OPTIONAL);
}

bool ContainsModuleAccess(AstNode* node, const char* name) {
    if (!node) return false;
    if (node->kind == AST_PROPERTY && IsIdent(node->property.object, name)) return true;
    bool found = false;
    if (node->kind == AST_CLASS) {
        auto& c = node->class_decl;
        for (u32 i = 0; i < c.method_count && !found; ++i) found = ContainsModuleAccess(c.methods[i], name);
        return found;
    }
    ForEachAstChild(node, [&](AstNode* ch) {
        if (!found) found = ContainsModuleAccess(ch, name);
    });
    return found;
}

// A name must be declared (this and super only inside instance methods).
void CheckIdentifier(Context* cx, AstNode* n) {
    if (IsIdent(n, "this")) {
        if (!cx->in_class || cx->in_static)
            cx->diagnostics->Error(n, DIAG_CLASS_THIS_USAGE, "`this` is not available here.\n");
        return;
    }
    if (IsIdent(n, "super")) {
        if (!cx->in_class || cx->in_static)
            cx->diagnostics->Error(n, DIAG_INVALID_CONTROL_FLOW, "`super` is not available here.\n");
        return;
    }
    if (LookupIdent(cx, n)) return;
    cx->diagnostics->Error(n, DIAG_UNDEFINED_SYMBOL, "'%s' is not defined.%s\n", n->identifier.name,
                           SuggestName(cx, n->identifier.name).c_str());
}

// Arithmetic and bitwise operators against the types of their operands; exact float equality.
void CheckBinary(Context* cx, AstNode* n) {
    CheckExpression(cx, n->binary.left);
    CheckExpression(cx, n->binary.right);
    u32 l = n->binary.left ? n->binary.left->inferred_type : T_UNKNOWN;
    u32 r = n->binary.right ? n->binary.right->inferred_type : T_UNKNOWN;
    u32 op = n->binary.op;
    u32 allowed = 0;
    switch (op) {
    case TOKEN_MINUS: case TOKEN_STAR: case TOKEN_SLASH: case TOKEN_PERCENT: case TOKEN_POWER: allowed = 0x8E; break;
    case TOKEN_CARET: case TOKEN_PIPE: case TOKEN_AMP: case TOKEN_SHL: case TOKEN_SHR: allowed = 0x8A; break;
    default: break;
    }
    if (allowed) {
        const char* sides[2] = {"left", "right"};
        u32 types[2] = {l, r};
        for (int i = 0; i < 2; ++i) {
            u32 t = types[i];
            if ((t & T_UNKNOWN) || t == 0 || t == T_ANY) continue;
            u32 shown = ShownType(t);
            if (!(shown & allowed))
                cx->diagnostics->Error(n, DIAG_TYPE_ERROR, "Operator '%s' does not accept %s as its %s operand.\n",
                                       TokenKindName(op), TypeText(shown).c_str(), sides[i]);
        }
    }
    if ((op == TOKEN_EQ || op == TOKEN_NE) && l == T_FLOAT && r == T_FLOAT)
        cx->diagnostics->Warning(n, DIAG_FLOAT_EQ,
                                 "Exact float %s comparison; use the approximate operator (\xE2\x89\x88) instead.\n",
                                 op == TOKEN_EQ ? "==" : "!=");
}

// ~ takes an int; ++ and -- a numeric variable (never a literal).
void CheckUnary(Context* cx, AstNode* n) {
    AstNode* o = n->unary.operand;
    CheckExpression(cx, o);
    u32 op = n->unary.op;
    if (op == TOKEN_TILDE) {
        u32 t = o ? o->inferred_type : T_UNKNOWN;
        if (t != 0 && t != T_ANY && !(t & T_UNKNOWN) && ((t & T_ARRAY) || !(t & T_INT)))
            cx->diagnostics->Error(n, DIAG_TYPE_ERROR, "Operator '~' requires an int operand, got %s.\n",
                                   TypeText((t & T_ARRAY) ? T_ARRAY : (t & ~T_OPTIONAL)).c_str());
    } else if (op == TOKEN_INCREMENT || op == TOKEN_DECREMENT) {
        const char* text = op == TOKEN_INCREMENT ? "++" : "--";
        if (o && o->kind == AST_LITERAL) {
            cx->diagnostics->Error(n, DIAG_TYPE_ERROR, "'%s' requires an lvalue.\n", text);
            return;
        }
        u32 t = o ? o->inferred_type : T_UNKNOWN;
        if (t == 0) t = T_UNKNOWN;
        if (t == T_UNKNOWN || t == T_ANY) {
            AstNode* base = o;
            while (base && (base->kind == AST_PROPERTY || base->kind == AST_INDEX))
                base = base->kind == AST_PROPERTY ? base->property.object : base->index.object;
            Symbol* s = (base && base->kind == AST_IDENTIFIER) ? LookupIdent(cx, base) : nullptr;
            if (!s) return;
            t = s->declared_type ? s->declared_type : s->inferred_type;
            if (t == T_ANY || t == T_UNKNOWN || (t & T_UNKNOWN) || t == 0) return;
            // A member or element of a typed variable is not the variable's own type.
            if (base != o) return;
        }
        if (!(t & (T_INT | T_FLOAT)))
            cx->diagnostics->Error(n, DIAG_TYPE_ERROR, "'%s' operator requires numeric type, got %s.\n", text,
                                   TypeText(t).c_str());
    }
}

// Object literals: a key given twice keeps its first value.
void CheckObjectLiteral(Context* cx, AstNode* n) {
    auto& o = n->object;
    for (u32 i = 0; i < o.count; ++i) CheckExpression(cx, o.entries[i].value);
    for (u32 i = 1; i < o.count; ++i) {
        if (!o.entries[i].key) continue;
        for (u32 j = 0; j < i; ++j) {
            if (o.entries[j].key && strcmp(o.entries[j].key, o.entries[i].key) == 0) {
                cx->diagnostics->Warning(n, DIAG_DUPLICATE_KEY,
                                         "Duplicate key '%s' in object literal; the first value is kept.\n",
                                         o.entries[i].key);
                break;
            }
        }
    }
}

// A member read of an instance of a known class must name a field or method of it.
void CheckProperty(Context* cx, AstNode* n) {
    CheckExpression(cx, n->property.object);
    ClassInfo* ci = ClassOfExpression(cx, n->property.object);
    AstNode* key = n->property.key;
    if (ci && !ci->broken && IsStringKey(key) && strcmp(key->literal.text, "Type") != 0 &&
        strcmp(key->literal.text, "Length") != 0 && !ClassHasMember(ci, key->literal.text))
        cx->diagnostics->Error(n, DIAG_UNDECLARED_FIELD, "Class '%s' has no member '%s'.%s\n", ci->name,
                               key->literal.text, SuggestMember(cx, ci, key->literal.text).c_str());
}

// A literal index into an array literal must be inside it.
void CheckIndex(Context* cx, AstNode* n) {
    CheckExpression(cx, n->index.object);
    CheckExpression(cx, n->index.index);
    AstNode* obj = n->index.object;
    AstNode* idx = n->index.index;
    if (obj && obj->kind == AST_ARRAY && idx && idx->kind == AST_LITERAL && idx->literal.type == LIT_INT) {
        i64 i = 0;
        if (ParseIntLiteral(idx->literal.text, &i)) {
            i64 len = i64(obj->array.count);
            if (i < -len || i > len - 1)
                cx->diagnostics->Warning(n, DIAG_OOB_INDEX, "Index %lld is out of bounds for an array of length %ld.\n",
                                         (long long)i, long(len));
        }
    }
}

void CheckGuard(Context* cx, AstNode* n) {
    AstNode* e = n->guard.expression;
    u32 t = e ? e->inferred_type : T_UNKNOWN;
    if (t == T_UNKNOWN || t == 0 || (t & T_NIL))
        cx->diagnostics->Warning(n, DIAG_POSSIBLE_NIL_FLOW, "guard expression might be nil.\n");
    CheckExpression(cx, e);
}

// Consts and their members stay; a variable with a declared type keeps a compatible one.
void CheckAssign(Context* cx, AstNode* n) {
    auto& a = n->assign;
    CheckExpression(cx, a.target);
    CheckExpression(cx, a.value);
    AstNode* base = a.target;
    while (base && (base->kind == AST_PROPERTY || base->kind == AST_INDEX))
        base = base->kind == AST_PROPERTY ? base->property.object : base->index.object;
    if (base && base->kind == AST_IDENTIFIER) {
        Symbol* s = LookupIdent(cx, base);
        if (s && s->is_const) {
            cx->diagnostics->Error(n, DIAG_CONST_ASSIGN, "Cannot modify const '%s' or its properties.\n", s->name);
            return;
        }
    }
    if (a.target && a.target->kind == AST_IDENTIFIER) {
        Symbol* s = LookupIdent(cx, a.target);
        if (!s) return;
        u32 d = s->declared_type;
        if (d == 0 || d == T_ANY) return;
        if (a.op == TOKEN_ASSIGN && a.value && a.value->kind == AST_CAST) return;
        u32 v = a.value ? a.value->inferred_type : T_UNKNOWN;
        if (v == 0) v = T_UNKNOWN;
        u32 nt = CombineAssignType(a.op, d, v);
        if (nt == T_NIL && (d & T_REFERENCE)) return;
        if (nt == T_UNKNOWN || AssignCompatible(nt, d)) return;
        cx->diagnostics->Warning(n, DIAG_TYPE_CHANGE, "Changing type for '%s' to %s from %s.\n", s->name,
                                 TypeText(nt).c_str(), TypeText(d).c_str());
    }
}

// await only inside async functions, and only on what can be a fiber.
void CheckAwait(Context* cx, AstNode* n) {
    AstNode* o = n->await_expr.operand;
    if (!cx->in_async) cx->diagnostics->Error(n, DIAG_ASYNC_AWAIT_MISUSE, "`await` used outside async function.\n");
    u32 t = o ? o->inferred_type : T_UNKNOWN;
    // A native that hands its work to the I/O pool returns nil at once and suspends the
    // fiber; awaiting that call is how its result reaches the script.
    if (t != 0 && t != T_UNKNOWN && !(t & T_UNKNOWN) && !(t & T_FIBER) && t != T_NIL)
        cx->diagnostics->Error(n, DIAG_ASYNC_AWAIT_MISUSE, "`await` expects a fiber value.\n");
    CheckExpression(cx, o);
}

// new against the argument count of the class's Constructor.
void CheckNew(Context* cx, AstNode* n) {
    ForEachAstChild(n, [&](AstNode* ch) { CheckExpression(cx, ch); });
    AstNode* cls = InferNewClass(cx, n);
    ClassInfo* ci = cls ? ClassByNode(cx, cls) : nullptr;
    if (!ci || ci->broken) return;
    u32 argc = n->new_expr.arg_count;
    AstNode* ctor = ClassMethod(ci, "Constructor");
    if (!ctor) {
        if (argc > 0)
            cx->diagnostics->Error(n, DIAG_ARG_COUNT,
                                   "Class '%s' has no Constructor, but is constructed with %d argument(s).\n", ci->name,
                                   int(argc));
        return;
    }
    u32 total = ctor->function.param_count;
    u32 req = RequiredParams(ctor, total);
    if (argc < req || argc > total) {
        if (req == total)
            cx->diagnostics->Error(n, DIAG_ARG_COUNT, "Constructor of '%s' expects %d arguments, got %d.\n", ci->name,
                                   int(total), int(argc));
        else
            cx->diagnostics->Error(n, DIAG_ARG_COUNT, "Constructor of '%s' expects %d-%d arguments, got %d.\n",
                                   ci->name, int(req), int(total), int(argc));
    }
}

// Calls: the callee and arguments, then the call against what it calls.
void CheckCall(Context* cx, AstNode* n) {
    AstNode* callee = n->call.callee;
    if (callee) {
        if (callee->kind == AST_PROPERTY) {
            CheckExpression(cx, callee->property.object);
        } else if (callee->kind == AST_IDENTIFIER && !IsIdent(callee, "this") && !IsIdent(callee, "super")) {
            // CheckCallTypes reports unknown names.
        } else {
            CheckExpression(cx, callee);
        }
    }
    for (u32 i = 0; i < n->call.arg_count; ++i) CheckExpression(cx, n->call.args[i]);
    CheckCallTypes(cx, n);
}

void CheckExpression(Context* cx, AstNode* n) {
    if (!n) return;
    switch (n->kind) {
    case AST_FUNCTION: CheckStatement(cx, n); return;
    case AST_THIS:
        if (!cx->in_class || cx->in_static)
            cx->diagnostics->Error(n, DIAG_CLASS_THIS_USAGE, "`this` is not available here.\n");
        return;
    case AST_IDENTIFIER: CheckIdentifier(cx, n); return;
    case AST_BINARY: CheckBinary(cx, n); return;
    case AST_UNARY: CheckUnary(cx, n); return;
    case AST_OBJECT: CheckObjectLiteral(cx, n); return;
    case AST_ARRAY:
        for (u32 i = 0; i < n->array.count; ++i) CheckExpression(cx, n->array.elements[i]);
        return;
    case AST_PROPERTY: CheckProperty(cx, n); return;
    case AST_INDEX: CheckIndex(cx, n); return;
    case AST_GUARD: CheckGuard(cx, n); return;
    case AST_CAST:
        CheckExpression(cx, n->cast.operand);
        n->inferred_type = n->cast.target_type;
        return;
    case AST_ASSIGN: CheckAssign(cx, n); return;
    case AST_AWAIT: CheckAwait(cx, n); return;
    case AST_NEW: CheckNew(cx, n); return;
    case AST_CALL: CheckCall(cx, n); return;
    default: ForEachAstChild(n, [&](AstNode* ch) { CheckExpression(cx, ch); }); return;
    }
}

bool SameLiteral(const AstNode* a, const AstNode* b) {
    return a && b && a->kind == AST_LITERAL && b->kind == AST_LITERAL && a->literal.type == b->literal.type &&
           a->literal.text && b->literal.text && strcmp(a->literal.text, b->literal.text) == 0;
}

void CheckDeclaration(Context* cx, AstNode* node) {
    bool var = node->kind == AST_VAR_DECL;
    AstNode* init = var ? node->var_decl.initializer : node->const_decl.initializer;
    if (!init) return;
    CheckExpression(cx, init);
    Symbol* s = LookupName(cx, var ? node->var_decl.name : node->const_decl.name);
    if (!s) return;
    u32 d = s->declared_type;
    if (d == 0 || d == T_ANY) return;
    if (var && init->kind == AST_CAST) return;
    u32 t = init->inferred_type ? init->inferred_type : T_UNKNOWN;
    if (t == T_NIL && (d & T_REFERENCE)) return;
    if (!(t & T_UNKNOWN) && !AssignCompatible(t, d))
        cx->diagnostics->Error(node, DIAG_TYPE_ERROR,
                               "Type mismatch for '%s' (expected compatible with declared type).\n", s->name);
}

// A function body against the function's return type, in its own scope.
void CheckFunction(Context* cx, AstNode* n) {
    u32 sf = cx->in_function, sa = cx->in_async;
    cx->in_function = 1;
    cx->in_async = n->function.is_async;
    if (cx->return_depth >= MAX_FUNCTION_NESTING) {
        cx->diagnostics->Error(n, DIAG_INVALID_CONTROL_FLOW, "Function nesting too deep.\n");
        cx->in_function = sf;
        cx->in_async = sa;
        return;
    }
    cx->return_stack[cx->return_depth++] = n->function.return_type;
    {
        ScopeGuard g(cx, n);
        CheckStatement(cx, n->function.body);
        if (IsEmptyBlock(n->function.body)) cx->diagnostics->Warning(n, DIAG_EMPTY_BLOCK, "Empty function body.\n");
    }
    cx->return_depth--;
    cx->in_function = sf;
    cx->in_async = sa;
}

// return only inside a function, with a value the function's return type takes.
void CheckReturn(Context* cx, AstNode* n) {
    AstNode* v = n->return_stmt.value;
    CheckExpression(cx, v);
    if (!cx->in_function) {
        cx->diagnostics->Error(n, DIAG_INVALID_CONTROL_FLOW, "return used outside function.\n");
        return;
    }
    if (!cx->return_depth) return;
    u32 expected = cx->return_stack[cx->return_depth - 1];
    if (!v) {
        if (expected != 0 && expected != T_ANY)
            cx->diagnostics->Error(n, DIAG_INVALID_RETURN, "Function expects return type %s but got nothing.\n",
                                   TypeText(expected).c_str());
        return;
    }
    u32 t = v->inferred_type ? v->inferred_type : T_UNKNOWN;
    if (t == T_NIL && (expected & T_REFERENCE)) return;
    if (expected != T_ANY && !(t & T_UNKNOWN) && !AssignCompatible(t, expected))
        cx->diagnostics->Error(n, DIAG_TYPE_ERROR, "Return type mismatch: expected %s, got %s.\n",
                               TypeText(expected).c_str(), TypeText(t).c_str());
}

void CheckIf(Context* cx, AstNode* n) {
    auto& f = n->if_stmt;
    CheckExpression(cx, f.condition);
    CheckStatement(cx, f.then_branch);
    if (f.condition && f.condition->kind == AST_ASSIGN)
        cx->diagnostics->Error(n, DIAG_INVALID_ASSIGN, "Invalid assignment (produces no output) in if-statement\n");
    if (IsEmptyBlock(f.then_branch)) cx->diagnostics->Warning(n, DIAG_EMPTY_BLOCK, "Empty 'if' body.\n");
    CheckStatement(cx, f.else_branch);
    if (IsEmptyBlock(f.else_branch)) cx->diagnostics->Warning(n, DIAG_EMPTY_BLOCK, "Empty 'else' body.\n");
}

void CheckWhile(Context* cx, AstNode* n) {
    auto& w = n->while_stmt;
    CheckExpression(cx, w.condition);
    if (w.condition && w.condition->kind == AST_ASSIGN)
        cx->diagnostics->Error(n, DIAG_INVALID_ASSIGN, "Invalid assignment (produces no output) in while-statement\n");
    CheckStatement(cx, w.body);
    if (IsEmptyBlock(w.body)) cx->diagnostics->Warning(n, DIAG_EMPTY_BLOCK, "Empty 'while' body.\n");
}

// if, while and for: no assignment as the condition, no empty body.
void CheckFor(Context* cx, AstNode* n) {
    ScopeGuard g(cx, n);
    auto& f = n->for_stmt;
    CheckStatement(cx, f.init);
    if (f.condition) {
        CheckExpression(cx, f.condition);
        if (f.condition->kind == AST_ASSIGN)
            cx->diagnostics->Error(n, DIAG_INVALID_ASSIGN,
                                   "Invalid assignment (produces no output) in for condition-statement\n");
    }
    CheckStatement(cx, f.body);
    if (IsEmptyBlock(f.body)) cx->diagnostics->Warning(n, DIAG_EMPTY_BLOCK, "Empty 'for' body.\n");
}

// An expression statement that only reads a value has no effect.
void CheckExpressionStatement(Context* cx, AstNode* n) {
    AstNode* e = n->expr_stmt.expression;
    CheckExpression(cx, e);
    if (e && (e->kind == AST_LITERAL || e->kind == AST_IDENTIFIER || e->kind == AST_OBJECT || e->kind == AST_ARRAY))
        cx->diagnostics->Warning(n, DIAG_NO_EFFECT, "Expression has no effect.\n");
}

// throw takes an instance (of Exception or a subclass).
void CheckThrow(Context* cx, AstNode* n) {
    CheckExpression(cx, n->throw_stmt.value);
    CheckExpression(cx, n->throw_stmt.second);
    u32 t = n->throw_stmt.value ? n->throw_stmt.value->inferred_type : T_UNKNOWN;
    if (t != 0 && !(t & T_UNKNOWN) && !(t & T_INSTANCE))
        cx->diagnostics->Error(n, DIAG_INVALID_THROW, "throw requires an Exception (or subclass) instance.\n");
}

// A literal case value given twice never runs the second time.
void CheckSwitch(Context* cx, AstNode* n) {
    auto& sw = n->switch_stmt;
    CheckExpression(cx, sw.subject);
    std::vector<AstNode*> seen;
    for (u32 i = 0; i < sw.case_count; ++i) {
        SwitchCase& c = sw.cases[i];
        for (u32 v = 0; v < c.value_count; ++v) {
            AstNode* val = c.values[v];
            CheckExpression(cx, val);
            if (val && val->kind == AST_LITERAL && val->literal.text) {
                for (AstNode* prev : seen)
                    if (SameLiteral(prev, val)) {
                        cx->diagnostics->Warning(val, DIAG_DUPLICATE_CASE,
                                                 "Duplicate case value '%s'; only the first matching case runs.\n",
                                                 val->literal.text);
                        break;
                    }
            }
            seen.push_back(val);
        }
        for (u32 k = 0; k < c.statement_count; ++k) CheckStatement(cx, c.statements[k]);
    }
    for (u32 k = 0; k < sw.default_count; ++k) CheckStatement(cx, sw.default_statements[k]);
}

void CheckTry(Context* cx, AstNode* n) {
    auto& t = n->try_stmt;
    CheckStatement(cx, t.try_body);
    CheckStatement(cx, t.catch_body);
    CheckStatement(cx, t.finally_body);
    if (IsEmptyBlock(t.try_body)) cx->diagnostics->Warning(n, DIAG_EMPTY_BLOCK, "Empty 'try' body.\n");
    if (IsEmptyBlock(t.catch_body)) cx->diagnostics->Warning(n, DIAG_EMPTY_BLOCK, "Empty 'catch' body.\n");
    if (IsEmptyBlock(t.finally_body)) cx->diagnostics->Warning(n, DIAG_EMPTY_BLOCK, "Empty 'finally' body.\n");
}

// Methods named like built-in properties, methods that hide a module the class calls, then
// every method and field in the class context.
void CheckClass(Context* cx, AstNode* n) {
    u32 sc = cx->in_class, ss = cx->in_static;
    AstNode* scls = cx->current_class;
    ScopeGuard g(cx, n);
    cx->in_class = 1;
    cx->current_class = n;
    auto& c = n->class_decl;
    for (u32 i = 0; i < c.method_count; ++i) {
        AstNode* m = c.methods[i];
        if (!m || m->kind != AST_FUNCTION) continue;
        const char* mname = m->function.name ? m->function.name : "";
        if (strcmp(mname, "Type") == 0 || strcmp(mname, "Length") == 0)
            cx->diagnostics->Warning(m, DIAG_CLASS_RESERVED_NAME,
                                     "'%s' shadows a built-in property and will never be callable on instances.\n",
                                     mname);
        if (!m->function.is_static && find_builtin_module(mname) >= 0) {
            bool uses = false;
            for (u32 j = 0; j < c.method_count && !uses; ++j) uses = ContainsModuleAccess(c.methods[j], mname);
            if (uses)
                cx->diagnostics->Warning(
                    m, DIAG_CLASS_SHADOWS_MODULE,
                    "method '%s' hides the built-in namespace '%s', which this class also calls - "
                    "'%s.<fn>(...)' here resolves to the method, not the namespace, and yields nil. Make "
                    "it static, rename it, or reach the namespace from a module-level function.\n",
                    mname, mname, mname);
        }
        cx->in_static = m->function.is_static;
        CheckStatement(cx, m);
    }
    cx->in_static = ss;
    for (u32 i = 0; i < c.field_count; ++i) CheckStatement(cx, c.fields[i]);
    cx->in_class = sc;
    cx->current_class = scls;
}

// An export carries the declared (or else inferred) type of what it exports.
void CheckExport(Context* cx, AstNode* n) {
    auto& e = n->export_decl;
    if (!e.types) return;
    for (u32 i = 0; i < e.count; ++i) {
        const char* name = e.local_names ? e.local_names[i] : nullptr;
        if (!name) continue;
        if (Symbol* s = LookupName(cx, name)) {
            u32 d = s->declared_type;
            e.types[i] = (d == 0 || d == T_ANY || d == T_UNKNOWN) ? s->inferred_type : d;
        }
    }
}

}  // namespace

void CheckStatement(Context* cx, AstNode* n) {
    if (!n) return;
    switch (n->kind) {
    case AST_FUNCTION: CheckFunction(cx, n); return;
    case AST_VAR_DECL:
    case AST_CONST_DECL: CheckDeclaration(cx, n); return;
    case AST_BLOCK: {
        ScopeGuard g(cx, n);
        for (u32 i = 0; i < n->block.count; ++i) CheckStatement(cx, n->block.statements[i]);
        return;
    }
    case AST_RETURN: CheckReturn(cx, n); return;
    case AST_IF: CheckIf(cx, n); return;
    case AST_WHILE: CheckWhile(cx, n); return;
    case AST_FOR: CheckFor(cx, n); return;
    case AST_FOREACH:
        CheckExpression(cx, n->foreach_stmt.iterable);
        CheckStatement(cx, n->foreach_stmt.body);
        return;
    case AST_ITER:
        CheckExpression(cx, n->iter.from);
        CheckExpression(cx, n->iter.to);
        CheckStatement(cx, n->iter.body);
        return;
    case AST_EXPR_STMT: CheckExpressionStatement(cx, n); return;
    case AST_THROW: CheckThrow(cx, n); return;
    case AST_SWITCH: CheckSwitch(cx, n); return;
    case AST_TRY: CheckTry(cx, n); return;
    case AST_CLASS: CheckClass(cx, n); return;
    case AST_EXPORT: CheckExport(cx, n); return;
    case AST_YIELD: CheckExpression(cx, n->yield.value); return;
    case AST_AWAIT: CheckExpression(cx, n); return;
    default:
        // Statements of other kinds are not checked, but an assignment, call or other
        // expression standing as a statement is.
        if (IsExpressionKind(n->kind) || n->kind == AST_ASSIGN || n->kind == AST_GUARD) CheckExpression(cx, n);
        return;
    }
}

}  // namespace tarvik::analysis
