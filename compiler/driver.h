// The compile driver: one source text through the compiler's stages, in a fixed order, with
// one recovery point for aborts; the state of one compilation is its CompileJob.
//
// Front-end stages run from a table (see COMPILE_STAGES in driver.cpp), nine in this order:
// parse, analysis, type widening, constant folding, dead code elimination, self-assignment
// rewriting, loop-invariant code motion, inline marking (these last four only with
// optimisations on) and the JIT eligibility walk. Code generation (with the JIT lowering when
// the JIT is on) and the passes over the bytecode follow the table in CompileSource. A stage
// returns false to refuse the program (syntax or analysis errors); abort_compile from any
// stage lands in the driver's recovery point.
#pragma once

#include "compiler/analysis/jit_eligibility.h"
#include "compiler/codegen/opt_peephole.h"
#include "compiler/diagnostics.h"
#include "compiler/front/ast.h"
#include "compiler/front/parser.h"

namespace tarvik {

struct Chunk;               // the compiled main chunk

enum CompileMode : u32 {
    COMPILE_MODULE = 0,  // top level holds declarations only
    COMPILE_SCRIPT = 1,  // top-level statements become the function Main
};

// A source text must be shorter than this.
constexpr u32 MAX_SOURCE_BYTES = 0xA00000;

// Everything one compilation carries from stage to stage: its state, passed down to every
// stage (the code generator keeps its own, CodegenState, for the length of its run). Nothing of
// a compilation is process-wide, so a compilation that starts while another runs (VM.Compile
// reached from inside one) has a job of its own and leaves the other's untouched.
struct CompileJob {
    // Inputs.
    const char* source = nullptr;       // NUL-terminated; stays the caller's
    u32 length = 0;                     // measured by the driver
    const char* source_name = nullptr;  // may be null
    u32 mode = COMPILE_MODULE;          // CompileMode
    const DiagnosticSettings* settings = nullptr;  // null: the process defaults
    // State.
    ParserState parser = {};
    AstNode* root = nullptr;            // the tree, once parsed
    Chunk* chunk = nullptr;             // the main chunk, once code generation exists
    f64 start_ms = 0;
    u64 generation = 0;                 // tree allocations of this compilation
    Diagnostics diagnostics;            // the analyzer's records, counts and settings
    JitEligibilityTable jit_eligibility;  // the --check report's rows (check mode only)
    NumericEvidence numeric_evidence;   // what the code generator proved for the peephole pass
    // Result: 0, or the exit status with which the command line ends the process after this
    // compilation failed at a hard limit of the compiler (the tree's node limit): the message
    // is printed and nothing else may follow.
    u32 exit_status = 0;
};

using CompileStageFn = bool (*)(CompileJob* job);
struct CompileStage {
    const char* name;
    CompileStageFn run;
};

// Runs the front-end stages on the text. Returns true when all stages accepted the program;
// the tree is then in job->root (owned by the caller, freed with FreeAst); job->chunk stays
// null. Returns false after printing the reason; nothing is left allocated.
bool RunCompile(CompileJob* job, const char* source, const char* source_name, u32 mode,
                const DiagnosticSettings* settings);

// The whole compilation: the front end, code generation, the tail-call pass (with
// optimisations on) and the validator. The main chunk (free it with free_chunk), whose
// constants hold every function and class; or null after printing why ("Compilation
// aborted", "Internal compiler error: generated invalid bytecode", ...). mode is a
// CompileMode (the script flag of LoadSourceFile). With exit_status, the job's exit status
// (CompileJob::exit_status) is stored there.
Chunk* CompileSource(const char* source, const char* source_name, u32 mode, const DiagnosticSettings* settings,
                     u32* exit_status = nullptr);

// CompileSource for a text in which the caller wrapped the user's own (the --eval wrapper):
// its first hidden_columns bytes stand before the user's text on line 1, and positions on
// line 1 are reported without them, so that diagnostics give the user's columns.
Chunk* CompileWrappedSource(const char* source, u32 hidden_columns, const char* source_name, u32 mode,
                            const DiagnosticSettings* settings, u32* exit_status = nullptr);

// The front end as one call: the root of the checked tree, owned by the caller (FreeAst), or
// null with the messages printed ("Compilation stopped due to non-recoverable errors",
// "Compilation aborted", ...).
AstNode* CompileToAst(const char* source, const char* source_name, u32 mode, const DiagnosticSettings* settings,
                      u32* exit_status = nullptr);

// 1 when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF), else 0. An empty range is valid.
i32 IsValidUtf8(const u8* bytes, u64 length);

// Reads a source file into a NUL-terminated buffer (free it with free()), or null after
// printing why. *script_flag is 1 when the file began with "#!"; that first line is then
// emptied (its line feed stays, so every line keeps its number). A carriage return before a
// line feed is dropped.
char* LoadSourceFile(const char* path, u32* script_flag);

}  // namespace tarvik
