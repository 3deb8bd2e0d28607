/* A test plugin without tarvik_abi_version: it loads after a warning. */
#include <stdlib.h>
#include <string.h>

#include "ffi_object.h"

TARVIK_EXPORT FfiValue hello(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r = {0};
    r.kind = FFI_STRING;
    r.flags = TARVIK_FFI_BORROWED;
    r.as.s = "hello from a plugin without an ABI version";
    return r;
}
