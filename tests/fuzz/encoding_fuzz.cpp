// Base64, Base32, hex, UUID text and semantic versions over arbitrary bytes; the properties
// are in encoding_checks.h. Inputs that ever failed are kept in
// tests/fuzz/regressions/encoding/ and replayed by the unit tests.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/encoding_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik::fuzz::check_encodings(data, size);
    return 0;
}
