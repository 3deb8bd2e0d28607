// The modes that start from source text (a source file, standard input, an --eval text,
// --check, --compile), which tarvikvm adds to the mode dispatch (driver/dispatch.h).
#pragma once

#include <cstdio>

#include "driver/dispatch.h"
#include "driver/options.h"
#include "runtime/values/value.h"

namespace tarvik {

// Standard input as source is limited to fewer than this many bytes.
constexpr u64 STDIN_SOURCE_CAP = 0xA00000;
// An --eval text may hold at most this many bytes; the wrapped text fits EVAL_BUFFER_SIZE.
constexpr u64 EVAL_TEXT_MAX = 10240;
constexpr u64 EVAL_BUFFER_SIZE = 10290;

// Source text from a stream: NUL-terminated, strict UTF-8, at most STDIN_SOURCE_CAP - 1 bytes.
// *script_flag becomes 1 when the text begins with "#!"; that first line (up to its newline,
// which stays, so that every line keeps its number) is then emptied; a text without a newline
// stays whole. Null after a message.
char* read_source_stream(FILE* in, u32* script_flag);
// read_source_stream over standard input.
char* read_stdin_source(u32* script_flag);

// What stands before an --eval text on its first line once wrapped.
constexpr char EVAL_WRAPPER_HEAD[] = "fn Main() { ";
constexpr u32 EVAL_WRAPPER_HEAD_LENGTH = sizeof EVAL_WRAPPER_HEAD - 1;

// Wraps an --eval text as "fn Main() { TEXT }" into out (EVAL_BUFFER_SIZE bytes). False when
// the text is longer than EVAL_TEXT_MAX bytes.
bool wrap_eval_text(const char* text, char* out);

// Run modes; each ends the process.
[[noreturn]] void run_source_file(const char* path);
[[noreturn]] void eval_command_line(const char* text);
// --compile: 0, 1 after a refusal, or 4 when the file could not be written.
int compile_to_file(const char* input, const char* output);

// After a compilation failed: ends the process at once with the status the compiler asked for
// (a hard limit, CompileExitStatus), if it asked for one.
void end_at_compile_exit_status();
// Fills compiler_command_line (driver/options.h) with the compiler's warning options and
// the modes of this file.
void install_compiler_command_line();

}  // namespace tarvik
