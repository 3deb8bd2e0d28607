// The usage text of tarvikvm. The VM configuration lines show the settings as they stand when
// the text is printed, so VM options given before --help appear as the defaults.
#include "driver/options.h"
#include "runtime/errors/diag.h"
#include "runtime/values/settings.h"

namespace tarvik {

void print_usage(FILE* out) {
    fprintf(out, "Tarvik VM \xF0\x9F\x94\xA5 v%u.%u.%u.%u (%s, %d-bit)\n", VERSION_MAJOR, VERSION_MINOR,
            VERSION_PATCH, VERSION_BUILD, "x86_64", 64);
    fputs("\n", out);
    fputs("Usage:\n"
          " Compile and run source: tarvikvm <source.tvs> [options] <args>\n"
          " Compile and run stdin:  tarvikvm - [options] <args>\n"
          " Compile source to bin:  tarvikvm --compile <source.tvs> <output.tvx> [options]\n"
          " Compile stdin to bin:   tarvikvm --compile - <output.tvx> [options]\n"
          " Self-contained binary:  tarvikvm --embed <app.tvs|app.tvx> <output> [--bundle=... --sign=... options]\n"
          " Execute compiled code:  tarvikvm --exec <bytecode.tvx> [options] <args>\n"
          " Execute bytecode stdin: tarvikvm --exec - [options] <args>\n"
          " Disassemble code:       tarvikvm --disasm <bytecode.tvx>\n"
          " Run code directly:      tarvikvm --eval '<code>' [options] <args>\n"
          " Calc SHA256 for file:   tarvikvm --sha256 <file>\n"
          " Analyze without running:tarvikvm --check <source.tvs>\n"
          " This help / version:    tarvikvm --help | --version\n",
          out);
    fputs("\n Disablers (default on):\n"
          "  --no-opt      disable optimizations\n"
          "  --no-verify   disable hash-pin checks of plugin libraries\n"
          "  --strip       strip debug symbols from bytecode\n",
          out);
    fputs("\n Enablers (default off):\n"
          "  -u, --unsafe  allow FFI and unsafe (raw memory access etc.) code\n"
          "  --mem         memory report at shutdown\n"
          "  --stats       statistics (implies --time)\n"
          "  --time        timing report\n"
          "  --verbose     verbose output\n"
          "  --trace       very verbose output (bytecode, compilation detail)\n"
          "  --small       size optimizations (removes string symbols)\n"
          "  --jit         enable JIT compilation (x86_64)\n"
          "  --debug       stop at the start of Main and open the debugger prompt (disables --jit)\n"
          "  --dap=<port>  serve the Debug Adapter Protocol on loopback for an editor (implies --debug)\n"
          "  --bundle='<f1.tvx>;<f2.tvx>;...'  statically link modules\n"
          "  --min-version=<ver>   package version written into emitted .tvx\n",
          out);
    fputs("\n Analyzer diagnostics:\n"
          "  -Wno-<name>           silence one warning (e.g. -Wno-unused-symbol)\n"
          "  -Werror               treat analyzer warnings as errors\n"
          "  -w                    silence all analyzer warnings\n"
          "  --diagnostics <fmt>   diagnostic format: text (default) or json\n",
          out);
    fputs("\n Package signing (EdDSA on edwards25519 with BLAKE2b-512):\n"
          "  --sign=<hex|keyfile>  embed signature when compiling (--compile)\n"
          "  --require-signed      refuse unsigned/untrusted .tvx at load\n"
          "  --sig-info <file.tvx> print signature status (machine-readable)\n"
          "  --import-key <name> <pubkey>  add a key to ~/.tarvik/trusted_keys\n"
          "  --list-keys           list built-in and trusted keys\n",
          out);
    fputs("\n VM configuration:\n", out);
    fprintf(out, "  --fifo=<n>    Set free-object FIFO size       (default %d)\n", int(settings.fifo_size));
    fprintf(out, "  --stack=<n>   Set VM stack size               (default %d)\n", int(settings.stack_slots));
    fprintf(out, "  --slabs=<n>   Set max memory slabs            (default %d)\n", int(settings.max_slabs));
    fprintf(out, "  --fibers=<n>  Set max concurrent fibers       (%u to %u, default %d)\n", MAX_FIBERS_MIN,
            MAX_FIBERS_MAX, int(settings.max_fibers));
    fprintf(out, "  --frames=<n>  Set max call frames per fiber   (default %d)\n", int(settings.max_frames));
    fprintf(out, "  --io-threads=<n>  Set I/O thread-pool workers (max %d, default: CPUs/2, at least 4)\n", 16);
    fputs("  --libs='<path1>;<path2>...'  Set library search path (default ~/.tarvik/libs)\n", out);
    if (compiler_command_line.run_source_file == nullptr) {
        fputs("\n This runtime carries no compiler: the modes that compile source text (a source file, -,\n"
              " --eval, --check, --compile, --embed of a source) are refused; --exec runs compiled programs.\n",
              out);
    }
    fputs("\n", out);
    fflush(out);
}

void print_usage() {
    flush_stdout();
    print_usage(stderr);
}

}  // namespace tarvik
