// Calls and method invocations, built-in paths (Module.Name), the one-opcode global functions,
// method sugar on values of known primitive types, and import statements.
#include <cstdio>
#include <cstring>
#include <string>

#include "compiler/codegen/class_registry.h"
#include "compiler/codegen/codegen.h"
#include "compiler/opt/opt_types.h"
#include "compiler/diagnostics.h"
#include "compiler/front/lexer.h"
#include "runtime/errors/diag.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/natives/registry.h"

namespace tarvik {

namespace {

void Append(char* path, size_t* length, const char* text) {
    while (*text && *length < 127) path[(*length)++] = *text++;
    path[*length] = '\0';
}

// The first AST_FUNCTION statement of the root block with that name.
AstNode* TopLevelFunction(CodegenState* cg, const char* name) {
    AstNode* root = cg->root;
    if (!root || root->kind != AST_BLOCK || !name) return nullptr;
    for (u32 i = 0; i < root->block.count; i++) {
        AstNode* s = root->block.statements[i];
        if (s && s->kind == AST_FUNCTION && s->function.name && strcmp(s->function.name, name) == 0) return s;
    }
    return nullptr;
}

// NIL for each missing parameter whose mask has the optional bit; the new argument count.
// Filling stops at a missing required parameter: arguments are positional, so a NIL pushed for
// a later optional one would land in the required one's place and hide that it is missing.
u32 FillOptional(const AstNode* decl, u32 count, Chunk* chunk) {
    if (!decl || !decl->function.param_types) return count;
    u32 filled = count;
    for (u32 i = count; i < decl->function.param_count; i++) {
        if (!(decl->function.param_types[i] & TYPE_OPTIONAL)) break;
        EmitOp(chunk, OP_NIL);
        filled++;
    }
    return filled;
}

void CompileArgs(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    for (u32 i = 0; i < node->call.arg_count; i++) CompileNode(cg, node->call.args[i], chunk, locals, loop);
}

void EmitBuiltinCall(Chunk* chunk, u32 argc, u32 module, u32 function) {
    EmitOp(chunk, u8(OP_CALL0_BUILTIN + argc));
    EmitOp(chunk, u8(module));
    EmitOp(chunk, u8(function));
}

// Method sugar: receiver.name(args) on a value of exactly one primitive type becomes a native
// call with the receiver as first argument. False when it does not apply (nothing emitted).
bool TryMethodSugar(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    AstNode* receiver = node->call.callee->property.object;
    const char* key = node->call.callee->property.key->literal.text;
    u32 t = receiver->inferred_type;
    i32 module;
    switch (t) {
    case TYPE_CHAR: module = find_builtin_module("Char"); break;
    case TYPE_STRING: module = find_builtin_module("String"); break;
    case TYPE_ARRAY: module = find_builtin_module("Array"); break;
    case TYPE_FIBER: module = find_builtin_module("Fiber"); break;
    case TYPE_STREAM: module = find_builtin_module("Stream"); break;
    default: return false;
    }
    if (module < 0 || node->call.arg_count + 1 > 5) return false;
    i32 function = find_builtin_function(module, key);
    if (function < 0) return false;
    NativeEntry* entry = builtin_entry(u32(module), u32(function));
    if (!entry || !native_entry_is_function(entry)) return false;
    const NativeSignature* sig = native_signature(entry);
    if (!sig || (sig->masks[1] & t) == 0) return false;
    CompileNode(cg, receiver, chunk, locals, loop);
    CompileArgs(cg, node, chunk, locals, loop);
    EmitBuiltinCall(chunk, node->call.arg_count + 1, u32(module), u32(function));
    return true;
}

// CALL_TYPED, which passes the arguments unchecked, when every kind each argument may have
// passes its declared parameter type (nil passes any); an argument of unknown or any type
// does not. Where one might not, the call checks them as a tail call (TAIL_CALL) of it
// does, so that both raise error 3 alike.
bool ArgumentsMatch(const AstNode* node, const AstNode* decl) {
    u32 n = node->call.arg_count;
    if (n == 0 || n != decl->function.param_count || !decl->function.param_types) return false;
    for (u32 i = 0; i < n; i++) {
        u32 arg = RuntimeKinds(node->call.args[i]);
        u32 mask = decl->function.param_types[i];
        if (arg == 0) return false;
        if (mask == 0 || mask == 0xFFFFFFFF || mask == 0xEFFFFFFF || mask == TYPE_OPTIONAL) return false;
        if (((mask & ~u32(TYPE_OPTIONAL)) & arg) == 0) return false;
        if ((arg & ~(mask | TYPE_NIL | TYPE_OPTIONAL)) != 0) return false;
    }
    return true;
}

void CollectRebound(AstNode* n, void* p) {
    if (!n) return;
    auto* names = static_cast<std::unordered_set<std::string_view>*>(p);
    if (n->kind == AST_ASSIGN && n->assign.target && n->assign.target->kind == AST_IDENTIFIER &&
        n->assign.target->identifier.name)
        names->insert(n->assign.target->identifier.name);
    if (n->kind == AST_UNARY && (n->unary.op == TOKEN_INCREMENT || n->unary.op == TOKEN_DECREMENT) &&
        n->unary.operand && n->unary.operand->kind == AST_IDENTIFIER && n->unary.operand->identifier.name)
        names->insert(n->unary.operand->identifier.name);
    VisitAstChildren(n, CollectRebound, p);
}

// Whether a call of the name may reach another function than the top-level declaration the
// compiler sees: the program stores into the name somewhere (a global of that name bound
// again), declares it again at the top level, or the name means something else where the
// call stands (a local, a closure's copy, a member of the method's class). Such a call checks
// its arguments, as the call of whatever it reaches does in compiled code.
bool MayReachOtherFunction(CodegenState* cg, const char* name, const LocalTable* locals) {
    if (FindLocalInnermost(locals, name) >= 0) return true;
    if (cg->closure_copies)
        for (const char* copy : *cg->closure_copies)
            if (copy && strcmp(copy, name) == 0) return true;
    if (cg->class_context.class_name && (IsClassField(cg, name) || IsClassMethod(cg, name))) return true;
    if (!cg->rebound_names) {
        cg->rebound_names = std::make_unique<std::unordered_set<std::string_view>>();
        CollectRebound(cg->root, cg->rebound_names.get());
        std::unordered_set<std::string_view> top;
        for (u32 i = 0; cg->root && cg->root->kind == AST_BLOCK && i < cg->root->block.count; i++) {
            const AstNode* s = cg->root->block.statements[i];
            if (s && s->kind == AST_VAR_DECL && s->var_decl.name) cg->rebound_names->insert(s->var_decl.name);
            if (s && s->kind == AST_FUNCTION && s->function.name && !top.insert(s->function.name).second)
                cg->rebound_names->insert(s->function.name);
        }
    }
    return cg->rebound_names->count(name) != 0;
}

void CompileIdentifierCall(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    AstNode* callee = node->call.callee;
    const char* name = callee->identifier.name;
    CompileArgs(cg, node, chunk, locals, loop);
    u32 count = node->call.arg_count;
    AstNode* decl = TopLevelFunction(cg, name);
    if (decl && decl->function.param_types) count = FillOptional(decl, count, chunk);
    bool is_local = FindLocalInnermost(locals, name) >= 0;
    if (cg->function_name && strcmp(cg->function_name, name) == 0 && !is_local) {
        EmitOpU8(chunk, OP_CALL_SELF, u8(count));
        return;
    }
    CompileNode(cg, callee, chunk, locals, loop);
    bool typed = decl && count == node->call.arg_count && ArgumentsMatch(node, decl) &&
                 !MayReachOtherFunction(cg, name, locals);
    EmitOpU8(chunk, typed ? OP_CALL_TYPED : OP_CALL, u8(count));
}

}  // namespace

i32 BuiltinGlobalOpcode(const char* name) {
    static const struct {
        const char* name;
        u8 opcode;
    } table[] = {
        {"len", OP_LEN},       {"type", OP_TYPE},       {"is_nil", OP_IS_NIL},    {"is_array", OP_IS_ARRAY},
        {"is_object", OP_IS_OBJECT}, {"str", OP_TO_STRING}, {"int", OP_TO_INT},   {"float", OP_TO_FLOAT},
        {"char", OP_TO_CHAR},  {"u8", OP_TO_U8},        {"u16", OP_TO_U16},       {"i16", OP_TO_I16},
        {"u32", OP_TO_U32},    {"i32", OP_TO_I32},      {"i8", OP_TO_I8},
        // The analyzer types u64 and i64 as integer conversions; as plain calls they would
        // call an undefined global and give nil, so they convert to a 64-bit integer.
        {"u64", OP_TO_INT},    {"i64", OP_TO_INT},
    };
    if (!name) return -1;
    for (const auto& row : table)
        if (strcmp(row.name, name) == 0) return row.opcode;
    return -1;
}

i32 IsLocalRooted(CodegenState* cg, const AstNode* node, const LocalTable* locals) {
    while (node && node->kind == AST_PROPERTY) node = node->property.object;
    if (!node || node->kind != AST_IDENTIFIER || !locals) return 0;
    const char* name = node->identifier.name;
    if (FindLocalInnermost(locals, name) >= 0) return 1;
    if (IsMethodContext(locals) && (IsClassField(cg, name) || IsClassMethod(cg, name))) return 1;
    return 0;
}

i32 ResolveBuiltinPath(const AstNode* node, u32* module, u32* function) {
    if (!node || node->kind != AST_PROPERTY) return 0;
    const char* keys[8];
    u32 links = 0;
    const AstNode* n = node;
    while (n->kind == AST_PROPERTY) {
        if (links == 8) return 0;
        const AstNode* key = n->property.key;
        if (!key) return 0;
        if (key->kind == AST_IDENTIFIER) keys[links++] = key->identifier.name;
        else if (IsStringKey(key)) keys[links++] = key->literal.text;
        else return 0;
        n = n->property.object;
    }
    if (n->kind != AST_IDENTIFIER) return 0;
    char path[128];
    size_t length = 0;
    path[0] = '\0';
    Append(path, &length, n->identifier.name);
    for (u32 i = links; i-- > 0;) {
        Append(path, &length, ".");
        Append(path, &length, keys[i]);
    }
    char* dot = strchr(path, '.');
    if (!dot) return 0;
    *dot = '\0';
    const char* module_name = path;
    const char* entry_name = dot + 1;
    i32 m = find_builtin_module(module_name);
    if (m < 0) return 0;
    i32 f = find_builtin_function(m, entry_name);
    if (f >= 0) {
        *module = u32(m);
        *function = u32(f);
        return 1;
    }
    ReportCompilerError("Built-in property '%s' not found in module '%s'. ", entry_name, module_name);
    std::string members;
    const NativeModule* row = builtin_module(u32(m));
    for (i64 i = 0; row && i < row->count; i++) {
        if (i) members += ", ";
        members += row->names[i];
    }
    flush_stdout();
    EmitCompilerLine(LINE_TO_STDOUT, 0, 0, "Members exported: %s\n", members.c_str());
    abort_compile();
}

void CompileCall(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    u32 argc = node->call.arg_count;
    if (argc > MAX_CALL_ARGUMENTS) {
        ReportCompilerError("[Compiler] Too many call arguments (%d) on line %d. Maximum is %d.\n", int(argc),
                            int(node->line), int(MAX_CALL_ARGUMENTS));
        abort_compile();
    }
    AstNode* callee = node->call.callee;
    bool method_ctx = IsMethodContext(locals);
    u32 module, function;
    if (callee->kind == AST_PROPERTY && !IsLocalRooted(cg, callee, locals) &&
        ResolveBuiltinPath(callee, &module, &function)) {
        if (argc <= 5) {
            CompileArgs(cg, node, chunk, locals, loop);
            EmitBuiltinCall(chunk, argc, module, function);
            return;
        }
        goto general;
    }
    if (callee->kind == AST_PROPERTY) {
        AstNode* object = callee->property.object;
        AstNode* key = callee->property.key;
        if (IsIdent(object, "super") && method_ctx && IsStringKey(key)) {
            CompileArgs(cg, node, chunk, locals, loop);
            EmitOpU16(chunk, OP_SUPER_INVOKE, StringConstant(chunk, key->literal.text));
            EmitOp(chunk, u8(argc));
            return;
        }
        if (IsThis(object) && method_ctx && IsStringKey(key)) {
            CompileArgs(cg, node, chunk, locals, loop);
            u32 count = argc;
            if (cg->class_context.class_name) {
                AstNode* decl = FindClassMethodDecl(cg, cg->class_context.class_name, key->literal.text);
                if (decl && decl->function.param_types) count = FillOptional(decl, count, chunk);
            }
            EmitOpU16(chunk, OP_THIS_INVOKE, StringConstant(chunk, key->literal.text));
            EmitOp(chunk, u8(count));
            return;
        }
        if (!IsStringKey(key)) goto general;
        if (TryMethodSugar(cg, node, chunk, locals, loop)) return;
        const char* key_text = key->literal.text;
        if (object->kind == AST_IDENTIFIER && object->inferred_type != TYPE_INSTANCE &&
            FindLocalInnermost(locals, object->identifier.name) < 0 && !IsThis(object) &&
            !IsIdent(object, "super")) {
            const char* name = object->identifier.name;
            bool ok = true;
            if (method_ctx) {
                bool own_class = cg->class_context.class_name && strcmp(cg->class_context.class_name, name) == 0;
                ok = own_class || (!IsClassField(cg, name) && !IsClassMethod(cg, name));
            }
            if (ok) {
                CompileArgs(cg, node, chunk, locals, loop);
                EmitOpU16(chunk, OP_INVOKE_GLOBAL, StringConstant(chunk, name));
                EmitU16(chunk, StringConstant(chunk, key_text));
                EmitOp(chunk, u8(argc));
                return;
            }
        }
        CompileArgs(cg, node, chunk, locals, loop);
        CompileNode(cg, object, chunk, locals, loop);
        u16 k = StringConstant(chunk, key_text);
        if (object->inferred_type == TYPE_INSTANCE) {
            EmitOpU16(chunk, OP_INVOKE_INSTANCE, k);
            EmitOp(chunk, u8(argc));
            EmitU16(chunk, 0xFFFF);
        } else {
            EmitOpU16(chunk, OP_INVOKE, k);
            EmitOp(chunk, u8(argc));
        }
        return;
    }
    if (callee->kind == AST_IDENTIFIER) {
        const char* name = callee->identifier.name;
        if (strcmp(name, "super") == 0 && method_ctx) {
            CompileArgs(cg, node, chunk, locals, loop);
            EmitOpU16(chunk, OP_SUPER_INVOKE, StringConstant(chunk, "Constructor"));
            EmitOp(chunk, u8(argc));
            return;
        }
        if (TryInlineCall(cg, node, chunk, locals, loop)) return;
        i32 opcode = BuiltinGlobalOpcode(name);
        if (opcode >= 0) {
            if (argc == 0) {
                ReportCompilerError("[Compiler] '%s' expects 1 argument (line %d).\n", name, int(node->line));
                abort_compile();
            }
            CompileNode(cg, node->call.args[0], chunk, locals, loop);
            EmitOp(chunk, u8(opcode));
            return;
        }
        if (cg->class_context.class_name && !method_ctx && IsClassMethod(cg, name) && FindLocalInnermost(locals, name) < 0) {
            CompileArgs(cg, node, chunk, locals, loop);
            EmitOpU16(chunk, OP_GET_GLOBAL, StringConstant(chunk, cg->class_context.class_name));
            EmitOpU16(chunk, OP_INVOKE, StringConstant(chunk, name));
            EmitOp(chunk, u8(argc));
            return;
        }
        CompileIdentifierCall(cg, node, chunk, locals, loop);
        return;
    }
general:
    CompileArgs(cg, node, chunk, locals, loop);
    CompileNode(cg, callee, chunk, locals, loop);
    EmitOpU8(chunk, OP_CALL, u8(argc));
}

void CompileImport(AstNode* node, Chunk* chunk) {
    auto& im = node->import_decl;
    EmitOpU16(chunk, OP_CONSTANT, StringConstant(chunk, im.module_name));
    if (im.version) {
        EmitOpU16(chunk, OP_CONSTANT, StringConstant(chunk, im.version));
    } else {
        EmitOpU16(chunk, OP_CONSTANT, ValueConstant(chunk, nil_value()));
    }
    if (im.fingerprint) EmitOpU16(chunk, OP_CONSTANT, StringConstant(chunk, im.fingerprint));
    i32 vm = find_builtin_module("VM");
    EmitOp(chunk, im.fingerprint ? OP_CALL3_BUILTIN : OP_CALL2_BUILTIN);
    EmitOp(chunk, vm < 0 ? 255 : u8(vm));
    EmitOp(chunk, 0);
    for (u32 i = 0; i < im.count; i++) {
        const char* alias = im.aliases ? im.aliases[i] : nullptr;
        EmitOp(chunk, OP_DUP);
        EmitOpU16(chunk, OP_GET_PROPERTY, StringConstant(chunk, im.names[i]));
        EmitOpU16(chunk, OP_DEFINE_GLOBAL, StringConstant(chunk, alias && alias[0] ? alias : im.names[i]));
    }
    EmitOp(chunk, OP_POP);
}

}  // namespace tarvik
