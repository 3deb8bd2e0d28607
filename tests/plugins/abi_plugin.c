/* A minimal plugin built as C against the plugin header: it declares its ABI, reports a
 * version and echoes its first argument. It keeps the header compiling as C. */
#include "ffi_object.h"

TARVIK_PLUGIN_ABI()

TARVIK_EXPORT uint32_t tarvik_version(void) { return 7; }

TARVIK_EXPORT FfiValue echo_first(FfiValue* args, uint64_t argc) {
    FfiValue none = {0};
    return argc > 0 ? args[0] : none;
}
