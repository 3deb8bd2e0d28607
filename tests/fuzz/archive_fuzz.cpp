// The ZIP reader over arbitrary bytes; the properties are in archive_checks.h. Inputs that
// ever failed are kept in tests/fuzz/regressions/archive/ and replayed by the unit tests.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/archive_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik::fuzz::check_archive(data, size);
    return 0;
}
