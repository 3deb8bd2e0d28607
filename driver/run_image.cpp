#include "driver/run_image.h"

#include <cstdio>

#include "bytecode_file/tvx_reader.h"
#include "driver/options.h"
#include "jit/codegen.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"
#include "runtime/sched/vm.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"

namespace tarvik {

void start_runtime() {
    // Typed functions get machine code whenever the JIT is on: --jit (or a mode that turns it
    // on) on the command line, and always in a self-contained executable.
    if (settings.jit_enabled) install_jit();
    init_vm();
}

void run_loaded_image(Chunk* chunk) {
    // Packed dependencies stay pending: run_program runs them before the top level.
    if (trace_enabled) disassemble_chunk(chunk);
    print_info("Executing.\n\n");
    run_program(chunk);
}

void run_embedded_image(int argc, char** argv, u8* payload, u64 size) {
    const u32 words = argc > 1 ? u32(argc - 1) : 0;
    settings.script_argc = words < MAX_SCRIPT_ARGS ? words : MAX_SCRIPT_ARGS;
    settings.script_argv = argv + 1;
    settings.jit_enabled = 1;
    start_runtime();
    TvxHeader header;
    Chunk* chunk = load_tvx_buffer(payload, size, &header);
    counted_free(payload);
    if (!chunk) exit_vm(EXIT_STATUS_LOAD_FAILED);
    run_loaded_image(chunk);
}

}  // namespace tarvik
