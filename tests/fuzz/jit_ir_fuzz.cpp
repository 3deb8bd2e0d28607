// Feeds arbitrary bytes to the JIT IR verifier, its register-class check and the IR listing
// (tests/fuzz/jit_ir_checks.h): none may crash or read outside the IR, and what the verifier
// accepts must be walkable, listable line for line and counted right. Inputs that ever
// failed are kept in tests/fuzz/regressions/jit_ir/ and replayed by the unit tests.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/jit_ir_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik::fuzz::check_jit_ir_input(data, size);
    return 0;
}
