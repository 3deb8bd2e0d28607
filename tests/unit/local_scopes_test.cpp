// Block scoping of locals in the code generator: which declarations share a register (a name
// its own scope declared already, a parameter redeclared at the top of the body, the
// declarations of sibling blocks whatever their names) and which take one of their own (a
// declaration over an enclosing variable, a loop's variables); and the JIT lowering of the typed functions of the
// loop script test, so that its --jit run runs compiled code where it means to.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "compiler/diagnostics.h"
#include "compiler/driver.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/string.h"
#include "runtime/values/settings.h"

using namespace tarvik;

namespace {

// Compiles a program quietly: with analysis (a whole program, as the command line compiles
// it) or without (a fragment), with or without the JIT.
Chunk* Compile(const std::string& source, bool analysis, bool jit) {
    const u32 saved_analysis = default_diagnostic_settings.analysis_enabled;
    const u32 saved_jit = settings.jit_enabled;
    const i32 saved_quiet = quiet_diagnostics;
    default_diagnostic_settings.analysis_enabled = analysis;
    settings.jit_enabled = jit;
    quiet_diagnostics = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Chunk* chunk = CompileSource(source.c_str(), "scopes.tvs", COMPILE_MODULE, nullptr);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    quiet_diagnostics = saved_quiet;
    settings.jit_enabled = saved_jit;
    default_diagnostic_settings.analysis_enabled = saved_analysis;
    EXPECT_NE(chunk, nullptr) << source << "\n" << err;
    return chunk;
}

// A top-level function of the program.
const FunctionRecord* Function(const Chunk* program, const char* name) {
    for (u32 i = 0; program && i < program->constant_count; i++) {
        const Value v = program->constants[i];
        if (!is_function(v)) continue;
        const FunctionRecord* r = function_record(v);
        if (r->name && strcmp(string_chars(r->name), name) == 0) return r;
    }
    return nullptr;
}

TEST(LocalScopes, RegistersFollowTheScopesOfNames) {
    struct Row {
        const char* function;
        u32 registers;
        const char* why;
    } rows[] = {
        {"fn f() { { let a = 1; } { let a = 2; } return 0; }", 1, "sibling blocks share a's register"},
        {"fn f() { { let a = 1; } { let b = 2; } return 0; }", 1, "whatever their names"},
        {"fn f() { let a = 1; { let a = 2; } return a; }", 2, "the block's a is a variable of its own"},
        {"fn f() { let a = 1; { let a = 2; } { let a = 3; } return a; }", 2, "the two inner a share one"},
        {"fn f(x) { let x = 2; return x; }", 1, "a declaration at the top of the body takes the parameter's"},
        {"fn f() { let t = 1; for (let t = 0; t < 2; t++) { } return t; }", 2, "the header's t is the loop's"},
        {"fn f() { let i = 1; iter (i from 1 to 2) { } return i; }", 3, "i, the loop's i and its end"},
        {"fn f() { iter (i from 1 to 2) { } let i = 5; return i; }", 2, "i after the loop takes the ended loop's"},
        {"fn f() { let v = 1; foreach (v in [1]) { let w = v; } return v; }", 5,
         "v, the loop's v, the walked array, the position and w"},
        {"fn f() { try { } catch (e) { } try { } catch (e) { } return 0; }", 1, "the second catch takes the first's"},
        {"fn f() { let i = 0; iter (i from 1 to 2) i = i; return i; }", 2,
         "a one-statement body's variable is the enclosing i; its end goes with the loop"},
    };
    for (const Row& row : rows) {
        Chunk* program = Compile(row.function, false, false);
        if (!program) continue;
        const FunctionRecord* f = Function(program, "f");
        ASSERT_NE(f, nullptr) << row.function;
        EXPECT_EQ(f->register_count, row.registers) << row.function << "\n" << row.why;
        free_chunk(program);
    }
}

// Every typed function of the script test is lowered but the one that reads a foreach
// variable after its loop.
TEST(LocalScopes, LoopScriptFunctionsAreLowered) {
    std::ifstream in(std::filesystem::path(TARVIK_SOURCE_DIR "/tests") / "scripts" / "loop_shadowing_jit.tvs",
                     std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Chunk* program = Compile(source, true, true);
    ASSERT_NE(program, nullptr);
    const char* const lowered[] = {"iterLoop",      "foreachLoop",    "forLoop",          "nested",
                                   "blocks",        "statementIter",  "statementBreak",   "statementForeach",
                                   "ownedRedeclared"};
    for (const char* name : lowered) {
        const FunctionRecord* f = Function(program, name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_NE(f->flags & FN_HAS_JIT_IR, 0u) << name;
    }
    const FunctionRecord* after = Function(program, "foreachReadAfter");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->flags & FN_HAS_JIT_IR, 0u);
    free_chunk(program);
}

}  // namespace
