// The analyzer: runs the passes over the tree in order, stops early when too many errors were
// found, prints the collected diagnostics and the counts. The passes live one per file beside
// this one; what they share is in analyzer_internal.h.
#include "compiler/analysis/analyzer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "compiler/analysis/analyzer_internal.h"
#include "runtime/errors/diag.h"
#include "runtime/values/settings.h"

namespace tarvik {

using namespace analysis;

namespace {

f64 NowMs() {
    using namespace std::chrono;
    return duration<f64, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The passes in order; each starts in the global scope.
struct AnalysisPass {
    const char* banner;  // the --verbose line
    void (*run)(Context* cx);
};

const AnalysisPass PASSES[] = {
    {"Pass 1/10: Creating scope structure...\n", [](Context* cx) { BuildScopes(cx, cx->root); }},
    {"Pass 2/10: Declaring symbols...\n",
     [](Context* cx) {
         DeclareBuiltins(cx);
         DeclareGlobals(cx, cx->root);
         ClassRules(cx);
         BindNames(cx);
     }},
    {"Pass 3/10: Resolving declared types...\n", [](Context* cx) { ResolveDeclaredTypes(cx, cx->root); }},
    {"Pass 4/10: Analyzing control flow...\n",
     [](Context* cx) {
         FlowResult fr;
         Flow(&fr, cx, cx->root, 1);
     }},
    {"Pass 5/10: Inferring types...\n", [](Context* cx) { InferTypes(cx, cx->root); }},
    {"Pass 6/10: Inferring return types...\n", InferReturnTypes},
    {"Pass 7/10: Checking types...\n", [](Context* cx) { CheckStatement(cx, cx->root); }},
    {"Pass 8/10: Checking usage...\n", CheckUsage},
    {"Pass 9/10: Running custom rules...\n", RunCustomRules},
    {"Pass: Marking pure functions...\n", MarkPureFunctions},
};

// After each pass: true (with a note) once the error list is full; the passes stop there.
bool TooManyErrors(const Diagnostics* diagnostics) {
    if (diagnostics->ErrorCount() < MAX_RECORDED_ERRORS) return false;
    EmitCompilerLine(LINE_UNLESS_QUIET, 0, 0, "Too many errors, stopping analysis.\n");
    return true;
}

// The counts after the diagnostics: errors on standard output; warnings beside them on
// standard error, or on standard output when checking without running (a program that runs
// owns its standard output).
void PrintCounts(u32 errors, u32 warnings, bool quiet) {
    if (settings.diagnostics_json || quiet) return;
    if (errors) EmitCompilerLine(LINE_REPORT | LINE_TO_STDOUT, 0, 0, "Errors detected: %d\n", int(errors));
    if (warnings)
        EmitCompilerLine(LINE_REPORT | (settings.check_mode_enabled ? u32(LINE_TO_STDOUT) : 0u), 0, 0,
                         "Warnings detected: %d\n", int(warnings));
    fflush(stdout);
}

}  // namespace

i32 AnalyzeProgram(Diagnostics* diagnostics, AstNode* root, const char* file_name, const char* source,
                   const DiagnosticSettings* diag_settings) {
    diagnostics->Begin(diag_settings, file_name, source);
    if (!root || root->kind != AST_BLOCK) {
        diagnostics->Error(root, DIAG_INVALID_CONTROL_FLOW, "Invalid AST root.\n");
        diagnostics->Print();
        diagnostics->End();
        return 0;
    }
    Context cx;
    cx.root = root;
    cx.diagnostics = diagnostics;
    cx.global = NewScope(&cx, nullptr, root, 0);
    cx.current = cx.global;
    print_info("==============================================\n");
    print_info("Multi-Pass Static Analysis\n");
    print_info("==============================================\n");
    const f64 t0 = NowMs();
    for (const AnalysisPass& pass : PASSES) {
        cx.current = cx.global;
        print_info("%s", pass.banner);
        pass.run(&cx);
        if (TooManyErrors(diagnostics)) break;
    }
    diagnostics->Print();
    print_info("==============================================\n");
    print_info("Analysis complete in %.2f ms\n", NowMs() - t0);
    print_info("Nodes analyzed: %d\n", int(cx.nodes_analyzed));
    const u32 errors = diagnostics->ErrorCount();
    const u32 warnings = diagnostics->WarningCount();
    PrintCounts(errors, warnings, diagnostics->Quiet());
    print_info("==============================================\n");
    const bool werror = diagnostics->Settings().warnings_as_errors != 0;
    diagnostics->End();
    if (errors) return 0;
    if (warnings && werror) {
        if (!settings.diagnostics_json)
            EmitCompilerLine(LINE_UNLESS_QUIET, 0, 0, "%d warning(s) treated as errors (-Werror).\n", int(warnings));
        return 0;
    }
    return 1;
}

}  // namespace tarvik
