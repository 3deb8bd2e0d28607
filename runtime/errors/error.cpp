// The runtime error codes' messages, the error trap and the exit status of a failure. The
// raise itself (runtime/exec/raise.cpp) needs fibers and the Exception class and sits above
// them.
#include "runtime/errors/error.h"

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

u32 failure_exit_status(i64 code) {
    u32 status = u32(u64(code));
    return (status & 0xFF) == 0 ? 1 : status;
}

}  // namespace tarvik
