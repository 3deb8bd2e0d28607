// libFuzzer target for the debug adapter's message reader: Content-Length framing over reads
// of varying sizes, then the in-place JSON reader and the writers. tests/fuzz/dap_checks.h holds
// the checks; failing inputs are kept under tests/fuzz/regressions/dap/.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/dap_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 600000) return 0;
    if (tarvik::fuzz::dap_check_input(data, size) != nullptr) __builtin_trap();
    return 0;
}
