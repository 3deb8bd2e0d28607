// Pass 8: usage. Globals, locals, parameters and imports that are never read, and a program
// without an entry point.
#include "compiler/analysis/analyzer_internal.h"

#include <cstring>

namespace tarvik::analysis {

namespace {

bool SkippedName(const char* name) { return !name || name[0] == '_' || strstr(name, "__anon__"); }

}  // namespace

void CheckUsage(Context* cx) {
    if (!cx->diagnostics->Settings().warnings_enabled) return;
    for (Symbol* s : cx->global->order) {
        if (s->is_builtin || s->is_exported) continue;
        if (SkippedName(s->name)) continue;
        if (strcmp(s->name, "Main") == 0) {
            cx->has_main = 1;
            continue;
        }
        if (s->is_const && !s->is_function && (s->declared_type == T_MODULE || s->declared_type == T_UNKNOWN)) continue;
        if (s->reads == 0) {
            if (s->writes >= 1)
                cx->diagnostics->Warning(s->node, DIAG_UNUSED_SYMBOL, "Global '%s' is never read.\n", s->name);
            else
                cx->diagnostics->Warning(s->node, DIAG_UNUSED_SYMBOL, "Global '%s' declared but never used.\n",
                                         s->name);
        }
    }
    if (cx->diagnostics->Settings().require_entry_point && !cx->has_exports && !cx->has_main)
        cx->diagnostics->Error(
            nullptr, DIAG_MISSING_ENTRY,
            "The program has no Main-function (fn Main) and no export-statements ( export {...} ) - no "
            "entry-point defined or library structure\n");
    for (auto& sp : cx->scopes) {
        Scope* sc = sp.get();
        if (sc == cx->global || sc->is_class) continue;
        for (Symbol* s : sc->order) {
            if (s->is_builtin || s->reads != 0) continue;
            if (SkippedName(s->name)) continue;
            if (s->is_parameter) {
                cx->diagnostics->Warning(s->node, DIAG_UNUSED_SYMBOL,
                                         "Parameter '%s' is never used (prefix with '_' to suppress).\n", s->name);
                continue;
            }
            if (s->is_function || s->is_exported) continue;
            if (s->node && (s->node->kind == AST_FOREACH || s->node->kind == AST_ITER || s->node->kind == AST_TRY))
                continue;
            cx->diagnostics->Warning(s->node, DIAG_UNUSED_SYMBOL,
                                     "Local '%s' is never read (prefix with '_' to suppress).\n", s->name);
        }
    }
    for (Symbol* s : cx->global->order) {
        if (!s->is_const || s->is_builtin || s->is_function) continue;
        if (s->writes >= 1 && s->reads == 0 && (s->declared_type == T_MODULE || s->declared_type == T_UNKNOWN) &&
            s->node && s->node->kind == AST_IMPORT)
            cx->diagnostics->Warning(s->node, DIAG_UNUSED_SYMBOL, "Import '%s' is never used.\n", s->name);
    }
}

}  // namespace tarvik::analysis
