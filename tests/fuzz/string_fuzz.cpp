// The String module's engines (Format templates, JSON re-indenting, natural order, edit
// distance) over arbitrary bytes; the properties are in string_checks.h. Inputs that ever
// failed are kept in tests/fuzz/regressions/string/ and replayed by the unit tests.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/string_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    tarvik::fuzz::check_string_engines(data, size);
    return 0;
}
