// The command line of tarvikvm: the words are read strictly left to right into the
// process-wide settings (runtime/values/settings.h, the printer flags of runtime/errors/diag.h and the
// command-line record below). Tool modes that need no runtime (--version, --help, --sha256,
// ...) act at the word where they stand and end the run there.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "bytecode_file/tvx_format.h"
#include "runtime/values/value.h"

namespace tarvik {

// Runtime version 1.0.0.9, printed by --version and in the banner.
constexpr u32 VERSION_MAJOR = 1, VERSION_MINOR = 0, VERSION_PATCH = 0, VERSION_BUILD = 9;
// At most this many script arguments are handed to the program.
constexpr u32 MAX_SCRIPT_ARGS = 128;
// The command line accepts 1..16 I/O workers (0, the automatic count, is only the default).
constexpr u32 IO_THREADS_OPTION_MIN = 1;

// Settings of the command line that the runtime's settings record does not hold: the
// analyzer options until the compiler takes them, and the debugger switches. Written only
// while the words are parsed, read afterwards.
struct CommandLineSettings {
    // Analyzer diagnostics for the compiler's default settings.
    u32 warnings_disabled = 0;              // -w
    u32 warnings_as_errors = 0;             // -Werror
    std::vector<std::string> suppressed_warnings;  // -Wno-<name>, in order
    // The debugger: requested by --debug or --dap=, armed when the line information stays.
    u32 debugger_requested = 0;
    u32 debug_stop_at_entry = 0;
    u32 line_hook_enabled = 0;
    u32 dap_port = 0;  // 0: no --dap=
};
extern CommandLineSettings command_line;

// What the compiler adds to the command line: the warning options of its diagnostics settings
// and the modes that compile source text. tarvikvm fills it (install_compiler_command_line,
// driver/run.h) before it reads the options. The runtime stub carries no compiler: there every
// entry stays null, the warning options are taken without effect (nothing is compiled), and a
// mode that compiles is refused with a message and status 1.
struct CompilerCommandLine {
    void (*reset_warnings)();                       // back to the default diagnostics settings
    void (*warnings_as_errors)();                   // -Werror
    void (*disable_warnings)();                     // -w
    bool (*suppress_warning)(const char* name);     // -Wno-<name>; false for an unknown name
    // The modes; the first three end the process.
    void (*run_source_file)(const char* path);      // a source file, "-" for standard input
    void (*eval)(const char* text);                 // --eval
    void (*check)(const char* path);                // --check
    int (*compile_to_file)(const char* input, const char* output);  // --compile: 0, 1 or 4
};
extern CompilerCommandLine compiler_command_line;

// What the option loop found, and which mode runs afterwards.
struct ParsedCommandLine {
    const char* input_path = nullptr;    // bare word: source to run, "-" for standard input
    const char* exec_path = nullptr;     // --exec
    const char* eval_text = nullptr;     // --eval
    const char* compile_input = nullptr; // --compile IN OUT
    const char* compile_output = nullptr;
    const char* embed_input = nullptr;   // --embed IN OUT
    const char* embed_output = nullptr;
    const char* check_path = nullptr;    // --check
};

// How the option loop ended: go on to start the runtime and dispatch, or end the process
// with `status` (a tool mode acted, or an option was refused; its message is printed).
struct ParseOutcome {
    bool finished;
    int status;
};

// Resets every setting the command line writes to its default (the runtime's settings, the
// printer verbosity flags and command_line), so that tests can parse several lines.
void reset_command_line_settings();

// Runs the option loop over argv[1..argc-1] and then the debugger rules. Messages go to
// standard output and standard error as the modes define them.
ParseOutcome parse_command_line(int argc, char** argv, ParsedCommandLine* parsed);

// After the option loop, before anything starts: a path the modes would open (the input path,
// the files of --exec, --check, --compile and --embed) that starts with "-" and names no file
// is an option out of its place. 0 when there is none; else 1 after one message on standard
// error: "Unknown option: W ...", "Option W needs N word(s) after it." (an option whose operand
// words were missing became the input path), or "Misplaced option W: ..." (an option given
// where an option expected its operand).
int refuse_option_words_as_files(const ParsedCommandLine& parsed);

// 0 when `word` does not start with `prefix`; 1 after storing the whole rest read as a base-10
// number within min..max; -1 after printing the range message when the rest is empty, not
// wholly a number, or out of range.
int parse_ranged_int_option(const char* word, const char* prefix, long min, long max, long* out);

// A power of two unchanged; otherwise the next power of two above it, with a note.
u32 round_up_power_of_two(u32 value, const char* label);

// The usage text, on `out`, showing the VM settings as they stand.
void print_usage(FILE* out);
// The usage text on standard error.
void print_usage();

// --sha256: the whole file's SHA-256 as hex and "\n" on standard output; 0, or 1 with a
// message when the file cannot be opened as a regular file (a missing file, a directory, a
// FIFO or a device: none of them is waited on).
int sha256_command(const char* path);

// Prints "<what> is not available yet in this build.\n" on standard error; returns 1.
int answer_not_available(const char* what);

}  // namespace tarvik
