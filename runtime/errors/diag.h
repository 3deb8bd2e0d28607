// Diagnostics printers: every warning, error and information line of the runtime and the
// compiler goes through these, so colour, emoji, quietness and verbosity are decided here.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace tarvik {

// Process-wide flags (non-zero = on). The command line sets them at start-up.
extern int32_t color_enabled;
extern int32_t emoji_enabled;
extern int32_t quiet_diagnostics;
extern int32_t verbose_enabled;
extern int32_t trace_enabled;

// Sets color_enabled and emoji_enabled from what the standard streams take
// (platform_detect_terminal); start-up calls it once.
void detect_terminal_output();

// Where the running program is, for the "[file:line] " / "[Line n] " prefix. The fiber layer
// installs a function that fills in the top frame of the current fiber; it returns false when
// there is no current fiber or it has no frame. `file` may be set to null when the chunk has
// no file name; `line` 0xFFFFFFFF means no line was recorded yet.
using DiagLocationFn = bool (*)(const char** file, uint32_t* line);
extern DiagLocationFn diag_location_hook;

void print_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int print_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void print_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void print_trace_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vprint_error(const char* fmt, va_list ap);
void vprint_warning(const char* fmt, va_list ap);

// Ends a compilation that cannot go on. While a compilation runs (the compile driver arms the
// recovery point) this throws CompileAbort, which the driver catches so that destructors run;
// outside a compilation it ends the process with status 2.
struct CompileAbort {};
extern int32_t compile_recovery_armed;
[[noreturn]] void abort_compile();

// Flushes standard output before anything is written to standard error or the process exits,
// so that captured output keeps its order.
void flush_stdout();

}  // namespace tarvik
