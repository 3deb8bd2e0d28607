#include "runtime/errors/diag.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "runtime/errors/exit_status.h"

namespace tarvik {

int32_t color_enabled = 0;
int32_t emoji_enabled = 0;
int32_t quiet_diagnostics = 0;
int32_t verbose_enabled = 0;
int32_t trace_enabled = 0;
int32_t compile_recovery_armed = 0;
DiagLocationFn diag_location_hook = nullptr;

void detect_terminal_output() {
    const TerminalOutput terminal = platform_detect_terminal();
    emoji_enabled = terminal.emoji ? 1 : 0;
    color_enabled = terminal.color ? 1 : 0;
}

namespace {

const char* const WARNING_COLOR = "\x1b[33m";
const char* const ERROR_COLOR = "\x1b[31m";
const char* const INFO_COLOR = "\x1b[96m";
const char* const RESET = "\x1b[0m";
const char* const WARNING_SYMBOL = "\xE2\x9A\xA0\xEF\xB8\x8F ";  // U+26A0 U+FE0F
const char* const ERROR_SYMBOL = "\xE2\x9D\x8C ";                 // U+274C

void write_head(const char* head, const char* color, const char* symbol) {
    flush_stdout();
    fprintf(stderr, head, color_enabled ? color : "", emoji_enabled ? symbol : "");
    const char* file = nullptr;
    uint32_t line = 0xFFFFFFFFu;
    if (diag_location_hook && diag_location_hook(&file, &line)) {
        if (file)
            fprintf(stderr, "[%s:%d] ", file, int(line));
        else if (line != 0xFFFFFFFFu)
            fprintf(stderr, "[Line %d] ", int(line));
    }
    if (color_enabled) fputs(RESET, stderr);
}

// Some messages carry the level word themselves ("Error: Maximum number of slabs ...");
// the head is printed once.
const char* skip_head(const char* fmt, const char* head) {
    size_t n = strlen(head);
    return strncmp(fmt, head, n) == 0 ? fmt + n : fmt;
}

void write_info(const char* fmt, va_list ap) {
    flush_stdout();
    fprintf(stderr, "%sInfo: %s", color_enabled ? INFO_COLOR : "", color_enabled ? RESET : "");
    vfprintf(stderr, fmt, ap);
}

}  // namespace

void flush_stdout() { fflush(stdout); }

void vprint_warning(const char* fmt, va_list ap) {
    if (quiet_diagnostics) return;
    write_head("%s%sWarning: ", WARNING_COLOR, WARNING_SYMBOL);
    vfprintf(stderr, skip_head(fmt, "Warning: "), ap);
}

void vprint_error(const char* fmt, va_list ap) {
    if (quiet_diagnostics) return;
    write_head("%s%sError: ", ERROR_COLOR, ERROR_SYMBOL);
    vfprintf(stderr, skip_head(fmt, "Error: "), ap);
}

void print_warning(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint_warning(fmt, ap);
    va_end(ap);
}

int print_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint_error(fmt, ap);
    va_end(ap);
    return 0;
}

void print_info(const char* fmt, ...) {
    if (!verbose_enabled) return;
    va_list ap;
    va_start(ap, fmt);
    write_info(fmt, ap);
    va_end(ap);
}

void print_trace_info(const char* fmt, ...) {
    if (!trace_enabled) return;
    va_list ap;
    va_start(ap, fmt);
    write_info(fmt, ap);
    va_end(ap);
}

void abort_compile() {
    if (compile_recovery_armed) throw CompileAbort{};
    end_process_immediately(EXIT_STATUS_COMPILE_FAILED);
}

}  // namespace tarvik
