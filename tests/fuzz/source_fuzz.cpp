// Feeds arbitrary text through the whole compile pipeline (CompileSource: parse, analysis,
// code generation, tail calls, validation) and runs what compiles: the top level, then Main,
// each for a few time slices on a fresh fiber (tests/fuzz/harness.h, with a registry whose
// natives only return nil). Neither the compiler nor the run may crash, touch memory they do
// not own, or run past the step cap. Inputs that ever failed are kept in
// tests/fuzz/regressions/source/ and replayed by the unit tests.
//
// Every parsed tree also goes through the analyzer a second time with its diagnostics
// recorded, formatted and printed as JSON (to a discarded standard output), and once more as a
// compilation without the entry-point requirement, so that fragments without Main reach code
// generation with the analyzer's annotations in the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "compiler/analysis/analyzer.h"
#include "compiler/diagnostics.h"
#include "compiler/driver.h"
#include "runtime/values/settings.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "tests/fuzz/harness.h"

using namespace tarvik;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::prepare_harness();
    quiet_diagnostics = 1;
    // The JSON diagnostics go to standard output, which nobody reads here; libFuzzer reports
    // on standard error.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 1);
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
    // The analyzer on its own, recording and rendering every diagnostic.
    default_diagnostic_settings.analysis_enabled = 0;
    AstNode* root = CompileToAst(source, "fuzz.tvs", mode, nullptr);
    default_diagnostic_settings.analysis_enabled = 1;
    if (root) {
        DiagnosticSettings diag;
        diag.require_entry_point = 0;
        diag.warnings_as_errors = size & 1;
        quiet_diagnostics = 0;
        settings.diagnostics_json = 1;
        Diagnostics diagnostics;
        AnalyzeProgram(&diagnostics, root, "fuzz.tvs", source, &diag);
        settings.diagnostics_json = 0;
        quiet_diagnostics = 1;
        FreeAst(root);
        // Fragments without Main compile too.
        Chunk* fragment = CompileSource(source, "fuzz.tvs", mode, &diag);
        if (fragment) free_chunk(fragment);
    }
    free(text);
    return 0;
}
