#include "runtime/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/diag.h"

namespace tarvik {

const char* const RUNTIME_ERROR_MESSAGES[RUNTIME_ERROR_CODE_COUNT] = {
    "Null-pointer access",
    "Division by zero",
    "Modulo by zero",
    "Invalid argument(s) - type or length mismatch",
    "Index out of bounds",
    "I/O-error",
    "Runtime-error",
    "Invalid state",
    "Out of memory",
    "Forbidden/Invalid memory-access",
    "Array/Object: maximum items exceeded",
    "Guard-check",
    "Stack full or empty",
    "Low-level I/O-error (descriptor error)",
    "Unsafe memory access is not enabled. Use -u to allow.",
    "Nesting-level too deep",
    "Illegal instruction execution",
    "Out-of-chunk memory execution",
    "VM has run out of fibers",
    "Invalid assignment of const-object",
    "Checksum mismatch",
    "Attempt to call non-static method on class",
    "Type mismatch: value incompatible with typed array element type",
    "Assertion failed",
    "Instance field not declared - declare it with var/let in the class body",
};

thread_local ErrorTrap error_trap = {0, 0, 0};

void raise_error(u32 code, const char* message) {
    if (error_trap.armed) {
        if (error_trap.count++ == 0) error_trap.first_code = code;
        return;
    }
    // No fiber exists yet to carry the exception: report and end the program.
    flush_stdout();
    printf("Fatal: No current fiber to raise exception on!\n");
    printf(" - Exception (code %d): %s\n", int(code), message ? message : "");
    fflush(stdout);
    exit(code == 0 ? 1 : int(code));
}

void raise_errorf(u32 code, const char* fmt, ...) {
    char buffer[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    raise_error(code, buffer);
}

void raise_type_error(u32 code, const char* what, Value got) {
    char buffer[192];
    snprintf(buffer, sizeof buffer, "%s (got %s)", what, type_name_of(got));
    raise_error(code, buffer);
}

void raise_index_error(i64 index, i64 length) {
    char buffer[96];
    snprintf(buffer, sizeof buffer, "Index %lld out of bounds (length %lld)", (long long)index,
             (long long)length);
    raise_error(ERR_OUT_OF_BOUNDS, buffer);
}

}  // namespace tarvik
