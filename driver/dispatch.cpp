// The mode dispatch after the option loop and the modes that run bytecode, shared by tarvikvm
// and the runtime stub. Once the runtime has started, every mode ends through exit_vm, so the
// I/O workers and the control thread stop in order.
#include "driver/dispatch.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bytecode_file/tvx_reader.h"
#include "debugger/dap.h"
#include "debugger/debugger.h"
#include "driver/embedded.h"
#include "driver/run_image.h"
#include "platform/signals.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"
#include "runtime/sched/vm.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"

namespace tarvik {

namespace {

constexpr u64 STDIN_FIRST_CAPACITY = 64 * 1024;

// A mode that compiles source text, in an executable without the compiler (the runtime stub).
int refuse_without_compiler(const char* what) {
    flush_stdout();
    fprintf(stderr,
            "%s needs the compiler, which this runtime does not carry: use tarvikvm, or run a compiled "
            "program with --exec <file.tvx>.\n",
            what);
    return EXIT_STATUS_FAILURE;
}

// --exec: a bytecode image from a file or, for "-", from standard input.
[[noreturn]] void run_bytecode(const char* path) {
    TvxHeader header;
    Chunk* chunk = nullptr;
    if (strcmp(path, "-") == 0) {
        u64 size = 0;
        u8* image = read_all_stdin(STDIN_BYTECODE_CAP, &size);
        if (!image) exit_vm(EXIT_STATUS_LOAD_FAILED);
        if (size < TVX_HEADER_SIZE) {
            flush_stdout();
            fprintf(stderr, "Error: stdin bytecode too small to be valid\n");
        }
        chunk = load_tvx_buffer(image, size, &header);
        counted_free(image);
        if (!chunk) exit_vm(EXIT_STATUS_LOAD_FAILED);
    } else {
        chunk = load_tvx_file(path, &header);
        if (!chunk) exit_vm(EXIT_STATUS_LOAD_FAILED);
    }
    run_loaded_image(chunk);
}

}  // namespace


u8* read_all_stream(FILE* in, u64 cap, u64* size) {
    // No text-mode translation exists on this platform: the stream is already binary.
    u64 capacity = STDIN_FIRST_CAPACITY < cap ? STDIN_FIRST_CAPACITY : cap;
    u8* buffer = static_cast<u8*>(counted_calloc(i64(capacity)));
    if (!buffer) return nullptr;
    u64 used = 0;
    for (;;) {
        if (used == capacity) {
            if (capacity >= cap) {
                counted_free(buffer);
                flush_stdout();
                fprintf(stderr, "Error: stdin input exceeds %zu bytes\n", size_t(cap));
                return nullptr;
            }
            u64 grown = capacity * 2 < cap ? capacity * 2 : cap;
            // A fresh buffer and a copy, so that a failed allocation is told apart from
            // one that grew in place.
            u8* bigger = static_cast<u8*>(counted_calloc(i64(grown)));
            if (!bigger) {
                counted_free(buffer);
                return nullptr;
            }
            memcpy(bigger, buffer, size_t(used));
            counted_free(buffer);
            buffer = bigger;
            capacity = grown;
        }
        size_t got = fread(buffer + used, 1, size_t(capacity - used), in);
        used += got;
        if (got == 0) break;
    }
    // The loop ends with room left: a full buffer either grows or is refused above.
    *size = used;
    return buffer;
}

u8* read_all_stdin(u64 cap, u64* size) { return read_all_stream(stdin, cap, size); }

int embed_command(const char* input, const char* output) {
    if (same_existing_file(input, output)) {
        flush_stdout();
        fprintf(stderr, "embed: the output '%s' is the input, the runtime stub or tarvikvm itself\n", output);
        return 1;
    }
    char magic[4] = {0, 0, 0, 0};
    if (FILE* in = fopen(input, "rb")) {
        const size_t got = fread(magic, 1, sizeof magic, in);
        fclose(in);
        if (got == sizeof magic && memcmp(magic, TVX_MAGIC, sizeof magic) == 0)
            return write_self_contained_executable(input, output);
    }
    if (compiler_command_line.compile_to_file == nullptr) return refuse_without_compiler("--embed of a source file");
    // A source is compiled first, into a folder of its own beside the output. The payload file
    // in it takes its name from the output (the package name of the image comes from it), cut
    // to what a package name holds, so that no output name is too long to compile for.
    const char* slash = strrchr(output, '/');
    std::string folder = slash ? std::string(output, size_t(slash - output) + 1) : std::string();
    folder += ".tarvik-embed-XXXXXX";
    std::string name = slash ? slash + 1 : output;
    if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    if (name.size() >= TVX_NAME_BYTES) name.resize(TVX_NAME_BYTES - 1);
    if (mkdtemp(folder.data()) == nullptr) {
        flush_stdout();
        fprintf(stderr, "embed: cannot open input/output files\n");
        return 1;
    }
    const std::string payload = folder + "/" + name + ".tvx";
    int status = 1;
    bool compiled = false;
    const int compile_status = compiler_command_line.compile_to_file(input, payload.c_str());
    // A payload that could not be written ends the command with the writer's status, its
    // temporary file left for inspection.
    if (compile_status == EXIT_STATUS_WRITE_FAILED) return compile_status;
    if (compile_status == 0) {
        if (FILE* check = fopen(payload.c_str(), "rb")) {
            fclose(check);
            compiled = true;
            status = write_self_contained_executable(payload.c_str(), output);
        }
    }
    remove(payload.c_str());
    rmdir(folder.c_str());
    if (!compiled) {
        flush_stdout();
        fprintf(stderr, "embed: compilation of '%s' failed\n", input);
    }
    return status;
}

int dispatch_command_line(const ParsedCommandLine& parsed) {
    const CompilerCommandLine& compiler = compiler_command_line;
    // An option word where a file was to stand ("--jitt", "--check --jit app.tvs") is named
    // as such rather than looked for as a file.
    if (const int status = refuse_option_words_as_files(parsed)) return status;
    // Without a compiler, a mode that compiles is refused before anything starts.
    if (parsed.check_path && !compiler.check) return refuse_without_compiler("--check");
    if (parsed.compile_input && !compiler.compile_to_file) return refuse_without_compiler("--compile");
    if (parsed.input_path && !compiler.run_source_file) return refuse_without_compiler("Running a source file");
    if (parsed.eval_text && !compiler.eval) return refuse_without_compiler("--eval");
    // The editor connects and finishes its configuration before the program starts; the
    // console signals end the process meanwhile as they end a running program.
    if (command_line.dap_port != 0) {
        platform_start_console_control(console_ctrl_handler);
        if (dap_listen(command_line.dap_port) == 0) return EXIT_STATUS_FAILURE;
    }
    print_info("Tarvik VM \xF0\x9F\x94\xA5 v%u.%u.%u.%u (%s, %d-bit)\n", VERSION_MAJOR, VERSION_MINOR,
               VERSION_PATCH, VERSION_BUILD, "x86_64", 64);
    start_runtime();
    if (parsed.exec_path) run_bytecode(parsed.exec_path);
    if (parsed.check_path) compiler.check(parsed.check_path);
    if (parsed.compile_input) exit_vm(u32(compiler.compile_to_file(parsed.compile_input, parsed.compile_output)));
    if (parsed.embed_input) exit_vm(u32(embed_command(parsed.embed_input, parsed.embed_output)));
    if (parsed.input_path) compiler.run_source_file(parsed.input_path);
    if (parsed.eval_text) compiler.eval(parsed.eval_text);
    print_usage();
    exit_vm(EXIT_STATUS_FAILURE);
}

void run_command_line(int argc, char** argv) {
    ParsedCommandLine parsed;
    ParseOutcome outcome = parse_command_line(argc, argv, &parsed);
    if (outcome.finished) end_process(u32(outcome.status));
    if (command_line.line_hook_enabled) arm_debugger();
    end_process(u32(dispatch_command_line(parsed)));
}

}  // namespace tarvik
