// The registry's rows in module-number order, and the stand-in for natives not written yet.
#include "runtime/builtin_modules.h"

#include <cstdio>

#include "runtime/error.h"

namespace tarvik {

NativeModule* const BUILTIN_MODULE_TABLE[BUILTIN_MODULE_COUNT] = {
    &MODULE_OBJECT,
    &MODULE_VM,
    &MODULE_ARRAY,
    &MODULE_HASH,
    &MODULE_HTTPUTIL,
    &MODULE_JSON,
    &MODULE_MATH,
    &MODULE_NET,
    &MODULE_UTIL,
    &MODULE_STRING,
    &MODULE_STREAM,
    &MODULE_TIMERS,
    &MODULE_CONSOLE,
    &MODULE_DEBUG,
    &MODULE_FILE,
    &MODULE_PATH,
    &MODULE_DIRECTORY,
    &MODULE_TIME,
    &MODULE_OS,
    &MODULE_BUFFER,
    &MODULE_REGEX,
    &MODULE_FIBER,
    &MODULE_SCHEDULER,
    &MODULE_COLLECTIONS,
    &MODULE_MEMORY,
    &MODULE_EVENT,
    &MODULE_COMPRESS,
    &MODULE_ARCHIVE,
    &MODULE_CRYPTO,
    &MODULE_CONVERT,
    &MODULE_CLASS,
    &MODULE_FFI,
    &MODULE_GFX,
    &MODULE_FILEWATCH,
    &MODULE_TYPE,
    &MODULE_CHAR,
    &MODULE_TLS,
    &MODULE_RANDOM,
};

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
