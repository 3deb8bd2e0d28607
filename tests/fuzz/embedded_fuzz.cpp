// Feeds arbitrary bytes as the whole file of a self-contained executable: the trailer at its
// end must name a payload inside the file (at least 192 bytes, before the trailer) or be
// refused, whatever its numbers; a payload it names goes through the .tvx loader's checks
// (tests/fuzz/tvx_checks.h), as it does when such a file starts.
//
// Inputs that ever failed are kept in tests/fuzz/regressions/embedded/.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "driver/embedded.h"
#include "tests/fuzz/tvx_checks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvik::fuzz::prepare_tvx_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarvik;
    if (size < EMBED_TRAILER_SIZE) return 0;
    u64 offset = 0, bytes = 0;
    if (!locate_embedded_payload(data + size - EMBED_TRAILER_SIZE, size, &offset, &bytes)) return 0;
    if (bytes < EMBED_MIN_PAYLOAD || offset > size || bytes > size - offset ||
        offset + bytes > size - EMBED_TRAILER_SIZE)
        abort();
    tarvik::fuzz::check_tvx_input(data + offset, size_t(bytes));
    return 0;
}
