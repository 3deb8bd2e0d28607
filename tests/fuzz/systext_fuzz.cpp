// The system library's text engines (date scanner, wildcard matcher, path rules) over
// arbitrary bytes; the properties are in systext_checks.h. Inputs that ever failed are kept in
// tests/fuzz/regressions/systext/ and replayed by the unit tests.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/systext_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    tarvik::fuzz::check_system_text(data, size);
    return 0;
}
