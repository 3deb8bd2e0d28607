// libFuzzer target for the URL, query and header-block parsers: arbitrary bytes through
// percent-encoding round trips, ParseQuery, ParseUrl and ParseHeaders. tests/fuzz/http_checks.h
// holds the checks; failing inputs are kept under tests/fuzz/regressions/httputil/.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/http_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    if (tarvik::fuzz::httputil_check_input(data, size) != nullptr) __builtin_trap();
    return 0;
}
