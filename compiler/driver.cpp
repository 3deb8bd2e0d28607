#include "compiler/driver.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/analysis/analyzer.h"
#include "compiler/diagnostics.h"
#include "compiler/codegen/codegen.h"
#include "compiler/analysis/jit_eligibility.h"
#include "compiler/lower/lower.h"
#include "compiler/opt/opt_assign_inline.h"
#include "compiler/opt/opt_dce.h"
#include "compiler/opt/opt_fold.h"
#include "compiler/opt/opt_licm.h"
#include "compiler/codegen/opt_peephole.h"
#include "compiler/opt/opt_types.h"
#include "compiler/codegen/tailcall.h"
#include "runtime/sched/tracked_files.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/errors/exit_status.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"
#include "runtime/bytecode/validate.h"
#include "runtime/text/utf8.h"

namespace tarvik {

namespace {

f64 ClockMs() {
    using namespace std::chrono;
    return duration<f64, std::milli>(steady_clock::now().time_since_epoch()).count();
}

bool StageParse(CompileJob* job) {
    print_info("Parsing source: %s (%d bytes)...\n", job->source_name ? job->source_name : "",
               int(job->length));
    f64 t0 = ClockMs();
    job->root = job->mode == COMPILE_SCRIPT ? ParseScript(&job->parser) : ParseModule(&job->parser);
    print_info("Parsing complete in %g ms.\n", ClockMs() - t0);
    return !job->parser.had_error;
}

bool StageAnalyze(CompileJob* job) {
    const DiagnosticSettings* diagnostics = job->settings ? job->settings : &default_diagnostic_settings;
    if (!diagnostics->analysis_enabled) return true;
    return AnalyzeProgram(&job->diagnostics, job->root, job->source_name, job->source, job->settings) != 0;
}

// Variables given values of several kinds lose the narrower types the analyzer gave their
// reads, at every optimisation level (the choice of instructions depends on them at both).
bool StageTypes(CompileJob* job) {
    WidenUnstableTypes(job->root);
    return true;
}

// Constant folding runs at every optimisation level.
bool StageFold(CompileJob* job) {
    print_info(" - [Optimization] Folding constants\n");
    job->root = FoldConstants(job->root);
    return true;
}

// With optimisations on: dead code elimination, then folding again over what it uncovered.
bool StageDeadCode(CompileJob* job) {
    if (!settings.optimize_enabled) return true;
    print_info(" - [Optimization] Dead Code Elimination (DCE)\n");
    EliminateDeadCode(&job->root);
    job->root = FoldConstants(job->root);
    return true;
}

// With optimisations on: x = x op y as a compound assignment.
bool StageSelfAssign(CompileJob* job) {
    if (!settings.optimize_enabled) return true;
    print_info(" - [Optimization] Canonicalizing self-assignments\n");
    CanonicalizeSelfAssignments(job->root);
    return true;
}

// With optimisations on: invariant loop subexpressions into temporaries before the loop.
bool StageLoopInvariants(CompileJob* job) {
    if (!settings.optimize_enabled) return true;
    print_info(" - [Optimization] Loop Invariant Code Motion (LICM)\n");
    HoistLoopInvariants(job->root);
    return true;
}

// Under a debugger (--debug, --dap=) no call is expanded in place, so that every function
// keeps its own lines and frame: nothing is marked and the top level's `inline` declarations
// are called as written. Otherwise, with optimisations on, one-expression functions become
// inline candidates.
bool StageInlineMarking(CompileJob* job) {
    if (settings.debugger_enabled) {
        if (job->root && job->root->kind == AST_BLOCK)
            for (u32 i = 0; i < job->root->block.count; i++) {
                AstNode* s = job->root->block.statements[i];
                if (s && s->kind == AST_FUNCTION) s->function.inline_modifier = 0;
            }
        return true;
    }
    if (!settings.optimize_enabled) return true;
    print_info(" - [Optimization] Marking functions for inlining\n");
    MarkInlineFunctions(job->root);
    return true;
}

// Marks the functions whose signatures the JIT can take; runs on every compilation, after the
// optimizer passes and before code generation.
bool StageJitEligibility(CompileJob* job) {
    MarkJitEligible(job->root, settings.check_mode_enabled ? &job->jit_eligibility : nullptr);
    return true;
}

// The stages in their fixed order.
const CompileStage COMPILE_STAGES[] = {
    {"parse", StageParse},
    {"analyze", StageAnalyze},
    {"types", StageTypes},
    {"fold", StageFold},
    {"dead-code", StageDeadCode},
    {"self-assign", StageSelfAssign},
    {"licm", StageLoopInvariants},
    {"inline-marking", StageInlineMarking},
    {"jit-eligibility", StageJitEligibility},
};

// Code generation and the passes over the finished bytecode. Runs under the recovery point
// after the front-end stages accepted the program; job->chunk holds the main chunk after it.
void GenerateCode(CompileJob* job) {
    print_info("Compiling...\n");
    f64 t0 = ClockMs();
    job->chunk = CompileProgram(job->root, job->source_name, {&job->jit_eligibility, &job->numeric_evidence});
    if (settings.check_mode_enabled) PrintJitEligibility(job->jit_eligibility);
    print_info("Compilation done in %g ms.\n", ClockMs() - t0);
    if (settings.optimize_enabled) {
        f64 t1 = ClockMs();
        print_info("Running post-compile optimizations\n");
        // A tail call would reuse its caller's frame: under a debugger every frame stays.
        if (!settings.debugger_enabled) {
            print_info("  - Analyzing tail-call optimizations\n");
            OptimizeTailCalls(job->chunk);
        }
        print_info("  - Running peephole optimizations\n");
        RunPeephole(job->chunk, &job->numeric_evidence);
        print_info("Done in %g ms.\n", ClockMs() - t1);
    }
}

}  // namespace

// The compilation under one recovery point; with generate, code generation, the bytecode
// passes and the validator follow the front-end stages.
static bool RunCompileWith(CompileJob* job, const char* source, const char* source_name, u32 mode,
                           const DiagnosticSettings* settings, bool generate, u32 hidden_columns);

i32 IsValidUtf8(const u8* bytes, u64 length) {
    u64 i = 0;
    while (i < length) {
        if (bytes[i] < 0x80) {
            i++;
            continue;
        }
        u32 cp;
        u64 width;
        const u64 left = length - i;
        if (!utf8_decode(bytes + i, i32(left < 4 ? left : 4), &cp, &width)) return 0;
        i += width;
    }
    return 1;
}

bool RunCompile(CompileJob* job, const char* source, const char* source_name, u32 mode,
                const DiagnosticSettings* settings) {
    return RunCompileWith(job, source, source_name, mode, settings, false, 0);
}

namespace {

Chunk* CompileWith(const char* source, u32 hidden_columns, const char* source_name, u32 mode,
                   const DiagnosticSettings* settings, u32* exit_status) {
    CompileJob job;
    const bool done = RunCompileWith(&job, source, source_name, mode, settings, true, hidden_columns);
    if (exit_status) *exit_status = job.exit_status;
    return done ? job.chunk : nullptr;
}

}  // namespace

Chunk* CompileSource(const char* source, const char* source_name, u32 mode, const DiagnosticSettings* settings,
                     u32* exit_status) {
    return CompileWith(source, 0, source_name, mode, settings, exit_status);
}

Chunk* CompileWrappedSource(const char* source, u32 hidden_columns, const char* source_name, u32 mode,
                            const DiagnosticSettings* settings, u32* exit_status) {
    return CompileWith(source, hidden_columns, source_name, mode, settings, exit_status);
}

static bool RunCompileWith(CompileJob* job, const char* source, const char* source_name, u32 mode,
                           const DiagnosticSettings* settings, bool generate, u32 hidden_columns) {
    *job = CompileJob{};
    job->start_ms = ClockMs();
    job->source = source;
    job->source_name = source_name;
    job->mode = mode;
    job->settings = settings;
    if (!source) {
        ReportCompilerError("No source provided\n");
        return false;
    }
    size_t length = strnlen(source, size_t(MAX_STRING_BYTES) + 1);
    if (length > MAX_STRING_BYTES) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        length = MAX_STRING_BYTES;
    }
    if (!IsValidUtf8(reinterpret_cast<const u8*>(source), length)) return false;
    if (length >= MAX_SOURCE_BYTES) {
        ReportCompilerError("Source file too large (%d > %d)\n", int(length), int(MAX_SOURCE_BYTES));
        return false;
    }
    job->length = u32(length);

    // A compilation started inside another one (VM.Compile reached from one of its stages or
    // from its message listener) arms the recovery point, the tree's generation and node count
    // for itself, and hands them back to the outer one as it found them on every way out.
    struct OuterCompilation {
        int32_t recovery = compile_recovery_armed;
        u64 generation = AstCurrentGeneration();
        AstNodeTally tally = AstTakeNodeTally();
        ~OuterCompilation() {
            compile_recovery_armed = recovery;
            AstResumeGeneration(generation);
            if (recovery) AstRestoreNodeTally(tally);  // at the top, the count stays this one's
        }
    } outer;
    // Everything from here on runs under the recovery point: abort_compile throws
    // CompileAbort, caught below.
    job->generation = AstBeginGeneration();
    compile_recovery_armed = 1;
    bool accepted = true;
    try {
        InitParser(&job->parser, source, job->length, source_name, hidden_columns);
        for (const CompileStage& stage : COMPILE_STAGES) {
            if (!stage.run(job)) {
                accepted = false;
                break;
            }
        }
        if (accepted && generate) GenerateCode(job);
    } catch (const CompileAbort&) {
        compile_recovery_armed = 0;  // until the outer compilation's comes back, on the way out
        // The node limit and an internal fault of the tree code have printed their message
        // and name the exit status; any other abort is reported here.
        job->exit_status = AstAbortStatus();
        // The code generator has freed its chunk and its state with it.
        free_chunk(job->chunk);
        job->chunk = nullptr;
        // Releases every tree allocation of this compilation: a finished tree, a partly built
        // one, lists under construction and the parser's token texts.
        AstFreeGeneration(job->generation);
        job->root = nullptr;
        job->parser.current.text = nullptr;
        job->parser.previous.text = nullptr;
        if (job->exit_status == 0) ReportCompilerError("Compilation aborted\n");
        return false;
    }
    compile_recovery_armed = 0;
    if (!accepted) {
        ReportCompilerError("Compilation stopped due to non-recoverable errors\n");
        FreeAst(job->root);
        job->root = nullptr;
        FreeParser(&job->parser);
        return false;
    }
    print_info("Total processing-time of %d bytes: %g ms\n", int(job->length),
               ClockMs() - job->start_ms);
    FreeParser(&job->parser);
    if (!generate) return true;
    // The tree has served its purpose; the chunk must pass the validator before anything runs it.
    FreeAst(job->root);
    job->root = nullptr;
    if (!validate_chunk(job->chunk, 0)) {
        ReportCompilerError("Internal compiler error: generated invalid bytecode\n");
        free_chunk(job->chunk);
        job->chunk = nullptr;
        return false;
    }
    return true;
}

AstNode* CompileToAst(const char* source, const char* source_name, u32 mode, const DiagnosticSettings* settings,
                      u32* exit_status) {
    CompileJob job;
    const bool done = RunCompile(&job, source, source_name, mode, settings);
    if (exit_status) *exit_status = job.exit_status;
    return done ? job.root : nullptr;
}

char* LoadSourceFile(const char* path, u32* script_flag) {
    *script_flag = 0;
    // Only a regular file is a source: a directory opens fine on this platform but is none.
    struct stat st;
    FILE* f = nullptr;
    if (path && stat(path, &st) == 0 && S_ISREG(st.st_mode)) f = tracked_fopen(path, "rb");
    if (!f) {
        EmitCompilerLine(0, 0, 0, "Could not open file: %s\n", path ? path : "");
        return nullptr;
    }
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
        EmitCompilerLine(0, 0, 0, "Error: Could not determine size of %s\n", path);
        tracked_fclose(f);
        return nullptr;
    }
    if (size >= long(MAX_SOURCE_BYTES)) {
        EmitCompilerLine(0, 0, 0, "Error: Source file too large (%ld > %d)\n", size, int(MAX_SOURCE_BYTES));
        tracked_fclose(f);
        return nullptr;
    }
    print_info("Loading source: %s (%ld bytes)\n", path, size);
    char* buffer = static_cast<char*>(counted_calloc(i64(size) + 1));
    if (!buffer) {
        EmitCompilerLine(0, 0, 0, "Error: Out of memory reading %s\n", path);
        tracked_fclose(f);
        return nullptr;
    }
    size_t got = fread(buffer, 1, size_t(size), f);
    buffer[got] = '\0';
    tracked_fclose(f);
    if (!IsValidUtf8(reinterpret_cast<const u8*>(buffer), got)) {
        EmitCompilerLine(0, 0, 0, "Error: Input is not valid UTF-8 text.\n");
        free(buffer);
        return nullptr;
    }
    // Line ends are LF: a CR right before an LF is dropped, so CRLF files read like LF files.
    size_t w = 0;
    for (size_t r = 0; r < got; ++r) {
        if (buffer[r] == '\r' && r + 1 < got && buffer[r + 1] == '\n') continue;
        buffer[w++] = buffer[r];
    }
    buffer[w] = '\0';
    got = w;
    if (got >= 2 && buffer[0] == '#' && buffer[1] == '!') {
        *script_flag = 1;
        // The "#!" line is emptied, its line feed kept: lines keep the numbers they have in
        // the file, in diagnostics, stack traces and the debugger alike.
        char* lf = static_cast<char*>(memchr(buffer, '\n', got));
        if (lf) {
            size_t rest = got - size_t(lf - buffer);
            memmove(buffer, lf, rest + 1);  // from the line feed, with the NUL
        } else {
            buffer[0] = '\0';
        }
    }
    return buffer;
}

}  // namespace tarvik
