// libFuzzer target for the HTTP server's request parsing: completeness (blank line and
// Content-Length), the request line, header lines, the raw query and route matching over
// arbitrary bytes. tests/fuzz/http_checks.h holds the checks; failing inputs are kept under
// tests/fuzz/regressions/http_request/.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/http_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 262144) return 0;
    if (tarvik::fuzz::http_request_check_input(data, size) != nullptr) __builtin_trap();
    return 0;
}
