// The modes of the command line that compile source text, and the compiler's part of the
// option loop. Once the runtime has started, every mode ends through exit_vm, so the I/O
// workers and the control thread stop in order.
#include "driver/run.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bytecode_file/tvx_reader.h"
#include "bytecode_file/tvx_writer.h"
#include "compiler/diagnostics.h"
#include "compiler/driver.h"
#include "driver/embedded.h"
#include "driver/run_image.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"

#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/kinds/frame.h"
#include "runtime/sched/vm.h"
#include "runtime/text/sha256.h"
#include "modules/module_loader.h"

namespace tarvik {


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
    Chunk* chunk = CompileSource(text, display_name, script_flag, nullptr);
    if (from_stdin) counted_free(text); else free(text);
    if (!chunk) {
        end_at_compile_exit_status();
        exit_vm(EXIT_STATUS_COMPILE_FAILED);
    }
    if (trace_enabled) disassemble_chunk(chunk);
    print_info("Executing.\n\n");
    run_program(chunk);
}

void eval_command_line(const char* text) {
    static char wrapped[EVAL_BUFFER_SIZE];
    if (!wrap_eval_text(text, wrapped)) {
        flush_stdout();
        fprintf(stderr, "Expression too long for --eval.\n");
        exit_vm(EXIT_STATUS_FAILURE);
    }
    // Diagnostics give the columns of the user's text, not of the wrapper around it.
    Chunk* chunk = CompileWrappedSource(wrapped, EVAL_WRAPPER_HEAD_LENGTH, nullptr, COMPILE_MODULE, nullptr);
    if (!chunk) {
        end_at_compile_exit_status();
        flush_stdout();
        fprintf(stderr, "Compile error.\n");
        exit_vm(EXIT_STATUS_COMPILE_FAILED);
    }
    run_program(chunk);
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

namespace {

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

void reset_warnings() { default_diagnostic_settings = DiagnosticSettings{}; }
void warnings_as_errors() { default_diagnostic_settings.warnings_as_errors = 1; }
void disable_warnings() { default_diagnostic_settings.warnings_enabled = 0; }
bool suppress_warning(const char* name) { return SuppressWarning(&default_diagnostic_settings, name); }

}  // namespace

void install_compiler_command_line() {
    compiler_command_line = {reset_warnings,  warnings_as_errors, disable_warnings,   suppress_warning,
                             run_source_file, eval_command_line,  check_source_file, compile_to_file};
}

}  // namespace tarvik
