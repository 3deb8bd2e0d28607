// Functions, closures and classes: every body becomes a chunk of its own held by a function
// value in the enclosing chunk's constant pool; classes become class values with their
// methods, constants and field defaults as members.
#include <cstdio>
#include <cstring>
#include <vector>

#include "compiler/codegen/class_registry.h"
#include "compiler/codegen/codegen.h"
#include "compiler/diagnostics.h"
#include "compiler/front/literals.h"
#include "compiler/lower/lower.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/values/memory.h"
#include "runtime/kinds/object_table.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/kinds/string.h"
#include "runtime/values/settings.h"

namespace tarvik {

namespace {

constexpr u32 MAX_CAPTURES = 64;
constexpr u32 MAX_CLOSURE_DECLARED = 128;

// Owns a chunk until a function value takes it.
struct ChunkGuard {
    Chunk* chunk;
    ~ChunkGuard() { free_chunk(chunk); }
    Chunk* Release() {
        Chunk* c = chunk;
        chunk = nullptr;
        return c;
    }
};

struct ScopedTable {
    LocalTable table;
    ~ScopedTable() { FreeLocalTable(&table); }
};

// The context of a function or method body: it carries the try depth for `return`, but
// neither `break` nor `continue` may leave it (nothing would patch their jumps).
struct ScopedLoop {
    LoopContext ctx;
    ScopedLoop() {
        OpenLoopContext(&ctx, 0);
        ctx.breakable = false;
        ctx.continuable = false;
    }
    ~ScopedLoop() { FreeLoopContext(&ctx); }
};

// Restores the current function name, the last emitted line and the closure's copies around
// a body.
struct BodyState {
    CodegenState* cg;
    const char* saved_name;
    i32 saved_line;
    const std::vector<const char*>* saved_copies;
    BodyState(CodegenState* state, const char* name, bool set_name, const std::vector<const char*>* copies)
        : cg(state), saved_name(state->function_name), saved_line(state->last_line),
          saved_copies(state->closure_copies) {
        if (set_name) cg->function_name = name;
        cg->last_line = -1;
        cg->closure_copies = copies;
    }
    ~BodyState() {
        cg->function_name = saved_name;
        cg->last_line = saved_line;
        cg->closure_copies = saved_copies;
    }
};

bool UsesThisWalk(const AstNode* node);

void UsesThisVisit(AstNode* child, void* context) {
    bool* found = static_cast<bool*>(context);
    if (!*found && child && UsesThisWalk(child)) *found = true;
}

bool UsesThisWalk(const AstNode* node) {
    if (!node) return false;
    if (IsThis(node)) return true;
    bool found = false;
    VisitAstChildren(const_cast<AstNode*>(node), UsesThisVisit, &found);
    return found;
}

// The closure analysis of a function literal (or a function declared in a body). Its captures
// are the names it uses, itself or in the literals nested in it, that are none of its own and
// that the enclosing body holds: a local of that body, or a copy the enclosing closure holds
// itself. So every level takes a copy of what the levels inside it use and hands it down.
struct ClosureScan {
    std::vector<const char*> declared;  // what the literal's own body declares (for its limit)
    // The names bound where the walk stands, innermost last: declarations of the literal and of
    // the literals nested in it, and those literals' parameters, each from its declaration to
    // the end of its scope, as the code generator scopes locals (LocalTable).
    std::vector<const char*> bound;
    std::vector<const char*> captures;
    std::vector<i32> slots;  // the enclosing body's register, or -1 for the enclosing closure's copy
    const LocalTable* own;
    const LocalTable* enclosing;
    const std::vector<const char*>* enclosing_copies;
};

struct DeclaredScan {
    std::vector<const char*>* out;
};

void AddDeclared(DeclaredScan* s, const char* name) {
    if (name) s->out->push_back(name);
}

void CollectDeclaredNames(AstNode* node, DeclaredScan* s);

void DeclaredVisit(AstNode* child, void* context) {
    if (child) CollectDeclaredNames(child, static_cast<DeclaredScan*>(context));
}

// The names of `let`, `var` (not `global`) and `const` declarations, `iter` and `foreach`
// variables and catch variables, outside nested functions and classes.
void CollectDeclaredNames(AstNode* node, DeclaredScan* s) {
    switch (node->kind) {
    case AST_FUNCTION: case AST_CLASS: return;
    case AST_VAR_DECL:
        if (!node->var_decl.is_global) AddDeclared(s, node->var_decl.name);
        break;
    case AST_CONST_DECL: AddDeclared(s, node->const_decl.name); break;
    case AST_ITER: AddDeclared(s, node->iter.var_name); break;
    case AST_FOREACH:
        AddDeclared(s, node->foreach_stmt.first_name);
        AddDeclared(s, node->foreach_stmt.second_name);
        break;
    case AST_TRY: AddDeclared(s, node->try_stmt.catch_var); break;
    default: break;
    }
    VisitAstChildren(node, DeclaredVisit, s);
}

void CollectDeclaredNames(AstNode* body, std::vector<const char*>* out) {
    if (!body) return;
    DeclaredScan s{out};
    CollectDeclaredNames(body, &s);
}

bool InList(const std::vector<const char*>& list, const char* name) {
    for (const char* n : list)
        if (strcmp(n, name) == 0) return true;
    return false;
}

// The walk by the scope rule (compiler/front/scope_rule.h): a name the literal (or a literal
// nested in it) declares is bound from its declaration to the end of its scope; any other name
// the enclosing body holds is a capture. A class's methods capture nothing; the name of a
// function declared inside is a global when it runs, so it binds nothing.
struct CaptureWalk final : ScopeWalker {
    ClosureScan* s;
    std::vector<size_t> marks;
    explicit CaptureWalk(ClosureScan* scan) : s(scan) {}
    bool Enters(AstNode* node) override { return node->kind != AST_CLASS; }
    void OpenScope(AstNode*) override { marks.push_back(s->bound.size()); }
    void CloseScope(AstNode*) override {
        s->bound.resize(marks.back());
        marks.pop_back();
    }
    void Declare(const char* name, AstNode*, ScopeDeclKind kind) override {
        if (name && kind != SCOPE_DECL_FUNCTION && kind != SCOPE_DECL_CLASS) s->bound.push_back(name);
    }
    void Reference(AstNode* node) override {
        const char* name = node->identifier.name;
        if (!name || strcmp(name, "this") == 0 || strcmp(name, "super") == 0) return;
        if (FindLocal(s->own, name) >= 0 || InList(s->bound, name)) return;
        if (InList(s->captures, name)) return;
        i32 slot = FindLocalInnermost(s->enclosing, name);
        if (slot < 0 && !(s->enclosing_copies && InList(*s->enclosing_copies, name))) return;
        s->captures.push_back(name);
        s->slots.push_back(slot);
    }
};

void CollectCaptures(AstNode* body, ClosureScan* s) {
    CaptureWalk walk(s);
    WalkScopes(body, &walk);
}

// FN_CAPTURE copies registers of the enclosing body. A copy that the enclosing closure holds
// (a global of its scope) is read into a temporary register first and the register is
// cleared again once the closure has it, so that it holds no second reference.
void EmitClosure(CodegenState* cg, Chunk* chunk, LocalTable* locals, u16 function, const ClosureScan& scan) {
    i32 saved = locals->count;
    std::vector<u32> slots(scan.captures.size());
    std::vector<u32> temps;
    for (size_t i = 0; i < scan.captures.size(); i++) {
        if (scan.slots[i] >= 0) {
            slots[i] = u32(scan.slots[i]);
            continue;
        }
        char temp[32];
        NextTempName(cg, temp);
        slots[i] = AddLocal(locals, temp);
        temps.push_back(slots[i]);
        EmitOpU16(chunk, OP_GET_GLOBAL, StringConstant(chunk, scan.captures[i]));
        EmitSetLocalShort(chunk, slots[i]);
    }
    EmitOpU16(chunk, OP_FN_CAPTURE, function);
    EmitOp(chunk, u8(scan.captures.size()));
    for (size_t i = 0; i < scan.captures.size(); i++) {
        EmitU16(chunk, StringConstant(chunk, scan.captures[i]));
        EmitOp(chunk, u8(slots[i]));
    }
    for (u32 t : temps) {
        EmitOp(chunk, OP_NIL);
        EmitSetLocalShort(chunk, t);
    }
    TruncateLocalTable(locals, saved);
}

// Compiles a body (a block's statements, or one return of an arrow expression).
void CompileBody(CodegenState* cg, AstNode* body, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    if (!body) return;
    if (body->kind == AST_BLOCK) {
        EmitLineFor(cg, chunk, body);
        CompileBlock(cg, body, chunk, locals, loop, false);
        return;
    }
    AstNode ret;
    memset(&ret, 0, sizeof ret);
    ret.kind = AST_RETURN;
    ret.line = body->line;
    ret.column = body->column;
    ret.return_stmt.value = body;
    CompileNode(cg, &ret, chunk, locals, loop);
}

// Fills the record's masks and counts from the declaration.
void FillSignature(FunctionRecord* r, const AstNode* node) {
    u32 n = node->function.param_count < MAX_FUNCTION_PARAMS ? node->function.param_count : MAX_FUNCTION_PARAMS;
    if (node->function.return_type) r->return_mask = node->function.return_type;
    for (u32 i = 0; i < n; i++)
        r->param_masks[i] = node->function.param_types ? node->function.param_types[i] : 0xFFFFFFFF;
    compute_param_counts(r);
}

// The register names and the scopes of the locals, once the body's code is complete.
// The register names are the first name each register carried; the debugger goes by the
// scopes, which say which name a register has where.
void CopyDebugNames(Chunk* chunk, LocalTable* table) {
    if (!DebugInfoOn() || !chunk->debug_names) return;
    const size_t n = table->register_names.size() < MAX_LOCALS ? table->register_names.size() : MAX_LOCALS;
    for (size_t i = 0; i < n; i++) {
        counted_free(chunk->debug_names->names[i]);
        const std::string& name = table->register_names[i];
        chunk->debug_names->names[i] = name.empty() ? nullptr : counted_strdup(name.c_str());
        if (!name.empty() && !chunk->debug_names->names[i]) abort_compile();  // code 8 raised
    }
    chunk->debug_names->count = u8(n);
    StoreLocalScopes(chunk, table);
}

// A body's table records its scopes when debug information is on; the receiver and the
// parameters it holds already are seen over the whole body.
void RecordBodyScopes(LocalTable* table, LocalScopes* scopes) {
    if (!DebugInfoOn()) return;
    table->scopes = scopes;
    for (i32 slot = 0; slot < table->count; slot++) OpenLocalScope(table, u32(slot), 0);
}

// A new chunk for a body, opened with FILENAME and FUNCNAME when debug information is on.
Chunk* OpenBodyChunk(CodegenState* cg, const char* function_name) {
    ChunkOwner chunk(new_chunk());
    if (!chunk) abort_compile();
    if (DebugInfoOn()) {
        if (cg->file_name) EmitOpU16(chunk.get(), OP_FILENAME, StringConstant(chunk.get(), cg->file_name));
        EmitOpU16(chunk.get(), OP_FUNCNAME, StringConstant(chunk.get(), function_name));
    }
    return chunk.release();
}

void AddParams(LocalTable* table, const AstNode* node) {
    for (u32 i = 0; i < node->function.param_count; i++) AddLocal(table, node->function.params[i]);
}

// With the JIT on, an eligible function is lowered into JIT IR right after its bytecode; with
// IR it is queued (a method with its class) for the lowering of the whole program, and keeps
// its eligible flag, else it loses it. The receiver of an instance method is no local of the
// IR. True when IR was produced.
bool LowerForJit(CodegenState* cg, AstNode* node, Value function, const LocalTable* table, AstNode* class_node, bool skip_receiver) {
    if (!settings.jit_enabled || !node->function.jit_eligible) return false;
    FunctionRecord* r = function_record(function);
    u32 first = skip_receiver && table->count > 0 ? 1 : 0;
    std::vector<const char*> registers, declared;
    for (const std::string& n : table->register_names) registers.push_back(n.c_str());
    for (const std::string& n : table->declared) declared.push_back(n.c_str());
    const u32 count = u32(LocalRegisterCount(table));
    JitLocalNames names{registers.data() + first, count > first ? count - first : 0, first, declared.data(),
                        u32(declared.size())};
    LowerFunctionToJitIr(cg, node, r->chunk, names);
    bool lowered = r->chunk->jit_ir_length > 0;
    node->function.jit_eligible = lowered ? 1 : 0;
    if (!lowered) return false;
    r->flags |= FN_HAS_JIT_IR;
    r->jit_register_count = r->chunk->jit_register_count;
    QueueJitFunction(cg, node, r->chunk, function, names, class_node);
    return true;
}

}  // namespace

void CompileFunction(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals) {
    auto& fn = node->function;
    char anon[32];
    snprintf(anon, sizeof anon, "<anon:%d>", int(node->line));
    ChunkGuard body{OpenBodyChunk(cg, fn.name ? fn.name : anon)};
    ScopedTable own;
    bool takes_this = false;
    if (!fn.name && IsMethodContext(locals) && UsesThisWalk(fn.body)) {
        AddLocal(&own.table, "this");
        takes_this = true;
    }
    AddParams(&own.table, node);
    NoteReferenceAssignments(fn.body, &own.table);
    LocalScopes scopes;
    RecordBodyScopes(&own.table, &scopes);

    // Closure analysis, before the body: the body reads its captures as globals, and the
    // literals nested in it take their copies of them from there.
    ClosureScan scan;
    scan.own = &own.table;
    scan.enclosing = locals;
    scan.enclosing_copies = cg->closure_copies;
    bool nested = locals && (locals->count > 0 || (cg->closure_copies && !cg->closure_copies->empty()));
    if (nested && fn.body) {
        CollectDeclaredNames(fn.body, &scan.declared);
        CollectCaptures(fn.body, &scan);
        if (scan.declared.size() > MAX_CLOSURE_DECLARED || scan.captures.size() > MAX_CAPTURES) {
            ReportCompilerError("[Compiler] closure at line %d references or declares too many variables in one scope "
                                "(limit: %d captures, %d locals). Split it into smaller functions.\n",
                                int(node->line), int(MAX_CAPTURES), int(MAX_CLOSURE_DECLARED));
            abort_compile();
        }
    }
    {
        ScopedLoop loop;
        // Calling an async function starts a new fiber; CALL_SELF would run the body again on
        // the caller's fiber instead, so an async function's calls of itself stay ordinary calls.
        BodyState state(cg, fn.is_async ? nullptr : fn.name, true, &scan.captures);
        CompileBody(cg, fn.body, body.chunk, &own.table, &loop.ctx);
    }
    EmitOp(body.chunk, OP_RETURN_NIL);
    CopyDebugNames(body.chunk, &own.table);

    u32 arity = fn.param_count < MAX_FUNCTION_PARAMS ? fn.param_count : MAX_FUNCTION_PARAMS;
    Value function = new_function(fn.name, u8(arity), body.chunk);
    if (!is_function(function)) abort_compile();
    body.Release();
    FunctionRecord* r = function_record(function);
    FillSignature(r, node);
    if (fn.is_async) r->flags |= FN_ASYNC;
    if (fn.is_static) r->flags |= FN_STATIC;
    if (takes_this) r->flags |= FN_METHOD;
    r->register_count = u8(LocalRegisterCount(&own.table));
    bool lowered = LowerForJit(cg, node, function, &own.table, nullptr, false);
    u32 flags = r->flags;
    u32 code_length = r->chunk->code_length;
    u16 index = ValueConstant(chunk, function);
    if (scan.captures.empty()) {
        EmitOpU16(chunk, OP_FN, index);
    } else {
        EmitClosure(cg, chunk, locals, index, scan);
    }
    if (takes_this) EmitOp(chunk, OP_BIND_THIS);
    if (fn.name) {
        print_info(" - Compiled function '%s'. Flags: 0x%X. Hash: %llX. Arguments: %d, Locals: %d, Size: %d "
                   "bytes%s\n",
                   fn.name, flags, static_cast<unsigned long long>(hash_cstring(fn.name)), int(fn.param_count),
                   int(LocalRegisterCount(&own.table)), int(code_length),
                   lowered ? " [JIT+HOT]" : fn.jit_eligible ? " [JIT-eligible]" : "");
        EmitOpU16(chunk, OP_DEFINE_GLOBAL, StringConstant(chunk, fn.name));
    }
    if (LocalRegisterCount(&own.table) >= 116)
        ReportCompilerWarning("Function %s has more than %d locals of %d maximum. Consider review for "
                              "re-design to smaller chunks\n",
                              fn.name ? fn.name : "", 115, int(MAX_LOCALS));
}

Value ConstantInitializerToValue(const AstNode* node) {
    if (!node) return 0;
    if (node->kind == AST_LITERAL) return LiteralToValue(node);
    if (node->kind == AST_ARRAY) {
        u32 n = node->array.count;
        bool typed = node->inferred_type == (TYPE_ARRAY | TYPE_FLOAT);
        Value array = typed ? new_typed_array(i32(n > 0 ? n : 1)) : new_array(i32(n));
        if (!is_array(array)) return 0;
        for (u32 i = 0; i < n; i++) {
            Value element = ConstantInitializerToValue(node->array.elements[i]);
            if (!element) {
                release_value(array);
                return 0;
            }
            array_push(array, element, 0);
        }
        return array;
    }
    if (node->kind == AST_OBJECT) {
        Value object = new_object();
        for (u32 i = 0; i < node->object.count; i++) {
            Value key = new_string(node->object.entries[i].key ? node->object.entries[i].key : "");
            Value value = ConstantInitializerToValue(node->object.entries[i].value);
            if (!value) {
                release_value(key);
                release_value(object);
                return 0;
            }
            set_member(object, key, value);
        }
        return object;
    }
    return 0;
}

namespace {

bool HasOwnMember(Value c, u64 hash, u8* kind) {
    ClassRecord* r = class_record(c);
    for (u16 i = 0; i < r->member_count; i++) {
        if (r->members[i].name_hash == hash) {
            if (kind) *kind = r->members[i].kind;
            return true;
        }
    }
    return false;
}

// Releases a class under construction when the compilation aborts.
struct ClassGuard {
    CodegenState* cg;
    Value value;
    ~ClassGuard() {
        if (value) release_value(value);
        ClearClassContext(cg);
    }
};

void CompileMethod(CodegenState* cg, AstNode* method, AstNode* class_node, Value klass, const char* class_name) {
    auto& fn = method->function;
    ChunkGuard body{OpenBodyChunk(cg, fn.name ? fn.name : "")};
    ScopedTable own;
    if (!fn.is_static) AddLocal(&own.table, "this");
    AddParams(&own.table, method);
    NoteReferenceAssignments(fn.body, &own.table);
    LocalScopes scopes;
    RecordBodyScopes(&own.table, &scopes);
    {
        ScopedLoop loop;
        // Methods never call themselves through CALL_SELF, and hold no copies.
        BodyState state(cg, nullptr, false, nullptr);
        CompileBody(cg, fn.body, body.chunk, &own.table, &loop.ctx);
    }
    EmitOp(body.chunk, OP_RETURN_NIL);
    CopyDebugNames(body.chunk, &own.table);
    u64 hash = hash_cstring(fn.name ? fn.name : "");
    print_info(" - Compiled method '%s:%s' (hash: %llX). Arguments: %d, Locals: %d, Bytecode-size: %d Thiscall: %d\n",
               class_name ? class_name : "", fn.name ? fn.name : "", static_cast<unsigned long long>(hash),
               int(fn.param_count), int(LocalRegisterCount(&own.table)), int(body.chunk->code_length),
               fn.is_static ? 0 : 1);
    u32 arity = fn.param_count < MAX_FUNCTION_PARAMS ? fn.param_count : MAX_FUNCTION_PARAMS;
    Value function = new_function(fn.name, u8(arity), body.chunk);
    if (!is_function(function)) abort_compile();
    body.Release();
    FunctionRecord* r = function_record(function);
    FillSignature(r, method);
    r->flags |= fn.is_static ? FN_STATIC : FN_METHOD;
    if (fn.is_async) r->flags |= FN_ASYNC;
    r->defining_class = klass;
    r->register_count = u8(LocalRegisterCount(&own.table));
    LowerForJit(cg, method, function, &own.table, class_node, !fn.is_static);
    set_member(klass, new_string(fn.name ? fn.name : ""), function);
}

}  // namespace

void CompileClass(CodegenState* cg, AstNode* node, Chunk* chunk) {
    auto& cd = node->class_decl;
    const char* name = cd.name ? cd.name : "";
    if (trace_enabled)
        print_info("Compiling class '%s' with %d fields and %d methods.\n", name, int(cd.field_count),
                   int(cd.method_count));
    ClassGuard guard{cg, new_class()};
    if (!is_class(guard.value)) abort_compile();
    Value klass = guard.value;
    if (cd.base_name) {
        u64 h = hash_cstring(cd.base_name);
        class_record(klass)->base_name_hash = h;
        print_info(" - Extends: '%s' (hash: %llX)\n", cd.base_name, static_cast<unsigned long long>(h));
    }
    EnterClassContext(cg, node);
    for (u32 i = 0; i < cd.method_count; i++) {
        AstNode* m = cd.methods[i];
        if (!m) continue;
        const char* member = m->kind == AST_FUNCTION ? m->function.name : m->const_decl.name;
        if (!member) member = "";
        if (HasOwnMember(klass, hash_cstring(member), nullptr)) {
            ReportCompilerError("Duplicate method '%s.%s'.\n", name, member);
            abort_compile();
        }
        if (m->kind == AST_CONST_DECL) {
            Value v = ConstantInitializerToValue(m->const_decl.initializer);
            if (!v) {
                ReportCompilerError("Class constant '%s.%s' initializer must be a constant expression.\n",
                                    name, member);
                abort_compile();
            }
            if (is_int(v)) {
                i64 n = int_of(v);
                release_value(v);
                v = new_boxed_int(n);
                as_cell(v)->flags |= CELL_STATIC;
            } else if (is_ptr(v)) {
                as_cell(v)->flags |= CELL_STATIC;
            }
            set_member(klass, new_string(member), v);
        } else if (m->kind == AST_FUNCTION) {
            CompileMethod(cg, m, node, klass, name);
        }
    }
    for (u32 i = 0; i < cd.field_count; i++) {
        AstNode* f = cd.fields[i];
        if (!f) continue;
        const char* field = f->kind == AST_VAR_DECL ? f->var_decl.name : f->const_decl.name;
        if (!field) field = "";
        u64 h = hash_cstring(field);
        u8 kind;
        if (HasOwnMember(klass, h, &kind)) {
            if (kind == MEMBER_METHOD || kind == MEMBER_CONSTANT) {
                ReportCompilerError("Class field '%s.%s' conflicts with an existing method.\n", name, field);
            } else {
                ReportCompilerError("Duplicate class field '%s.%s'.\n", name, field);
            }
            abort_compile();
        }
        AstNode* init = f->kind == AST_VAR_DECL ? f->var_decl.initializer : f->const_decl.initializer;
        Value v = ConstantInitializerToValue(init);
        if (!v) {
            ReportCompilerError("Class field '%s.%s' initializer must be a constant expression.\n", name, field);
            abort_compile();
        }
        class_set_member(klass, h, MEMBER_FIELD, v, new_string(field));
    }
    class_record(klass)->name = new_string(name);
    guard.value = 0;
    EmitOpU16(chunk, OP_CONSTANT, ValueConstant(chunk, klass));
    EmitOpU16(chunk, OP_DEFINE_GLOBAL, StringConstant(chunk, name));
}

}  // namespace tarvik
