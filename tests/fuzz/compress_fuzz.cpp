// The inflate and deflate engine over arbitrary bytes; the properties are in
// compress_checks.h. Inputs that ever failed are kept in tests/fuzz/regressions/compress/ and
// replayed by the unit tests.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/compress_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik::fuzz::check_compress(data, size);
    return 0;
}
