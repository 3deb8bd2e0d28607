/* A test plugin built for another ABI version: the runtime refuses to load it. */
#include "ffi_object.h"

TARVIK_EXPORT uint32_t tarvik_abi_version(void) { return 2; }

TARVIK_EXPORT FfiValue unreachable(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r = {0};
    return r;
}
