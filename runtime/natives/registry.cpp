#include "runtime/natives/registry.h"

#include <cstdio>
#include <cstring>

namespace tarvik {

i32 find_builtin_module(const char* name) {
    if (!name) return -1;
    for (u32 i = 0; i < BUILTIN_MODULE_COUNT; i++) {
        const NativeModule* m = BuiltinModules[i];
        if (m && m->name && strcmp(m->name, name) == 0) return i32(i);
    }
    return -1;
}

i32 find_builtin_function(i32 module, const char* name) {
    if (module < 0 || !name) return -1;
    const NativeModule* m = builtin_module(u32(module));
    if (!m || !m->names) return -1;
    for (i64 i = 0; i < m->count; i++)
        if (m->names[i] && strcmp(m->names[i], name) == 0) return i32(i);
    return -1;
}

const char* builtin_name(const NativeEntry* entry) {
    static char buffer[256];
    for (u32 i = 0; i < BUILTIN_MODULE_COUNT; i++) {
        const NativeModule* m = BuiltinModules[i];
        if (!m || !m->entries || m->count <= 0) continue;
        // Addresses compare as integers: the cell may belong to no module at all.
        uintptr_t at = reinterpret_cast<uintptr_t>(entry);
        uintptr_t first = reinterpret_cast<uintptr_t>(m->entries);
        if (at >= first && at < first + u64(m->count) * sizeof(NativeEntry) &&
            (at - first) % sizeof(NativeEntry) == 0) {
            u64 index = (at - first) / sizeof(NativeEntry);
            const char* fn = m->names ? m->names[index] : nullptr;
            snprintf(buffer, sizeof buffer, "%s.%s", m->name ? m->name : "", fn ? fn : "");
            return buffer;
        }
    }
    return "<unknown builtin>";
}

}  // namespace tarvik
