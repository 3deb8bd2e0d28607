// libFuzzer target for the regular-expression engine over (pattern, subject) pairs: the
// pattern, a NUL byte, then the subject. tests/fuzz/regex_checks.h holds the checks; any
// failed check, crash, sanitizer report or hang is a finding.
//
// Run: tests/fuzz/regressions/regex/ holds every input that ever failed it; the unit test
// RegexFuzzRegressionsTest.Replay replays them. tests/fuzz/regex.dict is a dictionary of the
// syntax's tokens (-dict=).
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/regex_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    if (tarvik::fuzz::regex_check_input(data, size) != nullptr) __builtin_trap();
    return 0;
}
