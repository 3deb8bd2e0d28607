#include "compiler/front/ast.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "compiler/diagnostics.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"
#include "runtime/errors/error.h"
#include "runtime/values/memory.h"

namespace tarvik {

// ---- Memory of the tree ----------------------------------------------------------------

namespace {

// Every tree allocation carries this header: a ring of live allocations and the generation
// (compilation) it belongs to. 32 bytes keep the payload 16-byte aligned.
struct alignas(16) AllocHeader {
    AllocHeader* prev;
    AllocHeader* next;
    u64 generation;
    u64 size;
};
static_assert(sizeof(AllocHeader) == 32);

AllocHeader g_ring = {&g_ring, &g_ring, 0, 0};
u64 g_generation = 0;
u64 g_live = 0;

void LinkHeader(AllocHeader* h) {
    h->prev = g_ring.prev;
    h->next = &g_ring;
    g_ring.prev->next = h;
    g_ring.prev = h;
    ++g_live;
}

void UnlinkHeader(AllocHeader* h) {
    h->prev->next = h->next;
    h->next->prev = h->prev;
    --g_live;
}

[[noreturn]] void OutOfMemory() {
    raise_error(ERR_OUT_OF_MEMORY, RUNTIME_ERROR_MESSAGES[ERR_OUT_OF_MEMORY]);
    abort_compile();
}

}  // namespace

void* AstAlloc(size_t size) {
    auto* h = static_cast<AllocHeader*>(calloc(1, sizeof(AllocHeader) + size));
    if (!h) OutOfMemory();
    h->generation = g_generation;
    h->size = size;
    LinkHeader(h);
    heap_allocated_total += size;  // the process-wide allocation figure counts the tree too
    return h + 1;
}

void* AstRealloc(void* block, size_t size) {
    if (!block) return AstAlloc(size);
    AllocHeader* h = static_cast<AllocHeader*>(block) - 1;
    UnlinkHeader(h);
    auto* nh = static_cast<AllocHeader*>(realloc(h, sizeof(AllocHeader) + size));
    if (!nh) {
        LinkHeader(h);
        OutOfMemory();
    }
    nh->size = size;
    LinkHeader(nh);
    heap_allocated_total += size;
    return nh + 1;
}

void AstFree(void* block) {
    if (!block) return;
    AllocHeader* h = static_cast<AllocHeader*>(block) - 1;
    UnlinkHeader(h);
    free(h);
}

char* AstStrndup(const char* text, size_t n) {
    if (!text) return nullptr;
    char* copy = static_cast<char*>(AstAlloc(n + 1));
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

char* AstStrdup(const char* text) {
    if (!text) return nullptr;
    return AstStrndup(text, strlen(text));
}

u64 AstBeginGeneration() { return ++g_generation; }

u64 AstCurrentGeneration() { return g_generation; }

void AstResumeGeneration(u64 generation) { g_generation = generation; }

void AstFreeGeneration(u64 generation) {
    AllocHeader* h = g_ring.next;
    while (h != &g_ring) {
        AllocHeader* next = h->next;
        if (h->generation == generation) {
            UnlinkHeader(h);
            free(h);
        }
        h = next;
    }
}

u64 AstLiveAllocations() { return g_live; }

// ---- Node store ------------------------------------------------------------------------

u32 ast_node_count = 0;

namespace {

// Set when the tree code met a node of no known kind; cleared with the node count.
bool ast_internal_fault = false;

}  // namespace

void ResetAstNodeCount() {
    ast_node_count = 0;
    ast_internal_fault = false;
}

AstNodeTally AstTakeNodeTally() {
    const AstNodeTally taken = {ast_node_count, ast_internal_fault};
    ResetAstNodeCount();
    return taken;
}

void AstRestoreNodeTally(AstNodeTally tally) {
    ast_node_count = tally.count;
    ast_internal_fault = tally.internal_fault;
}

u32 AstAbortStatus() {
    if (ast_node_count > MAX_AST_NODES) return EXIT_STATUS_AST_NODE_LIMIT;
    return ast_internal_fault ? u32(EXIT_STATUS_FAILURE) : 0u;
}

namespace {

AstNode* AllocCountedNode() {
    if (++ast_node_count > MAX_AST_NODES) {
        ReportCompilerError("Too many AST nodes (limit %d).\n", int(MAX_AST_NODES));
        // The compilation ends here; the compile driver, seeing the count past the limit, adds
        // no message of its own and asks the command line for the node-limit exit status.
        abort_compile();
    }
    return static_cast<AstNode*>(AstAlloc(sizeof(AstNode)));
}

// Calls f(slot) for every non-null owned child slot of a node, in the fixed visiting order.
// `with_key` adds the key slot of AST_PROPERTY (owned, but not a child for VisitAstChildren).
template <class F>
void ForEachChildSlot(AstNode* n, bool with_key, F&& f) {
    auto one = [&](AstNode*& slot) {
        if (slot) f(&slot);
    };
    auto list = [&](AstNode** items, u32 count) {
        if (!items) return;
        for (u32 i = 0; i < count; ++i) one(items[i]);
    };
    switch (n->kind) {
    case AST_FUNCTION:
        one(n->function.body);
        one(n->function.inline_expr);
        break;
    case AST_VAR_DECL: one(n->var_decl.initializer); break;
    case AST_BLOCK: list(n->block.statements, n->block.count); break;
    case AST_RETURN: one(n->return_stmt.value); break;
    case AST_IF:
        one(n->if_stmt.condition);
        one(n->if_stmt.then_branch);
        one(n->if_stmt.else_branch);
        break;
    case AST_WHILE:
        one(n->while_stmt.condition);
        one(n->while_stmt.body);
        break;
    case AST_FOR:
        one(n->for_stmt.init);
        one(n->for_stmt.condition);
        one(n->for_stmt.step);
        one(n->for_stmt.body);
        break;
    case AST_EXPR_STMT: one(n->expr_stmt.expression); break;
    case AST_THROW:
        one(n->throw_stmt.value);
        one(n->throw_stmt.second);
        break;
    case AST_BINARY:
        one(n->binary.left);
        one(n->binary.right);
        break;
    case AST_UNARY: one(n->unary.operand); break;
    case AST_OBJECT:
        if (n->object.entries)
            for (u32 i = 0; i < n->object.count; ++i) one(n->object.entries[i].value);
        break;
    case AST_SWITCH:
        one(n->switch_stmt.subject);
        if (n->switch_stmt.cases)
            for (u32 i = 0; i < n->switch_stmt.case_count; ++i) {
                SwitchCase& c = n->switch_stmt.cases[i];
                list(c.values, c.value_count);
                list(c.statements, c.statement_count);
            }
        list(n->switch_stmt.default_statements, n->switch_stmt.default_count);
        break;
    case AST_FOREACH:
        one(n->foreach_stmt.iterable);
        one(n->foreach_stmt.body);
        break;
    case AST_CONST_DECL: one(n->const_decl.initializer); break;
    case AST_BREAKPOINT: one(n->breakpoint.code); break;
    case AST_CALL:
        one(n->call.callee);
        list(n->call.args, n->call.arg_count);
        break;
    case AST_ARRAY: list(n->array.elements, n->array.count); break;
    case AST_PROPERTY:
        one(n->property.object);
        if (with_key) one(n->property.key);
        break;
    case AST_INDEX:
        one(n->index.object);
        one(n->index.index);
        break;
    case AST_ITER:
        one(n->iter.from);
        one(n->iter.to);
        one(n->iter.body);
        break;
    case AST_GUARD: one(n->guard.expression); break;
    case AST_CAST: one(n->cast.operand); break;
    case AST_TRY:
        one(n->try_stmt.try_body);
        one(n->try_stmt.catch_body);
        one(n->try_stmt.finally_body);
        break;
    case AST_CONDITIONAL:
        one(n->conditional.condition);
        one(n->conditional.then_expr);
        one(n->conditional.else_expr);
        break;
    case AST_CLASS:
        list(n->class_decl.methods, n->class_decl.method_count);
        list(n->class_decl.fields, n->class_decl.field_count);
        break;
    case AST_ASSIGN:
        one(n->assign.target);
        one(n->assign.value);
        break;
    case AST_YIELD: one(n->yield.value); break;
    case AST_AWAIT: one(n->await_expr.operand); break;
    case AST_NEW:
        one(n->new_expr.class_expr);
        list(n->new_expr.args, n->new_expr.arg_count);
        break;
    default:  // import, export, literal, continue, this, identifier, break, enum: no children
        break;
    }
}

void FreeStringArray(char** items, u32 count) {
    if (!items) return;
    for (u32 i = 0; i < count; ++i) AstFree(items[i]);
    AstFree(items);
}

// Frees what a node owns besides its child nodes.
void FreeNodePayload(AstNode* n) {
    switch (n->kind) {
    case AST_FUNCTION:
        AstFree(n->function.name);
        FreeStringArray(n->function.params, n->function.param_count);
        AstFree(n->function.param_types);
        FreeStringArray(n->function.param_class_names, n->function.param_count);
        break;
    case AST_VAR_DECL: AstFree(n->var_decl.name); break;
    case AST_BLOCK: AstFree(n->block.statements); break;
    case AST_IMPORT:
        AstFree(n->import_decl.module_name);
        AstFree(n->import_decl.types);
        AstFree(n->import_decl.version);
        AstFree(n->import_decl.fingerprint);
        FreeStringArray(n->import_decl.names, n->import_decl.count);
        FreeStringArray(n->import_decl.aliases, n->import_decl.count);
        break;
    case AST_EXPORT: {
        auto& e = n->export_decl;
        for (u32 i = 0; i < e.count; ++i) {
            char* local = e.local_names ? e.local_names[i] : nullptr;
            char* exported = e.exported_names ? e.exported_names[i] : nullptr;
            if (exported && exported != local) AstFree(exported);
            AstFree(local);
        }
        AstFree(e.local_names);
        AstFree(e.exported_names);
        AstFree(e.types);
        break;
    }
    case AST_LITERAL: AstFree(n->literal.text); break;
    case AST_OBJECT:
        if (n->object.entries)
            for (u32 i = 0; i < n->object.count; ++i) AstFree(n->object.entries[i].key);
        AstFree(n->object.entries);
        break;
    case AST_SWITCH:
        if (n->switch_stmt.cases)
            for (u32 i = 0; i < n->switch_stmt.case_count; ++i) {
                AstFree(n->switch_stmt.cases[i].values);
                AstFree(n->switch_stmt.cases[i].statements);
            }
        AstFree(n->switch_stmt.cases);
        AstFree(n->switch_stmt.default_statements);
        break;
    case AST_FOREACH:
        AstFree(n->foreach_stmt.first_name);
        AstFree(n->foreach_stmt.second_name);
        break;
    case AST_CONST_DECL: AstFree(n->const_decl.name); break;
    case AST_IDENTIFIER: AstFree(n->identifier.name); break;
    case AST_CALL: AstFree(n->call.args); break;
    case AST_ARRAY: AstFree(n->array.elements); break;
    case AST_ITER: AstFree(n->iter.var_name); break;
    case AST_TRY: AstFree(n->try_stmt.catch_var); break;
    case AST_CLASS:
        AstFree(n->class_decl.name);
        AstFree(n->class_decl.methods);
        AstFree(n->class_decl.fields);
        AstFree(n->class_decl.base_name);
        break;
    case AST_NEW: AstFree(n->new_expr.args); break;
    case AST_ENUM:
        AstFree(n->enum_decl.name);
        FreeStringArray(n->enum_decl.member_names, n->enum_decl.count);
        AstFree(n->enum_decl.member_values);
        break;
    default: break;
    }
}

template <class T>
T* CopyArray(const T* items, u32 count) {
    if (!items || count == 0) return nullptr;
    T* copy = static_cast<T*>(AstAlloc(sizeof(T) * count));
    memcpy(copy, items, sizeof(T) * count);
    return copy;
}

char** CopyStringArray(char* const* items, u32 count) {
    if (!items || count == 0) return nullptr;
    char** copy = static_cast<char**>(AstAlloc(sizeof(char*) * count));
    for (u32 i = 0; i < count; ++i) copy[i] = AstStrdup(items[i]);
    return copy;
}

// A copy of one node: scalars copied, strings and arrays duplicated; child pointers still
// name the source's children, which the caller replaces by their copies.
AstNode* ShallowClone(const AstNode* src) {
    if (src->kind >= AST_KIND_COUNT) {
        // Every node is made with a kind of the enumeration: an unknown one is a fault of the
        // compiler, not of the source. The compilation ends through the recovery point; the
        // compile driver adds no message and asks the command line for status 1.
        ReportCompilerError("Unhandled AST node type %d\n", int(src->kind));
        ast_internal_fault = true;
        abort_compile();
    }
    AstNode* n = AllocCountedNode();
    memcpy(n, src, sizeof(AstNode));
    switch (src->kind) {
    case AST_FUNCTION: {
        auto& f = n->function;
        const auto& s = src->function;
        f.name = AstStrdup(s.name);
        f.params = CopyStringArray(s.params, s.param_count);
        f.param_types = CopyArray(s.param_types, s.param_count);
        f.param_class_names = CopyStringArray(s.param_class_names, s.param_count);
        break;
    }
    case AST_VAR_DECL: n->var_decl.name = AstStrdup(src->var_decl.name); break;
    case AST_BLOCK: n->block.statements = CopyArray(src->block.statements, src->block.count); break;
    case AST_IMPORT: {
        auto& d = n->import_decl;
        const auto& s = src->import_decl;
        d.module_name = AstStrdup(s.module_name);
        d.version = AstStrdup(s.version);
        d.fingerprint = AstStrdup(s.fingerprint);
        d.types = CopyArray(s.types, s.count);
        d.names = CopyStringArray(s.names, s.count);
        d.aliases = CopyStringArray(s.aliases, s.count);
        break;
    }
    case AST_EXPORT: {
        auto& d = n->export_decl;
        const auto& s = src->export_decl;
        d.local_names = nullptr;
        d.exported_names = nullptr;
        d.types = nullptr;
        if (s.count > 0) {
            d.local_names = static_cast<char**>(AstAlloc(sizeof(char*) * s.count));
            d.exported_names = static_cast<char**>(AstAlloc(sizeof(char*) * s.count));
            d.types = static_cast<u32*>(AstAlloc(sizeof(u32) * s.count));
            for (u32 i = 0; i < s.count; ++i) {
                const char* local = s.local_names ? s.local_names[i] : nullptr;
                const char* exported = s.exported_names ? s.exported_names[i] : nullptr;
                d.local_names[i] = AstStrdup(local);
                d.exported_names[i] = (exported == local) ? d.local_names[i] : AstStrdup(exported);
                d.types[i] = s.types ? s.types[i] : 0;
            }
        }
        break;
    }
    case AST_LITERAL: n->literal.text = AstStrdup(src->literal.text); break;
    case AST_OBJECT: {
        n->object.entries = CopyArray(src->object.entries, src->object.count);
        if (n->object.entries)
            for (u32 i = 0; i < src->object.count; ++i)
                n->object.entries[i].key = AstStrdup(src->object.entries[i].key);
        break;
    }
    case AST_SWITCH: {
        auto& d = n->switch_stmt;
        const auto& s = src->switch_stmt;
        d.cases = CopyArray(s.cases, s.case_count);
        if (d.cases)
            for (u32 i = 0; i < s.case_count; ++i) {
                d.cases[i].values = CopyArray(s.cases[i].values, s.cases[i].value_count);
                d.cases[i].statements = CopyArray(s.cases[i].statements, s.cases[i].statement_count);
            }
        d.default_statements = CopyArray(s.default_statements, s.default_count);
        break;
    }
    case AST_FOREACH:
        n->foreach_stmt.first_name = AstStrdup(src->foreach_stmt.first_name);
        n->foreach_stmt.second_name = AstStrdup(src->foreach_stmt.second_name);
        break;
    case AST_CONST_DECL: n->const_decl.name = AstStrdup(src->const_decl.name); break;
    case AST_IDENTIFIER:
        n->identifier.name = AstStrdup(src->identifier.name);
        n->identifier.hash = 0;
        break;
    case AST_CALL: n->call.args = CopyArray(src->call.args, src->call.arg_count); break;
    case AST_ARRAY: n->array.elements = CopyArray(src->array.elements, src->array.count); break;
    case AST_ITER: n->iter.var_name = AstStrdup(src->iter.var_name); break;
    case AST_TRY: n->try_stmt.catch_var = AstStrdup(src->try_stmt.catch_var); break;
    case AST_CLASS: {
        auto& d = n->class_decl;
        const auto& s = src->class_decl;
        d.name = AstStrdup(s.name);
        d.base_name = AstStrdup(s.base_name);
        d.methods = CopyArray(s.methods, s.method_count);
        d.fields = CopyArray(s.fields, s.field_count);
        break;
    }
    case AST_NEW: n->new_expr.args = CopyArray(src->new_expr.args, src->new_expr.arg_count); break;
    case AST_ENUM:
        n->enum_decl.name = AstStrdup(src->enum_decl.name);
        n->enum_decl.member_names = CopyStringArray(src->enum_decl.member_names, src->enum_decl.count);
        n->enum_decl.member_values = CopyArray(src->enum_decl.member_values, src->enum_decl.count);
        break;
    default: break;
    }
    return n;
}

}  // namespace

AstNode* NewAstNode(u32 kind) {
    AstNode* n = AllocCountedNode();
    n->kind = kind;
    return n;
}

AstNode* CloneAst(const AstNode* node) {
    if (!node) return nullptr;
    // Breadth does not matter; an explicit work list keeps deep trees off the C++ stack.
    AstNode* root = ShallowClone(node);
    std::vector<AstNode**> work;
    auto push = [&](AstNode** slot) { work.push_back(slot); };
    ForEachChildSlot(root, true, push);
    while (!work.empty()) {
        AstNode** slot = work.back();
        work.pop_back();
        *slot = ShallowClone(*slot);
        ForEachChildSlot(*slot, true, push);
    }
    return root;
}

void FreeAst(AstNode* node) {
    if (!node) return;
    std::vector<AstNode*> work;
    work.push_back(node);
    while (!work.empty()) {
        AstNode* n = work.back();
        work.pop_back();
        if (n->kind >= AST_KIND_COUNT) {
            EmitCompilerLine(LINE_WARNING | LINE_TO_STDOUT, n->line, n->column,
                             "Warning: Unknown AST node type in FreeAst: %d\n", int(n->kind));
            AstFree(n);
            continue;
        }
        ForEachChildSlot(n, true, [&](AstNode** slot) { work.push_back(*slot); });
        FreeNodePayload(n);
        AstFree(n);
    }
}

void VisitAstChildren(AstNode* node, AstVisitFn callback, void* context) {
    if (!node || !callback || node->kind > AST_NEW) return;
    ForEachChildSlot(node, false, [&](AstNode** slot) { callback(*slot, context); });
}

void VisitAstChildSlots(AstNode* node, AstSlotFn callback, void* context) {
    if (!node || !callback || node->kind > AST_NEW) return;
    ForEachChildSlot(node, true, [&](AstNode** slot) { callback(slot, context); });
}

u32 MeasureAstDepth(const AstNode* root, const AstNode** deepest) {
    if (deepest) *deepest = nullptr;
    if (!root) return 0;
    u32 max_depth = 0;
    std::vector<std::pair<AstNode*, u32>> work;
    work.emplace_back(const_cast<AstNode*>(root), 1);
    while (!work.empty()) {
        AstNode* n = work.back().first;
        const u32 depth = work.back().second;
        work.pop_back();
        if (depth > max_depth) {
            max_depth = depth;
            if (deepest) *deepest = n;
        }
        if (n->kind >= AST_KIND_COUNT) continue;
        // Children go on the stack last first, so the walk is in source order and the deepest
        // node reported is the first one in the text.
        size_t mark = work.size();
        ForEachChildSlot(n, true, [&](AstNode** slot) { work.emplace_back(*slot, depth + 1); });
        std::reverse(work.begin() + long(mark), work.end());
    }
    return max_depth;
}

const char* AstKindName(u32 kind) {
    static const char* const NAMES[AST_KIND_COUNT] = {
        "AST_FUNCTION", "AST_VAR_DECL", "AST_BLOCK", "AST_RETURN", "AST_IMPORT",
        "AST_IF", "AST_WHILE", "AST_FOR", "AST_EXPR_STMT", "AST_EXPORT",
        "AST_THROW", "AST_BINARY", "AST_UNARY", "AST_LITERAL", "AST_CONTINUE",
        "AST_THIS", "AST_OBJECT", "AST_SWITCH", "AST_FOREACH", "AST_CONST_DECL",
        "AST_BREAKPOINT", "AST_IDENTIFIER", "AST_CALL", "AST_ARRAY", "AST_PROPERTY",
        "AST_INDEX", "AST_ITER", "AST_GUARD", "AST_CAST", "AST_TRY",
        "AST_BREAK", "AST_CONDITIONAL", "AST_CLASS", "AST_ASSIGN", "AST_YIELD",
        "AST_AWAIT", "AST_NEW", "AST_ENUM",
    };
    return kind < AST_KIND_COUNT ? NAMES[kind] : "AST_?";
}

}  // namespace tarvik
