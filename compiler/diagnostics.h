// The diagnostics sink of the compiler. The parser, the analyzer and the code generator report
// what they find here. Syntax errors and code-generator errors print at once (each stops or
// marks the compilation) and keep nothing; the analyzer's numbered diagnostics are collected in
// the compilation's own Diagnostics during one analysis and printed together, sorted, when it
// ends: as text lines on standard error or, with `--diagnostics json`, as one JSON array on
// standard output.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/values/value.h"

namespace tarvik {

struct AstNode;

// Codes 1000..1015 are errors, 2000 and above warnings.
enum DiagnosticCode : u32 {
    DIAG_TYPE_ERROR = 1000,
    DIAG_ARG_COUNT = 1001,
    DIAG_INVALID_RETURN = 1002,
    DIAG_UNDEFINED_SYMBOL = 1003,
    DIAG_REDECLARATION = 1004,
    DIAG_CONST_ASSIGN = 1005,
    DIAG_INVALID_CONTROL_FLOW = 1006,
    DIAG_INVALID_THROW = 1007,
    DIAG_CLASS_THIS_USAGE = 1010,
    DIAG_ASYNC_AWAIT_MISUSE = 1011,
    DIAG_MISSING_ENTRY = 1012,
    DIAG_INVALID_ASSIGN = 1013,
    DIAG_UNDECLARED_FIELD = 1014,
    DIAG_CIRCULAR_INHERITANCE = 1015,
    DIAG_UNUSED_SYMBOL = 2000,
    DIAG_POSSIBLE_NIL_FLOW = 2001,
    DIAG_FLOAT_EQ = 2002,
    DIAG_OOB_INDEX = 2003,
    DIAG_INFINITE_LOOP = 2004,
    DIAG_UNREACHABLE_CODE = 2006,
    DIAG_SHADOWED_VARIABLE = 2008,
    DIAG_EMPTY_BLOCK = 2009,
    DIAG_TYPE_CHANGE = 2010,
    DIAG_NO_EFFECT = 2011,
    DIAG_CLASS_RESERVED_NAME = 2012,
    DIAG_DUPLICATE_KEY = 2013,
    DIAG_DUPLICATE_CASE = 2014,
    DIAG_OVERRIDE_MISMATCH = 2015,
    DIAG_CLASS_SHADOWS_MODULE = 2016,
};

constexpr u32 MAX_SUPPRESSED_WARNINGS = 32;
constexpr u32 MAX_RECORDED_ERRORS = 100;
constexpr u32 MAX_RECORDED_WARNINGS = 200;

struct DiagnosticSettings {
    u32 warnings_enabled = 1;     // -w clears it
    u32 require_entry_point = 1;  // 0 for code compiled by VM.Compile / VM.Eval
    u32 warnings_as_errors = 0;   // -Werror
    u32 analysis_enabled = 1;     // 0: the analyzer does not run (unit tests compiling fragments)
    u32 suppressed[MAX_SUPPRESSED_WARNINGS] = {};
    u32 suppressed_count = 0;
};

// The process-wide default settings: used when a caller of the compile driver passes none. The
// command line sets them once before it compiles; a compilation copies them when it starts and
// never writes them.
extern DiagnosticSettings default_diagnostic_settings;

// The table's name of a code, or null for a number that is no code.
const char* DiagnosticName(i32 code);
// A name of the table, or a base-10 number that is a code; -1 otherwise (and for null or "").
i32 ParseDiagnosticCode(const char* text);
// Adds a warning code (name or number) to the settings' suppressed list: 1 on success or when
// already listed; 0 for an error code, an unknown name or a full list.
i32 SuppressWarning(DiagnosticSettings* settings, const char* text);

struct Diagnostic {
    u32 severity;  // 0 error, 1 warning
    u32 code;
    u32 line;
    u32 column;
    u32 sequence;
    std::string message;  // formatted and escaped
};

// ---- One analysis ------------------------------------------------------------------------
// The analyzer's diagnostics of one compilation: the settings in force, the file name shown in
// output, the ignore pragmas of the source text, the collected records and the counts. The
// compile job owns one (CompileJob::diagnostics) and the analyzer reports into it, so a
// compilation started inside another one (VM.Compile reached from a message listener) collects
// into its own and leaves the outer one's records, counts and settings as they were.
class Diagnostics {
public:
    // Starts collecting: counts to 0, the settings in force (null: the process defaults), the
    // file name shown in output (null: "<source>") and the pragmas of the source text (null:
    // none). Whether records are kept and printed is fixed here too (quiet_diagnostics).
    void Begin(const DiagnosticSettings* settings, const char* file_name, const char* source);
    // Frees the pragmas (the counts and the settings stay readable).
    void End();

    void Error(const AstNode* node, u32 code, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void Warning(const AstNode* node, u32 code, const char* format, ...) __attribute__((format(printf, 4, 5)));

    // Sorts, prints (text on stderr or JSON on stdout) and forgets the collected records.
    void Print();

    // Counts of the current (or last) analysis.
    u32 ErrorCount() const { return errors_; }
    u32 WarningCount() const { return warnings_; }
    const DiagnosticSettings& Settings() const { return settings_; }
    // True when nothing is recorded or printed (counts still grow).
    bool Quiet() const { return quiet_; }
    // The records collected so far, in arrival order (tests read them before printing).
    const std::vector<Diagnostic>& Collected() const { return records_; }
    // The records of the last Print, in printed order (tests read them afterwards).
    const std::vector<Diagnostic>& LastPrinted() const { return last_printed_; }

private:
    struct IgnorePragma {
        u32 line;
        u32 code;  // 0: every warning of the line
    };
    void ScanPragmas(const char* source);
    void Record(u32 severity, u32 code, const AstNode* node, const char* format, va_list ap);

    DiagnosticSettings settings_;
    bool quiet_ = false;
    std::string file_name_ = "<source>";
    std::vector<IgnorePragma> pragmas_;
    std::vector<Diagnostic> records_;
    std::vector<Diagnostic> last_printed_;
    u32 errors_ = 0;
    u32 warnings_ = 0;
    u32 further_errors_ = 0;
    u32 further_warnings_ = 0;
};

// Renders records the way Diagnostics::Print does, into a text (tests and tools).
std::string RenderDiagnosticsText(const Diagnostic* records, u32 count, const char* file_name, bool color);
std::string RenderDiagnosticsJson(const Diagnostic* records, u32 count, const char* file_name);
// Orders two records as they are printed: line, column, code, message, arrival.
bool DiagnosticBefore(const Diagnostic& a, const Diagnostic& b);

// ---- Immediate messages of the lexer, the parser, the compile driver and the code generator --
// These print the moment they are found (a fatal one then ends the compilation). Each is also
// handed, as a record, to the message listener when one is installed, printed or not: a caller
// that compiles text on a user's behalf (an evaluating debugger, a tool) takes them as data.
struct CompilerMessage {
    u32 severity;      // 0 error, 1 warning, 2 a report line (a count, a table row)
    u32 line;          // 0 when the message names no place in the source
    u32 column;        // 0 when it names no column
    std::string text;  // the message without its label ("Error: "), colours and line end
};
using CompilerMessageListener = void (*)(const CompilerMessage& message, void* context);
// Installs the listener (null: none).
void SetCompilerMessageListener(CompilerMessageListener listener, void* context);

// A syntax error at a position: "❌ Error: file:line:column: message" on standard error (the
// label coloured on a terminal); silent while quiet_diagnostics is set.
void EmitSyntaxError(const char* file_name, u32 line, u32 column, const char* message);
// A message of the code generator ("[Compiler] ...") or the compile driver, printed at once as
// an error or warning line on standard error (the runtime's label, colour and location
// prefix); silent while quiet_diagnostics is set. For an error the caller then aborts the
// compilation or reports failure.
void ReportCompilerError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ReportCompilerWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line printed as it stands, its label part of the text ("Error: ... at line 3.\n"): the
// lexer's, the parser's and the driver's own messages.
enum CompilerLineFlags : u32 {
    LINE_WARNING = 1,     // a warning (else an error)
    LINE_TO_STDOUT = 2,   // on standard output (else on standard error, standard output flushed first)
    LINE_UNLESS_QUIET = 4,  // silent while quiet_diagnostics is set (else printed always)
    LINE_REPORT = 8,      // a report line, neither error nor warning (the analyzer's counts, the
                          // JIT eligibility table); on standard error without flushing standard
                          // output first
};
void EmitCompilerLine(u32 flags, u32 line, u32 column, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace tarvik
