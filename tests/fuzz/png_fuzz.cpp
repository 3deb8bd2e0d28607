// The PNG reader over arbitrary bytes; the properties are in png_checks.h. Inputs that ever
// failed are kept in tests/fuzz/regressions/png/ and replayed by the unit tests.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/png_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik::fuzz::check_png(data, size);
    return 0;
}
