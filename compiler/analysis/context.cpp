// The small lookups every pass shares: names, scopes and their symbols, class summaries.
#include "compiler/analysis/analyzer_internal.h"

#include <cstring>

#include "runtime/semantics/convert.h"
#include "runtime/text/hash.h"

namespace tarvik::analysis {

u64 NameHash(const char* name) { return hash_cstring(name ? name : ""); }

u64 IdentHash(AstNode* id) {
    if (id->identifier.hash == 0) id->identifier.hash = NameHash(id->identifier.name);
    return id->identifier.hash;
}

bool IsEmptyBlock(const AstNode* n) { return n && n->kind == AST_BLOCK && n->block.count == 0; }

std::string TypeText(u32 mask) {
    char buf[256];
    type_mask_text(mask, buf, sizeof buf);
    return buf;
}

u32 PopCount(u32 v) { return u32(__builtin_popcount(v)); }

Scope* NewScope(Context* cx, Scope* parent, const AstNode* node, u32 is_class) {
    auto s = std::make_unique<Scope>();
    s->parent = parent;
    s->id = cx->next_scope_id++;
    s->is_class = is_class;
    Scope* raw = s.get();
    cx->scopes.push_back(std::move(s));
    if (node) cx->node_scope[node] = raw;
    return raw;
}

Scope* ScopeOf(Context* cx, const AstNode* node) {
    auto it = cx->node_scope.find(node);
    return it == cx->node_scope.end() ? nullptr : it->second;
}

Symbol* Lookup(Context* cx, u64 h) {
    for (Scope* s = cx->current; s; s = s->parent)
        if (Symbol* sym = s->Find(h)) return sym;
    return nullptr;
}
Symbol* LookupName(Context* cx, const char* name) { return Lookup(cx, NameHash(name)); }
Symbol* LookupIdent(Context* cx, AstNode* id) {
    auto it = cx->bindings.find(id);
    if (it != cx->bindings.end()) return it->second;
    return Lookup(cx, IdentHash(id));
}

ClassInfo* ClassByName(Context* cx, const char* name) {
    if (!name) return nullptr;
    for (auto& c : cx->classes)
        if (c->name && strcmp(c->name, name) == 0) return c.get();
    return nullptr;
}
ClassInfo* ClassByNode(Context* cx, const AstNode* node) {
    for (auto& c : cx->classes)
        if (c->node == node) return c.get();
    return nullptr;
}

}  // namespace tarvik::analysis
