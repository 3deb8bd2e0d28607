// Feeds arbitrary bytes to the .tvx loader as a whole file image. The loader must refuse or
// accept every input without reading outside it, crashing, leaking or running long, and
// without ending the process (the error trap is armed, so no raise can exit).
//
// What it accepts must survive a round trip: the loaded chunk is written again
// (tests/fuzz/tvx_checks.h) and that image must load. Writing is lossy only on the first pass
// (kinds without a written form become nil, duplicate keys collapse, stale pool hashes are
// recomputed), so the second and third writes must be byte for byte the same.
//
// Seeds: tests/fuzz/corpus/tvx/ (compiled script tests, plain, --small, --strip and signed).
// Inputs that ever failed are kept in tests/fuzz/regressions/tvx_loader/ and replayed by the
// unit tests.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/tvx_checks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvik::fuzz::prepare_tvx_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik::fuzz::check_tvx_input(data, size);
    return 0;
}
