// The modes that start from source text (a source file, standard input, an --eval text,
// --compile) and the mode dispatch after the option loop.
#pragma once

#include <cstdio>

#include "driver/options.h"
#include "runtime/values/value.h"

namespace tarvik {

// Standard input as source is limited to fewer than this many bytes.
constexpr u64 STDIN_SOURCE_CAP = 0xA00000;
// Standard input as bytecode (--exec -) is limited to fewer than this many bytes.
constexpr u64 STDIN_BYTECODE_CAP = 0x2800000;
// An --eval text may hold at most this many bytes; the wrapped text fits EVAL_BUFFER_SIZE.
constexpr u64 EVAL_TEXT_MAX = 10240;
constexpr u64 EVAL_BUFFER_SIZE = 10290;

// All of `in` in a counted buffer (free with counted_free) with room for one more byte, and
// its size in *size. Null after "Error: stdin input exceeds %zu bytes" when the input reaches
// `cap` bytes (an input of exactly `cap` bytes is refused too).
u8* read_all_stream(FILE* in, u64 cap, u64* size);
// read_all_stream over standard input.
u8* read_all_stdin(u64 cap, u64* size);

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
// --embed: a self-contained executable from a .tvx file (copied unchanged) or a source file
// (compiled first, with the --bundle= and --sign= given). 0, or 1 after a message; an output
// that names the input is refused.
int embed_command(const char* input, const char* output);

// After the option loop: the DAP listener, the banner, the runtime start and exactly one
// mode. Returns the status for modes that end by returning; run modes do not return.
int dispatch_command_line(const ParsedCommandLine& parsed);

}  // namespace tarvik
