// The option loop of the command line. Every word is tested against the option table in a
// fixed order; a word that matches nothing, or an option whose operand words are missing, is
// a bare word. Effects are immediate, so a later option overrides an earlier one and a tool
// mode acting at its word sees only the options before it.
#include "driver/options.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "bytecode_file/tvx_inspect.h"
#include "bytecode_file/tvx_signature.h"
#include "modules/version_request.h"
#include "platform/platform.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"
#include "runtime/errors/error.h"
#include "runtime/sched/tracked_files.h"
#include "runtime/sched/vm.h"
#include "runtime/values/settings.h"
#include "runtime/text/sha256.h"

namespace tarvik {

CommandLineSettings command_line;
CompilerCommandLine compiler_command_line = {};

void reset_command_line_settings() {
    for (i32 i = 0; i < settings.bundle_path_count; i++) free(settings.bundle_paths[i]);
    free(settings.bundle_paths);
    settings = Settings{};
    command_line = CommandLineSettings{};
    if (compiler_command_line.reset_warnings) compiler_command_line.reset_warnings();
    verbose_enabled = 0;
    trace_enabled = 0;
}

int answer_not_available(const char* what) {
    flush_stdout();
    fprintf(stderr, "%s is not available yet in this build.\n", what);
    return 1;
}

int parse_ranged_int_option(const char* word, const char* prefix, long min, long max, long* out) {
    const size_t n = strlen(prefix);
    if (strncmp(word, prefix, n) != 0) return 0;
    const char* rest = word + n;
    char* end = nullptr;
    errno = 0;
    long value = strtol(rest, &end, 10);
    // An empty rest reads as 0 and fails the range like any other value outside it.
    if (*end == '\0' && errno == 0 && value >= min && value <= max) {
        *out = value;
        return 1;
    }
    flush_stdout();
    fprintf(stderr, "Invalid value for %s (must be %ld..%ld)\n", prefix, min, max);
    return -1;
}

u32 round_up_power_of_two(u32 value, const char* label) {
    if (value != 0 && (value & (value - 1)) == 0) return value;
    u32 result = 1;
    while (result < value) result <<= 1;
    print_warning("Note: %s %u rounded up to %u (must be a power of two)\n", label, value, result);
    return result;
}

namespace {

void print_version() { printf("%u.%u.%u.%u\n", VERSION_MAJOR, VERSION_MINOR, VERSION_PATCH, VERSION_BUILD); }

// The VM options whose values sit inside the word: (prefix, range, where the value goes).
enum class VmOption { Fifo, Stack, Slabs, Frames, Fibers, IoThreads };
struct VmOptionRow {
    const char* prefix;
    long min, max;
    VmOption which;
};
const VmOptionRow VM_OPTIONS[] = {
    {"--fifo=", FIFO_SIZE_MIN, FIFO_SIZE_MAX, VmOption::Fifo},
    {"--stack=", STACK_SLOTS_MIN, STACK_SLOTS_MAX, VmOption::Stack},
    {"--slabs=", MAX_SLABS_MIN, MAX_SLABS_MAX, VmOption::Slabs},
    {"--frames=", MAX_FRAMES_MIN, MAX_FRAMES_MAX, VmOption::Frames},
    {"--fibers=", MAX_FIBERS_MIN, MAX_FIBERS_MAX, VmOption::Fibers},
    {"--io-threads=", IO_THREADS_OPTION_MIN, IO_THREADS_MAX, VmOption::IoThreads},
};

void store_vm_option(VmOption which, long value) {
    switch (which) {
        case VmOption::Fifo: settings.fifo_size = u16(round_up_power_of_two(u32(value), "FIFO size")); break;
        case VmOption::Stack: settings.stack_slots = u32(value); break;
        case VmOption::Slabs: settings.max_slabs = u16(value); break;
        case VmOption::Frames: settings.max_frames = u16(value); break;
        case VmOption::Fibers: settings.max_fibers = u16(round_up_power_of_two(u32(value), "max fibers")); break;
        case VmOption::IoThreads: settings.io_threads = u32(value); break;
    }
}

bool starts_with(const char* word, const char* prefix) { return strncmp(word, prefix, strlen(prefix)) == 0; }

void append_bundle_path(const char* text, size_t length) {
    char* copy = strndup(text, length);
    char** grown = static_cast<char**>(realloc(settings.bundle_paths, sizeof(char*) * size_t(settings.bundle_path_count + 1)));
    if (!copy || !grown) {
        free(copy);
        if (grown) settings.bundle_paths = grown;
        raise_error(ERR_OUT_OF_MEMORY, RUNTIME_ERROR_MESSAGES[ERR_OUT_OF_MEMORY]);
        return;
    }
    settings.bundle_paths = grown;
    settings.bundle_paths[settings.bundle_path_count++] = copy;
}

// Splits a --bundle= list at ";": an empty piece between two ";" is kept, a final ";" adds
// nothing, an empty list adds nothing.
void add_bundle_paths(const char* list) {
    if (*list == '\0') return;
    const char* start = list;
    for (;;) {
        const char* semi = strchr(start, ';');
        if (!semi) {
            if (*start != '\0') append_bundle_path(start, strlen(start));
            return;
        }
        append_bundle_path(start, size_t(semi - start));
        start = semi + 1;
    }
}

ParseOutcome finish(int status) { return ParseOutcome{true, status}; }
constexpr ParseOutcome CONTINUE = {false, 0};

// The words the option loop reads as options, for the messages about a word that reached a
// mode as its file: the whole words, the options whose value stands after "=" in the word, and
// those followed by operand words (with their count).
const char* const WHOLE_OPTIONS[] = {
    "--version", "--help",  "--no-opt", "--strip", "--no-verify", "--verbose",     "--trace",
    "--time",    "--mem",   "--stats",  "--unsafe", "-u",         "--small",       "--jit",
    "--debug",   "-Werror", "-w",       "--sign",   "--list-keys", "--require-signed",
};
const char* const VALUE_OPTIONS[] = {
    "--dap=",  "-Wno-",   "--libs=",  "--min-version=", "--bundle=", "--sign=",
    "--fifo=", "--stack=", "--slabs=", "--frames=",     "--fibers=", "--io-threads=",
};
struct OperandOption {
    const char* word;
    int operands;
};
const OperandOption OPERAND_OPTIONS[] = {
    {"--diagnostics", 1}, {"--exec", 1},   {"--eval", 1},   {"--compile", 2},  {"--embed", 2},
    {"--check", 1},       {"--disasm", 1}, {"--sha256", 1}, {"--sig-info", 1}, {"--import-key", 2},
};

// The operand words an option takes; 0 for a word that is no such option.
int operands_of(const char* word) {
    for (const OperandOption& o : OPERAND_OPTIONS)
        if (strcmp(word, o.word) == 0) return o.operands;
    return 0;
}

bool is_option_word(const char* word) {
    for (const char* w : WHOLE_OPTIONS)
        if (strcmp(word, w) == 0) return true;
    for (const char* prefix : VALUE_OPTIONS)
        if (starts_with(word, prefix)) return true;
    return operands_of(word) > 0;
}

}  // namespace

int refuse_option_words_as_files(const ParsedCommandLine& parsed) {
    struct Path {
        const char* word;
        const char* option;  // the option whose operand it is; null for the input path
    };
    const Path paths[] = {
        {parsed.input_path, nullptr},        {parsed.exec_path, "--exec"},         {parsed.check_path, "--check"},
        {parsed.compile_input, "--compile"}, {parsed.compile_output, "--compile"}, {parsed.embed_input, "--embed"},
        {parsed.embed_output, "--embed"},
    };
    for (const Path& p : paths) {
        const char* w = p.word;
        // "-" is standard input; a file whose name starts with "-" is still taken.
        if (w == nullptr || w[0] != '-' || w[1] == '\0' || access(w, F_OK) == 0) continue;
        flush_stdout();
        if (p.option != nullptr && is_option_word(w))
            fprintf(stderr, "Misplaced option %s: the words after %s are its operands (write %s before %s).\n", w,
                    p.option, w, p.option);
        else if (p.option == nullptr && operands_of(w) > 0)
            fprintf(stderr, "Option %s needs %d word%s after it.\n", w, operands_of(w), operands_of(w) > 1 ? "s" : "");
        else
            fprintf(stderr, "Unknown option: %s (tarvikvm --help lists the options)\n", w);
        return EXIT_STATUS_FAILURE;
    }
    return 0;
}

int sha256_command(const char* path) {
    const char* reason = nullptr;
    FILE* file = platform_open_regular_file(path, &reason);
    if (!file) {
        print_error("Failed to open file: %s (%s)\n", path, reason ? reason : "unknown error");
        return 1;
    }
    u8 digest[32];
    if (!sha256_file_region(file, 0, file_size(file), digest)) {
        fclose(file);
        return EXIT_STATUS_LOAD_FAILED;
    }
    printf("%s\n", sha256_hex(digest));
    fflush(stdout);
    fclose(file);
    return 0;
}

ParseOutcome parse_command_line(int argc, char** argv, ParsedCommandLine* parsed) {
    *parsed = ParsedCommandLine{};
    if (argc < 2) {
        print_usage();
        return finish(1);
    }
    bool input_seen = false;  // an input path, --compile, --exec or --eval came before
    for (int i = 1; i < argc; i++) {
        const char* w = argv[i];
        const bool has1 = i + 1 < argc;
        const bool has2 = i + 2 < argc;
        long value = 0;

        if (strcmp(w, "--version") == 0) {
            print_version();
            return finish(0);
        }
        if (strcmp(w, "--help") == 0) {
            print_usage();
            return finish(0);
        }
        if (strcmp(w, "--no-opt") == 0) { settings.optimize_enabled = 0; continue; }
        if (strcmp(w, "--strip") == 0) { settings.debug_info_enabled = 0; continue; }
        if (strcmp(w, "--no-verify") == 0) { settings.plugin_verify_enabled = 0; continue; }
        if (strcmp(w, "--verbose") == 0) {
            verbose_enabled = 1;
            settings.time_report_enabled = 1;
            continue;
        }
        if (strcmp(w, "--trace") == 0) {
            verbose_enabled = 1;
            trace_enabled = 1;
            continue;
        }
        if (strcmp(w, "--time") == 0) { settings.time_report_enabled = 1; continue; }
        if (strcmp(w, "--mem") == 0) { settings.mem_report_enabled = 1; continue; }
        if (strcmp(w, "--stats") == 0) {
            settings.time_report_enabled = 1;
            settings.stats_enabled = 1;
            continue;
        }
        // "-u" is the short form that error 14's message names ("Use -u to allow.").
        if (strcmp(w, "--unsafe") == 0 || strcmp(w, "-u") == 0) { settings.unsafe_enabled = 1; continue; }
        if (strcmp(w, "--small") == 0) { settings.small_output_enabled = 1; continue; }
        if (strcmp(w, "--jit") == 0) { settings.jit_enabled = 1; continue; }
        if (strcmp(w, "--debug") == 0) {
            settings.debugger_enabled = 1;
            command_line.debugger_requested = 1;
            continue;
        }
        if (starts_with(w, "--dap=")) {
            // Anything outside 1..65535 is refused; a negative number would otherwise wrap
            // into a valid-looking port.
            long port = strtol(w + 6, nullptr, 10);
            if (port < 1 || port > 65535) {
                flush_stdout();
                fprintf(stderr, "Invalid --dap port (expected --dap=<1-65535>).\n");
                return finish(1);
            }
            settings.debugger_enabled = 1;
            command_line.debugger_requested = 1;
            command_line.dap_port = u32(port);
            continue;
        }
        if (strcmp(w, "-Werror") == 0) {
            command_line.warnings_as_errors = 1;
            if (compiler_command_line.warnings_as_errors) compiler_command_line.warnings_as_errors();
            continue;
        }
        if (strcmp(w, "-w") == 0) {
            command_line.warnings_disabled = 1;
            if (compiler_command_line.disable_warnings) compiler_command_line.disable_warnings();
            continue;
        }
        if (starts_with(w, "-Wno-")) {
            // Only warnings can be silenced, by name or number, and at most 32 of them.
            if (compiler_command_line.suppress_warning && !compiler_command_line.suppress_warning(w + 5)) {
                flush_stdout();
                fprintf(stderr, "Unknown or non-suppressible warning '%s' (errors cannot be suppressed).\n", w + 5);
                return finish(1);
            }
            command_line.suppressed_warnings.emplace_back(w + 5);
            continue;
        }
        if (strcmp(w, "--diagnostics") == 0 && has1) {
            const char* fmt = argv[++i];
            if (strcmp(fmt, "json") == 0) {
                settings.diagnostics_json = 1;
            } else if (strcmp(fmt, "text") == 0) {
                settings.diagnostics_json = 0;
            } else {
                flush_stdout();
                fprintf(stderr, "Unknown diagnostics format '%s' (expected text or json).\n", fmt);
                return finish(1);
            }
            continue;
        }
        if (strcmp(w, "--exec") == 0 && has1) {
            parsed->exec_path = argv[++i];
            input_seen = true;
            continue;
        }
        if (strcmp(w, "--eval") == 0 && has1) {
            parsed->eval_text = argv[++i];
            input_seen = true;
            continue;
        }
        if (strcmp(w, "--compile") == 0 && has2) {
            parsed->compile_input = argv[++i];
            parsed->compile_output = argv[++i];
            input_seen = true;
            continue;
        }
        if (strcmp(w, "--embed") == 0 && has2) {
            parsed->embed_input = argv[++i];
            parsed->embed_output = argv[++i];
            continue;
        }
        if (strcmp(w, "--check") == 0 && has1) {
            settings.check_mode_enabled = 1;
            settings.jit_enabled = 1;
            parsed->check_path = argv[++i];
            continue;
        }
        if (strcmp(w, "--disasm") == 0 && has1) {
            verbose_enabled = 1;
            settings.jit_enabled = 1;
            // A part of the file that cannot be read ends through the VM's exit sequence.
            if (!inspect_tvx(argv[i + 1])) exit_vm(EXIT_STATUS_LOAD_FAILED);
            return finish(0);
        }
        if (strcmp(w, "--sha256") == 0 && has1) return finish(sha256_command(argv[i + 1]));
        if (starts_with(w, "--libs=")) { settings.library_paths = w + 7; continue; }
        if (starts_with(w, "--min-version=")) {
            // Only the request's first version is kept (its operator does not matter here):
            // it is the version written into compiled files.
            VersionRequest request;
            if (!parse_version_request(w + 14, &request)) {
                flush_stdout();
                fprintf(stderr, "Invalid --min-version= requirement '%s'\n", w + 14);
                return finish(1);
            }
            settings.package_version = request.version;
            continue;
        }
        if (starts_with(w, "--bundle=")) { add_bundle_paths(w + 9); continue; }
        if (strcmp(w, "--require-signed") == 0) { settings.require_signed = 1; continue; }
        if (strcmp(w, "--sig-info") == 0 && has1) return finish(print_signature_info(argv[i + 1]));
        if (strcmp(w, "--import-key") == 0 && has2) return finish(import_trusted_key(argv[i + 1], argv[i + 2]));
        if (strcmp(w, "--sign") == 0 || starts_with(w, "--sign=")) {
            const char* key_text = w[6] == '=' ? w + 7 : has1 ? argv[++i] : nullptr;
            if (!key_text || !parse_signing_key(key_text, settings.signing_key)) {
                flush_stdout();
                fprintf(stderr, "Invalid --sign key (expected 128 hex chars or a keyfile path)\n");
                return finish(1);
            }
            settings.sign_output = 1;
            continue;
        }
        if (strcmp(w, "--list-keys") == 0) {
            list_trusted_keys();
            return finish(0);
        }
        bool vm_option = false;
        for (const VmOptionRow& row : VM_OPTIONS) {
            int r = parse_ranged_int_option(w, row.prefix, row.min, row.max, &value);
            if (r == 0) continue;
            if (r < 0) return finish(1);
            store_vm_option(row.which, value);
            vm_option = true;
            break;
        }
        if (vm_option) continue;

        // A bare word.
        if (input_seen) {
            u32 remaining = u32(argc - i);
            settings.script_argc = remaining < MAX_SCRIPT_ARGS ? remaining : MAX_SCRIPT_ARGS;
            settings.script_argv = argv + i;
            break;
        }
        parsed->input_path = w;
        input_seen = true;
    }

    // Debugger rules, in this order.
    if (settings.debugger_enabled && settings.jit_enabled) {
        flush_stdout();
        fprintf(stderr,
                "Note: --debug disables the JIT so all code runs in the VM (JIT-compiled functions "
                "never execute line events).\n");
        settings.jit_enabled = 0;
    }
    if (settings.debugger_enabled && !settings.debug_info_enabled) {
        flush_stdout();
        fprintf(stderr,
                "Note: --strip removes the line information the debugger stops on; line "
                "breakpoints and stepping will not fire.\n");
    }
    if (command_line.debugger_requested && settings.debug_info_enabled) {
        command_line.debug_stop_at_entry = 1;
        command_line.line_hook_enabled = 1;
    }
    return CONTINUE;
}

}  // namespace tarvik
