// libFuzzer target for the signature texts of plugin functions ("fn(int, string|nil): bool").
// tests/fuzz/ffi_signature_checks.h holds the checks; failing inputs are kept under
// tests/fuzz/regressions/ffi_signature/.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/ffi_signature_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    if (tarvik::fuzz::ffi_signature_check_input(data, size) != nullptr) __builtin_trap();
    return 0;
}
