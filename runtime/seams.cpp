// The seams' defaults: what the runtime does where nothing is installed behind a seam.
#include "runtime/seams.h"

#include <cstdlib>

namespace tarvik {

u32 debug_hook_enabled = 0;

void free_imported_exports(ImportedExport* list, u32 count) {
    if (list == nullptr) return;
    for (u32 i = 0; i < count; ++i) free(list[i].name);
    free(list);
}

namespace {

Chunk* no_compile(const char*, const char*) { return nullptr; }

void no_library_index(const char*) {}
Value no_import(const char*, const char*, const char*, u32* end_status) {
    *end_status = 0;
    return NIL_VALUE;
}
const char* no_fingerprint(Value) { return nullptr; }
u32 no_bundled_deps() { return 0; }
ObjectTable* no_export_table(Value) { return nullptr; }
const char* no_module_name(const HeapCell*) { return nullptr; }
void no_module_destruction(HeapCell*) {}
u32 no_import_exports(const char*, ImportedExport** out) {
    *out = nullptr;
    return 0;
}

void no_jit_compile(Value) {}
void no_jit_warm(Chunk*) {}
void no_jit_class_changed(Value, u64, bool) {}
void no_jit_value_changed(Value) {}
void no_jit_classes_relinked() {}
void no_jit_release(FunctionRecord*) {}

void no_line_hook(CallFrame*) {}
void no_prompt(CallFrame*, u32, const char*) {}
void no_post_mortem(CallFrame*, Value) {}
void no_exit_notice(i32) {}

void no_destructor_call(Value, Value) {}

}  // namespace

constexpr Seams default_seams = {
    {false, no_compile},
    {false, no_library_index, no_import, no_fingerprint, no_bundled_deps, no_export_table, no_module_name,
     no_module_destruction, no_import_exports},
    {no_jit_compile, no_jit_warm, no_jit_class_changed, no_jit_value_changed, no_jit_classes_relinked, no_jit_release, nullptr, nullptr, nullptr, nullptr},
    {no_line_hook, no_prompt, no_post_mortem, no_exit_notice},
    {no_destructor_call},
};

Seams seams = default_seams;

}  // namespace tarvik
