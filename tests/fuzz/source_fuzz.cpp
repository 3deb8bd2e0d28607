// Feeds arbitrary text through the whole compile pipeline (CompileSource: parse, analysis,
// code generation, tail calls, validation) and runs what compiles: the top level, then Main,
// each for a few time slices on a fresh fiber (tests/fuzz/harness.h, with a registry whose
// natives only return nil). Neither the compiler nor the run may crash, touch memory they do
// not own, or run past the step cap. Inputs that ever failed are kept in
// tests/fuzz/regressions/source/ and replayed by the unit tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "compiler/driver.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "tests/fuzz/harness.h"

using namespace tarvik;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::prepare_harness();
    quiet_diagnostics = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 64 * 1024) return 0;
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    // A "#!" first line makes a script, as when a file is loaded; the line itself goes.
    u32 mode = COMPILE_MODULE;
    const char* source = text;
    if (size >= 2 && text[0] == '#' && text[1] == '!') {
        mode = COMPILE_SCRIPT;
        const char* eol = strchr(text, '\n');
        source = eol ? eol + 1 : text + size;
    }
    Chunk* chunk = CompileSource(source, "fuzz.tvs", mode, nullptr);
    if (chunk != nullptr) {
        {
            fuzz::CappedRun run;
            run.run_program(chunk);
        }
        free_chunk(chunk);
    }
    free(text);
    return 0;
}
