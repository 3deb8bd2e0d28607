// The Buffer byte engines (varints, byte-order loads and stores, search, comparison, fills)
// over arbitrary bytes; the properties are in buffer_checks.h. Inputs that ever failed are kept
// in tests/fuzz/regressions/buffer/ and replayed by the unit tests.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/buffer_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik::fuzz::check_buffer_engines(data, size);
    return 0;
}
