// libFuzzer target for the JSON reader and writer over arbitrary bytes.
// tests/fuzz/json_checks.h holds the checks; any failed check, crash, sanitizer report or
// hang is a finding.
//
// Run: tests/fuzz/regressions/json/ holds every input that ever failed it; the unit test
// JsonFuzzRegressionsTest.Replay replays them. tests/fuzz/json.dict is a dictionary of the
// syntax's tokens (-dict=).
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/json_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    if (tarvik::fuzz::json_check_input(data, size) != nullptr) __builtin_trap();
    return 0;
}
