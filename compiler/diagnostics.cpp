#include "compiler/diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "compiler/front/ast.h"
#include "runtime/errors/diag.h"
#include "runtime/values/settings.h"

namespace tarvik {

DiagnosticSettings default_diagnostic_settings;

namespace {

struct CodeRow {
    const char* name;
    i32 code;
};

const CodeRow CODE_TABLE[] = {
    {"type-error", 1000},         {"arg-count", 1001},           {"invalid-return", 1002},
    {"undefined-symbol", 1003},   {"redeclaration", 1004},       {"const-assign", 1005},
    {"invalid-control-flow", 1006}, {"invalid-throw", 1007},     {"class-this-usage", 1010},
    {"async-await-misuse", 1011}, {"missing-entry", 1012},       {"invalid-assign", 1013},
    {"undeclared-field", 1014},   {"circular-inheritance", 1015}, {"unused-symbol", 2000},
    {"possible-nil-flow", 2001},  {"float-eq", 2002},            {"oob-index", 2003},
    {"infinite-loop", 2004},      {"unreachable-code", 2006},    {"shadowed-variable", 2008},
    {"empty-block", 2009},        {"type-change", 2010},         {"no-effect", 2011},
    {"class-reserved-name", 2012}, {"duplicate-key", 2013},      {"duplicate-case", 2014},
    {"override-mismatch", 2015},  {"class-shadows-module", 2016},
};

const char* const WARNING_COLOR = "\x1b[33m";
const char* const ERROR_COLOR = "\x1b[31m";
const char* const RESET_COLOR = "\x1b[0m";
const char* const WARNING_LABEL = "\xE2\x9A\xA0\xEF\xB8\x8F Warning: ";  // U+26A0 U+FE0F
const char* const ERROR_LABEL = "\xE2\x9D\x8C Error: ";                  // U+274C

void AppendJsonEscaped(std::string* out, const char* text) {
    for (const char* p = text; *p; ++p) {
        u8 b = u8(*p);
        if (b == '\\') {
            *out += "\\\\";
        } else if (b == '"') {
            *out += "\\\"";
        } else if (b >= 0x01 && b <= 0x1F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04X", b);
            *out += esc;
        } else {
            *out += char(b);
        }
    }
}

CompilerMessageListener message_listener = nullptr;
void* message_listener_context = nullptr;

std::string VFormat(const char* format, va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::string text(size_t(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, ap);
    text.resize(size_t(n));
    return text;
}

// Hands one immediate message to the listener: the text without a leading label and without
// its line end.
void Deliver(u32 severity, u32 line, u32 column, std::string_view text) {
    if (!message_listener) return;
    for (const char* label : {"Error: ", "Warning: "}) {
        if (text.substr(0, strlen(label)) == label) {
            text.remove_prefix(strlen(label));
            break;
        }
    }
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    message_listener(CompilerMessage{severity, line, column, std::string(text)}, message_listener_context);
}

// The code generator's and the driver's messages: printed through the runtime's printer (which
// skips a label the format carries itself), then delivered.
void ReportCompilerMessage(u32 severity, const char* format, va_list ap) {
    va_list print_ap;
    va_copy(print_ap, ap);
    if (severity == 0)
        vprint_error(format, print_ap);
    else
        vprint_warning(format, print_ap);
    va_end(print_ap);
    if (message_listener) Deliver(severity, 0, 0, VFormat(format, ap));
}

}  // namespace

const char* DiagnosticName(i32 code) {
    for (const CodeRow& row : CODE_TABLE)
        if (row.code == code) return row.name;
    return nullptr;
}

i32 ParseDiagnosticCode(const char* text) {
    if (!text || !*text) return -1;
    for (const CodeRow& row : CODE_TABLE)
        if (strcmp(row.name, text) == 0) return row.code;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || !end || *end != 0 || v < 1 || v > 0x7FFFFFFF) return -1;
    return DiagnosticName(i32(v)) ? i32(v) : -1;
}

i32 SuppressWarning(DiagnosticSettings* s, const char* text) {
    i32 code = ParseDiagnosticCode(text);
    if (code < 2000) return 0;
    for (u32 i = 0; i < s->suppressed_count; ++i)
        if (s->suppressed[i] == u32(code)) return 1;
    if (s->suppressed_count >= MAX_SUPPRESSED_WARNINGS) return 0;
    s->suppressed[s->suppressed_count++] = u32(code);
    return 1;
}

void Diagnostics::ScanPragmas(const char* source) {
    pragmas_.clear();
    if (!source) return;
    static const char WORD[] = "tarvik-ignore";
    const size_t word_len = sizeof WORD - 1;
    u32 line = 1;
    const char* p = source;
    while (*p) {
        const char* end = strchr(p, '\n');
        size_t len = end ? size_t(end - p) : strlen(p);
        // The first occurrence of the word inside this line.
        const char* hit = nullptr;
        for (size_t i = 0; i + word_len <= len; ++i) {
            if (p[i] == 't' && memcmp(p + i, WORD, word_len) == 0) {
                hit = p + i;
                break;
            }
        }
        if (hit) {
            bool own_line = true;
            for (const char* q = p; q < hit; ++q) {
                if (*q != ' ' && *q != '\t' && *q != '\r' && *q != '/') {
                    own_line = false;
                    break;
                }
            }
            u32 target = own_line ? line + 1 : line;
            const char* after = hit + word_len;
            const char* line_end = p + len;
            if (after < line_end && *after == '[') {
                const char* q = after + 1;
                while (q < line_end && *q != ']') {
                    if (*q == ',' || *q == ' ') {
                        ++q;
                        continue;
                    }
                    const char* start = q;
                    while (q < line_end && *q != ' ' && *q != ',' && *q != ']') ++q;
                    size_t n = size_t(q - start);
                    if (n > 63) n = 63;
                    char name[64];
                    memcpy(name, start, n);
                    name[n] = 0;
                    i32 code = ParseDiagnosticCode(name);
                    if (code >= 2000) pragmas_.push_back({target, u32(code)});
                }
            } else {
                pragmas_.push_back({target, 0});
            }
        }
        if (!end) break;
        p = end + 1;
        ++line;
    }
}

void Diagnostics::Record(u32 severity, u32 code, const AstNode* node, const char* format, va_list ap) {
    if (quiet_) {
        if (severity == 0) errors_++; else warnings_++;
        return;
    }
    char buffer[512];
    vsnprintf(buffer, sizeof buffer, format, ap);
    size_t n = strlen(buffer);
    while (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n')) buffer[--n] = 0;
    std::string text;
    text.reserve(n + 8);
    for (size_t i = 0; i < n; ++i) {
        u8 b = u8(buffer[i]);
        if (b < 0x20 || b == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02X", b);
            if (text.size() + 4 > 2048) break;
            text += esc;
        } else {
            if (text.size() + 1 > 2048) break;
            text += char(b);
        }
    }
    Diagnostic d;
    d.severity = severity;
    d.code = code;
    d.line = node ? node->line : 0;
    d.column = node ? node->column : 0;
    d.sequence = u32(records_.size());
    d.message = std::move(text);
    records_.push_back(std::move(d));
    if (severity == 0) errors_++; else warnings_++;
}

void Diagnostics::Begin(const DiagnosticSettings* settings, const char* file_name, const char* source) {
    settings_ = settings ? *settings : default_diagnostic_settings;
    quiet_ = quiet_diagnostics != 0;
    file_name_ = file_name ? file_name : "<source>";
    records_.clear();
    errors_ = warnings_ = 0;
    further_errors_ = further_warnings_ = 0;
    ScanPragmas(source);
}

void Diagnostics::End() {
    pragmas_.clear();
    pragmas_.shrink_to_fit();
}

void Diagnostics::Error(const AstNode* node, u32 code, const char* format, ...) {
    if (errors_ >= MAX_RECORDED_ERRORS) {
        errors_++;
        further_errors_++;
        return;
    }
    va_list ap;
    va_start(ap, format);
    Record(0, code, node, format, ap);
    va_end(ap);
}

void Diagnostics::Warning(const AstNode* node, u32 code, const char* format, ...) {
    const DiagnosticSettings& s = settings_;
    if (!s.warnings_enabled) return;
    for (u32 i = 0; i < s.suppressed_count; ++i)
        if (s.suppressed[i] == code) return;
    if (node) {
        for (const IgnorePragma& p : pragmas_)
            if (p.line == node->line && (p.code == 0 || p.code == code)) return;
    }
    if (warnings_ >= MAX_RECORDED_WARNINGS) {
        warnings_++;
        further_warnings_++;
        return;
    }
    va_list ap;
    va_start(ap, format);
    Record(1, code, node, format, ap);
    va_end(ap);
}

bool DiagnosticBefore(const Diagnostic& a, const Diagnostic& b) {
    if (a.line != b.line) return a.line < b.line;
    if (a.column != b.column) return a.column < b.column;
    if (a.code != b.code) return a.code < b.code;
    int c = strcmp(a.message.c_str(), b.message.c_str());
    if (c != 0) return c < 0;
    return a.sequence < b.sequence;
}

std::string RenderDiagnosticsText(const Diagnostic* records, u32 count, const char* file_name, bool color) {
    std::string out;
    char head[64];
    for (u32 i = 0; i < count; ++i) {
        const Diagnostic& d = records[i];
        const bool warning = d.severity == 1;
        out += color ? (warning ? WARNING_COLOR : ERROR_COLOR) : "";
        out += warning ? WARNING_LABEL : ERROR_LABEL;
        out += color ? RESET_COLOR : "";
        out += file_name;
        snprintf(head, sizeof head, ":%d:%d: %d: ", int(d.line), int(d.column), int(d.code));
        out += head;
        out += d.message;
        out += '\n';
    }
    return out;
}

std::string RenderDiagnosticsJson(const Diagnostic* records, u32 count, const char* file_name) {
    std::string out = "[";
    char buf[128];
    for (u32 i = 0; i < count; ++i) {
        const Diagnostic& d = records[i];
        const char* name = DiagnosticName(i32(d.code));
        snprintf(buf, sizeof buf, "%s\n  {\"severity\":\"%s\",\"code\":%d,\"name\":\"%s\",\"file\":\"",
                 i ? "," : "", d.severity == 0 ? "error" : "warning", int(d.code), name ? name : "");
        out += buf;
        AppendJsonEscaped(&out, file_name);
        snprintf(buf, sizeof buf, "\",\"line\":%d,\"column\":%d,\"message\":\"", int(d.line), int(d.column));
        out += buf;
        AppendJsonEscaped(&out, d.message.c_str());
        out += "\"}";
    }
    out += count ? "\n]\n" : "]\n";
    return out;
}

void Diagnostics::Print() {
    if (records_.size() >= 2)
        std::sort(records_.begin(), records_.end(), DiagnosticBefore);
    const u32 count = u32(records_.size());
    if (settings.diagnostics_json) {
        std::string text = RenderDiagnosticsJson(records_.data(), count, file_name_.c_str());
        if (!quiet_) {
            fputs(text.c_str(), stdout);
            fflush(stdout);
        }
    } else if (!quiet_) {
        std::string text = RenderDiagnosticsText(records_.data(), count, file_name_.c_str(),
                                                 color_enabled != 0);
        flush_stdout();
        fputs(text.c_str(), stderr);
        if (further_errors_)
            fprintf(stderr, "Too many errors; %d further diagnostic(s) suppressed.\n", int(further_errors_));
        if (further_warnings_)
            fprintf(stderr, "Too many warnings; %d further warning(s) suppressed.\n", int(further_warnings_));
    }
    last_printed_.swap(records_);
    records_.clear();
    further_errors_ = 0;
    further_warnings_ = 0;
}

void SetCompilerMessageListener(CompilerMessageListener listener, void* context) {
    message_listener = listener;
    message_listener_context = context;
}

void EmitSyntaxError(const char* file_name, u32 line, u32 column, const char* message) {
    Deliver(0, line, column, message ? message : "");
    if (quiet_diagnostics) return;
    flush_stdout();
    fprintf(stderr, "%s\xE2\x9D\x8C Error:%s %s:%d:%d: %s\n", color_enabled ? ERROR_COLOR : "",
            color_enabled ? RESET_COLOR : "", file_name ? file_name : "unknown", int(line), int(column),
            message);
}

void ReportCompilerError(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ReportCompilerMessage(0, format, ap);
    va_end(ap);
}

void ReportCompilerWarning(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ReportCompilerMessage(1, format, ap);
    va_end(ap);
}

void EmitCompilerLine(u32 flags, u32 line, u32 column, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const std::string text = VFormat(format, ap);
    va_end(ap);
    Deliver((flags & LINE_REPORT) ? 2 : (flags & LINE_WARNING) ? 1 : 0, line, column, text);
    if ((flags & LINE_UNLESS_QUIET) && quiet_diagnostics) return;
    if (flags & LINE_TO_STDOUT) {
        fputs(text.c_str(), stdout);
    } else {
        if (!(flags & LINE_REPORT)) flush_stdout();
        fputs(text.c_str(), stderr);
    }
}

}  // namespace tarvik
