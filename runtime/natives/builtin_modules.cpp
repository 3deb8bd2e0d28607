// The registry's rows in module-number order, and the stand-in for natives not written yet.
#include "runtime/natives/builtin_modules.h"

#include <cstdio>

#include "runtime/errors/error.h"
#include "runtime/natives/registry.h"

namespace tarvik {

#define TV_MODULE_ADDRESS(name, natives, constants) &MODULE_##name,
NativeModule* const BUILTIN_MODULE_TABLE[BUILTIN_MODULE_COUNT] = {TV_BUILTIN_MODULES(TV_MODULE_ADDRESS)};

// The registry that lookups read; tests may swap rows and restore them from the table above.
NativeModule* BuiltinModules[BUILTIN_MODULE_COUNT] = {TV_BUILTIN_MODULES(TV_MODULE_ADDRESS)};
#undef TV_MODULE_ADDRESS

namespace {
thread_local char unavailable_message[256];
}

void raise_native_unavailable(u32 module, u32 function) {
    const NativeModule* m = module < BUILTIN_MODULE_COUNT ? BUILTIN_MODULE_TABLE[module] : nullptr;
    const char* module_name = m ? m->name : "?";
    const char* function_name = (m && i64(function) < m->count) ? m->names[function] : "?";
    snprintf(unavailable_message, sizeof unavailable_message, "Native '%s.%s' is not available yet",
             module_name, function_name);
    raise_error(ERR_RUNTIME, unavailable_message);
}

const char* last_unavailable_native_message() { return unavailable_message; }

}  // namespace tarvik
