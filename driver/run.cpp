// Source modes and the mode dispatch of the command line.
//
// Running a program needs the compile driver's CompileSource. Until it is part of the build,
// TARVIK_CAN_RUN_PROGRAMS stays 0 and the run modes answer that they are not available yet;
// everything around the compile step (starting and stopping the runtime, reading the source,
// the --eval limits, the option rules) works already. Once the runtime has started, every
// mode ends through exit_vm, so the I/O workers and the control thread stop in order.
#include "driver/run.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bytecode_file/tvx_reader.h"
#include "bytecode_file/tvx_writer.h"
#include "compiler/driver.h"
#include "debugger/dap.h"
#include "driver/embedded.h"
#include "driver/run_image.h"
#include "platform/signals.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"

#ifndef TARVIK_CAN_RUN_PROGRAMS
#define TARVIK_CAN_RUN_PROGRAMS 1
#endif

#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/kinds/frame.h"
#include "runtime/sched/vm.h"
#include "runtime/text/sha256.h"
#include "modules/module_loader.h"

namespace tarvik {

namespace {

constexpr u64 STDIN_FIRST_CAPACITY = 64 * 1024;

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

char* read_source_stream(FILE* in, u32* script_flag) {
    u64 size = 0;
    u8* bytes = read_all_stream(in, STDIN_SOURCE_CAP, &size);
    if (!bytes) return nullptr;
    char* text = reinterpret_cast<char*>(bytes);
    text[size] = '\0';
    if (!IsValidUtf8(bytes, size)) {
        flush_stdout();
        fprintf(stderr, "Error: stdin input is not valid UTF-8\n");
        counted_free(bytes);
        return nullptr;
    }
    *script_flag = 0;
    if (size >= 2 && text[0] == '#' && text[1] == '!') {
        *script_flag = 1;
        // Emptied, its line feed kept, so that every line keeps its number.
        char* newline = static_cast<char*>(memchr(text, '\n', size));
        if (newline) {
            u64 skip = u64(newline - text);
            memmove(text, text + skip, size - skip + 1);  // from the line feed, with the NUL
        }
    }
    return text;
}

char* read_stdin_source(u32* script_flag) { return read_source_stream(stdin, script_flag); }

bool wrap_eval_text(const char* text, char* out) {
    if (strlen(text) > EVAL_TEXT_MAX) return false;
    snprintf(out, EVAL_BUFFER_SIZE, "%s%s }", EVAL_WRAPPER_HEAD, text);
    return true;
}


void run_source_file(const char* path) {
    const bool from_stdin = strcmp(path, "-") == 0;
    u32 script_flag = 0;
    char* text = nullptr;
    if (from_stdin) {
        text = read_stdin_source(&script_flag);
    } else {
        text = LoadSourceFile(path, &script_flag);
    }
    if (!text) exit_vm(EXIT_STATUS_LOAD_FAILED);
    const char* display_name = from_stdin ? "<stdin>" : path;
#if TARVIK_CAN_RUN_PROGRAMS
    Chunk* chunk = CompileSource(text, display_name, script_flag, nullptr);
    if (from_stdin) counted_free(text); else free(text);
    if (!chunk) {
        end_at_compile_exit_status();
        exit_vm(EXIT_STATUS_COMPILE_FAILED);
    }
    if (trace_enabled) disassemble_chunk(chunk);
    print_info("Executing.\n\n");
    run_program(chunk);
#else
    (void)display_name;
    if (from_stdin) counted_free(text); else free(text);
    exit_vm(u32(answer_not_available("Running programs")));
#endif
}

void eval_command_line(const char* text) {
    static char wrapped[EVAL_BUFFER_SIZE];
    if (!wrap_eval_text(text, wrapped)) {
        flush_stdout();
        fprintf(stderr, "Expression too long for --eval.\n");
        exit_vm(EXIT_STATUS_FAILURE);
    }
#if TARVIK_CAN_RUN_PROGRAMS
    // Diagnostics give the columns of the user's text, not of the wrapper around it.
    Chunk* chunk = CompileWrappedSource(wrapped, EVAL_WRAPPER_HEAD_LENGTH, nullptr, COMPILE_MODULE, nullptr);
    if (!chunk) {
        end_at_compile_exit_status();
        flush_stdout();
        fprintf(stderr, "Compile error.\n");
        exit_vm(EXIT_STATUS_COMPILE_FAILED);
    }
    run_program(chunk);
#else
    exit_vm(u32(answer_not_available("Running programs (--eval)")));
#endif
}

void end_at_compile_exit_status() {
    if (const u32 status = CompileExitStatus()) end_process_immediately(status);
}

int compile_to_file(const char* input, const char* output) {
    const bool from_stdin = strcmp(input, "-") == 0;
    print_info("Compiling '%s' to '%s'\n", from_stdin ? "<stdin>" : input, output);
    u32 script_flag = 0;
    char* text = from_stdin ? read_stdin_source(&script_flag) : LoadSourceFile(input, &script_flag);
    if (!text) return 1;
    Chunk* chunk = CompileSource(text, input, script_flag, nullptr);
    if (from_stdin) counted_free(text); else free(text);
    if (!chunk) {
        end_at_compile_exit_status();
        return 1;
    }
    if (trace_enabled) disassemble_chunk(chunk);
    u8 digest[32];
    const u8* key = settings.sign_output ? settings.signing_key : nullptr;
    // The bundle writer prints its own fingerprint line.
    const TvxWrite written =
        settings.bundle_path_count > 0
            ? pack_static_bundle(chunk, settings.bundle_paths, settings.bundle_path_count, output, digest, key)
            : save_tvx(chunk, output, digest, key);
    free_chunk(chunk);
    if (written == TvxWrite::REFUSED) return EXIT_STATUS_FAILURE;
    if (written == TvxWrite::FAILED) return EXIT_STATUS_WRITE_FAILED;
    if (settings.bundle_path_count == 0 && !settings.diagnostics_json)
        printf("Fingerprint(SHA256): [%s]\n", sha256_hex(digest));
    return EXIT_STATUS_OK;
}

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
    const int compile_status = compile_to_file(input, payload.c_str());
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

namespace {

#if TARVIK_CAN_RUN_PROGRAMS
// --check: compiles the file without running it.
[[noreturn]] void check_source_file(const char* path) {
    print_info("Checking '%s'...\n", path);
    u32 script_flag = 0;
    char* text = LoadSourceFile(path, &script_flag);  // "-" names a file here
    if (!text) {
        flush_stdout();
        fprintf(stderr, "Error: Could not read file: %s\n", path);
        exit_vm(EXIT_STATUS_FAILURE);
    }
    Chunk* chunk = CompileSource(text, path, script_flag, nullptr);
    free(text);
    if (!chunk) {
        end_at_compile_exit_status();
        flush_stdout();
        fprintf(stderr, "Syntax check failed.\n");
        exit_vm(EXIT_STATUS_FAILURE);
    }
    printf("Syntax OK\n");
    free_chunk(chunk);
    exit_vm(EXIT_STATUS_OK);
}
#endif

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

int dispatch_command_line(const ParsedCommandLine& parsed) {
    // The editor connects and finishes its configuration before the program starts; the
    // console signals end the process meanwhile as they end a running program.
    if (command_line.dap_port != 0) {
        platform_start_console_control(console_ctrl_handler);
        if (dap_listen(command_line.dap_port) == 0) return EXIT_STATUS_FAILURE;
    }
    print_info("Tarvik VM \xF0\x9F\x94\xA5 v%u.%u.%u.%u (%s, %d-bit)\n", VERSION_MAJOR, VERSION_MINOR,
               VERSION_PATCH, VERSION_BUILD, "x86_64", 64);
    init_vm();
    if (parsed.exec_path) run_bytecode(parsed.exec_path);
#if TARVIK_CAN_RUN_PROGRAMS
    if (parsed.check_path) check_source_file(parsed.check_path);
#else
    if (parsed.check_path) exit_vm(u32(answer_not_available("Checking sources (--check)")));
#endif
    if (parsed.compile_input) exit_vm(u32(compile_to_file(parsed.compile_input, parsed.compile_output)));
    if (parsed.embed_input) exit_vm(u32(embed_command(parsed.embed_input, parsed.embed_output)));
    if (parsed.input_path) run_source_file(parsed.input_path);
    if (parsed.eval_text) eval_command_line(parsed.eval_text);
    print_usage();
    exit_vm(EXIT_STATUS_FAILURE);
}

}  // namespace tarvik
