/* A second callback-calling plugin: a callback name registered for both it and kinds_plugin
 * reaches, during a call of each library, the function registered for that library. */
#include "ffi_object.h"

TARVIK_PLUGIN_ABI()

static TarvikDispatcher dispatcher;

TARVIK_EXPORT void tarvik_set_callback(TarvikDispatcher d) { dispatcher = d; }

TARVIK_EXPORT FfiValue twin_call(FfiValue* args, uint64_t argc) {
    FfiValue none = {0};
    if (!dispatcher || argc < 1 || args[0].kind != FFI_STRING) return none;
    return dispatcher(args[0].as.s, 0, 0);
}
