// Feeds arbitrary source text through the compiler with the JIT setting on, so that every
// typed function in it is lowered to JIT IR, and checks what the lowering leaves
// (tests/fuzz/lowering_checks.h): no crash, no touch of memory the compiler does not own, and
// every IR well formed and class-consistent as the .tvx reader demands. Seeds: the script
// tests (tests/scripts/*.tvs). Inputs that ever failed are kept in
// tests/fuzz/regressions/lowering/ and replayed by the unit tests.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "tests/fuzz/harness.h"
#include "tests/fuzz/lowering_checks.h"

using namespace tarvik;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::prepare_harness();
    // The eligibility table goes to standard output, which nobody reads here; libFuzzer
    // reports on standard error.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 64 * 1024) return 0;
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    const std::string fault = fuzz::lowering_fault(text);
    free(text);
    if (!fault.empty()) {
        fprintf(stderr, "lowering fault: %s\n", fault.c_str());
        abort();
    }
    return 0;
}
